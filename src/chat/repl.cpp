/*
 * Runs a line-by-line conversation: each plain line is appended to a copy of the history, rendered
 * as one transcript, sent, and the answer printed piece by piece or whole. The loop owns the
 * history and the settings and lends them to the steps that use them, so a command's change takes
 * effect from the next request on. Answers go to one output, errors and budget warnings to the
 * other; both are flushed before each prompt so that their text appears in order.
 */
#include "chat/repl.h"

#include <fmt/format.h>

#include <utility>

#include "base/text/white_space.h"
#include "chat/chat_file.h"
#include "chat/line_editor.h"
#include "chat/predict_stream.h"
#include "model/chatml_transcript.h"
#include "platform/console.h"
#include "platform/daemon_client.h"

namespace zorvi::chat::repl {

namespace {

using platform::ClientError;
using platform::ClientResult;

// The leading line feed puts the notice on a line of its own even when input ends right behind the
// prompt.
constexpr std::string_view kSessionEnded = "\nSession ended.\n";
constexpr std::string_view kJournalPreload = "journal-preload";

// Leaves flushing to the caller. The unit is fixed, so one token reads "12ms · 1 tokens".
void print_stats(std::uint64_t processing_time_ms, std::uint64_t tokens_generated, Output& out) {
  out.raw(kDim);
  out.raw(fmt::format("{}ms · {} tokens", processing_time_ms, tokens_generated));
  out.raw(kReset);
  out.raw("\n");
}

// The streamed answer, printed as it arrives; its visible text on success.
ClientResult<std::string> streamed_exchange(const ChatSettings& settings, std::string transcript,
                                            const platform::HttpClient& client, Output& out,
                                            Output& err) {
  auto response =
      client.predict_stream(settings.model, std::move(transcript), settings.parameters());
  if (!response) return std::unexpected(std::move(response.error()));
  // Taken from the headers before the body is read, but shown only after the answer. A body that
  // fails returns earlier, so its warning is not shown.
  const auto budget = platform::BudgetSignal::from_headers(response->headers());
  ChatSink sink(out);
  // The reply's content type decides, not the setting: a server may answer a streaming request
  // with one JSON object.
  if (is_event_stream(response->header("Content-Type"))) {
    // Events reach the sink as they arrive, so when the stream breaks, the pieces already printed
    // stay on the screen although an error is returned.
    auto read = read_predict_stream(
        *response, [&](std::optional<std::string_view> name, std::string_view data) {
          return on_predict_event(name, data, sink);
        });
    if (!read) return std::unexpected(std::move(read.error()));
  } else {
    auto whole = platform::read_predict_response(*response, client.options().answer_body_limit);
    if (!whole) return std::unexpected(std::move(whole.error()));
    // A whole answer takes the same way through the sink as streamed pieces, so everything below
    // works for both.
    collect_predict_item(sink, whole_answer_text(*whole));
    collect_predict_item(sink, whole_answer_stats(*whole));
  }
  // The statistics and run lines bypass the printer and write to `out` directly, so the printer
  // has to end its text first.
  sink.printer.finish();
  if (sink.stats) print_stats(sink.stats->processing_time_ms, sink.stats->tokens_generated, out);
  if (sink.run_id) {
    const std::string run_id = out.field(*sink.run_id);
    out.dimmed_line(fmt::format("run {} · feedback: zorvi feedback {}", run_id, run_id));
  }
  print_budget_warning(budget, err);
  // The sink's reply still holds the reasoning; splitting it here keeps that out of the
  // conversation and of later transcripts.
  return model::thinking_parser::split(sink.reply).visible;
}

// The whole answer, printed once it is in; its visible text on success.
ClientResult<std::string> whole_exchange(const ChatSettings& settings, std::string transcript,
                                         const platform::HttpClient& client, Output& out,
                                         Output& err) {
  auto outcome = client.predict(settings.model, std::move(transcript), settings.parameters());
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  const records::PredictResponse& answer = outcome->response;
  model::ThinkingSplit split = model::thinking_parser::split(answer.output);
  if (split.reasoning) {
    out.raw("\n");
    out.raw(kDim);
    out.raw("[thinking]\n");
    out.text(*split.reasoning);
    out.raw(kReset);
    out.raw("\n\n");
  }
  out.text(split.visible);
  out.raw("\n\n");
  print_stats(answer.processing_time_ms, answer.tokens_generated, out);
  // The warning goes to the other stream, so the answer is flushed first to keep the order on a
  // shared terminal.
  out.flush();
  print_budget_warning(outcome->budget, err);
  // The explicit move is needed: a returned member, unlike a returned local variable, would be
  // copied.
  return std::move(split.visible);
}

// One request for `line`: on success the line and the answer's visible text join the
// conversation; on failure the error is reported and the conversation stays as it was.
void exchange(std::string_view line, const ChatSettings& settings, model::ChatHistory& history,
              const platform::HttpClient& client, Output& out, Output& err) {
  // Works on a copy, which replaces the history only in the last step, so a failure at any point
  // needs no undoing.
  model::ChatHistory attempt = history;
  attempt.push(model::PromptMessage::text(model::PromptRole::User, std::string(line)));
  std::string transcript = model::chatml::render_transcript(attempt);
  auto visible = settings.stream
                     ? streamed_exchange(settings, std::move(transcript), client, out, err)
                     : whole_exchange(settings, std::move(transcript), client, out, err);
  // Also needed on failure: a broken stream may have left partial text, which must appear before
  // the error.
  out.flush();
  if (!visible) {
    err.raw(kDim);
    err.text(fmt::format("Error: {}", visible.error()));
    err.raw(kReset);
    err.raw("\n\n");
    err.flush();
    return;
  }
  attempt.push(model::PromptMessage::text(model::PromptRole::Assistant, std::move(*visible)));
  history = std::move(attempt);
}

// The conversation at the start: the resumed file, or the system prompt alone.
model::ChatHistory starting_history(ChatSettings& settings, Output& err) {
  model::ChatHistory history;
  if (settings.resume_path) {
    auto loaded = chat_load(*settings.resume_path);
    if (!loaded) {
      // A failed load leaves both the history and the configured system prompt untouched, so the
      // chat starts as if no file had been named.
      err.dimmed_line(
          fmt::format("could not load {}: {}", settings.resume_path->string(), loaded.error()));
    } else {
      history = std::move(*loaded);
      if (!history.messages().empty()) {
        // A file with messages overrides the configured prompt, even when it holds no system
        // message; a loaded but empty conversation keeps it.
        settings.system_prompt.reset();
        for (const model::PromptMessage& message : history.messages()) {
          if (message.role != model::PromptRole::System) continue;
          const auto* text = std::get_if<model::PromptContent::Text>(&message.content.value);
          // Only the first system message counts. If its content is not text, the prompt becomes
          // an empty string, which still differs from having none.
          settings.system_prompt = text ? text->text : std::string();
          break;
        }
      }
    }
  }
  if (history.messages().empty() && settings.system_prompt) {
    history.push(model::PromptMessage::text(model::PromptRole::System, *settings.system_prompt));
  }
  return history;
}

void print_banner(const ChatSettings& settings, Output& out) {
  out.raw(kBold);
  out.raw("Chatting with ");
  out.text(out.field(settings.model));
  out.raw(kReset);
  out.raw(" — type `/help` for commands, `/exit` or Ctrl-D to quit.\n\n");
  if (settings.stream) {
    out.raw(kDim);
    out.raw("Streaming: on (falls back if server returns JSON).");
    out.raw(kReset);
    out.raw("\n");
  }
  out.raw(kDim);
  out.raw("Reasoning models: thinking traces shown dimmed.");
  out.raw(kReset);
  out.raw("\n\n");
}

// A failed output is looked at here only, after the last flush, so it does not stop the loop
// earlier; failures of `err` are not reported.
ClientResult<void> session_ended(Output& out, Output& err) {
  out.raw(kSessionEnded);
  out.flush();
  err.flush();
  if (out.failed()) return std::unexpected(platform::output_failed(out.stream()));
  return {};
}

}  // namespace

void print_budget_warning(const std::optional<platform::BudgetSignal>& signal, Output& err) {
  if (!signal) return;
  if (auto message = signal->message()) {
    err.dimmed_line(*message);
    err.flush();
  }
}

void journal_preload(std::string_view argument, const platform::HttpClient& client,
                     const ChatSettings& settings, Output& out, Output& err,
                     std::chrono::milliseconds daemon_connect_timeout) {
  // Three states: no value reads the preference, true or false sets it.
  std::optional<bool> wanted;
  if (argument == "1" || argument == "on" || argument == "true") {
    wanted = true;
  } else if (argument == "0" || argument == "off" || argument == "false") {
    wanted = false;
  } else if (!argument.empty()) {
    // The words are matched exactly, so "ON" gets this notice too, before a token is minted or the
    // daemon contacted.
    err.dimmed_line("usage: /journal-preload [on|off]");
    return;
  }
  auto minted = client.agent_token();
  if (!minted) {
    err.dimmed_line(fmt::format("could not mint a user token (log in first?): {}", minted.error()));
    return;
  }
  const auto daemon = platform::DaemonClient::with_user_token(settings.daemon_url, std::nullopt,
                                                              std::nullopt, daemon_connect_timeout);
  auto preference = daemon.journal_preload(minted->token, wanted);
  if (!preference) {
    err.dimmed_line(fmt::format("journal-preload failed: {}", preference.error()));
    return;
  }
  // Reports the state the daemon answered with, not the one asked for.
  out.dimmed_line(fmt::format("journal preload: {}", preference->preload_enabled ? "on" : "off"));
}

ClientResult<void> run(ChatSettings settings, const platform::HttpClient& client,
                       const ChatStreams& streams) {
  Output out(*streams.out, streams.out_terminal);
  Output err(*streams.err, streams.err_terminal);
  model::ChatHistory history = starting_history(settings, err);
  print_banner(settings, out);

  LineEditor editor({.input = streams.input,
                     .output = streams.out,
                     .output_fd = streams.out_fd,
                     .term = streams.term});
  for (;;) {
    out.flush();
    err.flush();
    auto read = editor.read_line(kChatPrompt);
    if (!read) {
      return std::unexpected(ClientError::io("the line editor: " + read.error().message));
    }
    // Both the end of input and Ctrl-C at the prompt arrive as kinds other than a line.
    if (read->kind != LineRead::Kind::Line) return session_ended(out, err);
    // `line` and the views cut from it point into `read->text`, so they are valid for this turn of
    // the loop only.
    const std::string_view line = base::text::trim(read->text);
    if (line.empty()) continue;
    // Commands are remembered as well as messages, blank lines are not.
    editor.add_history(line);
    if (!line.starts_with('/')) {
      exchange(line, settings, history, client, out, err);
      continue;
    }
    const std::string_view command = line.substr(1);
    // Handled here because it needs the client, which handle_command does not get. No space is
    // required after the name: "/journal-preloadon" has the argument "on", while "/journal-preloa"
    // goes on to handle_command.
    if (line.size() >= 1 + kJournalPreload.size() && command.starts_with(kJournalPreload)) {
      journal_preload(base::text::trim(command.substr(kJournalPreload.size())), client, settings,
                      out, err);
    } else if (handle_command(command, settings, history, out, err)) {
      return session_ended(out, err);
    }
  }
}

}  // namespace zorvi::chat::repl
