// The screens mirror what they show to the portal's Terminal page as remote entries, and the
// attach view draws the entries it receives back; the record is the remote link's.
#pragma once

#include "remote/remote_entry.h"

namespace zorvi::screen {

using remote::PageMessage;
using remote::RemoteEntry;
using remote::RemotePlanItem;

}  // namespace zorvi::screen
