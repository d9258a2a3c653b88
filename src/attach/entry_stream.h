// The followed session's entries, read from the platform's event stream by a task of their own
// and handed to the follow screen over a channel: in order, each once (frames carry a growing
// `seq`), and an end mark (none) once the session has ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sync/channel.h"
#include "platform/http_client.h"
#include "remote/remote_entry.h"

namespace zorvi::attach {

// One message of the follow channel: an entry, or none for "the session has ended".
using FollowMessage = std::optional<remote::RemoteEntry>;
// What the follow channel carries: the messages that came in one piece of the stream, handed over
// together. What the session had posted before the stream connected comes at once, so the follow
// screen sees each question of that history with the answer the history holds for it.
using FollowMessages = std::vector<FollowMessage>;

// The data of one "entry" event.
struct Frame {
  std::uint64_t seq = 0;
  nlohmann::json entry;
};
bool read_json(base::json::Reader& r, Frame& frame);

struct StreamLimits {
  std::chrono::milliseconds retry_pause{3000};  // after a failed connection
  // A connection that ends without an error, within `quick_end` of its start and without a new
  // frame, is retried after `retry_pause` too, so a server that closes at once (or replays what
  // was taken and closes) is not hammered.
  std::chrono::milliseconds quick_end{1000};
  std::size_t stream_limit = 8 * 1024 * 1024;
};

// The state one stream task keeps across its connections.
class EntryStream {
 public:
  EntryStream(base::Sender<FollowMessages> sender) : sender_(std::move(sender)) {}

  // Handles one event of a connection; `closed` is that connection's closed mark. The entry it
  // holds waits for the rest of its piece (`hand_over`).
  void on_stream_event(std::optional<std::string_view> name, std::string_view data, bool& closed);
  std::uint64_t highest_seq() const { return highest_; }
  // Sends the entries taken since the last hand-over, together.
  void hand_over();

  // Reads GET {terminal}/stream (the followed session's remote::terminal_path), connection
  // after connection, until the session has ended (the end mark is sent) or the calling task is
  // stopped.
  void run(const platform::HttpClient& client, const platform::ApiPath& terminal,
           const StreamLimits& limits = {});

 private:
  // Reads the stream at `path`, connection after connection, until the session has ended.
  void read_until_ended(const platform::HttpClient& client, const platform::ApiPath& path,
                        const StreamLimits& limits);

  base::Sender<FollowMessages> sender_;
  FollowMessages taken_;  // see hand_over
  std::uint64_t highest_ = 0;
};

}  // namespace zorvi::attach
