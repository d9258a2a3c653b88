// The session screen's view of the remote link, and the link's view of the screen's printer.
#pragma once

#include <memory>

#include "remote/remote_link.h"
#include "screen/messages.h"
#include "screen/remote_port.h"

namespace zorvi::screen {

// The screens' port onto a running remote link.
std::shared_ptr<RemoteLinkPort> link_port(std::shared_ptr<remote::RemoteLink> link);

// The link's notices printed through the session screen's printer.
std::shared_ptr<remote::LinkPrinter> link_printer(ScreenPrinter printer);

}  // namespace zorvi::screen
