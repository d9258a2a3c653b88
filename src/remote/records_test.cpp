// The wire records of the remote link: entries, terminal commands and the placed start.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "remote/placed_start.h"
#include "remote/remote_entry.h"
#include "remote/terminal_command.h"
#include "testkit/console_streams.h"

namespace zorvi::remote {
namespace {

using platform::SessionMode;

// Throws on text that is not JSON, so a mistyped case fails the test and cannot pass for a refusal
// by `deserialize`.
nlohmann::json parse(std::string_view text) { return nlohmann::json::parse(text); }

// Keys come out in alphabetical order, whatever the order of the struct's members: a step gives
// `arg`, `kind`, `label`, `note`. Empty strings and empty lists are written, but an absent id
// leaves no key at all.
TEST(RemoteEntry, WritesEveryFieldWithSortedKeys) {
  const struct {
    RemoteEntry entry;
    std::string text;
  } cases[] = {
      {{RemoteEntry::Request{"fix it"}}, R"({"kind":"request","text":"fix it"})"},
      {{RemoteEntry::Request{"fix it"}, "m-1"}, R"({"id":"m-1","kind":"request","text":"fix it"})"},
      {{RemoteEntry::Step{"run", "ls", ""}},
       R"({"arg":"ls","kind":"step","label":"run","note":""})"},
      {{RemoteEntry::Result{"ok", false}}, R"({"failed":false,"kind":"result","text":"ok"})"},
      {{RemoteEntry::Diff{3, {"a"}, {}}},
       R"({"added":[],"kind":"diff","removed":["a"],"start":3})"},
      {{RemoteEntry::Checklist{"goal", {}}}, R"({"goal":"goal","items":[],"kind":"checklist"})"},
      {{RemoteEntry::Checklist{"g", {{"read", "done"}}}},
       R"({"goal":"g","items":[{"status":"done","text":"read"}],"kind":"checklist"})"},
      {{RemoteEntry::Ask{"call-1", "Run this command?", "run", "ls"}},
       R"({"arg":"ls","call":"call-1","kind":"ask","label":"run","question":"Run this command?"})"},
      {{RemoteEntry::Answered{"call-1", true}},
       R"({"allow":true,"call":"call-1","kind":"answered"})"},
      {{RemoteEntry::Busy{true}}, R"({"busy":true,"kind":"busy"})"},
      {{RemoteEntry::Mode{SessionMode::Plan}}, R"({"kind":"mode","mode":"plan"})"},
      {{RemoteEntry::Sharing{false}}, R"({"kind":"sharing","on":false})"},
      {{RemoteEntry::Note{"h\xC3\xA9 \xE2\x80\x94"}},
       "{\"kind\":\"note\",\"text\":\"h\xC3\xA9 \xE2\x80\x94\"}"},
  };
  // Each entry is written, compared as text, read back from the value and compared again, so a
  // field lost on either way shows.
  for (const auto& c : cases) {
    EXPECT_EQ(compact_text(c.entry.to_value()), c.text);
    auto back = RemoteEntry::deserialize(c.entry.to_value());
    // A fatal check, because the next line uses the value, which a failed read does not have.
    ASSERT_TRUE(back.has_value()) << c.text << ": " << back.error().to_string();
    EXPECT_EQ(*back, c.entry) << c.text;
  }
}

// Unknown keys are ignored, and an id that is not a string, such as 7, is dropped without refusing
// the entry. A mode may be a word or an object with that word as its single key. Kinds and modes
// are matched with their case. The array form starts with the kind and must have exactly the
// kind's own values: `["note","x","y"]` is refused, as it has no place for an id.
TEST(RemoteEntry, ReadsObjectAndArrayFormsAndRefusesWrongShapes) {
  const struct {
    std::string_view json;
    std::optional<RemoteEntry> entry;  // none: refused
  } cases[] = {
      {R"({"text":"x","kind":"note","extra":1})", RemoteEntry{RemoteEntry::Note{"x"}}},
      {R"({"kind":"answer","text":"a","subagent":"0190"})", RemoteEntry{RemoteEntry::Answer{"a"}}},
      {R"(["note","x"])", RemoteEntry{RemoteEntry::Note{"x"}}},
      // A message's id, taken when it is a string.
      {R"({"kind":"note","text":"x","id":"m-1"})", RemoteEntry{RemoteEntry::Note{"x"}, "m-1"}},
      {R"({"kind":"request","text":"x","id":7})", RemoteEntry{RemoteEntry::Request{"x"}}},
      {R"({"kind":"mode","mode":"plan"})", RemoteEntry{RemoteEntry::Mode{SessionMode::Plan}}},
      {R"({"kind":"mode","mode":{"plan":null}})",
       RemoteEntry{RemoteEntry::Mode{SessionMode::Plan}}},
      {R"({"kind":"mode","mode":{"auto":{}}})", RemoteEntry{RemoteEntry::Mode{SessionMode::Auto}}},
      {R"({"kind":"diff","start":0,"removed":[],"added":["b"]})",
       RemoteEntry{RemoteEntry::Diff{0, {}, {"b"}}}},
      {R"({"kind":"checklist","goal":"g","items":[["t","skipped"],{"text":"u","status":"x","y":1}]})",
       RemoteEntry{RemoteEntry::Checklist{"g", {{"t", "skipped"}, {"u", "x"}}}}},
      {R"({"kind":"note"})", std::nullopt},
      {R"({"kind":"Note","text":"x"})", std::nullopt},
      {R"(["note"])", std::nullopt},
      {R"(["note","x","y"])", std::nullopt},
      {R"([])", std::nullopt},
      {R"("note")", std::nullopt},
      {R"({"text":"x"})", std::nullopt},
      {R"({"kind":"diff","start":-1,"removed":[],"added":[]})", std::nullopt},
      {R"({"kind":"diff","start":1.5,"removed":[],"added":[]})", std::nullopt},
      {R"({"kind":"mode","mode":"Plan"})", std::nullopt},
      {R"({"kind":"mode","mode":{"plan":null,"auto":null}})", std::nullopt},
      {R"({"kind":"result","text":"t","failed":"false"})", std::nullopt},
      {R"({"kind":"request","text":null})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = RemoteEntry::deserialize(parse(c.json));
    if (c.entry) {
      ASSERT_TRUE(read.has_value()) << c.json << ": " << read.error().to_string();
      EXPECT_EQ(*read, *c.entry) << c.json;
    } else {
      // Only the refusal counts here; the wording of the error is left open.
      EXPECT_FALSE(read.has_value()) << c.json;
    }
  }
}

// Unlike entries, commands are written with `kind` first and their members in declaration order,
// the id last and only when there is one. An empty `runs` is still written.
TEST(TerminalCommand, WritesInDeclaredOrderAndReadsBack) {
  using C = TerminalCommand;
  const struct {
    C command;
    std::string text;
  } cases[] = {
      {{C::Message{"hi \"you\""}}, R"({"kind":"message","text":"hi \"you\""})"},
      {{C::Message{"hi", "m-1"}}, R"({"kind":"message","text":"hi","id":"m-1"})"},
      {{C::Decision{"call-2", false}}, R"({"kind":"decision","call":"call-2","allow":false})"},
      {{C::Stop{}}, R"({"kind":"stop"})"},
      {{C::Stop{"m-1"}}, R"({"kind":"stop","id":"m-1"})"},
      {{C::StopSubagent{"id"}}, R"({"kind":"stop_subagent","subagent":"id"})"},
      {{C::Local{}}, R"({"kind":"local"})"},
      {{C::Pause{"r1"}}, R"({"kind":"pause","run":"r1"})"},
      {{C::Resume{"r1", "tests"}}, R"({"kind":"resume","run":"r1","goal":"tests"})"},
      {{C::End{"r1"}}, R"({"kind":"end","run":"r1"})"},
      {{C::Mode{SessionMode::Auto}}, R"({"kind":"mode","mode":"auto"})"},
      {{C::ForgetHistory{false, {}}}, R"({"kind":"forget_history","everything":false,"runs":[]})"},
      {{C::ForgetHistory{true, {"a", "b"}}},
       R"({"kind":"forget_history","everything":true,"runs":["a","b"]})"},
      {{C::Remote{}}, R"({"kind":"remote"})"},
      {{C::Unknown{}}, R"({"kind":"unknown"})"},
  };
  for (const auto& c : cases) {
    // The text is compared exactly, then read back, so the writer and the reader must agree on all
    // these kinds, `unknown` included.
    EXPECT_EQ(c.command.to_json(), c.text);
    auto back = C::from_json_str(c.text);
    ASSERT_TRUE(back.has_value()) << c.text << ": " << back.error().to_string();
    EXPECT_EQ(*back, c.command) << c.text;
  }
}

// A kind that is not known, "Stop" with a capital among them, reads as `Unknown` and is no error,
// while an unknown mode inside a known kind is refused. `runs` may be left out of
// `forget_history`, but `everything` may not.
TEST(TerminalCommand, ReadingRules) {
  using C = TerminalCommand;
  // The id is treated more mildly than the other members. Given twice, even with the same value,
  // it counts as none, whereas a second `text` or `kind` is refused. In an array it may follow the
  // kind's own values: `["stop","m-1"]` has an id, `["stop",1]` reads as a stop without one, and
  // `["stop","m-1",2]` is too long.
  const struct {
    std::string_view json;
    std::optional<C> command;
    // Rows that expect a command leave it empty. An empty part is found in any text, so a refusal
    // row without one would check only that reading failed.
    std::string_view error_part = {};  // for refusals: a part of the error text
  } cases[] = {
      {R"({"text":"go","kind":"message"})", C{C::Message{"go"}}},
      {R"(  {"kind":"stop","x":[1,2]} )", C{C::Stop{}}},
      {R"({"kind":"dance"})", C{C::Unknown{}}},
      {R"({"kind":"unknown"})", C{C::Unknown{}}},
      {R"({"kind":"Stop"})", C{C::Unknown{}}},
      {R"(["mode","auto"])", C{C::Mode{SessionMode::Auto}}},
      {R"({"kind":"forget_history","everything":true})", C{C::ForgetHistory{true, {}}}},
      {R"({"kind":"message"})", std::nullopt, "missing field `text`"},
      {R"({"kind":"forget_history","runs":[]})", std::nullopt, "missing field `everything`"},
      {R"({"kind":"resume","run":"r"})", std::nullopt, "missing field `goal`"},
      {R"({"kind":"decision","call":"c","allow":"yes"})", std::nullopt, "invalid type"},
      {R"({"kind":"mode","mode":"AUTO"})", std::nullopt, "unknown variant"},
      {R"({"kind":"stop"} {"kind":"stop"})", std::nullopt, "trailing characters"},
      {R"({"kind":"stop","kind":"end"})", std::nullopt, "duplicate field `kind`"},
      {R"({"text":"x"})", std::nullopt, "missing field `kind`"},
      {R"([])", std::nullopt, "missing field `kind`"},
      {R"(["stop","m-1"])", C{C::Stop{"m-1"}}},
      {R"(["message","a","m-1"])", C{C::Message{"a", "m-1"}}},
      {R"(["stop",1])", C{C::Stop{}}},
      {R"({"kind":"stop","id":"m-1","id":"m-2"})", C{C::Stop{}}},
      {R"({"id":"m-1","kind":"message","id":"m-1","text":"a"})", C{C::Message{"a"}}},
      {R"({"kind":"message","text":"a","text":"b"})", std::nullopt, "duplicate field `text`"},
      {R"({"kind":"message","text":5})", std::nullopt, "invalid type"},
      {R"(["stop","m-1",2])", std::nullopt, "invalid length"},
      {R"(["message","a","b","c"])", std::nullopt, "invalid length"},
      {R"(42)", std::nullopt, "internally tagged enum TerminalCommand"},
  };
  for (const auto& c : cases) {
    auto read = C::from_json_str(c.json);
    if (c.command) {
      ASSERT_TRUE(read.has_value()) << c.json << ": " << read.error().to_string();
      EXPECT_EQ(*read, *c.command) << c.json;
    } else {
      ASSERT_FALSE(read.has_value()) << c.json;
      // Looks for a part of the text and not the whole, so the rest of the message may change
      // without failing the case.
      EXPECT_NE(read.error().to_string().find(c.error_part), std::string::npos)
          << c.json << ": " << read.error().to_string();
    }
  }
}

// An id is at most 64 printable ASCII bytes; any other id reads as none, on a command and on an
// entry read back, and never makes what carries it unreadable.
TEST(MessageId, AnIdThatCannotNameAMessageCountsAsNone) {
  using C = TerminalCommand;
  // Exactly at the limit and so still an id; the row that adds one more character must read as
  // none.
  const std::string longest(kMessageIdLimit, 'x');
  const struct {
    std::string id_json;            // the value of the "id" member
    std::optional<std::string> id;  // what it names
  } cases[] = {
      {R"("m-1")", "m-1"},
      {'"' + longest + '"', longest},
      {R"(" ~!{}")", " ~!{}"},
      {R"("")", ""},
      {'"' + longest + "y\"", std::nullopt},
      {'"' + std::string(1 << 20, 'z') + '"', std::nullopt},
      {R"("a\u0001b")", std::nullopt},
      {R"("a\nb")", std::nullopt},
      {R"("a\u007fb")", std::nullopt},
      {R"("a\u009bb")", std::nullopt},
      {"\"caf\u00e9\"", std::nullopt},
      {"5", std::nullopt},
      {"-1.5", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {R"(["m-1"])", std::nullopt},
      {R"({"id":"m-1"})", std::nullopt},
  };
  for (const auto& c : cases) {
    // One case is over a million characters long, so failure messages show only the first 80.
    const std::string shown = c.id_json.substr(0, 80);
    // The id comes last here, after the members that the command needs.
    auto message = C::from_json_str(R"({"kind":"message","text":"go","id":)" + c.id_json + "}");
    ASSERT_TRUE(message.has_value()) << shown << ": " << message.error().to_string();
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(*message, (C{C::Message{"go", c.id}})) << shown;
    // In the array form the id has no key and is known by its place after the text, yet the same
    // rule decides whether it counts.
    auto message_array = C::from_json_str(R"(["message","go",)" + c.id_json + "]");
    ASSERT_TRUE(message_array.has_value()) << shown << ": " << message_array.error().to_string();
    EXPECT_EQ(*message_array, (C{C::Message{"go", c.id}})) << shown;
    // Here the id stands before `kind`, so it is met before the command's type is known. A list or
    // an object in its place must be passed over whole for `kind` to be read after it.
    auto stop = C::from_json_str(R"({"id":)" + c.id_json + R"(,"kind":"stop"})");
    ASSERT_TRUE(stop.has_value()) << shown << ": " << stop.error().to_string();
    EXPECT_EQ(*stop, (C{C::Stop{c.id}})) << shown;
    // On an entry the id belongs to the entry and not to its kind, so two kinds are tried and must
    // give the same result.
    for (const std::string_view kind : {"request", "note"}) {
      auto entry = RemoteEntry::deserialize(
          parse(R"({"kind":")" + std::string(kind) + R"(","text":"go","id":)" + c.id_json + "}"));
      ASSERT_TRUE(entry.has_value()) << shown << ": " << entry.error().to_string();
      EXPECT_EQ(entry->id, c.id) << kind << " " << shown;
    }
  }
}

// Three lines that must be accepted: all members given, only the needed ones, and the array form.
TEST(PlacedStart, ReadsTheHostsLine) {
  // The line feed that ends the host's line is left on, since `parse_placed_start` allows white
  // space round the record.
  auto full = parse_placed_start(
      R"({"server":"http://h","token":"t","terminal":"T","model":"m","mode":"auto","idle_minutes":30,"confine":false,"stable_instructions":true})"
      "\n");
  ASSERT_TRUE(full.has_value()) << full.error().to_string();
  EXPECT_EQ(full->server, "http://h");
  EXPECT_EQ(full->token, "t");
  EXPECT_EQ(full->terminal, "T");
  EXPECT_EQ(full->model, "m");
  EXPECT_EQ(full->mode, SessionMode::Auto);
  EXPECT_EQ(full->idle_minutes, 30u);
  EXPECT_TRUE(full->stable_instructions);

  // `mode` and `stable_instructions` are left out and `model` is null, so the checks below see the
  // initial values: manual, false and no model. The keys are also in another order than the
  // struct's members.
  auto least = parse_placed_start(
      R"({"idle_minutes":0,"confine":true,"terminal":"T","token":"t","server":"s","model":null})");
  ASSERT_TRUE(least.has_value()) << least.error().to_string();
  EXPECT_EQ(least->model, std::nullopt);
  EXPECT_EQ(least->mode, SessionMode::Manual);
  EXPECT_FALSE(least->stable_instructions);
  // Parsing reports `confine` as it was sent and does not refuse it; a caller that cannot confine
  // a session has to look at this flag itself.
  EXPECT_TRUE(least->confine);

  // By position: server, token, terminal, model, mode, idle minutes, confine. The eighth value,
  // `stable_instructions`, may be left off the end. The mode is given in its object form.
  auto array = parse_placed_start(R"(["s","t","T",null,{"auto":null},5,false])");
  ASSERT_TRUE(array.has_value()) << array.error().to_string();
  EXPECT_EQ(array->mode, SessionMode::Auto);
}

// For every line the error text is searched for the token, which must not appear in it.
TEST(PlacedStart, RefusalsNeverQuoteTheLine) {
  const std::string_view secret = "s3cr3t-token";
  // The faults lie in different places: a missing field, a wrong number, an unknown mode, a wrong
  // type, a short array and text that is not JSON. The fifth line puts the token itself where a
  // bool belongs, so the faulty value is the one that must stay out of the message.
  const std::string bad[] = {
      R"({"server":"s","terminal":"T","idle_minutes":1,"confine":false})",  // no token
      R"({"server":"s","token":"s3cr3t-token","terminal":"T","idle_minutes":-5,"confine":false})",
      R"({"server":"s","token":"s3cr3t-token","terminal":"T","idle_minutes":2.5,"confine":false})",
      R"({"server":"s","token":"s3cr3t-token","terminal":"T","mode":"Auto","idle_minutes":1,"confine":false})",
      R"({"server":"s","token":"s3cr3t-token","terminal":"T","idle_minutes":1,"confine":"s3cr3t-token"})",
      R"(["s","s3cr3t-token","T",null,"manual"])",
      R"(s3cr3t-token)",
  };
  for (const auto& line : bad) {
    auto read = parse_placed_start(line);
    ASSERT_FALSE(read.has_value()) << line;
    EXPECT_EQ(read.error().to_string().find(secret), std::string::npos) << read.error().to_string();
  }
  // Holding back strings does not make errors useless: the name of the missing field is still
  // given.
  EXPECT_NE(parse_placed_start(bad[0]).error().to_string().find("missing field `token`"),
            std::string::npos);
}

// The session's link posts and listens below its terminal's path, so a start naming a terminal
// that cannot be one segment of it is refused as it is read, naming the id: no session starts
// whose every post would fail unseen. Any other id is taken as it is and encoded.
TEST(PlacedStart, ATerminalIdThatIsNoPathSegmentIsRefusedNamingIt) {
  struct Case {
    std::string terminal;
    std::optional<std::string> refused;
  };
  // Builds the expected text from its own words and does not call `unusable_terminal`, so a change
  // to the message there makes this test fail.
  const auto refusal = [](std::string_view quoted) {
    return "the session's start names the terminal " + std::string(quoted) +
           ", which cannot be one segment of a request path";
  };
  // Only the empty id, "." and ".." are refused. Three dots are an ordinary name, and a slash or a
  // space does not make an id unusable.
  for (const Case& c : {Case{"", refusal(R"("")")}, Case{".", refusal(R"(".")")},
                        Case{"..", refusal(R"("..")")}, Case{"...", std::nullopt},
                        Case{"t/1", std::nullopt}, Case{"a b", std::nullopt}}) {
    // Goes through a pipe and `read_placed_start`, because the terminal id is checked there and
    // not in `parse_placed_start`. The id is pasted in without escaping, so a new case must not
    // hold a quote or a backslash.
    const testkit::InputPipe input(
        R"({"server":"http://h","token":"t","terminal":")" + c.terminal +
        R"(","idle_minutes":0,"confine":false})"
        "\n");
    auto read = read_placed_start(input.fd());
    if (c.refused) {
      ASSERT_FALSE(read.has_value()) << c.terminal;
      // The line was read and parsed without fault, so the refusal is of kind `Other` and not an
      // I/O error.
      EXPECT_EQ(read.error().kind(), platform::ClientError::Kind::Other);
      EXPECT_EQ(read.error().display(), *c.refused);
    } else {
      ASSERT_TRUE(read.has_value()) << c.terminal << ": " << read.error().display();
      // The record keeps the id as it was sent, "t/1" with its slash; no encoding is done at this
      // point.
      EXPECT_EQ(read->terminal, c.terminal);
    }
  }
}

}  // namespace
}  // namespace zorvi::remote
