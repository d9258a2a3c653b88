// The JSON-RPC link to a code editor: one JSON object per line on two descriptors (the process's
// standard input and output in `zorvi acp`).
//
// A reader task turns input lines into `IncomingMessage`s for the request loop and hands the
// editor's answers to the program's own requests to their waiters; a writer task writes every
// outgoing message whole, on its own line, flushed. Nothing else may write to the output
// descriptor while the channel lives.
//
// `EditorChannel` is a shared handle: copies share one state and are safe to use from any task.
// Sending never waits and never fails; once the writer has ended (the output broke), messages are
// dropped. The writer ends when every handle is gone and the reader has ended; the reader ends at
// the end of the input, on a read error or on input that is not UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/sync/channel.h"

namespace zorvi::acp {

// The id of an editor's request as the editor wrote it, so that the answer carries it back
// exactly, whatever its type: also a number that no JSON value here holds exactly
// (18446744073709551616, 1e2, -0), inside an object or an array too.
struct RequestId {
  std::string text;  // the id's JSON text as written, without white space between its tokens
  bool operator==(const RequestId&) const = default;
};

// A request (with an id, to be answered with the same id) or a notification.
struct IncomingMessage {
  std::string method;
  nlohmann::json params;        // null when the message had none
  std::optional<RequestId> id;  // any JSON value; absent for a notification
};

inline constexpr std::string_view kParseError = "parse error";
inline constexpr std::int64_t kParseErrorCode = -32700;

struct ChannelLimits {
  // A longer input line is answered as a parse error and skipped, so one line cannot take all
  // memory.
  std::size_t max_line = std::size_t{64} * 1024 * 1024;
};

class EditorChannel {
 public:
  struct Opened;

  // Starts the reader on `in_fd` and the writer on `out_fd`. The descriptors are not closed by
  // the channel and must stay open until its tasks have ended.
  static Opened open(int in_fd, int out_fd, ChannelLimits limits = {});

  // Queues one message (written compactly, keys sorted, UTF-8 kept).
  void send(const nlohmann::json& message) const;
  void respond(const RequestId& id, const nlohmann::json& result) const;
  void respond_error(const RequestId& id, std::int64_t code, std::string_view message) const;
  void notify(std::string_view method, nlohmann::json params) const;
  // Sends a request under the next id ("zorvi-{n}", n from 1) and waits for the editor's whole
  // answering message. Registered before it is sent, so an immediate answer is not lost. Once the
  // input has ended no answer can come: a request then waiting, or made afterwards (and not
  // sent), waits until its task is stopped, so nothing goes on as if the editor had answered.
  // Throws base::Cancelled when the calling task is stopped; none only when a later request
  // took its id.
  std::optional<nlohmann::json> request(std::string_view method, nlohmann::json params) const;

  // Waits until the reader has ended (tests; the request loop learns it from its queue).
  void wait_reader_ended() const;

  struct State;

 private:
  explicit EditorChannel(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

struct EditorChannel::Opened {
  EditorChannel channel;
  base::Receiver<IncomingMessage> incoming;
};

}  // namespace zorvi::acp
