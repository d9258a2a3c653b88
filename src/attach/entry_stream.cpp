/*
 * Reads a session's entry stream over as many connections as it takes and passes new entries on
 * through a channel. on_stream_event gathers them in taken_, and hand_over sends them as one
 * message before the next piece is awaited. highest_ outlives each connection, so a server that
 * starts again from the first frame causes no duplicates. A "closed" event, a 404 or an unusable
 * path makes run send a last std::nullopt and close the channel.
 */
#include "attach/entry_stream.h"

#include <utility>

#include "base/json/record.h"
#include "base/sync/task.h"

namespace zorvi::attach {

namespace json = base::json;
using Clock = std::chrono::steady_clock;

bool read_json(json::Reader& r, Frame& frame) {
  return json::RecordReader(r, "Frame").field("seq", frame.seq).field("entry", frame.entry).read();
}

void EntryStream::on_stream_event(std::optional<std::string_view> name, std::string_view data,
                                  bool& closed) {
  if (name == "closed") {
    closed = true;
    return;
  }
  if (name != "entry") return;
  auto frame = json::parse_record<Frame>(data);
  if (!frame || frame->seq <= highest_) return;
  // Raised before the entry is decoded: an unreadable frame 6 still moves the mark from 5 to 6,
  // and a later frame 6 is dropped.
  highest_ = frame->seq;
  if (auto entry = remote::read_relayed_entry(frame->entry)) taken_.emplace_back(std::move(*entry));
}

void EntryStream::hand_over() {
  if (taken_.empty()) return;
  sender_.send(std::exchange(taken_, {}));
}

void EntryStream::run(const platform::HttpClient& client, const platform::ApiPath& terminal,
                      const StreamLimits& limits) {
  if (auto path = terminal.below({"stream"})) read_until_ended(client, *path, limits);
  sender_.send(FollowMessages{std::nullopt});
  sender_.close();
}

void EntryStream::read_until_ended(const platform::HttpClient& client,
                                   const platform::ApiPath& path, const StreamLimits& limits) {
  while (true) {
    bool closed = false;
    const std::uint64_t highest_before = highest_;
    const auto started = Clock::now();
    auto response = client.send_checked(
        client.stream_request("GET", path.text()).header("Accept", "text/event-stream"));
    platform::ClientResult<void> read;
    if (!response) {
      read = std::unexpected(std::move(response.error()));
    } else {
      // The entries of each piece go together, before the next piece is waited for.
      read = platform::read_event_stream(
          [&] {
            hand_over();
            return platform::next_stream_event(*response);
          },
          [&](std::optional<std::string_view> name,
              std::string_view data) -> platform::ClientResult<void> {
            on_stream_event(name, data, closed);
            return {};
          },
          limits.stream_limit);
      // The last event of a body can be handled after the final request for a piece, so what it
      // left is sent here.
      hand_over();
    }
    if (read) {
      if (closed) break;
      // Frames already taken are no progress: a server that replays them and closes would
      // otherwise be asked again at once, over and over.
      const bool new_frame = highest_ > highest_before;
      // With a 1 s limit and a 100 ms pause, an empty body ending after 5 ms waits 100 ms; one
      // that lasted 2 s is reconnected at once.
      if (!new_frame && Clock::now() - started < limits.quick_end) {
        base::sleep_for(limits.retry_pause);
      }
      continue;
    }
    const platform::ClientError& error = read.error();
    if (error.kind() == platform::ClientError::Kind::Server && error.status() == 404) break;
    base::sleep_for(limits.retry_pause);
  }
}

}  // namespace zorvi::attach
