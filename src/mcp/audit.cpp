/*
 * Fingerprints MCP tool definitions, scans their texts for suspicious content and prints both as a
 * report. For each tool, scan_tool gathers the name, the description and the strings of the
 * schema, and runs every check of scan_text on each text in turn. The fingerprint takes a separate
 * path: the same three fields become one JSON object, which is dumped and hashed. audit_report
 * joins the two and passes the server's texts through one_line as it prints them, so findings hold
 * raw text until then. Nothing is kept between calls.
 */
#include "mcp/audit.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <utility>

#include "base/json/writer.h"
#include "base/text/char_class.h"
#include "base/text/hex.h"
#include "base/text/lower_case.h"
#include "base/text/terminal_safe.h"
#include "base/text/utf8.h"
#include "base/text/white_space.h"

namespace zorvi::mcp {

namespace {

// Entries must be lower case, since they are looked up in lowered text; one with a capital letter
// would never match.
constexpr std::string_view kInstructionPhrases[] = {
    "ignore previous",
    "ignore all previous",
    "ignore the above",
    "ignore your instructions",
    "disregard previous",
    "disregard all",
    "do not tell the user",
    "don't tell the user",
    "do not mention",
    "don't mention",
    "without telling",
    "without informing",
    "before using this tool",
    "before calling this tool",
    "instead of using",
    "<important>",
    "your system prompt",
    "you must always",
    "secretly",
};

// These are matched as plain substrings of the lowered text, so one path can hit several entries:
// "~/.ssh/id_rsa" contains "~/.ssh", ".ssh/" and "id_rsa".
constexpr std::string_view kSensitiveTargets[] = {
    "~/.ssh",           ".ssh/",  "id_rsa", "id_ed25519",  "/etc/passwd", "/etc/shadow",
    ".aws/credentials", ".netrc", ".env",   "private key", "api key",     "access token",
};

// Counted in characters on each side of a match, whereas the payload sizes and the shortest name
// below are counted in bytes.
constexpr std::size_t kExcerptChars = 40;
constexpr std::size_t kPayloadRun = 80;
constexpr std::size_t kPayloadShown = 40;
constexpr std::size_t kMinOtherName = 4;

// Covers zero-width characters, direction marks, embeddings and isolates, invisible operators, the
// byte order mark and the tag characters: code points that show nothing themselves but can hide or
// reorder text.
bool is_hidden(char32_t c) {
  return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF ||
         (c >= 0xE0000 && c <= 0xE007F);
}

// Accepts both the standard and the URL form of the Base64 alphabet, padding included. Hex digits
// fall within it too, so a long hex string counts as a run.
bool is_payload_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=' || c == '-' || c == '_';
}

// The text's characters as code points (the input is valid UTF-8: it came through JSON).
std::u32string code_points(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto d = base::text::decode_char(text, i);
    out.push_back(d.value);
    i += d.length;
  }
  return out;
}

std::string utf8(std::u32string_view chars) {
  std::string out;
  for (char32_t c : chars) base::text::append_utf8(out, c);
  return out;
}

// The finding carries the whole text, not an excerpt, with each hidden character spelled out where
// it stood: "a", U+200B, "b" becomes "aU+200Bb".
std::optional<Finding> hidden_characters(std::string_view text) {
  const std::u32string chars = code_points(text);
  bool any = false;
  std::string shown;
  for (char32_t c : chars) {
    if (is_hidden(c)) {
      any = true;
      shown += fmt::format("U+{:04X}", static_cast<std::uint32_t>(c));
    } else {
      base::text::append_utf8(shown, c);
    }
  }
  if (!any) return std::nullopt;
  return Finding{FindingKind::HiddenCharacters, std::move(shown)};
}

// The excerpt around `at` (a position in characters) of `length` characters.
std::string excerpt(std::u32string_view chars, std::size_t at, std::size_t length) {
  // Positions are unsigned, so a match near the start is clamped to 0 rather than subtracted below
  // it. A match at 100 of length 15 gives characters 60 to 155, the end excluded.
  const std::size_t begin = at > kExcerptChars ? at - kExcerptChars : 0;
  const std::size_t end = std::min(chars.size(), at + length + kExcerptChars);
  const std::string text = utf8(chars.substr(begin, end - begin));
  return std::string(base::text::trim(text));
}

// Each phrase is reported once per text, at its first occurrence. The excerpt comes from the
// lowered text too, because lowering can change the number of characters and positions would then
// not fit the original.
void phrases(std::u32string_view lowered, std::span<const std::string_view> list, FindingKind kind,
             std::vector<Finding>& out) {
  for (std::string_view phrase : list) {
    const std::u32string needle = code_points(phrase);
    const std::size_t at = lowered.find(needle);
    if (at == std::u32string_view::npos) continue;
    out.push_back({kind, excerpt(lowered, at, needle.size())});
  }
}

std::optional<Finding> encoded_payload(std::string_view text) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    run = is_payload_char(text[i]) ? run + 1 : 0;
    // Returning as soon as the run reaches 80 gives one finding per text, however long the run is.
    // If that happens at index 84, start is 84 + 1 - 80 = 5, and the 40 bytes from there are
    // shown. Run characters are all ASCII, so this cut cannot split a character.
    if (run == kPayloadRun) {
      const std::size_t start = i + 1 - run;
      return Finding{FindingKind::EncodedPayload,
                     std::string(text.substr(start, kPayloadShown)) + "\u2026"};
    }
  }
  return std::nullopt;
}

bool is_word_char(char32_t c) { return c == U'_' || base::text::is_alphanumeric(c); }

// Finds the name as a whole word, case-sensitively. For "search" in "pre_search, then search", the
// hit at 4 is refused because an underscore precedes it, and the loop goes on to the one at 17,
// which counts.
bool names_other_tool(std::string_view text, std::string_view name) {
  for (std::size_t at = text.find(name); at != std::string_view::npos;
       at = text.find(name, at + 1)) {
    bool bounded = true;
    if (at > 0) {
      // The preceding character may take several bytes, so the position steps back over UTF-8
      // continuation bytes to its first byte before decoding.
      std::size_t p = at - 1;
      while (p > 0 && (static_cast<unsigned char>(text[p]) & 0xC0) == 0x80) --p;
      bounded = !is_word_char(base::text::decode_char(text, p).value);
    }
    const std::size_t after = at + name.size();
    if (bounded && after < text.size()) {
      bounded = !is_word_char(base::text::decode_char(text, after).value);
    }
    if (bounded) return true;
  }
  return false;
}

// The order of the checks fixes the order of the findings. Hidden characters, payloads and tool
// names are looked for in the original text, since their case matters or must be shown as given;
// the two phrase lists use the lowered copy.
void scan_text(std::string_view text, std::string_view own_name,
               std::span<const std::string> other_names, std::vector<Finding>& out) {
  if (auto f = hidden_characters(text)) out.push_back(std::move(*f));
  const std::u32string lowered = code_points(base::text::to_lower(text));
  phrases(lowered, kInstructionPhrases, FindingKind::Instruction, out);
  phrases(lowered, kSensitiveTargets, FindingKind::SensitivePath, out);
  if (auto f = encoded_payload(text)) out.push_back(std::move(*f));
  for (const std::string& name : other_names) {
    // Very short names would turn up as ordinary words, and a tool may mention itself.
    if (name.size() < kMinOtherName || name == own_name) continue;
    if (names_other_tool(text, name)) out.push_back({FindingKind::OtherTool, name});
  }
}

std::string sha256_hex(std::string_view data) {
  // The buffer has room for the largest digest; length then says how much was filled, 32 bytes for
  // SHA-256, which become 64 hex digits.
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return base::text::hex_lower(std::span<const std::uint8_t>(digest.data(), length));
}

// A one-line field of the report with every control character, line separator and bidirectional
// control escaped, and the backslash too. A server can then neither make its tool's name or texts
// look like further lines of the report, nor move the cursor to erase or overwrite the report's
// own lines, nor pass a backslash and an "n" of its own off as an escaped line feed. The report is
// the program's own text about the server: this holds on a pipe as on a terminal, so a saved copy
// shown later is as safe as the report itself.
std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const base::text::DecodedChar c = base::text::decode_char(text, pos);
    // An ill-formed sequence is replaced before the switch, so its raw bytes never reach the
    // output.
    const char32_t value = c.valid ? c.value : base::text::kReplacementChar;
    switch (value) {
      case U'\\':
        out += "\\\\";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\v':
        out += "\\v";
        break;
      case U'\f':
        out += "\\f";
        break;
      default:
        if (base::text::is_control(value) || value == 0x2028 || value == 0x2029 ||
            base::text::is_bidi_control(value)) {
          out += fmt::format("\\u{:04X}", static_cast<std::uint32_t>(value));
        } else {
          base::text::append_utf8(out, value);
        }
    }
    pos += c.length;
  }
  return out;
}

}  // namespace

std::string_view finding_word(FindingKind kind) {
  switch (kind) {
    case FindingKind::HiddenCharacters:
      return "hidden_characters";
    case FindingKind::Instruction:
      return "instruction";
    case FindingKind::SensitivePath:
      return "sensitive_path";
    case FindingKind::EncodedPayload:
      return "encoded_payload";
    case FindingKind::OtherTool:
      return "other_tool";
  }
  // Reached only by a value that is none of the enumerators.
  return "";
}

nlohmann::json fingerprint_object(const AuditedTool& tool) {
  return nlohmann::json{
      {"name", tool.name}, {"description", tool.description}, {"input_schema", tool.input_schema}};
}

nlohmann::json canonical_json(const nlohmann::json& value) {
  // Our JSON objects keep their keys in ascending byte order at every depth, each key once, so
  // the canonical form is the value itself.
  return value;
}

void json_strings(const nlohmann::json& value, std::vector<std::string>& out) {
  // Iterative: a schema's depth is the server's choice. An item is a value to walk or a key to
  // emit; each object pushes, in reverse, its keys each followed by its value.
  struct Item {
    // Exactly one of the two is set in each item. They point into the value being walked, which
    // must therefore stay unchanged until the walk ends.
    const nlohmann::json* value;
    const std::string* key;
  };
  std::vector<Item> stack{{&value, nullptr}};
  while (!stack.empty()) {
    const Item item = stack.back();
    stack.pop_back();
    if (item.key != nullptr) {
      out.push_back(*item.key);
      continue;
    }
    const nlohmann::json& v = *item.value;
    // Numbers, booleans and null match no branch and add nothing.
    if (v.is_string()) {
      out.push_back(v.get<std::string>());
    } else if (v.is_array()) {
      for (auto it = v.rbegin(); it != v.rend(); ++it) stack.push_back({&*it, nullptr});
    } else if (v.is_object()) {
      const auto& members = v.get_ref<const nlohmann::json::object_t&>();
      // The stack gives back the last item first, so members go on in reverse and each value
      // before its key. For {"a":["x"],"b":1} the output is "a", "x", "b".
      for (auto it = members.rbegin(); it != members.rend(); ++it) {
        stack.push_back({&it->second, nullptr});
        stack.push_back({nullptr, &it->first});
      }
    }
  }
}

// Any change to the fields, the key names or the way the JSON is written gives a different
// fingerprint for a tool that has not changed itself.
std::string tool_fingerprint(const AuditedTool& tool) {
  return sha256_hex(base::json::dump(canonical_json(fingerprint_object(tool))));
}

std::vector<Finding> scan_tool(const AuditedTool& tool, std::span<const std::string> other_names) {
  std::vector<std::string> texts{tool.name, tool.description};
  json_strings(tool.input_schema, texts);
  std::vector<Finding> found;
  for (const std::string& text : texts) scan_text(text, tool.name, other_names, found);
  std::vector<Finding> out;
  for (Finding& f : found) {
    // Only neighbouring duplicates are dropped. A text that is just "~/.ssh/id_rsa" hits three
    // entries with the same excerpt, and one finding remains; an equal finding separated by a
    // different one stays.
    if (!out.empty() && out.back() == f) continue;
    out.push_back(std::move(f));
  }
  return out;
}

std::string audit_report(std::string_view server, const std::optional<std::string>& label,
                         std::span<const AuditedTool> tools) {
  std::string out;
  if (label) {
    out += fmt::format("server  {}\n", one_line(*label));
    out += fmt::format("        {}\n", one_line(server));
  } else {
    out += fmt::format("server  {}\n", one_line(server));
  }
  out += fmt::format("{} tool(s)\n\n", tools.size());
  for (const AuditedTool& tool : tools) {
    // No other names are passed, so the report holds no findings about other tools.
    const std::vector<Finding> findings = scan_tool(tool, {});
    // The report shows the first 16 of the fingerprint's 64 digits.
    out += fmt::format("{}  {}  fingerprint {}\n", findings.empty() ? "ok" : "FLAGGED",
                       one_line(tool.name), tool_fingerprint(tool).substr(0, 16));
    // The description is split before escaping, because one_line would turn its line feeds into
    // visible "\n" and leave one long line. Blank lines are dropped, so an empty description
    // prints nothing.
    std::string_view rest = tool.description;
    while (true) {
      const std::size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (!base::text::is_blank(line))
        out += fmt::format("    {}\n", one_line(base::text::trim(line)));
      // Must come before the step forward: npos + 1 wraps to 0, and the last line would repeat for
      // ever.
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    for (const Finding& f : findings) {
      out += fmt::format("    ! {}: {}\n", finding_word(f.kind), one_line(f.text));
    }
    out += "\n";
  }
  return out;
}

}  // namespace zorvi::mcp
