// Following a session that runs elsewhere, on the session screen: its entries shown as they come,
// its questions put to the person with "Allow" and "Refuse", what the person types sent to it as
// requests, its work stopped on Ctrl-C while it is busy and nothing sent from here waits. A Ctrl-C
// pressed after a request's Enter, before the session is done with it, is that request's: it
// stops that work once it begins, and nothing else. Leaving ("/exit", "/quit", Ctrl-D) does not
// stop the session.
#pragma once

#include <string_view>

#include "attach/entry_stream.h"
#include "attach/send_command.h"
#include "base/sync/channel.h"

namespace zorvi::attach {

inline constexpr std::string_view kSessionEnded = "The session ended.";

// Runs until the person leaves or the session has ended (the end mark, or no sender left). A
// command that cannot be sent is shown on the screen and the loop goes on.
void follow(FollowContext& context, base::Receiver<FollowMessages> messages);

}  // namespace zorvi::attach
