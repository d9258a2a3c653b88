/*
 * Carries out the slash commands entered at the session prompt. `run_command` splits off the first
 * two words, picks a branch by exact match on the first, and tells the caller whether the session
 * ends, the command is done, or the line was no command. Branches change `SessionState` and report
 * through its view. Commands that may wait on the platform or on the person go through
 * `until_interrupted`, while the others run straight through. `/run` does not start the work
 * itself but leaves a pending request in the state.
 */
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <system_error>

#include "base/text/utf8.h"
#include "base/text/white_space.h"
#include "coding/portal_error.h"
#include "os/files.h"
#include "platform/config.h"
#include "session/interruptible.h"
#include "session/session_loop.h"

namespace zorvi::session {

namespace {

namespace fs = std::filesystem;

// The usage texts are shown when an argument is missing or unknown, and the setting then stays as
// it was.
constexpr std::string_view kModeUsage = "/mode plan, /mode manual or /mode auto";
constexpr std::string_view kRemoteUsage = "/remote on or /remote off";
constexpr std::string_view kPlacedRemote =
    "This session runs on a compute node and is driven from the Terminal page; it stays there.";
constexpr std::string_view kVerboseUsage = "/verbose, /verbose on or /verbose off";
constexpr std::string_view kNothingToSay = "There is no answer to say yet.";
constexpr std::string_view kNoSpeechFolder = "there is no folder to save the audio in";
constexpr std::string_view kStartedOver = "Started over: ZORVI has forgotten this conversation.";

// The byte length of the white space at the start of `text`.
std::size_t white_prefix(std::string_view text) {
  // The trimmed view is the tail of `text`, so the difference in size is what was cut: "  /mode"
  // has 7 bytes, 5 after trimming, which gives 2.
  return text.size() - base::text::trim_start(text).size();
}

// The end of the word at the start of `text` (no white space before it).
std::size_t word_end(std::string_view text) {
  std::size_t pos = 0;
  // Moves by whole decoded characters, so white space of several bytes ends a word too. Invalid
  // bytes count as part of the word. For "/mode plan" the result is 5; without white space it is
  // the full length.
  while (pos < text.size()) {
    const base::text::DecodedChar c = base::text::decode_char(text, pos);
    if (c.valid && base::text::is_white_space(c.value)) break;
    pos += c.length;
  }
  return pos;
}

// Runs a command that waits on the platform (or for the person's pick after it) so that Ctrl-C
// cancels it where it waits: the command ends there and the prompt comes back. A Ctrl-C typed
// after the command's Enter counts, however soon it came.
void until_interrupted(SessionState& state, const screen::CtrlCMark& entered,
                       std::move_only_function<void()> command) {
  std::unique_ptr<TurnStop> interrupt = state.view->interrupt_stop(entered);
  (void)unless_interrupted(*interrupt, std::move(command));
}

// Places the folder beside the configuration file: /a/b/settings would give /a/b/speech. None when
// there is no configuration path or it has no parent folder.
std::optional<fs::path> default_speech_folder() {
  std::optional<fs::path> config = platform::config_file_path("zorvi-cli");
  if (!config || !config->has_parent_path()) return std::nullopt;
  return config->parent_path() / "speech";
}

// Sends the latest assistant message to the platform and saves the returned audio as a file. Each
// step that fails shows one problem and returns, so the closing note appears only once the file is
// written.
void speak(SessionState& state, const LoopParts& parts) {
  // Searched from the back, since the latest message need not be the assistant's. The pointer
  // stays good because nothing here changes the conversation.
  const model::ChatMessage* last = nullptr;
  for (auto it = state.conversation.rbegin(); it != state.conversation.rend(); ++it) {
    if (it->role == model::ChatRole::Assistant) {
      last = &*it;
      break;
    }
  }
  if (last == nullptr) {
    state.view->note(kNothingToSay);
    return;
  }
  if (state.client == nullptr) return;
  const nlohmann::json body = {{"text", last->content}};
  auto answer = state.client->send_checked(
      state.client->plain_request("POST", "/api/v1/me/media/speak").json_body(body.dump()));
  std::string audio;
  if (answer) {
    // The answer's body is read apart from its status and can still fail, for one by passing the
    // limit. That error is wrapped as a client error so it is worded like the others.
    auto bytes = answer->read_all(state.client->options().answer_body_limit);
    if (!bytes) {
      state.view->problem(coding::portal_error_text(
          platform::ClientError::http("error decoding response body", bytes.error().message)));
      return;
    }
    audio = std::move(*bytes);
  } else {
    state.view->problem(coding::portal_error_text(answer.error()));
    return;
  }
  // A folder function given in `parts` takes the place of the default.
  std::optional<fs::path> folder =
      parts.speech_folder ? parts.speech_folder() : default_speech_folder();
  if (!folder) {
    state.view->problem(kNoSpeechFolder);
    return;
  }
  std::error_code error;
  // The `error_code` form reports a failure instead of throwing, and a folder that already exists
  // is not an error.
  fs::create_directories(*folder, error);
  if (error) {
    state.view->problem(error.message());
    return;
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  // A clock set before 1970 gives a negative count, which is named 0.
  const fs::path file = *folder / fmt::format("{}.wav", seconds < 0 ? 0 : seconds);
  // Speech of the conversation is the owner's alone, like the conversation itself.
  if (auto written = os::replace_file(file, audio, fs::perms::owner_read | fs::perms::owner_write);
      !written) {
    state.view->problem(written.error().message());
    return;
  }
  // A path may hold bytes that are not UTF-8, so it is decoded before it goes into a note.
  state.view->note(fmt::format("Said aloud: {}", base::text::decode_lossy(file.native())));
}

// A given name is taken as it stands, without asking the platform whether that model runs. Without
// a name the running models are listed for a pick.
void choose_model(SessionState& state, std::string_view name) {
  if (!name.empty()) {
    state.model = std::string(name);
  } else if (state.client != nullptr) {
    auto models = state.client->running_models();
    if (!models) {
      state.view->problem(
          fmt::format("Could not list the running models: {}", models.error().display()));
    } else if (models->empty()) {
      state.view->problem("No models are running right now.");
    } else if (auto chosen = state.view->choose_model(state.model, *models)) {
      state.model = std::move(*chosen);
    }
  }
  // Reached after a failed listing or a closed picker too, where it shows the unchanged model
  // again.
  state.view->set_model(state.model);
}

// Empties the conversation in memory first, then has the journal forget this conversation's runs.
// If the journal fails, the problem is shown but the memory stays cleared.
void clear(SessionState& state) {
  state.conversation.clear();
  if (state.journal) {
    if (auto forgot = run_journal::forget(*state.journal, state.conversation_runs); !forgot) {
      state.view->problem(
          fmt::format("This conversation is still on this computer: {}", forgot.error().message));
    }
  }
  state.view->note(kStartedOver);
}

}  // namespace

// Rows hold views, not copies, so their texts must be literals or live as long as the table. A row
// only adds help: `run_command` compares the names itself.
const std::vector<HelpRow>& help_table() {
  static const std::vector<HelpRow> table = {
      {"/agents", "your agents; /agents help lists what it can do"},
      {"/mode", "plan, manual or auto: how much ZORVI does without asking"},
      {"/run", "carry out the plan ZORVI proposed, in Auto"},
      {"/speak", "say the last answer aloud (saved as a WAV file)"},
      {"/repeat", "repeat this agent's work on a schedule; /repeat help"},
      {"/model", "choose another running model"},
      {"/verbose", "show or hide the plan and each step"},
      {"/remote", "on or off: follow and steer this session from the portal"},
      {"/clear", "start over"},
      {"/exit", "leave"},
  };
  return table;
}

// The result points into `text` and is valid only as long as that is; blank text gives an empty
// word.
std::string_view first_word(std::string_view text) {
  text.remove_prefix(white_prefix(text));
  return text.substr(0, word_end(text));
}

// "/mode plan now" gives "plan" and the rest is ignored; a lone "/mode" gives an empty word.
std::string_view second_word(std::string_view text) {
  text.remove_prefix(white_prefix(text));
  text.remove_prefix(word_end(text));
  return first_word(text);
}

CommandOutcome run_command(const screen::EnteredLine& entered, SessionState& state,
                           const LoopParts& parts) {
  const std::string_view text = entered.text;
  const std::string_view word = first_word(text);
  const std::string_view argument = second_word(text);
  SessionView& view = *state.view;
  if (word == "/exit" || word == "/quit") return CommandOutcome::EndSession;
  if (word == "/run") {
    state.mode = platform::SessionMode::Auto;
    view.switch_mode(state.mode);
    // Carries the mark of the `/run` entry, so a Ctrl-C typed after that Enter still counts
    // against the request.
    state.pending_request = screen::EnteredLine{std::string(kRunRequest), entered.mark};
  } else if (word == "/mode") {
    // The separate check sends an empty argument to the usage text whatever `parse` makes of it.
    if (auto mode = platform::SessionMode::parse(argument); mode && !argument.empty()) {
      state.mode = *mode;
      view.switch_mode(*mode);
    } else {
      view.note(kModeUsage);
    }
  } else if (word == "/help") {
    view.show_help(help_table(), entered.from);
  } else if (word == "/speak") {
    until_interrupted(state, entered.mark, [&state, &parts] { speak(state, parts); });
  } else if (word == "/clear") {
    clear(state);
  } else if (word == "/model") {
    until_interrupted(state, entered.mark, [&state, argument] { choose_model(state, argument); });
  } else if (word == "/agents" || word == "/repeat") {
    // The rest after the seven bytes of the command word, blanks included.
    const std::string_view trimmed = base::text::trim_start(text);
    // Both command words are seven bytes long and one of them has matched, so `substr` cannot run
    // past the end. "/agents  help" leaves "  help". A command of another length could not share
    // this branch.
    const std::string_view rest = trimmed.substr(7);
    const auto& handler = word == "/agents" ? parts.bar.agents : parts.bar.repeat;
    // Without a handler the command does nothing and still counts as done.
    if (handler) until_interrupted(state, entered.mark, [&handler, rest] { handler(rest); });
  } else if (word == "/remote") {
    // Checked before the argument, so a session with an idle limit gets this note even for
    // "/remote off".
    if (state.idle_limit) {
      view.note(kPlacedRemote);
    } else if (argument == "on" || argument == "off") {
      view.set_remote(argument == "on");
    } else {
      view.note(kRemoteUsage);
    }
  } else if (word == "/verbose") {
    if (argument.empty()) {
      // 2 leaves the flip to the view, as the current setting is not known here.
      view.set_verbose(2);
    } else if (argument == "on" || argument == "off") {
      view.set_verbose(argument == "on" ? 1 : 0);
    } else {
      view.note(kVerboseUsage);
    }
  } else {
    // Plain text and unknown slash words such as "/foo" both end here, with the state untouched.
    return CommandOutcome::NotACommand;
  }
  return CommandOutcome::Done;
}

}  // namespace zorvi::session
