// Following a session: its entries shown, requests sent and their echo dropped, questions
// answered here or elsewhere, stops, and the ways out of the loop.
#include "attach/follow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "attach/attach.h"
#include "base/sync/oneshot.h"
#include "remote/remote_link.h"
#include "screen/inline_test_console.h"
#include "screen/layout.h"
#include "testkit/fake_server.h"

namespace zorvi::attach {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using remote::RemoteEntry;
using screen::ScreenPrompt;
using screen::ScreenUpdate;
using screen::SessionScreen;

constexpr auto kWait = 10s;
// A note the test sends after a state change, to know once it shows that the loop has taken all
// that came before it.
constexpr std::string_view kMarker = "marker ";
const std::string kCommands = "/api/v1/me/terminals/t%2F1/commands";

std::string text_of(const screen::TranscriptItem& item) {
  std::string out;
  for (const auto& row : screen::layout_item(item, 200)) {
    if (!out.empty()) out += '\n';
    out += row.text();
  }
  return out;
}

ScreenPrompt::ReadLine& as_line_request(ScreenPrompt& prompt) {
  auto* read = std::get_if<ScreenPrompt::ReadLine>(&prompt.value);
  if (read == nullptr) throw std::runtime_error("not a line request");
  return *read;
}

// The full screen, played by the test: it takes what the loop sends and answers its prompts.
class ScriptedScreen {
 public:
  ScriptedScreen() {
    auto [sender, receiver] = base::make_channel<ScreenUpdate>();
    updates_ = std::move(receiver);
    screen_.emplace(SessionScreen::with_full(std::move(sender), stop_, base::Task()));
  }

  const SessionScreen& screen() const { return *screen_; }
  void press_ctrl_c() {
    stop_->modify([](std::uint64_t& n) { ++n; });
  }
  // A Ctrl-C at `choice`, as the full screen takes it: a stop counted for its owner when the
  // choice says so, else the choice cancelled.
  void press_ctrl_c_at(ScreenPrompt::Choice& choice) {
    if (choice.of_turn) {
      press_ctrl_c();
    } else {
      (void)choice.reply.send(std::nullopt);
    }
  }

  ScreenUpdate next() {
    auto update = updates_.recv_for(kWait);
    if (!update) throw std::runtime_error("the loop sent the screen nothing more");
    return play(std::move(*update));
  }
  // Plays the screen until `done` holds, whether or not the loop sends it anything meanwhile.
  template <class Done>
  void play_until(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("not done");
      if (auto update = updates_.recv_for(5ms)) (void)play(std::move(*update));
    }
  }
  // Does what the screen does with `update`.
  ScreenUpdate play(ScreenUpdate update) {
    if (auto* line = std::get_if<ScreenUpdate::Line>(&update.value)) {
      std::string text = text_of(line->item);
      if (text.find(kMarker) != std::string::npos) {
        marks.push_back(std::move(text));
      } else {
        lines.push_back(std::move(text));
      }
    } else if (auto* busy = std::get_if<ScreenUpdate::Busy>(&update.value)) {
      busy_changes.push_back(busy->busy);
    } else if (auto* kept = std::get_if<ScreenUpdate::CtrlCKept>(&update.value)) {
      ctrl_c.push_back(*kept);
    } else if (auto* withdraw = std::get_if<ScreenUpdate::Withdraw>(&update.value)) {
      ++withdrawn;
      // What the person does as the prompt goes down reaches the screen first.
      if (before_withdraw) std::exchange(before_withdraw, {})();
      // The open prompt answers "no answer" unless it was answered; a line entered later is lost.
      for (ScreenPrompt& prompt : held_) std::move(prompt).cancel();
      // Every Ctrl-C pressed so far has been taken.
      if (withdraw->mark)
        (void)withdraw->mark->send(screen::CtrlCMark{.pressed = stop_->version()});
    } else if (auto* ask = std::get_if<ScreenUpdate::Ask>(&update.value)) {
      // Kept open as the screen keeps it until it is told to take it down: a dropped prompt
      // answers "no answer".
      if (std::holds_alternative<ScreenPrompt::Choice>(ask->prompt.value)) ++choices;
      held_.push_back(std::move(ask->prompt));
      ++asked;
    }
    return update;
  }
  // The next prompt the loop opens; the updates before it are taken on the way.
  ScreenPrompt& next_prompt() {
    while (!std::holds_alternative<ScreenUpdate::Ask>(next().value)) {
    }
    return held_.back();
  }
  // The next question the loop puts; the line prompts before it are passed over.
  ScreenPrompt::Choice& next_choice() {
    while (true) {
      if (auto* choice = std::get_if<ScreenPrompt::Choice>(&next_prompt().value)) return *choice;
    }
  }
  // Plays the screen until the loop has put the busy mark up (or, `busy` false, taken it down)
  // since the last such wait: a change played before it never meets this one.
  void wait_busy(bool busy = true) {
    play_until([&] {
      for (std::size_t i = busy_waited_; i < busy_changes.size(); ++i) {
        if (busy_changes[i] == busy) {
          busy_waited_ = i + 1;
          return true;
        }
      }
      return false;
    });
  }
  // `prompt` is a request prompt, and the owner of Ctrl-C keeps a Ctrl-C pressed at it for a
  // message of ours (the screen then counts it; else it shows the hint to leave).
  bool kept_at(ScreenPrompt& prompt) const {
    (void)as_line_request(prompt);
    return screen_->ctrl_c().whose(stop_->version() + 1) == screen::CtrlCOwner::Whose::Kept;
  }
  // The handle, for a command that opens the screen itself.
  SessionScreen take() { return std::move(*screen_); }
  bool has_line(std::string_view text) const {
    for (const auto& line : lines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  void wait_line(std::string_view text) {
    while (!has_line(text)) next();
  }
  void wait_mark(std::string_view text) {
    play_until([&] {
      return std::ranges::any_of(marks,
                                 [&](const std::string& mark) { return mark.ends_with(text); });
    });
  }

  // Done as the next withdrawal of the prompt reaches the screen, before it.
  std::function<void()> before_withdraw;
  std::vector<std::string> lines;  // the markers left out
  std::vector<std::string> marks;
  std::vector<bool> busy_changes;
  std::vector<ScreenUpdate::CtrlCKept> ctrl_c;  // how Ctrl-C stands, as the loop told it
  int withdrawn = 0;
  std::size_t asked = 0;    // prompts opened
  std::size_t choices = 0;  // of them, questions

 private:
  base::Receiver<ScreenUpdate> updates_;
  std::size_t busy_waited_ = 0;  // the busy changes a wait has met
  std::deque<ScreenPrompt> held_;
  std::shared_ptr<screen::StopWatch> stop_ = std::make_shared<screen::StopWatch>(0);
  std::optional<SessionScreen> screen_;
};

// Enters `line` (none: Ctrl-D) at `mark` in the screen's count of Ctrl-C.
void type_line(ScreenPrompt& prompt, std::optional<std::string> line, screen::CtrlCMark mark = {}) {
  std::optional<screen::EnteredLine> entered;
  if (line) entered = screen::EnteredLine{std::move(*line), mark};
  (void)as_line_request(prompt).reply.send(std::move(entered));
}

ScreenPrompt::Choice& as_choice(ScreenPrompt& prompt) {
  auto* choice = std::get_if<ScreenPrompt::Choice>(&prompt.value);
  if (choice == nullptr) throw std::runtime_error("not a choice");
  return *choice;
}

RemoteEntry ask(std::string call) {
  return RemoteEntry{
      RemoteEntry::Ask{std::move(call), "Run this command?", "Run", "make test\r\nand more"}};
}

class FollowTest : public ::testing::Test {
 protected:
  FollowTest() { server.on("POST", kCommands, testkit::reply(200)); }

  void start(const SessionScreen& screen) {
    auto [sender, receiver] = base::make_channel<FollowMessages>();
    entries = std::move(sender);
    context.emplace(screen, client, *remote::terminal_path("t/1"));
    auto [done_sender, done_receiver] = base::make_oneshot<bool>();
    done = std::move(done_receiver);
    loop = base::Task("follow", [this, receiver = std::move(receiver),
                                 done_sender = std::move(done_sender)]() mutable {
      follow(*context, std::move(receiver));
      (void)done_sender.send(true);
    });
  }
  void send(RemoteEntry entry) { entries.send(FollowMessages{std::move(entry)}); }
  // Sends `sent` as entries that came together, in one piece of the stream.
  void send_together(std::vector<RemoteEntry> sent) {
    entries.send(
        FollowMessages(std::make_move_iterator(sent.begin()), std::make_move_iterator(sent.end())));
  }
  // Sends a marker and plays the screen until it shows: the loop has taken every entry sent
  // before it, and waits for the next.
  void settle(ScriptedScreen& s) {
    const std::string text = std::string(kMarker) + std::to_string(++markers);
    send(RemoteEntry{RemoteEntry::Note{text}});
    s.wait_mark(text);
  }
  // Presses Ctrl-C once the loop has taken every entry sent (the session busy), and plays the
  // screen until the loop has taken it: it tells the screen how Ctrl-C stands then, after what it
  // sent for it has gone.
  void press_ctrl_c_while_busy(ScriptedScreen& s) {
    settle(s);
    const std::size_t before = s.ctrl_c.size();
    s.press_ctrl_c();
    s.play_until([&] { return s.ctrl_c.size() > before; });
  }
  void end() { entries.send(FollowMessages{std::nullopt}); }
  bool typed_at_first_prompt(const SessionScreen& screen, screen::testing::ConsoleScript& console,
                             const std::string& keys);
  bool returned() { return done.wait_for(kWait).has_value(); }

  // The commands posted, as they were sent.
  std::vector<json> sent() const {
    std::vector<json> out;
    for (const auto& r : server.requests()) {
      if (r.path == kCommands) out.push_back(json::parse(r.body));
    }
    return out;
  }
  // What the commands say, the random ids of messages and Stops left out.
  std::vector<json> commands() const {
    std::vector<json> out = sent();
    for (json& command : out) command.erase("id");
    return out;
  }
  // What a session that posts ids posts for the message of the `n`-th command: its request with
  // the message's id, or the note in its place when the request is too large to post.
  RemoteEntry posted_for(std::size_t n) const {
    const json command = sent().at(n);
    RemoteEntry request{RemoteEntry::Request{command.at("text").get<std::string>()}};
    request.id = command.at("id").get<std::string>();
    return *RemoteEntry::deserialize(remote::posted_value(request));
  }
  // The Stop for the work of the message of the `n`-th command.
  json stop_for(std::size_t n) const {
    return {{"kind", "stop"}, {"id", sent().at(n).value("id", json())}};
  }

  testkit::FakeServer server;
  platform::HttpClient client{server.url(), std::string("tok")};
  base::Sender<FollowMessages> entries;
  std::optional<FollowContext> context;
  base::OneShotReceiver<bool> done;
  base::Task loop;
  int markers = 0;
};

json message(std::string_view text) { return {{"kind", "message"}, {"text", text}}; }
json decision(std::string_view call, bool allow) {
  return {{"kind", "decision"}, {"call", call}, {"allow", allow}};
}

TEST_F(FollowTest, TypedRequestsAreSentAndTheirEchoIsDropped) {
  ScriptedScreen s;
  start(s.screen());
  type_line(s.next_prompt(), "fix the bug");
  (void)s.next_prompt();
  EXPECT_EQ(commands(), std::vector<json>{message("fix the bug")});

  send(RemoteEntry{RemoteEntry::Request{"fix the bug"}});  // the echo of the line sent
  send(RemoteEntry{RemoteEntry::Request{"from the portal"}});
  send(RemoteEntry{RemoteEntry::Busy{true}});
  // Repeated as sharing resumes: the same work goes on, under one busy mark.
  send(RemoteEntry{RemoteEntry::Busy{true}});
  send(RemoteEntry{RemoteEntry::Note{"working on it"}});
  send(RemoteEntry{RemoteEntry::Busy{false}});
  s.wait_line("working on it");
  // Each entry that came while a line was asked for took the request down first.
  EXPECT_GE(s.withdrawn, 3);
  EXPECT_TRUE(s.has_line("YOU  from the portal"));
  EXPECT_FALSE(s.has_line("fix the bug"));
  EXPECT_EQ(s.busy_changes, std::vector<bool>{true});

  type_line(s.next_prompt(), "/EXIT");  // not a way out: sent as it is
  type_line(s.next_prompt(), "  /exit  ");
  ASSERT_TRUE(returned());
  EXPECT_EQ(commands(), (std::vector<json>{message("fix the bug"), message("/EXIT")}));
  // Each message carries an id of its own.
  EXPECT_EQ(sent()[0]["id"].get<std::string>().size(), 36u);
  EXPECT_NE(sent()[0]["id"], sent()[1]["id"]);
}

TEST_F(FollowTest, ALineTypedAsTheRequestIsTakenDownIsStillSent) {
  ScriptedScreen s;
  start(s.screen());
  ScreenPrompt& first = s.next_prompt();
  // The person's Enter reached the screen before the withdrawal did.
  s.before_withdraw = [&] { type_line(first, "typed just then"); };
  send(RemoteEntry{RemoteEntry::Note{"news"}});
  s.play_until([&] { return server.request_count() >= 1; });
  type_line(s.next_prompt(), std::nullopt);  // Ctrl-D
  ASSERT_TRUE(returned());
  EXPECT_TRUE(s.has_line("news"));
  EXPECT_EQ(commands(), std::vector<json>{message("typed just then")});
}

TEST_F(FollowTest, QuestionsAreAnsweredHereOrElsewhere) {
  ScriptedScreen s;
  start(s.screen());
  (void)s.next_prompt();

  send(ask("call-1"));
  ScreenPrompt::Choice& q1 = as_choice(s.next_prompt());
  EXPECT_EQ(q1.title.text(), "Run this command?");
  ASSERT_EQ(q1.details.size(), 1u);
  EXPECT_EQ(q1.details[0].text(), "Run     make test");
  EXPECT_EQ(q1.options, (std::vector<std::string>{"Allow", "Refuse"}));
  (void)q1.reply.send(0);
  (void)s.next_prompt();
  EXPECT_EQ(commands(), std::vector<json>{decision("call-1", true)});

  send(RemoteEntry{RemoteEntry::Answered{"call-1", true}});
  (void)s.next_prompt();
  EXPECT_TRUE(s.has_line("✓ allowed"));

  send(ask("call-2"));
  (void)as_choice(s.next_prompt());
  send(RemoteEntry{RemoteEntry::Answered{"call-2", false}});
  (void)s.next_prompt();
  EXPECT_TRUE(s.has_line("✗ refused elsewhere"));

  send(ask("call-3"));
  (void)as_choice(s.next_prompt()).reply.send(std::nullopt);  // cancelled: nothing is sent
  (void)s.next_prompt();

  // Other entries are shown and the same question is put again; a busy change is taken.
  send(ask("call-4"));
  (void)as_choice(s.next_prompt());
  send(RemoteEntry{RemoteEntry::Answered{"call-9", true}});
  send(RemoteEntry{RemoteEntry::Busy{true}});
  send(RemoteEntry{RemoteEntry::Note{"meanwhile"}});
  for (int asked_again = 0; asked_again < 2; ++asked_again) (void)as_choice(s.next_prompt());
  ScreenPrompt::Choice& again = as_choice(s.next_prompt());
  EXPECT_TRUE(s.has_line("meanwhile"));
  (void)again.reply.send(1);
  EXPECT_EQ(s.busy_changes, std::vector<bool>{true});
  s.play_until([&] { return commands().size() >= 2; });
  // Answered while busy: the loop waits in the busy state, no line is asked for.
  const std::size_t asked = s.asked;
  end();
  s.wait_line("The session ended.");
  EXPECT_EQ(s.asked, asked);
  ASSERT_TRUE(returned());
  EXPECT_EQ(commands(), (std::vector<json>{decision("call-1", true), decision("call-4", false)}));
}

// What the session posted before it was followed comes together: a question whose answer came
// with it opens no prompt and is shown as answered, whatever came between the two; one whose
// answer did not is put.
TEST_F(FollowTest, AQuestionAnsweredInWhatCameWithItOpensNoPrompt) {
  ScriptedScreen s;
  start(s.screen());
  (void)s.next_prompt();
  send_together({RemoteEntry{RemoteEntry::Note{"before the questions"}}, ask("call-1"),
                 RemoteEntry{RemoteEntry::Answered{"call-1", true}}, ask("call-2"),
                 RemoteEntry{RemoteEntry::Busy{true}}, RemoteEntry{RemoteEntry::Note{"between"}},
                 RemoteEntry{RemoteEntry::Answered{"call-2", false}},
                 RemoteEntry{RemoteEntry::Busy{false}}, ask("call-3")});
  ScreenPrompt::Choice& open = s.next_choice();
  EXPECT_EQ(s.choices, 1u);
  // Each shown with its answer, what came between the two after them.
  const std::vector<std::string> shown = {"before the questions",
                                          "Run this command?  Run make test",
                                          "✓ allowed",
                                          "Run this command?  Run make test",
                                          "✗ refused",
                                          "between"};
  ASSERT_EQ(s.lines.size(), shown.size()) << ::testing::PrintToString(s.lines);
  for (std::size_t i = 0; i < shown.size(); ++i) {
    EXPECT_NE(s.lines[i].find(shown[i]), std::string::npos) << i << ": " << s.lines[i];
  }
  (void)open.reply.send(0);
  (void)s.next_prompt();
  EXPECT_EQ(commands(), std::vector<json>{decision("call-3", true)});
  // Its answer, when it comes, is the one given here.
  send(RemoteEntry{RemoteEntry::Answered{"call-3", true}});
  type_line(s.next_prompt(), std::nullopt);
  ASSERT_TRUE(returned());
  EXPECT_EQ(s.choices, 1u);
  EXPECT_EQ(commands(), std::vector<json>{decision("call-3", true)});
}

TEST_F(FollowTest, TheSessionEndingTakesAnOpenQuestionDown) {
  ScriptedScreen s;
  start(s.screen());
  (void)s.next_prompt();
  send(ask("call-1"));
  (void)as_choice(s.next_prompt());
  const int before = s.withdrawn;
  end();
  s.wait_line("The session ended.");
  ASSERT_TRUE(returned());
  EXPECT_EQ(s.withdrawn, before + 1);
  EXPECT_TRUE(commands().empty());
}

TEST_F(FollowTest, CtrlCWhileBusySendsStopAndFailuresAreShown) {
  server.on("POST", kCommands, testkit::reply(503, "not now"));
  ScriptedScreen s;
  start(s.screen());
  (void)s.next_prompt();
  send(RemoteEntry{RemoteEntry::Busy{true}});
  while (s.busy_changes.empty()) s.next();
  s.press_ctrl_c();
  s.wait_line("Not sent: Server error 503: not now");
  // Still busy: no line is asked for until the session says it is done.
  send(RemoteEntry{RemoteEntry::Busy{false}});
  type_line(s.next_prompt(), "hello");
  (void)s.next_prompt();
  EXPECT_EQ(std::count(s.lines.begin(), s.lines.end(), "✗ Not sent: Server error 503: not now"), 2);
  // A line that was not sent is no echo to wait for.
  send(RemoteEntry{RemoteEntry::Request{"hello"}});
  type_line(s.next_prompt(), std::nullopt);
  ASSERT_TRUE(returned());
  EXPECT_TRUE(s.has_line("YOU  hello"));
  EXPECT_EQ(commands(), (std::vector<json>{{{"kind", "stop"}}, message("hello")}));
  // Work of no message sent from here: its Stop names none.
  EXPECT_EQ(sent()[0], (json{{"kind", "stop"}}));
}

// A Ctrl-C after a line's Enter belongs to that line: the session is stopped once it reports
// busy, though the Ctrl-C came before (at the prompt opened meanwhile, which counts it instead of
// answering it). A Ctrl-C at the prompt with nothing sent stays the prompt's, and a line the
// session never begins on is never stopped.
TEST_F(FollowTest, ACtrlCAfterALinesEnterStopsTheSessionOnceItIsBusyWithIt) {
  const json stop = {{"kind", "stop"}};
  ScriptedScreen s;
  start(s.screen());
  ScreenPrompt& first = s.next_prompt();
  EXPECT_FALSE(s.kept_at(first));
  type_line(first, "fix it", screen::CtrlCMark{.pressed = 0});
  ScreenPrompt& meanwhile = s.next_prompt();
  EXPECT_TRUE(s.kept_at(meanwhile));
  s.press_ctrl_c();
  send(posted_for(0));
  send(RemoteEntry{RemoteEntry::Busy{true}});
  s.play_until([&] { return commands().size() >= 2; });
  EXPECT_EQ(commands(), (std::vector<json>{message("fix it"), stop}));
  EXPECT_EQ(sent()[1], stop_for(0));

  // The Stop sent, the session works on until it says it is done; the prompt then is its own.
  send(RemoteEntry{RemoteEntry::Busy{false}});
  ScreenPrompt& after = s.next_prompt();
  EXPECT_FALSE(s.kept_at(after));

  type_line(after, "never begun", screen::CtrlCMark{.pressed = 1});
  s.press_ctrl_c();
  type_line(s.next_prompt(), std::nullopt);
  ASSERT_TRUE(returned());
  EXPECT_EQ(commands(), (std::vector<json>{message("fix it"), stop, message("never begun")}));
}

// A line entered just as its prompt is taken down for the session's work reaches the loop after
// that work began: a Ctrl-C pressed between its Enter and then is still its, not the message's
// sent before it.
TEST_F(FollowTest, ALineEnteredAsThePromptWentDownForWorkKeepsTheCtrlCPressedAfterIt) {
  const json stop = {{"kind", "stop"}};
  ScriptedScreen s;
  start(s.screen());
  type_line(s.next_prompt(), "first", screen::CtrlCMark{.pressed = 0});
  ScreenPrompt& open = s.next_prompt();
  s.press_ctrl_c();
  // Entered before the Ctrl-C, though the loop hears of it only as the work began.
  s.before_withdraw = [&] { type_line(open, "second", screen::CtrlCMark{.pressed = 0}); };
  send(RemoteEntry{RemoteEntry::Busy{true}});
  while (s.busy_changes.empty()) s.next();
  ASSERT_TRUE(server.wait_for_requests(2));
  send(RemoteEntry{RemoteEntry::Busy{false}});
  (void)s.next_prompt();
  send(posted_for(0));
  send(RemoteEntry{RemoteEntry::Busy{true}});
  send(RemoteEntry{RemoteEntry::Note{"first at work"}});
  s.wait_line("first at work");
  send(RemoteEntry{RemoteEntry::Busy{false}});
  (void)s.next_prompt();
  EXPECT_EQ(commands(), (std::vector<json>{message("first"), message("second")}));
  send(posted_for(1));
  send(RemoteEntry{RemoteEntry::Busy{true}});
  // The Stop goes while the session works on; one that ended first would need none.
  s.play_until([&] { return commands().size() >= 3; });
  EXPECT_EQ(sent()[2], stop_for(1));
  end();
  s.wait_line("The session ended.");
  ASSERT_TRUE(returned());
  EXPECT_EQ(commands(), (std::vector<json>{message("first"), message("second"), stop}));
}

// A request, or the note that stands for one, that comes while a question is open is matched as
// at any other time: the message it names keeps its stop, which goes once the question is over,
// and its echo is not shown.
TEST_F(FollowTest, ARequestThatComesWhileAQuestionIsOpenIsStillItsMessages) {
  const json stop = {{"kind", "stop"}};
  ScriptedScreen s;
  start(s.screen());
  std::vector<json> expected;
  std::uint64_t pressed = 0;
  for (const std::string& text : {std::string("mine"), std::string(70000, 'x')}) {
    SCOPED_TRACE(text.size());
    type_line(s.next_prompt(), text, screen::CtrlCMark{.pressed = pressed});
    (void)s.next_prompt();
    s.press_ctrl_c();
    ++pressed;
    // A sub-agent of an earlier request asks while the session takes the message.
    const std::string call = "call-" + std::to_string(pressed);
    send(ask(call));
    (void)as_choice(s.next_prompt());
    send(posted_for(expected.size()));
    send(RemoteEntry{RemoteEntry::Busy{true}});
    // The Stop goes as the work begins, the question still open.
    expected.push_back(message(text));
    expected.push_back(stop);
    s.play_until([&] { return commands().size() >= expected.size(); });
    EXPECT_EQ(sent().back(), stop_for(expected.size() - 2));
    send(RemoteEntry{RemoteEntry::Answered{call, false}});
    s.wait_line("✗ refused elsewhere");
    EXPECT_FALSE(s.has_line(text.size() < 100 ? text : remote::kTooLargeNote));
    s.lines.clear();
    send(RemoteEntry{RemoteEntry::Busy{false}});
  }
  EXPECT_FALSE(s.kept_at(s.next_prompt()));
  end();
  s.wait_line("The session ended.");
  ASSERT_TRUE(returned());
  EXPECT_EQ(commands(), expected);
}

// A message's Stop goes only while its work may still run: when the entries that show its work
// ended, and other work began, came with the one that says it began, no Stop goes.
TEST_F(FollowTest, NoStopGoesForAMessagesWorkThatTheEntriesInHandShowEnded) {
  // The loop waits in the message's post until the entries are all here.
  auto [release, released] = base::make_oneshot<bool>();
  auto gate = std::make_shared<base::OneShotReceiver<bool>>(std::move(released));
  server.on("POST", kCommands, [gate](const testkit::RecordedRequest&) {
    (void)gate->wait_for(kWait);
    return testkit::Reply(200);
  });
  ScriptedScreen s;
  start(s.screen());
  type_line(s.next_prompt(), "short", screen::CtrlCMark{.pressed = 0});
  ASSERT_TRUE(server.wait_for_requests(1));
  s.press_ctrl_c();
  send(posted_for(0));
  send(RemoteEntry{RemoteEntry::Busy{true}});
  send(RemoteEntry{RemoteEntry::Busy{false}});
  send(RemoteEntry{RemoteEntry::Request{"theirs"}});
  send(RemoteEntry{RemoteEntry::Busy{true}});
  send(RemoteEntry{RemoteEntry::Note{"their work"}});
  // In hand once the loop's own reader took the last: each before it was handed on first.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (entries.size() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_EQ(entries.size(), 0u);
  (void)release.send(true);
  s.wait_line("their work");
  send(RemoteEntry{RemoteEntry::Busy{false}});
  EXPECT_FALSE(s.kept_at(s.next_prompt()));
  end();
  s.wait_line("The session ended.");
  ASSERT_TRUE(returned());
  EXPECT_EQ(commands(), std::vector<json>{message("short")});
}

// A Ctrl-C pressed while our work shows running is that work's, though the loop reads it only
// after it has taken the page's next request and the busy report of its work (the end of ours was
// lost): ours was stopped already, so nothing goes, and never a Stop naming no id, which would
// stop the page's request.
TEST_F(FollowTest, ACtrlCPressedDuringOurWorkIsItsThoughReadAfterOtherWorkBegan) {
  // The loop waits in the post of our work's Stop while the rest is pressed and sent.
  auto [release, released] = base::make_oneshot<bool>();
  auto gate = std::make_shared<base::OneShotReceiver<bool>>(std::move(released));
  auto posts = std::make_shared<std::atomic<int>>(0);
  server.on("POST", kCommands, [gate, posts](const testkit::RecordedRequest&) {
    if (++*posts == 2) (void)gate->wait_for(kWait);
    return testkit::Reply(200);
  });
  ScriptedScreen s;
  start(s.screen());
  type_line(s.next_prompt(), "mine", screen::CtrlCMark{.pressed = 0});
  ASSERT_TRUE(server.wait_for_requests(1));
  (void)s.next_prompt();
  send(posted_for(0));
  send(RemoteEntry{RemoteEntry::Busy{true}});
  settle(s);
  const std::size_t before = s.ctrl_c.size();
  s.press_ctrl_c();
  ASSERT_TRUE(server.wait_for_requests(2));
  s.press_ctrl_c();
  RemoteEntry page{RemoteEntry::Request{"from the page"}};
  page.id = "page-1";
  send(page);
  send(RemoteEntry{RemoteEntry::Busy{true}});
  send(RemoteEntry{RemoteEntry::Note{"page at work"}});
  // In hand once the loop's own reader took the last: each before it was handed on first.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (entries.size() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_EQ(entries.size(), 0u);
  (void)release.send(true);
  // Told how each Ctrl-C was taken, once what it sent has gone.
  s.play_until([&] { return s.ctrl_c.size() >= before + 2; });
  s.wait_line("page at work");
  EXPECT_EQ(sent(), (std::vector<json>{sent()[0], stop_for(0)}));
  // A Ctrl-C pressed now is the page's work's.
  press_ctrl_c_while_busy(s);
  s.play_until([&] { return sent().size() >= 3; });
  EXPECT_EQ(sent().back(), (json{{"kind", "stop"}}));
  end();
  s.wait_line("The session ended.");
  ASSERT_TRUE(returned());
  EXPECT_EQ(sent().size(), 3u);
}

// Sharing went off and came back: the message that waited with its Ctrl-C kept most likely ran
// meanwhile, unseen, and can no longer be told to begin. It keeps nothing: the screen stops saying
// so, a Ctrl-C at the prompt is the prompt's, and the work that runs next is stopped by a Stop
// naming no id, never taken for ours.
TEST_F(FollowTest, AMessageWaitingAsSharingWentOffAndCameBackKeepsNothing) {
  ScriptedScreen s;
  start(s.screen());
  type_line(s.next_prompt(), "mine", screen::CtrlCMark{.pressed = 0});
  ASSERT_TRUE(server.wait_for_requests(1));
  EXPECT_TRUE(s.kept_at(s.next_prompt()));
  s.press_ctrl_c();
  send(RemoteEntry{RemoteEntry::Sharing{false}});
  s.play_until([&] { return !s.ctrl_c.empty() && s.ctrl_c.back().kept; });
  send(RemoteEntry{RemoteEntry::Sharing{true}});
  s.play_until([&] { return !s.ctrl_c.back().kept; });
  settle(s);
  EXPECT_FALSE(s.kept_at(s.next_prompt()));
  send(RemoteEntry{RemoteEntry::Busy{true}});
  press_ctrl_c_while_busy(s);
  s.play_until([&] { return sent().size() >= 2; });
  EXPECT_EQ(sent().back(), (json{{"kind", "stop"}}));
  end();
  s.wait_line("The session ended.");
  ASSERT_TRUE(returned());
  EXPECT_EQ(sent().size(), 2u);
}

// With none of ours open, Ctrl-C during the session's work sends one Stop naming no id for that
// work: further ones send nothing while it is on its way (the screen says "Stopping…"), since one
// arriving after that work ended would stop the next. The next work gets its own.
TEST_F(FollowTest, OneStopNamingNoIdGoesForEachWorkHoweverManyCtrlC) {
  ScriptedScreen s;
  start(s.screen());
  (void)s.next_prompt();
  for (const std::string work : {"first", "second"}) {
    SCOPED_TRACE(work);
    const std::size_t before = sent().size();
    send(RemoteEntry{RemoteEntry::Request{work}});
    send(RemoteEntry{RemoteEntry::Busy{true}});
    for (int i = 0; i < 4; ++i) {
      press_ctrl_c_while_busy(s);
      EXPECT_TRUE(s.ctrl_c.back().stopping) << i;
    }
    settle(s);
    EXPECT_EQ(sent().size(), before + 1);
    EXPECT_EQ(sent().back(), (json{{"kind", "stop"}}));
    send(RemoteEntry{RemoteEntry::Busy{false}});
    (void)s.next_prompt();
  }
  end();
  s.wait_line("The session ended.");
  ASSERT_TRUE(returned());
  EXPECT_EQ(sent().size(), 2u);
}

// Our message named and its work running, the session asks a question of that work: a Ctrl-C at
// it is taken as during the work. It stops our work with a Stop naming it, and the question is
// taken down for good; no decision goes. A question put while the session is idle can still be
// cancelled, as any choice.
TEST_F(FollowTest, ACtrlCAtAQuestionOfOurWorkStopsItAndWithdrawsTheQuestion) {
  ScriptedScreen s;
  start(s.screen());
  type_line(s.next_prompt(), "mine", screen::CtrlCMark{.pressed = 0});
  (void)s.next_prompt();
  send(posted_for(0));
  send(RemoteEntry{RemoteEntry::Busy{true}});
  send(ask("call-1"));
  EXPECT_TRUE(s.next_choice().of_turn);
  const std::size_t asked = s.asked;
  const int withdrawn = s.withdrawn;
  const std::size_t told = s.ctrl_c.size();
  s.press_ctrl_c();
  s.play_until([&] { return s.ctrl_c.size() > told && s.withdrawn > withdrawn; });
  EXPECT_EQ(sent()[1], stop_for(0));
  ASSERT_FALSE(s.ctrl_c.empty());
  EXPECT_TRUE(s.ctrl_c.back().stopping);
  settle(s);
  EXPECT_EQ(s.asked, asked) << "the question was put again";
  send(RemoteEntry{RemoteEntry::Busy{false}});
  ScreenPrompt& idle = s.next_prompt();
  EXPECT_FALSE(s.kept_at(idle));

  send(ask("call-2"));
  (void)as_choice(s.next_prompt()).reply.send(std::nullopt);
  (void)s.next_prompt();
  end();
  s.wait_line("The session ended.");
  ASSERT_TRUE(returned());
  EXPECT_EQ(sent(), (std::vector<json>{sent()[0], stop_for(0)}));
}

// A question is a prompt like any other: a Ctrl-C at it is its owner's, whatever asks it and
// whether or not the session shows work running. Kept for our message that waits, it leaves the
// question up as the person left it (not put again), and the message's Stop goes as its work
// begins. With none of ours open it stops the work that asks with a Stop naming no id, and the
// question goes down with it.
TEST_F(FollowTest, ACtrlCAtAQuestionIsItsOwnersAndAQuestionLeftUpIsNotPutAgain) {
  struct Case {
    const char* name;
    bool ours_waits;
    bool busy;  // the session shows its own work running as it asks
  };
  const json stop = {{"kind", "stop"}};
  for (const Case& c : {Case{"ours waits, the session idle", true, false},
                        Case{"ours waits, their work asks", true, true},
                        Case{"none of ours, the session idle", false, false},
                        Case{"none of ours, their work asks", false, true}}) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    ScriptedScreen s;
    start(s.screen());
    if (c.ours_waits) {
      type_line(s.next_prompt(), "mine", screen::CtrlCMark{.pressed = 0});
      ASSERT_TRUE(server.wait_for_requests(1));
    }
    (void)s.next_prompt();
    if (c.busy) {
      send(RemoteEntry{RemoteEntry::Request{"theirs"}});
      send(RemoteEntry{RemoteEntry::Busy{true}});
      s.wait_busy();
    }
    send(ask("call-1"));
    ScreenPrompt::Choice& question = s.next_choice();
    const std::size_t asked = s.asked;
    const int withdrawn = s.withdrawn;
    const std::size_t told = s.ctrl_c.size();
    s.press_ctrl_c_at(question);
    s.play_until([&] { return s.ctrl_c.size() > told; });
    if (!c.ours_waits) {
      s.play_until([&] { return s.withdrawn > withdrawn && !sent().empty(); });
      EXPECT_TRUE(s.ctrl_c.back().stopping);
      EXPECT_EQ(sent(), std::vector<json>{stop});
    } else {
      EXPECT_TRUE(s.ctrl_c.back().kept);
      EXPECT_EQ(s.asked, asked) << "put again";
      EXPECT_EQ(s.withdrawn, withdrawn);
      EXPECT_EQ(sent().size(), 1u);
      (void)question.reply.send(1);
      ASSERT_TRUE(server.wait_for_requests(2));
      EXPECT_EQ(commands()[1], decision("call-1", false));
      if (c.busy) send(RemoteEntry{RemoteEntry::Busy{false}});
      EXPECT_FALSE(s.kept_at(s.next_prompt()));
      send(posted_for(0));
      send(RemoteEntry{RemoteEntry::Busy{true}});
      s.play_until([&] { return sent().size() >= 3; });
      EXPECT_EQ(sent()[2], stop_for(0));
    }
    end();
    s.wait_line("The session ended.");
    ASSERT_TRUE(returned());
    EXPECT_EQ(sent().size(), c.ours_waits ? 3u : 1u);
  }
}

// Two of our messages: "alpha" runs, "beta" waits, and alpha's work asks a question. The first
// Ctrl-C at it is kept for beta, the last entered, and leaves the question up as it was; the
// second stops alpha with a Stop naming it and takes the question down. Beta's Stop goes as its
// work begins.
TEST_F(FollowTest, WithTwoOfOursOpenAtAQuestionTheFirstCtrlCLeavesItUpAndTheSecondTakesItDown) {
  ScriptedScreen s;
  start(s.screen());
  type_line(s.next_prompt(), "alpha", screen::CtrlCMark{.pressed = 0});
  type_line(s.next_prompt(), "beta", screen::CtrlCMark{.pressed = 0});
  (void)s.next_prompt();
  ASSERT_TRUE(server.wait_for_requests(2));
  send(posted_for(0));
  send(RemoteEntry{RemoteEntry::Busy{true}});
  send(ask("call-1"));
  EXPECT_TRUE(s.next_choice().of_turn);
  const std::size_t before = s.ctrl_c.size();
  const std::size_t asked = s.asked;
  int withdrawn = s.withdrawn;
  s.press_ctrl_c();
  s.play_until([&] { return s.ctrl_c.size() > before; });
  EXPECT_EQ(s.asked, asked);
  EXPECT_EQ(s.withdrawn, withdrawn);
  EXPECT_TRUE(s.ctrl_c.back().kept);
  EXPECT_FALSE(s.ctrl_c.back().stopping);
  EXPECT_EQ(sent().size(), 2u);

  withdrawn = s.withdrawn;
  const std::size_t told = s.ctrl_c.size();
  s.press_ctrl_c();
  s.play_until([&] { return s.ctrl_c.size() > told && s.withdrawn > withdrawn; });
  ASSERT_EQ(sent().size(), 3u);
  EXPECT_EQ(sent()[2], stop_for(0));
  EXPECT_TRUE(s.ctrl_c.back().stopping);
  EXPECT_TRUE(s.ctrl_c.back().kept) << "beta's is still kept";
  send(RemoteEntry{RemoteEntry::Busy{false}});
  EXPECT_FALSE(s.kept_at(s.next_prompt()));
  send(posted_for(1));
  send(RemoteEntry{RemoteEntry::Busy{true}});
  s.play_until([&] { return sent().size() >= 4; });
  EXPECT_EQ(sent()[3], stop_for(1));
  send(RemoteEntry{RemoteEntry::Busy{false}});
  (void)s.next_prompt();
  EXPECT_FALSE(s.ctrl_c.back().kept);
  end();
  s.wait_line("The session ended.");
  ASSERT_TRUE(returned());
  EXPECT_EQ(commands().size(), 4u);
}

// Waits until `seen` holds for the fake terminal's screen.
template <class Seen>
bool wait_screen(screen::testing::ConsoleScript& console, Seen seen) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string all;
    for (const auto& row : console.terminal.screen()) all += row + "\n";
    if (seen(all)) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

bool contains(const std::string& all, std::string_view text) {
  return all.find(text) != std::string::npos;
}

std::size_t count_of(const std::string& all, std::string_view text) {
  std::size_t n = 0;
  for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
  return n;
}

// Starts the loop on the inline screen of `console`, and types `keys` at its first prompt: true
// once the prompt shows them in its line.
bool FollowTest::typed_at_first_prompt(const SessionScreen& screen,
                                       screen::testing::ConsoleScript& console,
                                       const std::string& keys) {
  start(screen);
  if (!wait_screen(console, [](const std::string& all) {
        return contains(all, "/help  ·  /agents  ·  /model  ·  /clear  ·  /exit");
      })) {
    return false;
  }
  console.terminal.type(keys);
  return wait_screen(console, [&](const std::string& all) { return contains(all, "› " + keys); });
}

TEST_F(FollowTest, InlineReadIsGivenUpAtOnceAndItsLineKept) {
  auto console = std::make_shared<screen::testing::ConsoleScript>(80, 30);
  SessionScreen screen = SessionScreen::with_inline(screen::testing::make_inline(console));
  ASSERT_TRUE(typed_at_first_prompt(screen, *console, "do it"));
  // An entry shows without waiting for Enter; what was typed stays in the line.
  send(RemoteEntry{RemoteEntry::Note{"news"}});
  ASSERT_TRUE(wait_screen(*console, [](const std::string& all) {
    return contains(all, "news") && contains(all, "› do it");
  }));
  console->terminal.type("\r");
  ASSERT_TRUE(server.wait_for_requests(1));
  EXPECT_EQ(commands(), std::vector<json>{message("do it")});

  send(ask("call-1"));
  ASSERT_TRUE(
      wait_screen(*console, [](const std::string& all) { return contains(all, "Refuse"); }));
  console->terminal.type("1");
  ASSERT_TRUE(server.wait_for_requests(2));
  EXPECT_EQ(commands()[1], decision("call-1", true));

  end();
  ASSERT_TRUE(returned());
  EXPECT_TRUE(wait_screen(
      *console, [](const std::string& all) { return contains(all, "The session ended."); }));
  EXPECT_EQ(console->raw_open.load(), 0);
}

// Keys typed at the first prompt as the session's history comes, with questions answered in it:
// no question opens for them, so none drops the keys, and the line typed is the request sent.
TEST_F(FollowTest, InlineKeysTypedAtTheFirstPromptOutliveAHistoryOfAnsweredQuestions) {
  auto console = std::make_shared<screen::testing::ConsoleScript>(80, 30);
  SessionScreen screen = SessionScreen::with_inline(screen::testing::make_inline(console));
  ASSERT_TRUE(typed_at_first_prompt(screen, *console, "try 1"));
  send_together({ask("call-1"), RemoteEntry{RemoteEntry::Answered{"call-1", true}}, ask("call-2"),
                 RemoteEntry{RemoteEntry::Answered{"call-2", false}},
                 RemoteEntry{RemoteEntry::Note{"the history ends"}}});
  ASSERT_TRUE(wait_screen(*console, [](const std::string& all) {
    return contains(all, "the history ends") && contains(all, "✗ refused");
  }));
  console->terminal.type("\r");
  ASSERT_TRUE(server.wait_for_requests(1));
  EXPECT_EQ(commands(), std::vector<json>{message("try 1")});
  EXPECT_EQ(count_of(console->terminal.output(), "Refuse"), 0u);
  end();
  ASSERT_TRUE(returned());
}

// The inline screen: the prompt that opens after a line's Enter takes a Ctrl-C as a key, and
// counts it as that line's stop instead of answering with the hint to leave; once nothing sent
// waits, the hint comes back.
TEST_F(FollowTest, InlineCtrlCAfterALinesEnterStopsTheSessionOnceItIsBusyWithIt) {
  constexpr std::string_view kPrompt = "/help  ·  /agents  ·  /model  ·  /clear  ·  /exit";
  constexpr std::string_view kLeave = "(Ctrl-D or /exit to leave)";
  auto console = std::make_shared<screen::testing::ConsoleScript>(80, 30);
  SessionScreen screen = SessionScreen::with_inline(screen::testing::make_inline(console));
  testkit::FakeTerminal& terminal = console->terminal;
  // Waits until the `n`-th prompt has been opened.
  const auto opened = [&](std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (count_of(terminal.output(), kPrompt) < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  };
  // Types `keys` and waits until the prompt has taken them.
  const auto type = [&](std::string_view keys) {
    const std::size_t polls = terminal.polls();
    terminal.type(keys);
    return terminal.wait_polls(polls + 2);
  };
  start(screen);
  ASSERT_TRUE(opened(1));
  ASSERT_TRUE(type("fix it\r"));
  ASSERT_TRUE(server.wait_for_requests(1));
  ASSERT_TRUE(opened(2));
  ASSERT_TRUE(type("\x03"));
  send(posted_for(0));
  send(RemoteEntry{RemoteEntry::Busy{true}});
  ASSERT_TRUE(server.wait_for_requests(2)) << "no Stop was sent";
  EXPECT_EQ(sent(), (std::vector<json>{sent()[0], stop_for(0)}));
  EXPECT_EQ(count_of(terminal.output(), kLeave), 0u);

  send(RemoteEntry{RemoteEntry::Busy{false}});
  ASSERT_TRUE(opened(3));
  ASSERT_TRUE(type("\x03"));
  EXPECT_TRUE(wait_screen(*console, [&](const std::string& all) { return contains(all, kLeave); }));
  end();
  ASSERT_TRUE(returned());
  EXPECT_EQ(commands().size(), 2u);
}

TEST(AttachRun, ShowsTheSessionAndEndsWithIt) {
  testkit::FakeServer server;
  server.on("GET", "/api/v1/me/terminals",
            testkit::reply_json(200, R"([{"id":"s1","folder":"/w/app","host":"box",)"
                                     R"("model":"m1","started_at":"t","attached":true}])"));
  server.on("GET", "/api/v1/me/terminals/s1/stream", testkit::reply(404, "gone"));
  ScriptedScreen s;
  std::ostringstream out;
  const AttachIo io{.out = out, .open_screen = [&] { return s.take(); }};
  platform::ClientResult<void> result;
  base::Task command("attach", [&] { result = run("Ada", server.url(), "tok", std::nullopt, io); });
  ScreenUpdate first = s.next();
  auto* header = std::get_if<ScreenUpdate::Header>(&first.value);
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header->folder, "/w/app on box");
  EXPECT_EQ(header->model, "m1");
  EXPECT_EQ(header->third, "Ada");
  EXPECT_EQ(header->git, std::nullopt);
  s.wait_line(kFollowing);
  s.wait_line("The session ended.");
  command.join();
  EXPECT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(out.str(), "");
}

TEST(AttachRun, AScreenThatCannotOpenEndsTheCommand) {
  testkit::FakeServer server;
  server.on("GET", "/api/v1/me/terminals",
            testkit::reply_json(200, R"([["s1","/w/app","box","m1","t",true]])"));
  std::ostringstream out;
  const AttachIo io{.out = out, .open_screen = [] {
                      return std::expected<SessionScreen, screen::ScreenError>(
                          std::unexpect, screen::ScreenError{"no console"});
                    }};
  auto result = run("Ada", server.url(), "", std::nullopt, io);
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().display().find("no console"), std::string::npos);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(server.request_count(), 1u);
}

}  // namespace
}  // namespace zorvi::attach
