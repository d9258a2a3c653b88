// Reading a prediction answer of the `chat` loop and the `prompt` command: streamed as
// server-sent events or, when the platform answers in one piece, whole.
//
// Each event with data is interpreted by `on_predict_event`: "waiting" events and the data
// "[DONE]" are ignored (reading goes on to the end of the body), an "error" event fails the
// answer with its data as the message, data that reads as an `Event` gives its delta and then its
// statistics, and any other data is answer text. The items go to the caller's sink, which keeps
// the whole reply and prints its text through a TracePrinter as it arrives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/http/client.h"
#include "chat/trace_printer.h"
#include "platform/client_error.h"
#include "platform/http_client.h"
#include "records/predict.h"

namespace zorvi::chat {

// One piece of answer text.
struct Delta {
  std::string text;
  bool operator==(const Delta&) const = default;
};

// What one event hands to a sink: a piece of text or the final statistics.
using PredictItem = std::variant<Delta, records::DoneStats>;

// The final statistics of an answer.
struct PredictStats {
  std::uint64_t processing_time_ms = 0;
  std::uint64_t tokens_generated = 0;
  bool operator==(const PredictStats&) const = default;
};

// What the chat loop keeps of one streamed answer; fresh for every request.
struct ChatSink {
  explicit ChatSink(Output& out) : printer(out, /*hide_thinking=*/false) {}

  std::string reply;  // everything the model sent, reasoning included
  TracePrinter printer;
  std::optional<PredictStats> stats;
  std::optional<std::string> run_id;
};

// What the prompt command keeps of its answer. Without a printer (under --json) nothing is
// printed while the answer arrives.
struct PromptSink {
  std::string output;
  std::optional<TracePrinter> printer;
  std::optional<PredictStats> stats;
};

// Delta: appended to the reply and written through the printer. Done: the statistics and the run
// id of this item replace the earlier ones (a Done without a run id clears it).
void collect_predict_item(ChatSink& sink, PredictItem item);
// Delta: appended to the output and written through the printer if there is one. Done: the
// statistics replace the earlier ones; the run id is not kept.
void apply_prompt_item(PromptSink& sink, PredictItem item);

// Interprets one event (see above) and hands its items to the sink. Fails only for an "error"
// event: ClientError::Other with the event's data as text.
platform::ClientResult<void> on_predict_event(std::optional<std::string_view> name,
                                              std::string_view data, ChatSink& sink);
platform::ClientResult<void> on_predict_event(std::optional<std::string_view> name,
                                              std::string_view data, PromptSink& sink);

// True when the Content-Type value marks an event stream: it contains "text/event-stream" in
// any letter case. A missing value, or one with a byte that is neither visible ASCII, a blank nor
// a tab, counts as empty.
bool is_event_stream(std::optional<std::string_view> content_type);

// The items of a whole answer: its output as one Delta, then its statistics as one Done (no run
// id), its count of tokens whole.
Delta whole_answer_text(const records::PredictResponse& answer);
records::DoneStats whole_answer_stats(const records::PredictResponse& answer);

// Reads the whole event stream, handing each event with data to `handler` in order. Fails with
// the handler's first error (no later event is handed on and the rest of the body is not read
// once the piece that carried it is done), ClientError::Http when the body fails, or the
// event-too-large error when more than `limit` bytes wait without an event boundary.
platform::ClientResult<void> read_predict_stream(base::http::Response& response,
                                                 const platform::StreamHandler& handler,
                                                 std::size_t limit = base::sse::kMaxUndelivered);
platform::ClientResult<void> read_predict_stream(const platform::ChunkSource& next_piece,
                                                 const platform::StreamHandler& handler,
                                                 std::size_t limit = base::sse::kMaxUndelivered);

}  // namespace zorvi::chat
