// A small program on the session screen for the terminal tests driven through tmux: it opens
// the screen the environment asks for, shows a header and a note, reads one request, asks one
// choice, and writes what it got to the file named by its only argument (its standard output is
// the terminal under test).
#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>

#include "base/sync/oneshot.h"
#include "screen/session_screen.h"

namespace {

using namespace zorvi::screen;

std::string escaped(const std::optional<std::string>& text) {
  if (!text) return "<none>";
  std::string out;
  for (char c : *text) {
    if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::size_t> ask_choice(const SessionScreen& screen) {
  const std::vector<std::string> options = {"alpha", "beta", "gamma"};
  const StyledLine title = StyledLine::single("Pick one", kStrong);
  if (screen.kind() == SessionScreen::Kind::Inline) {
    std::atomic<bool> stop{false};
    return screen.inline_screen()->choose(InlineChoice{title, {}, options, kLabel}, 0, stop);
  }
  auto [reply, answer] = zorvi::base::make_oneshot<std::optional<std::size_t>>();
  screen.send(ScreenUpdate{ScreenUpdate::Ask{ScreenPrompt{ScreenPrompt::Choice{
      PickerState::start(options.size(), 0), title, {}, options, std::move(reply), kLabel}}}});
  auto got = answer.wait();
  return got ? *got : std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: screen_probe RESULT-FILE\n");
    return 2;
  }
  std::ofstream out(argv[1]);
  auto opened = SessionScreen::open();
  if (!opened) {
    out << "error " << opened.error().message << "\n";
    return 1;
  }
  {
    SessionScreen screen = std::move(*opened);
    out << "kind " << (screen.kind() == SessionScreen::Kind::Full ? "full" : "inline") << std::endl;
    screen.show_header("probe", "m1", "manual", GitState{"main", 1});
    screen.note_plain("ready for a request");
    const std::optional<EnteredLine> entered = screen.next_request(std::nullopt);
    out << "request " << escaped(entered ? std::optional(entered->text) : std::nullopt)
        << std::endl;
    const std::optional<std::size_t> choice = ask_choice(screen);
    out << "choice " << (choice ? std::to_string(*choice) : "<none>") << std::endl;
  }
  out << "done" << std::endl;
  return 0;
}
