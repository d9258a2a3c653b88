#include "base/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>

namespace zorvi::base {
namespace {

// The members of a word character, as written inside a character class.
constexpr std::string_view kWordMembers = R"(\p{Alphabetic}\p{M}\p{Nd}\p{Pc}\p{Join_Control})";
constexpr std::string_view kSpaceMembers = R"(\p{White_Space})";

std::string word_class() { return fmt::format("[{}]", kWordMembers); }
std::string not_word_class() { return fmt::format("[^{}]", kWordMembers); }

std::string word_boundary() {
  const std::string w = word_class();
  return fmt::format("(?:(?<={0})(?!{0})|(?<!{0})(?={0}))", w);
}

std::string not_word_boundary() {
  const std::string w = word_class();
  return fmt::format("(?:(?<={0})(?={0})|(?<!{0})(?!{0}))", w);
}

// Scratch space for one thread's matches, grown to the largest pattern it has used.
pcre2_match_data* thread_match_data(uint32_t pairs) {
  struct Holder {
    pcre2_match_data* data = nullptr;
    uint32_t pairs = 0;
    ~Holder() { pcre2_match_data_free(data); }
  };
  thread_local Holder holder;
  if (holder.pairs < pairs) {
    pcre2_match_data_free(holder.data);
    holder.data = pcre2_match_data_create(pairs, nullptr);
    holder.pairs = pairs;
  }
  return holder.data;
}

}  // namespace

namespace regex_detail {

std::string rewrite_unicode_classes(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 64);
  bool in_class = false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      const char e = p[i + 1];
      if (e == 'Q') {  // \Q…\E is literal text
        std::size_t end = p.find("\\E", i + 2);
        std::size_t stop = end == std::string_view::npos ? p.size() : end + 2;
        out.append(p.substr(i, stop - i));
        i = stop - 1;
        continue;
      }
      ++i;
      if (in_class) {
        if (e == 'w') {
          out += kWordMembers;
        } else if (e == 's') {
          out += kSpaceMembers;
        } else {
          out += '\\';
          out += e;
        }
        continue;
      }
      switch (e) {
        case 'w': out += word_class(); break;
        case 'W': out += not_word_class(); break;
        case 's': out += fmt::format("[{}]", kSpaceMembers); break;
        case 'S': out += fmt::format("[^{}]", kSpaceMembers); break;
        case 'b': out += word_boundary(); break;
        case 'B': out += not_word_boundary(); break;
        default:
          out += '\\';
          out += e;
      }
      continue;
    }
    if (!in_class && c == '[') {
      in_class = true;
      out += c;
      // A "]" right after "[" or "[^" is a member, not the end of the class.
      if (i + 1 < p.size() && p[i + 1] == '^') out += p[++i];
      if (i + 1 < p.size() && p[i + 1] == ']') out += p[++i];
      continue;
    }
    if (in_class && c == '[' && i + 1 < p.size() && p[i + 1] == ':') {  // [:alpha:]
      std::size_t end = p.find(":]", i + 2);
      std::size_t stop = end == std::string_view::npos ? p.size() : end + 2;
      out.append(p.substr(i, stop - i));
      i = stop - 1;
      continue;
    }
    if (in_class && c == ']') in_class = false;
    out += c;
  }
  return out;
}

}  // namespace regex_detail

struct Regex::Code {
  pcre2_code* code = nullptr;
  uint32_t pairs = 1;
  ~Code() { pcre2_code_free(code); }
};

std::expected<Regex, std::string> Regex::compile(std::string_view pattern) {
  const std::string rewritten = regex_detail::rewrite_unicode_classes(pattern);
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(rewritten.data()), rewritten.size(),
                    PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    return std::unexpected(
        fmt::format("{} at offset {}", reinterpret_cast<const char*>(message), offset));
  }
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // without JIT support matching is interpreted
  auto compiled = std::make_shared<Code>();
  compiled->code = code;
  uint32_t captures = 0;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &captures);
  compiled->pairs = captures + 1;
  return Regex(std::string(pattern), std::move(compiled));
}

std::optional<Regex::Match> Regex::find(std::string_view subject, std::size_t from) const {
  if (from > subject.size()) return std::nullopt;
  pcre2_match_data* data = thread_match_data(code_->pairs);
  int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                       from, 0, data, nullptr);
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
    rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                     from, PCRE2_NO_JIT, data, nullptr);
  }
  if (rc <= 0) return std::nullopt;  // no match, or a limit hit: treated as no match
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
  Match m;
  m.start = ovector[0];
  m.end = ovector[1];
  m.groups.resize(code_->pairs);
  for (uint32_t i = 0; i < code_->pairs && i < static_cast<uint32_t>(rc); ++i) {
    if (ovector[2 * i] != PCRE2_UNSET) m.groups[i] = std::pair(ovector[2 * i], ovector[2 * i + 1]);
  }
  return m;
}

std::optional<std::size_t> Regex::group_index(std::string_view name) const {
  int n = pcre2_substring_number_from_name(code_->code,
                                           reinterpret_cast<PCRE2_SPTR>(std::string(name).c_str()));
  if (n < 0) return std::nullopt;
  return static_cast<std::size_t>(n);
}

std::size_t Regex::group_count() const { return code_->pairs - 1; }

std::string_view Regex::Match::group(std::string_view subject, std::size_t index) const {
  if (index >= groups.size() || !groups[index]) return {};
  return subject.substr(groups[index]->first, groups[index]->second - groups[index]->first);
}

}  // namespace zorvi::base
