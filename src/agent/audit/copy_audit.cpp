#include "agent/audit/copy_audit.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

#include "agent/audit/audit_sink.h"
#include "agent/run_context.h"
#include "base/random.h"
#include "base/text/utf8.h"
#include "base/text/white_space.h"

namespace zorvi::agent {
namespace copy_audit {
namespace {

__extension__ using Wide = unsigned __int128;

std::uint64_t mul_mod(std::uint64_t a, std::uint64_t b) {
  return static_cast<std::uint64_t>(static_cast<Wide>(a) * b % kModulus);
}

constexpr std::uint64_t pow_mod(std::uint64_t base, unsigned exponent) {
  std::uint64_t result = 1;
  for (unsigned i = 0; i < exponent; ++i) {
    result = static_cast<std::uint64_t>(static_cast<Wide>(result) * base % kModulus);
  }
  return result;
}

// The weight of the character leaving a window.
constexpr std::uint64_t kLeavingWeight = pow_mod(kBase, kWindowChars - 1);
static_assert(kLeavingWeight == 0x11f581cbf66d4388);

void append_lower(std::u32string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(c >= U'A' && c <= U'Z' ? c + 32 : c);
  } else if (c < 0xC0) {
    out.push_back(c);
  } else if (c == U'\u0130') {
    // The one character whose full lower-case mapping is longer than one character.
    out.append(U"i\u0307");
  } else {
    out.push_back(static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
  }
}

std::uint64_t random_key() {
  std::array<std::uint8_t, 8> bytes{};
  std::uint64_t key = 0x9e3779b97f4a7c15;
  if (base::fill_random(bytes)) {
    for (std::uint8_t b : bytes) key = key << 8 | b;
  }
  return key;
}

}  // namespace

std::u32string normalize(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  bool pending_space = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const base::text::DecodedChar c = base::text::decode_char(text, pos);
    pos += c.length;
    if (base::text::is_white_space(c.value)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) {
      out.push_back(U' ');
      pending_space = false;
    }
    append_lower(out, c.value);
  }
  return out;
}

std::vector<std::uint64_t> window_hashes(std::u32string_view chars) {
  std::vector<std::uint64_t> hashes;
  if (chars.size() < kWindowChars) return hashes;
  hashes.reserve(chars.size() - kWindowChars + 1);
  std::uint64_t h = 0;
  for (std::size_t i = 0; i < kWindowChars; ++i) h = (mul_mod(h, kBase) + chars[i]) % kModulus;
  hashes.push_back(h);
  for (std::size_t i = kWindowChars; i < chars.size(); ++i) {
    const std::uint64_t leaving = mul_mod(chars[i - kWindowChars], kLeavingWeight);
    h = (h + kModulus - leaving) % kModulus;
    h = (mul_mod(h, kBase) + chars[i]) % kModulus;
    hashes.push_back(h);
  }
  return hashes;
}

std::vector<std::uint64_t> winnow(const std::vector<std::uint64_t>& hashes) {
  std::vector<std::uint64_t> picked;
  if (hashes.empty()) return picked;
  const std::size_t width = std::min(kWinnowWindow, hashes.size());
  std::optional<std::size_t> previous;
  for (std::size_t start = 0; start + width <= hashes.size(); ++start) {
    std::size_t best = start;
    for (std::size_t i = start + 1; i < start + width; ++i) {
      if (hashes[i] <= hashes[best]) best = i;  // rightmost on ties
    }
    if (best != previous) {
      picked.push_back(hashes[best]);
      previous = best;
    }
  }
  return picked;
}

std::size_t FingerprintHash::operator()(std::uint64_t fingerprint) const noexcept {
  static const std::uint64_t key = random_key();
  // splitmix64's finaliser over the keyed value.
  std::uint64_t z = fingerprint ^ key;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
  z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
  return static_cast<std::size_t>(z ^ (z >> 31));
}

}  // namespace copy_audit

namespace external_text {
namespace {

// What the check of one call found so far.
struct Matches {
  std::vector<std::uint32_t> sources;
  std::size_t longest_span = 0;
};

void check_text(const CopyAuditIndex& index, std::string_view text, Matches& matches) {
  const std::vector<std::uint64_t> hashes = copy_audit::window_hashes(copy_audit::normalize(text));
  std::optional<std::size_t> last_match;
  std::size_t run_start = 0;
  for (std::size_t p = 0; p < hashes.size(); ++p) {
    auto it = index.fingerprints.find(hashes[p]);
    if (it == index.fingerprints.end()) continue;
    if (matches.sources.size() < copy_audit::kMaxSources &&
        std::find(matches.sources.begin(), matches.sources.end(), it->second) ==
            matches.sources.end()) {
      matches.sources.push_back(it->second);
    }
    // Winnowing keeps about one hash in a few, so matches up to 8 windows apart are one run.
    if (!last_match || p - *last_match >= 9) run_start = p;
    last_match = p;
    matches.longest_span = std::max(matches.longest_span, p - run_start + copy_audit::kWindowChars);
  }
}

}  // namespace

void record(CopyAuditIndex& index, const model::ToolCall& call, const ToolOutcome& outcome) {
  if (!outcome.untrusted) return;
  if (index.sources.size() >= std::numeric_limits<std::uint32_t>::max()) return;
  const auto source = static_cast<std::uint32_t>(index.sources.size());
  bool inserted = false;
  for (std::uint64_t fingerprint :
       copy_audit::winnow(copy_audit::window_hashes(copy_audit::normalize(outcome.content)))) {
    if (index.fingerprints.size() >= copy_audit::kMaxFingerprints) break;
    inserted |= index.fingerprints.try_emplace(fingerprint, source).second;
  }
  if (inserted) index.sources.push_back(AuditEvent::CopySource{call.id, call.name});
}

void check(const CopyAuditIndex& index, const model::ToolCall& call, const ToolRegistry& tools) {
  std::shared_ptr<const AgentTool> tool = tools.find(call.name);
  if (!tool || tool->is_read_only()) return;
  std::optional<std::string> agent_id = current_agent::id();
  if (!agent_id || index.fingerprints.empty()) return;

  Matches matches;
  // Depth first, in order: array elements, then object values by key. Iterative, because the
  // parameters come from the model and may nest deeply.
  std::vector<const nlohmann::json*> pending = {&call.parameters};
  while (!pending.empty()) {
    const nlohmann::json* value = pending.back();
    pending.pop_back();
    if (value->is_string()) {
      check_text(index, value->get_ref<const std::string&>(), matches);
    } else if (value->is_array() || value->is_object()) {
      const std::size_t first = pending.size();
      for (const nlohmann::json& child : *value) pending.push_back(&child);
      std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(first), pending.end());
    }
  }
  if (matches.longest_span == 0) return;

  AuditEvent::ExternalTextCopied event;
  event.agent_id = std::move(*agent_id);
  event.tool = call.name;
  event.call_id = call.id;
  for (std::uint32_t source : matches.sources) event.sources.push_back(index.sources[source]);
  event.longest_span = static_cast<std::uint32_t>(
      std::min<std::size_t>(matches.longest_span, std::numeric_limits<std::uint32_t>::max()));
  event.time_ms = unix_time_millis();
  copy_audit::emit(AuditEvent{std::move(event)});
}

}  // namespace external_text
}  // namespace zorvi::agent
