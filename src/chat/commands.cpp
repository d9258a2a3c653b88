// The chat's slash commands (all but /journal-preload, which needs the platform).
#include <fmt/format.h>

#include <functional>
#include <vector>

#include "base/text/utf8.h"
#include "base/text/white_space.h"
#include "chat/chat_file.h"
#include "chat/repl.h"
#include "chat/setting_values.h"

namespace zorvi::chat::repl {

namespace {

// Printed in one piece between kDim and kReset. Nothing ties these lines to the branches of
// handle_command, so a new command needs an entry in both places. The aliases `?`, `quit`, `temp`,
// `resume` and the spellings with underscores are accepted but not listed.
constexpr std::string_view kHelp =
    "/help                     show this list\n"
    "/exit                     leave the REPL\n"
    "/clear                    drop history (keeps system prompt)\n"
    "/system <text>            set or show the system prompt\n"
    "/model  <id>              switch model mid-session\n"
    "/stream on|off            toggle SSE streaming\n"
    "/temperature <f32>        sampling temperature\n"
    "/top-p <f32>              nucleus sampling\n"
    "/top-k <u32>              top-k cutoff\n"
    "/max-tokens <u32>         generation cap\n"
    "/params                   print current settings\n"
    "/save <path>              write history to JSON\n"
    "/load <path>              replace history from JSON\n"
    "/journal-preload [on|off] read or set agent boot preload of your journal history\n";

// The command's name and its argument: split at the first white space, the rest trimmed.
std::pair<std::string_view, std::string_view> split_command(std::string_view text) {
  // Steps by whole characters, so white space outside ASCII also splits and a multi-byte character
  // is not cut. The loop ends only if decode_char gives a length above zero for invalid bytes too.
  // For `system  Be brief. ` it stops at i = 6 and returns `system` and `Be brief.`; text that
  // starts with white space gives an empty name. Both views point into `text`, which must outlive
  // them.
  for (std::size_t i = 0; i < text.size();) {
    const auto d = base::text::decode_char(text, i);
    if (d.valid && base::text::is_white_space(d.value)) {
      return {text.substr(0, i), base::text::trim(text.substr(i + d.length))};
    }
    i += d.length;
  }
  return {text, {}};
}

// Only the first System message counts. One whose content is not Text gives an empty string, which
// is still a set value; nullopt means that there is no System message at all.
std::optional<std::string> first_system_text(const model::ChatHistory& history) {
  for (const model::PromptMessage& message : history.messages()) {
    if (message.role != model::PromptRole::System) continue;
    const auto* text = std::get_if<model::PromptContent::Text>(&message.content.value);
    return text ? text->text : std::string();
  }
  return std::nullopt;
}

// Drops every System message, wherever it stands, and puts the new one in front of the rest, which
// keep their order. The history and settings.system_prompt leave here in step, which /clear needs
// since it rebuilds from the setting. `text` is copied into the message first and moved into the
// settings last; the other way round the message would get a moved-from string.
void set_system_prompt(std::string text, ChatSettings& settings, model::ChatHistory& history) {
  std::vector<model::PromptMessage> kept;
  kept.push_back(model::PromptMessage::text(model::PromptRole::System, text));
  for (const model::PromptMessage& message : history.messages()) {
    if (message.role != model::PromptRole::System) kept.push_back(message);
  }
  history = model::ChatHistory();
  for (model::PromptMessage& message : kept) history.push(std::move(message));
  settings.system_prompt = std::move(text);
}

// Serves the settings that hold an optional number. An empty argument shows the value and a
// rejected one leaves `target` as it was. The two outputs differ in form: setting 1 as a
// temperature answers `1` through `plain`, while showing it afterwards gives `Some(1.0)` through
// debug_value. `shown` is the name used in the notices, whichever alias was typed.
template <class T>
void numeric_setting(std::string_view shown, std::string_view argument, std::optional<T>& target,
                     std::optional<T> (*parse)(std::string_view), std::string (*plain)(T),
                     Output& out, Output& err) {
  if (argument.empty()) {
    out.dimmed_line(fmt::format("{}: {}", shown, debug_value(target)));
    return;
  }
  const std::optional<T> value = parse(argument);
  if (!value) {
    err.dimmed_line(fmt::format("invalid {}: {}", shown, argument));
    return;
  }
  out.dimmed_line(fmt::format("{} set to {}", shown, plain(*value)));
  target = value;
}

// Has the signature that numeric_setting expects for `plain`, as the counterpart of plain_f32 for
// counts.
std::string plain_u32(std::uint32_t value) { return std::to_string(value); }

// Touches neither the settings nor the history until the whole file has been read, so a failed
// load changes nothing.
void load(std::string_view path, ChatSettings& settings, model::ChatHistory& history, Output& out,
          Output& err) {
  if (path.empty()) {
    err.dimmed_line("usage: /load <path>");
    return;
  }
  auto loaded = chat_load(std::filesystem::path(path));
  if (!loaded) {
    err.dimmed_line(fmt::format("load failed: {}", loaded.error()));
    return;
  }
  // The prompt follows the file: without a System message there, the setting is cleared. Both this
  // and the count must be taken before `*loaded` is moved from.
  settings.system_prompt = first_system_text(*loaded);
  const std::size_t count = loaded->messages().size();
  history = std::move(*loaded);
  out.dimmed_line(fmt::format("loaded {} message(s) from {}", count, path));
}

}  // namespace

// Takes the line without its leading slash and returns true only for `exit` and `quit`; failures
// and unknown names are reported on `err` and return false. Names are compared exactly, so case
// matters. `name` and `argument` are views into `text`, and whatever outlives the call is copied
// into a string.
bool handle_command(std::string_view text, ChatSettings& settings, model::ChatHistory& history,
                    Output& out, Output& err) {
  const auto [name, argument] = split_command(text);
  if (name == "?" || name == "help") {
    out.raw(kDim);
    out.raw(kHelp);
    out.raw(kReset);
  } else if (name == "exit" || name == "quit") {
    return true;
  } else if (name == "clear") {
    // The prompt is restored from the settings and not from the old history, so a System message
    // that the settings don't know of is dropped with the rest.
    history = model::ChatHistory();
    if (settings.system_prompt) {
      history.push(model::PromptMessage::text(model::PromptRole::System, *settings.system_prompt));
    }
    out.dimmed_line("history cleared.");
  } else if (name == "system") {
    // The argument is already trimmed, so `/system` followed by blanks shows the prompt and cannot
    // set an empty one.
    if (argument.empty()) {
      out.dimmed_line(fmt::format("system: {}", settings.system_prompt.value_or("(none)")));
    } else {
      set_system_prompt(std::string(argument), settings, history);
      out.dimmed_line("system prompt updated.");
    }
  } else if (name == "model") {
    if (argument.empty()) {
      out.dimmed_line(fmt::format("model: {}", settings.model));
    } else {
      settings.model = std::string(argument);
      out.dimmed_line(fmt::format("model set to {}.", argument));
    }
  } else if (name == "stream") {
    // The words must match exactly: `On` or `yes` gets the usage line and leaves the setting
    // alone.
    if (argument.empty()) {
      out.dimmed_line(fmt::format("stream: {}", settings.stream));
    } else if (argument == "1" || argument == "on" || argument == "true") {
      settings.stream = true;
      out.dimmed_line("streaming enabled.");
    } else if (argument == "0" || argument == "off" || argument == "false") {
      settings.stream = false;
      out.dimmed_line("streaming disabled.");
    } else {
      err.dimmed_line("usage: /stream on|off");
    }
  } else if (name == "temperature" || name == "temp") {
    numeric_setting<float>("temperature", argument, settings.temperature, parse_f32, plain_f32, out,
                           err);
  } else if (name == "top-p" || name == "top_p") {
    numeric_setting<float>("top-p", argument, settings.top_p, parse_f32, plain_f32, out, err);
  } else if (name == "top-k" || name == "top_k") {
    numeric_setting<std::uint32_t>("top-k", argument, settings.top_k, parse_u32, plain_u32, out,
                                   err);
  } else if (name == "max-tokens" || name == "max_tokens") {
    numeric_setting<std::uint32_t>("max-tokens", argument, settings.max_tokens, parse_u32,
                                   plain_u32, out, err);
  } else if (name == "params") {
    out.dimmed_line(fmt::format("model={} stream={} temp={} top_p={} top_k={} max_tokens={}",
                                settings.model, settings.stream, debug_value(settings.temperature),
                                debug_value(settings.top_p), debug_value(settings.top_k),
                                debug_value(settings.max_tokens)));
  } else if (name == "save") {
    // The argument is all the rest of the line, so a path may contain spaces without quotes.
    if (argument.empty()) {
      err.dimmed_line("usage: /save <path>");
    } else if (auto saved = chat_save(history, std::filesystem::path(argument)); !saved) {
      err.dimmed_line(fmt::format("save failed: {}", saved.error()));
    } else {
      out.dimmed_line(fmt::format("saved to {}", argument));
    }
  } else if (name == "load" || name == "resume") {
    load(argument, settings, history, out, err);
  } else {
    // A lone `/` also ends here, with an empty name.
    err.dimmed_line(fmt::format("unknown command /{} — try /help", name));
  }
  return false;
}

}  // namespace zorvi::chat::repl
