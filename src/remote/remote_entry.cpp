/*
 * Converts session events between typed entries and the JSON that travels to the portal. Going
 * out, to_value() writes the kind word, the members of the held variant alternative and an
 * optional id. Coming in, deserialize() lets read_entry() pick the alternative by kind and then
 * looks up the id separately, while read_relayed_entry() also rewrites sub-agent answers as notes.
 * Both directions depend on the kind table and the variant listing the kinds in the same order.
 */
#include "remote/remote_entry.h"

#include <algorithm>
#include <utility>

#include "base/json/record.h"

namespace zorvi::remote {

namespace json = base::json;

// The position in this table is also the variant index: kind() looks a word up by value.index(),
// and read_entry() switches on the index of the matched word. "diff" stands at 3, Diff is
// alternative 3 and case 3 reads it, so a reordering must change the table, the variant and the
// switch together.
const std::string_view kRemoteEntryKinds[13] = {
    "request", "step",  "result",   "diff", "checklist", "answer",  "note",
    "problem", "ask",   "answered", "busy", "mode",      "sharing",
};

namespace {

// These words go into the error for an unknown mode; SessionMode::parse() decides what is
// accepted.
constexpr std::string_view kModeWords[] = {"plan", "manual", "auto"};

nlohmann::json text_list(const std::vector<std::string>& list) {
  // Starts as an array so that an empty list is written as [] and not as null, which a default
  // json value would give.
  nlohmann::json out = nlohmann::json::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

bool read_items(json::Reader& r, std::vector<RemotePlanItem>& items) {
  return json::read_list(r, items);
}

// Fills entry.value from the JSON after the kind word has chosen the case. Each case reads into a
// local and assigns it once read() has succeeded, so a failed read leaves entry.value as it was.
// The id is not handled here; deserialize() adds it. The field() calls follow the member order of
// the struct, which the array form relies on.
bool read_entry(json::Reader& r, RemoteEntry& entry) {
  return json::read_tagged(
      r, "RemoteEntry", "kind", kRemoteEntryKinds, [&](std::size_t index, json::Reader& c) {
        const auto variant = [&](std::string_view name) {
          return json::RecordReader::variant(c, "RemoteEntry", name);
        };
        switch (index) {
          case 0: {
            RemoteEntry::Request v;
            if (!variant("Request").field("text", v.text).read()) return false;
            entry.value = std::move(v);
            return true;
          }
          case 1: {
            RemoteEntry::Step v;
            if (!variant("Step")
                     .field("label", v.label)
                     .field("arg", v.arg)
                     .field("note", v.note)
                     .read())
              return false;
            entry.value = std::move(v);
            return true;
          }
          case 2: {
            RemoteEntry::Result v;
            if (!variant("Result").field("text", v.text).field("failed", v.failed).read())
              return false;
            entry.value = std::move(v);
            return true;
          }
          case 3: {
            RemoteEntry::Diff v;
            if (!variant("Diff")
                     .field("start", v.start)
                     .field("removed", v.removed)
                     .field("added", v.added)
                     .read())
              return false;
            entry.value = std::move(v);
            return true;
          }
          case 4: {
            RemoteEntry::Checklist v;
            if (!variant("Checklist")
                     .field("goal", v.goal)
                     .field("items", v.items, &read_items)
                     .read())
              return false;
            entry.value = std::move(v);
            return true;
          }
          case 5: {
            RemoteEntry::Answer v;
            if (!variant("Answer").field("text", v.text).read()) return false;
            entry.value = std::move(v);
            return true;
          }
          case 6: {
            RemoteEntry::Note v;
            if (!variant("Note").field("text", v.text).read()) return false;
            entry.value = std::move(v);
            return true;
          }
          case 7: {
            RemoteEntry::Problem v;
            if (!variant("Problem").field("text", v.text).read()) return false;
            entry.value = std::move(v);
            return true;
          }
          case 8: {
            RemoteEntry::Ask v;
            if (!variant("Ask")
                     .field("call", v.call)
                     .field("question", v.question)
                     .field("label", v.label)
                     .field("arg", v.arg)
                     .read())
              return false;
            entry.value = std::move(v);
            return true;
          }
          case 9: {
            RemoteEntry::Answered v;
            if (!variant("Answered").field("call", v.call).field("allow", v.allow).read())
              return false;
            entry.value = std::move(v);
            return true;
          }
          case 10: {
            RemoteEntry::Busy v;
            if (!variant("Busy").field("busy", v.busy).read()) return false;
            entry.value = std::move(v);
            return true;
          }
          case 11: {
            RemoteEntry::Mode v;
            if (!variant("Mode").field("mode", v.mode, &read_mode_field).read()) return false;
            entry.value = std::move(v);
            return true;
          }
          // Stands for index 12, Sharing. A kind added to the table without a case of its own
          // would land here and be read as Sharing.
          default: {
            RemoteEntry::Sharing v;
            if (!variant("Sharing").field("on", v.on).read()) return false;
            entry.value = std::move(v);
            return true;
          }
        }
      });
}

}  // namespace

bool read_json(json::Reader& r, RemotePlanItem& item) {
  return json::RecordReader(r, "RemotePlanItem")
      .field("text", item.text)
      .field("status", item.status)
      .read();
}

nlohmann::json RemotePlanItem::list_to_value(const std::vector<RemotePlanItem>& items) {
  nlohmann::json out = nlohmann::json::array();
  // Both inner pairs start with a string, so nlohmann builds an object from them; since out is an
  // array, that object is appended as one element.
  for (const auto& item : items) out.push_back({{"text", item.text}, {"status", item.status}});
  return out;
}

// Peeks at the next token to choose between the plain word and the single-key object. out is
// assigned as the last step of either form, so a failure leaves the caller's mode unchanged.
bool read_mode_field(json::Reader& r, SessionMode& out) {
  json::Token token;
  if (!r.peek(token)) return false;
  std::string_view word;
  if (token == json::Token::kString) {
    std::string text;
    if (!r.read_string(text)) return false;
    auto mode = SessionMode::parse(text);
    // Comparing with word() demands the exact spelling, whatever else parse() might accept.
    if (!mode || mode->word() != text) return r.fail_unknown_variant(text, kModeWords);
    out = *mode;
    return true;
  }
  if (token != json::Token::kObject) return r.fail_invalid_type("enum SessionMode");
  if (!r.begin_object("enum SessionMode")) return false;
  std::string_view key;
  json::Next next = r.next_key(key);
  if (next == json::Next::kError) return false;
  // An empty object names no mode at all, so {} is an error and not a default.
  if (next == json::Next::kEnd) return r.fail("invalid type: map, expected enum SessionMode");
  const std::string name(key);
  auto mode = SessionMode::parse(name);
  if (!mode || mode->word() != name) return r.fail_unknown_variant(name, kModeWords);
  if (!r.read_colon()) return false;
  if (!r.peek(token)) return false;
  // {"plan":null} and {"plan":{}} both give plan. {"plan":{"x":1}} fails on the inner key, and any
  // other value, such as {"plan":1}, fails on its type.
  if (token == json::Token::kNull) {
    if (!r.read_unit()) return false;
  } else if (token == json::Token::kObject) {
    if (!r.begin_object("unit variant")) return false;
    std::string_view inner;
    next = r.next_key(inner);
    if (next == json::Next::kError) return false;
    if (next != json::Next::kEnd) return r.fail("invalid length 1, expected 0 elements in map");
    if (!r.end_object()) return false;
  } else {
    return r.fail_invalid_type("unit variant");
  }
  // A second key makes the mode ambiguous: {"plan":null,"auto":null} is refused although its first
  // member was read without error.
  next = r.next_key(key);
  if (next == json::Next::kError) return false;
  if (next != json::Next::kEnd) return r.fail("invalid type: map, expected enum SessionMode");
  if (!r.end_object()) return false;
  out = *mode;
  return true;
}

std::string compact_text(const nlohmann::json& value) {
  // The replace handler matters because dump() by default throws on invalid UTF-8, and entry texts
  // may hold such bytes.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// An empty id passes, as it has no byte that could fail. Bytes from 0x80 up are refused whether
// char is signed (they are negative, below 0x20) or unsigned (they exceed 0x7e).
bool is_message_id(std::string_view id) {
  return id.size() <= kMessageIdLimit &&
         std::ranges::all_of(id, [](char c) { return c >= 0x20 && c <= 0x7e; });
}

// Returns false when the JSON itself cannot be read; an unusable id returns true with out empty,
// so the surrounding object can still be read. Clearing out first keeps an earlier id from
// surviving such a value.
bool read_message_id(json::Reader& r, std::optional<std::string>& out) {
  out.reset();
  json::Token token;
  if (!r.peek(token)) return false;
  // The value must still be consumed, or the reader would not stand at the next member.
  if (token != json::Token::kString) return r.skip();
  std::string id;
  if (!r.read_string(id)) return false;
  if (is_message_id(id)) out = std::move(id);
  return true;
}

std::string_view RemoteEntry::kind() const { return kRemoteEntryKinds[value.index()]; }

nlohmann::json RemoteEntry::to_value() const {
  nlohmann::json out = nlohmann::json::object();
  out["kind"] = std::string(kind());
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        // These four alternatives have the same single member and share a branch. The last branch
        // serves Sharing, so a new alternative without a branch of its own fails to compile unless
        // it has a member called on.
        if constexpr (std::is_same_v<V, Request> || std::is_same_v<V, Answer> ||
                      std::is_same_v<V, Note> || std::is_same_v<V, Problem>) {
          out["text"] = v.text;
        } else if constexpr (std::is_same_v<V, Step>) {
          out["label"] = v.label;
          out["arg"] = v.arg;
          out["note"] = v.note;
        } else if constexpr (std::is_same_v<V, Result>) {
          out["text"] = v.text;
          out["failed"] = v.failed;
        } else if constexpr (std::is_same_v<V, Diff>) {
          out["start"] = v.start;
          out["removed"] = text_list(v.removed);
          out["added"] = text_list(v.added);
        } else if constexpr (std::is_same_v<V, Checklist>) {
          out["goal"] = v.goal;
          out["items"] = RemotePlanItem::list_to_value(v.items);
        } else if constexpr (std::is_same_v<V, Ask>) {
          out["call"] = v.call;
          out["question"] = v.question;
          out["label"] = v.label;
          out["arg"] = v.arg;
        } else if constexpr (std::is_same_v<V, Answered>) {
          out["call"] = v.call;
          out["allow"] = v.allow;
        } else if constexpr (std::is_same_v<V, Busy>) {
          out["busy"] = v.busy;
        } else if constexpr (std::is_same_v<V, Mode>) {
          out["mode"] = std::string(v.mode.word());
        } else {
          out["on"] = v.on;
        }
      },
      value);
  // Without an id the key is left out altogether and not written as null.
  if (id) out["id"] = *id;
  return out;
}

std::optional<RemoteEntry> read_relayed_entry(const nlohmann::json& value) {
  // Looked up in the raw value because deserialize() skips the mark and the typed entry has no
  // place for it. The array form has no keys and so cannot carry it.
  const bool from_subagent = value.is_object() && value.contains("subagent");
  auto entry = RemoteEntry::deserialize(value);
  if (!entry) return std::nullopt;
  if (const auto* answer = std::get_if<RemoteEntry::Answer>(&entry->value);
      answer && from_subagent) {
    // An answer "42" becomes the note "Subagent's answer: 42". The new string is complete before
    // the assignment destroys the Answer that answer points to, and entry->id is kept.
    entry->value = RemoteEntry::Note{"Subagent's answer: " + answer->text};
  }
  return std::move(*entry);
}

// Works in two passes: read_entry() fills the value, then the id is looked up in the same object.
// An id of another type, or one is_message_id() refuses, leaves the entry valid without an id.
base::json::Result<RemoteEntry> RemoteEntry::deserialize(const nlohmann::json& value) {
  auto entry = json::parse_value<RemoteEntry>(value, &read_entry);
  if (entry && value.is_object()) {
    if (auto id = value.find("id");
        id != value.end() && id->is_string() && is_message_id(id->get_ref<const std::string&>())) {
      entry->id = id->get<std::string>();
    }
  }
  return entry;
}

}  // namespace zorvi::remote
