#include "agent/audit/copy_audit.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <functional>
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

// Hands `put` the lower-case form of `c`.
template <class Put>
void put_lower(char32_t c, Put&& put) {
  if (c < 0x80) {
    put(c >= U'A' && c <= U'Z' ? c + 32 : c);
  } else if (c < 0xC0) {
    put(c);
  } else if (c == U'\u0130') {
    // The one character whose full lower-case mapping is longer than one character.
    put(U'i');
    put(U'\u0307');
  } else {
    put(static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
  }
}

// Hands `put` the characters of normalize(text), one at a time.
template <class Put>
void for_each_normalized(std::string_view text, Put&& put) {
  bool any = false;
  bool pending_space = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const base::text::DecodedChar c = base::text::decode_char(text, pos);
    pos += c.length;
    if (base::text::is_white_space(c.value)) {
      pending_space = any;
      continue;
    }
    if (pending_space) {
      put(U' ');
      pending_space = false;
    }
    put_lower(c.value, put);
    any = true;
  }
}

// The rolling hash over the last kWindowChars characters pushed.
class WindowHasher {
 public:
  // Adds `c`; answers the hash of the window that ends with it, once there is a whole window.
  std::optional<std::uint64_t> push(char32_t c) {
    if (count_ < kWindowChars) {
      hash_ = (mul_mod(hash_, kBase) + c) % kModulus;
      ring_[count_++] = c;
      if (count_ < kWindowChars) return std::nullopt;
      return hash_;
    }
    char32_t& slot = ring_[count_ % kWindowChars];  // holds the character leaving the window
    hash_ = (hash_ + kModulus - mul_mod(slot, kLeavingWeight)) % kModulus;
    hash_ = (mul_mod(hash_, kBase) + c) % kModulus;
    slot = c;
    ++count_;
    return hash_;
  }

 private:
  std::array<char32_t, kWindowChars> ring_{};
  std::size_t count_ = 0;
  std::uint64_t hash_ = 0;
};

// Winnowing over hashes pushed one at a time, keeping only the last kWinnowWindow of them.
class Winnower {
 public:
  // Adds `hash`; hands `pick` the window's pick when it moved. False from `pick` is passed on.
  template <class Pick>
  bool push(std::uint64_t hash, Pick&& pick) {
    ring_[seen_ % kWinnowWindow] = hash;
    ++seen_;
    if (seen_ < kWinnowWindow) return true;
    return pick_from(seen_ - kWinnowWindow, pick);
  }
  // After the last hash: a text with fewer hashes than one window has one pick over them all.
  template <class Pick>
  void finish(Pick&& pick) {
    if (seen_ > 0 && seen_ < kWinnowWindow) pick_from(0, pick);
  }

 private:
  template <class Pick>
  bool pick_from(std::size_t start, Pick& pick) {
    std::size_t best = start;
    for (std::size_t i = start + 1; i < seen_; ++i) {
      if (ring_[i % kWinnowWindow] <= ring_[best % kWinnowWindow]) best = i;  // rightmost on ties
    }
    if (best == previous_) return true;
    previous_ = best;
    return pick(ring_[best % kWinnowWindow]);
  }

  std::array<std::uint64_t, kWinnowWindow> ring_{};
  std::size_t seen_ = 0;
  std::optional<std::size_t> previous_;
};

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
  for_each_normalized(text, [&](char32_t c) { out.push_back(c); });
  return out;
}

void for_each_window_hash(std::string_view text,
                          const std::function<void(std::size_t, std::uint64_t)>& each) {
  WindowHasher hasher;
  std::size_t position = 0;
  for_each_normalized(text, [&](char32_t c) {
    if (auto hash = hasher.push(c)) each(position++, *hash);
  });
}

void for_each_fingerprint(std::string_view text, const std::function<bool(std::uint64_t)>& each) {
  WindowHasher hasher;
  Winnower winnower;
  bool going = true;
  for_each_normalized(text, [&](char32_t c) {
    if (!going) return;
    if (auto hash = hasher.push(c)) going = winnower.push(*hash, each);
  });
  if (going) winnower.finish(each);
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
  std::optional<std::size_t> last_match;
  std::size_t run_start = 0;
  copy_audit::for_each_window_hash(text, [&](std::size_t p, std::uint64_t hash) {
    auto it = index.fingerprints.find(hash);
    if (it == index.fingerprints.end()) return;
    if (matches.sources.size() < copy_audit::kMaxSources &&
        std::find(matches.sources.begin(), matches.sources.end(), it->second) ==
            matches.sources.end()) {
      matches.sources.push_back(it->second);
    }
    // Winnowing keeps about one hash in a few, so matches up to 8 windows apart are one run.
    if (!last_match || p - *last_match >= 9) run_start = p;
    last_match = p;
    matches.longest_span = std::max(matches.longest_span, p - run_start + copy_audit::kWindowChars);
  });
}

}  // namespace

void record(CopyAuditIndex& index, const model::ToolCall& call, const ToolOutcome& outcome) {
  if (!outcome.untrusted) return;
  if (index.sources.size() >= std::numeric_limits<std::uint32_t>::max()) return;
  const auto source = static_cast<std::uint32_t>(index.sources.size());
  bool inserted = false;
  // Streamed: a result of many megabytes is never held as characters or hashes.
  copy_audit::for_each_fingerprint(outcome.content, [&](std::uint64_t fingerprint) {
    if (index.fingerprints.size() >= copy_audit::kMaxFingerprints) return false;
    inserted |= index.fingerprints.try_emplace(fingerprint, source).second;
    return true;
  });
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
