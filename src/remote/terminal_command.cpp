/*
 * Reads a terminal command from JSON text and writes one back. A read starts in `from_json_str`,
 * which hands `read_command` to the JSON library; the kind word becomes an index into `kKinds`,
 * and that index picks the case that fills in the fields. A write goes the other way: `kind()`
 * turns the index of the held alternative into its word, and `to_json` adds the fields. Both
 * directions lean on one order, so `kKinds`, the cases of the switch and the alternatives of
 * `Value` must stay in step.
 */
#include "remote/terminal_command.h"

#include <utility>

#include "base/json/record.h"
#include "base/json/writer.h"
#include "remote/remote_entry.h"

namespace zorvi::remote {

namespace json = base::json;

namespace {

// Declared order; `Unknown` is every other word.
constexpr std::string_view kKinds[] = {
    "message", "decision", "stop", "stop_subagent", "local",          "pause",
    "resume",  "end",      "mode", "forget_history", "remote",
};
// 11 here, which is also the position of `Unknown` in `Value`. A new kind goes before `Unknown`
// there and at the same position in `kKinds`, and any later cases of the switch move up by one.
constexpr std::size_t kUnknownIndex = std::size(kKinds);

// A variant without fields: its kept members, whatever they are, are ignored; the array form
// must end after the kind.
bool read_fieldless(json::Reader& c) {
  json::Token token;
  if (!c.peek(token)) return false;
  if (token == json::Token::kArray) {
    if (!c.begin_array("")) return false;
    return c.end_array_form(0);
  }
  // Steps over the object without looking at its members, so {"kind":"local","run":5} still reads
  // as Local.
  return c.skip();
}

// A command that may name a message (`text`: a Message's, none for a Stop). In the object form
// "id" never makes it unreadable, not even given twice (it then names no message); other members
// are skipped as for any command.
bool read_naming(json::Reader& c, std::string_view name, std::string* text,
                 std::optional<std::string>& id) {
  json::Token token;
  if (!c.peek(token)) return false;
  if (token == json::Token::kArray) {
    // By position a field cannot come twice, so the record reader does here: ["message","hi","m1"]
    // gives the text and then the id; a Stop has its id right after the kind.
    auto record = json::RecordReader::variant(c, "TerminalCommand", name);
    if (text != nullptr) record.field("text", *text);
    return record.defaulted("id", id, &read_message_id).read();
  }
  // Members are read by hand because a second "id" has to be tolerated while a second "text" is an
  // error.
  if (!c.begin_object("")) return false;
  bool has_text = false;
  bool has_id = false;
  std::string_view key;
  json::Next next;
  while ((next = c.next_key(key)) == json::Next::kItem) {
    // For a Stop `text` is null, so a "text" member falls through to the last branch and is
    // skipped.
    if (text != nullptr && key == "text") {
      if (has_text) return c.fail("duplicate field `text`");
      if (!c.read_colon() || !c.read_string(*text)) return false;
      has_text = true;
    } else if (key == "id") {
      std::optional<std::string> read;
      if (!c.read_colon() || !read_message_id(c, read)) return false;
      // `has_id` stays set after the first one, so a third cannot bring an id back: "a", "b", "a"
      // gives a, none, none.
      id = has_id ? std::nullopt : std::move(read);
      has_id = true;
    } else if (!c.read_colon() || !c.skip()) {
      return false;
    }
  }
  if (next == json::Next::kError || !c.end_object()) return false;
  if (text != nullptr && !has_text) return c.fail("missing field `text`");
  return true;
}

bool read_command(json::Reader& r, TerminalCommand& command) {
  return json::read_tagged_or(
      r, "TerminalCommand", "kind", kKinds, kUnknownIndex,
      [&](std::size_t index, json::Reader& c) {
        const auto variant = [&](std::string_view name) {
          return json::RecordReader::variant(c, "TerminalCommand", name);
        };
        switch (index) {
          // The cases with fields fill a local and assign it only once the read has succeeded, so
          // a failed one leaves `command` as it was.
          case 0: {
            TerminalCommand::Message v;
            if (!read_naming(c, "Message", &v.text, v.id)) return false;
            command.value = std::move(v);
            return true;
          }
          case 1: {
            TerminalCommand::Decision v;
            if (!variant("Decision").field("call", v.call).field("allow", v.allow).read())
              return false;
            command.value = std::move(v);
            return true;
          }
          case 2: {
            TerminalCommand::Stop v;
            if (!read_naming(c, "Stop", nullptr, v.id)) return false;
            command.value = std::move(v);
            return true;
          }
          case 3: {
            TerminalCommand::StopSubagent v;
            if (!variant("StopSubagent").field("subagent", v.subagent).read()) return false;
            command.value = std::move(v);
            return true;
          }
          case 4:
            command.value = TerminalCommand::Local{};
            return read_fieldless(c);
          case 5: {
            TerminalCommand::Pause v;
            if (!variant("Pause").field("run", v.run).read()) return false;
            command.value = std::move(v);
            return true;
          }
          case 6: {
            TerminalCommand::Resume v;
            if (!variant("Resume").field("run", v.run).field("goal", v.goal).read()) return false;
            command.value = std::move(v);
            return true;
          }
          case 7: {
            TerminalCommand::End v;
            if (!variant("End").field("run", v.run).read()) return false;
            command.value = std::move(v);
            return true;
          }
          case 8: {
            TerminalCommand::Mode v;
            if (!variant("Mode").field("mode", v.mode, &read_mode_field).read()) return false;
            command.value = std::move(v);
            return true;
          }
          case 9: {
            TerminalCommand::ForgetHistory v;
            // `everything` must be given; `runs` may be left out and then stays empty.
            if (!variant("ForgetHistory")
                     .field("everything", v.everything)
                     .defaulted("runs", v.runs)
                     .read())
              return false;
            command.value = std::move(v);
            return true;
          }
          case 10:
            command.value = TerminalCommand::Remote{};
            return read_fieldless(c);
          default:
            command.value = TerminalCommand::Unknown{};
            return read_fieldless(c);
        }
      });
}

}  // namespace

std::string_view TerminalCommand::kind() const {
  // `Unknown` has index 11 and fails the test, as does a variant left without a value, whose index
  // is the largest size_t; so the table is never read past its end.
  return value.index() < kUnknownIndex ? kKinds[value.index()] : std::string_view("unknown");
}

std::string TerminalCommand::to_json() const {
  json::Writer w;
  w.begin_object().key("kind").string(kind());
  // Local, Remote and Unknown match no branch below and are written with their kind alone.
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Message>) {
          w.key("text").string(v.text);
          if (v.id) w.key("id").string(*v.id);
        } else if constexpr (std::is_same_v<V, Stop>) {
          if (v.id) w.key("id").string(*v.id);
        } else if constexpr (std::is_same_v<V, Decision>) {
          w.key("call").string(v.call).key("allow").boolean(v.allow);
        } else if constexpr (std::is_same_v<V, StopSubagent>) {
          w.key("subagent").string(v.subagent);
        } else if constexpr (std::is_same_v<V, Pause> || std::is_same_v<V, End>) {
          w.key("run").string(v.run);
        } else if constexpr (std::is_same_v<V, Resume>) {
          w.key("run").string(v.run).key("goal").string(v.goal);
        } else if constexpr (std::is_same_v<V, Mode>) {
          w.key("mode").string(v.mode.word());
        } else if constexpr (std::is_same_v<V, ForgetHistory>) {
          // `runs` is written even when empty:
          // {"kind":"forget_history","everything":true,"runs":[]}.
          w.key("everything").boolean(v.everything).key("runs").begin_array();
          for (const auto& run : v.runs) w.string(run);
          w.end_array();
        }
      },
      value);
  w.end_object();
  // If the writer gave no text, the fallback would still read back, as `Unknown`, because
  // "unknown" is not in `kKinds`.
  auto text = w.finish();
  // Strings and booleans only: the writer cannot refuse them.
  return text ? std::move(*text) : std::string("{\"kind\":\"unknown\"}");
}

json::Result<TerminalCommand> TerminalCommand::from_json_str(std::string_view text) {
  return json::parse_record<TerminalCommand>(text, &read_command);
}

}  // namespace zorvi::remote
