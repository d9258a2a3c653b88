/*
 * Turns parsed command-line options into either a conversation or a single request. Both ways
 * first settle which model to use and return early on an error; the chat then copies its options
 * into settings and hands over to the loop, while the prompt builds a history of one or two
 * messages, renders it and sends it streamed or whole. A prompt's answer shows its visible text
 * only, as plain text or as one JSON result, and its success depends on the output having been
 * written.
 */
#include "chat/run.h"

#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "admin/running_models.h"
#include "chat/output.h"
#include "chat/predict_stream.h"
#include "chat/repl.h"
#include "model/chat_history.h"
#include "model/chatml_transcript.h"
#include "os/console.h"
#include "platform/console.h"

namespace zorvi::chat {

namespace {

using platform::ClientError;
using platform::ClientResult;

// Yields nothing when no option is set, which differs from an object of unset values: one option
// alone, such as top_k, brings the others along unset.
std::optional<platform::PredictParameters> parameters_of(const cli::Prompt& prompt) {
  platform::PredictParameters p{prompt.max_tokens, prompt.temperature, prompt.top_k, prompt.top_p};
  if (!p.any_set()) return std::nullopt;
  return p;
}

ClientResult<void> written(Output& out) {
  // Flushed before the check, since buffered text may fail to be written only at this point.
  out.flush();
  if (out.failed()) return std::unexpected(platform::output_failed(out.stream()));
  return {};
}

ClientResult<void> whole_prompt(const cli::Prompt& prompt, bool json, std::string transcript,
                                const std::string& model, const platform::HttpClient& client,
                                Output& out) {
  auto outcome = client.predict(model, std::move(transcript), parameters_of(prompt));
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  const records::PredictResponse& answer = outcome->response;
  const std::string visible = model::thinking_parser::split(answer.output).visible;
  if (json) {
    platform::prompt_result_json(visible, answer.processing_time_ms, answer.tokens_generated,
                                 out.stream());
  } else {
    out.text(visible);
    // Ends the output with a line feed without doubling one: "a" gains one, "a" with its own stays
    // as it is, and an empty answer prints just the line feed.
    if (!visible.ends_with('\n')) out.raw("\n");
  }
  return written(out);
}

ClientResult<void> streamed_prompt(const cli::Prompt& prompt, bool json, std::string transcript,
                                   const std::string& model, const platform::HttpClient& client,
                                   Output& out) {
  PromptSink sink;
  // With JSON there is no printer and nothing is written before the end, because the result is a
  // single object that needs the full text.
  if (!json) sink.printer.emplace(out, /*hide_thinking=*/true);
  auto response = client.predict_stream(model, std::move(transcript), parameters_of(prompt));
  if (!response) return std::unexpected(std::move(response.error()));
  // The budget headers are read by the chat only; the prompt never warns.
  if (is_event_stream(response->header("Content-Type"))) {
    // Without JSON, a stream that breaks may already have printed part of the answer before the
    // error is returned.
    auto read = read_predict_stream(
        *response, [&](std::optional<std::string_view> name, std::string_view data) {
          return on_predict_event(name, data, sink);
        });
    if (!read) return std::unexpected(std::move(read.error()));
  } else {
    auto whole = platform::read_predict_response(*response, client.options().answer_body_limit);
    if (!whole) return std::unexpected(std::move(whole.error()));
    apply_prompt_item(sink, whole_answer_text(*whole));
    apply_prompt_item(sink, whole_answer_stats(*whole));
  }
  if (json) {
    // A stream may end without statistics; the defaults then stand in so that the JSON result can
    // still be written.
    const PredictStats stats = sink.stats.value_or(PredictStats{});
    platform::prompt_result_json(model::thinking_parser::split(sink.output).visible,
                                 stats.processing_time_ms, stats.tokens_generated, out.stream());
  } else {
    // The printer exists here because it is created exactly when JSON is not wanted.
    sink.printer->finish();
    // The printer saw the visible text as it was sent, line feeds at its end included.
    if (!sink.printer->visible_ends_with_line_feed()) out.raw("\n");
  }
  return written(out);
}

}  // namespace

// Leaves `err` at its default. Whether it is a terminal is asked of the process's standard error,
// whatever `out` is.
ChatStreams ChatStreams::standard(std::ostream& out, int input, int out_fd) {
  ChatStreams streams;
  streams.input = input;
  streams.out = &out;
  streams.out_fd = out_fd;
  streams.out_terminal = os::is_terminal(out_fd);
  streams.err_terminal = os::is_terminal(STDERR_FILENO);
  // An unset TERM gives a null pointer, from which a string must not be assigned, so the default
  // stays.
  if (const char* term = std::getenv("TERM")) streams.term = term;
  return streams;
}

ClientResult<void> run_chat(const cli::Chat& chat, const platform::HttpClient& client,
                            std::string daemon_url, const ChatStreams& streams) {
  auto model = admin::choose_running_model(chat.model, client);
  if (!model) return std::unexpected(std::move(model.error()));
  // Designated initializers have to follow the order in which the struct declares its members.
  ChatSettings settings{.model = std::move(*model),
                        .daemon_url = std::move(daemon_url),
                        .system_prompt = chat.system,
                        .resume_path = chat.resume,
                        .max_tokens = chat.max_tokens,
                        .temperature = chat.temperature,
                        .top_k = chat.top_k,
                        .top_p = chat.top_p,
                        .stream = chat.stream};
  return repl::run(std::move(settings), client, streams);
}

ClientResult<void> run_prompt(const cli::Prompt& prompt, bool json,
                              const platform::HttpClient& client, const ChatStreams& streams) {
  std::string text;
  if (prompt.input) {
    text = *prompt.input;
  } else {
    // Standard input is read only when no text was given, and before the model is chosen, so a
    // failed read costs no request.
    auto read = platform::read_stdin(streams.input);
    if (!read) return std::unexpected(std::move(read.error()));
    text = std::move(*read);
  }
  auto model = admin::choose_running_model(prompt.model, client);
  if (!model) return std::unexpected(std::move(model.error()));

  // The local variable `model` does not hide the namespace here: a name before `::` is looked up
  // without regard to variables.
  model::ChatHistory history;
  if (prompt.system) {
    history.push(model::PromptMessage::text(model::PromptRole::System, *prompt.system));
  }
  history.push(model::PromptMessage::text(model::PromptRole::User, std::move(text)));
  std::string transcript = model::chatml::render_transcript(history);

  Output out(*streams.out, streams.out_terminal);
  return prompt.stream ? streamed_prompt(prompt, json, std::move(transcript), *model, client, out)
                       : whole_prompt(prompt, json, std::move(transcript), *model, client, out);
}

}  // namespace zorvi::chat
