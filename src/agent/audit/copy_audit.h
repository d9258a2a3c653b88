// The copy audit: notices when text from an untrusted tool result turns up in the arguments of a
// later call to a tool that changes something, and reports it (the call runs anyway).
//
// Both halves normalise text the same way (white space runs become one space, ends dropped,
// letters lower-cased), hash every window of 40 characters with a rolling polynomial hash
// modulo 2^61 − 1, and compare hashes. `record` keeps a winnowed selection of an untrusted
// result's hashes (window of 8) in the run's index; `check` looks every window of a call's
// string arguments up in it and emits an ExternalTextCopied event naming the sources and the
// longest copied span. One index per run, used by that run's tool steps one at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/audit/audit_event.h"
#include "agent/tools/agent_tool.h"
#include "agent/tools/tool_registry.h"
#include "model/chat_message.h"

namespace zorvi::agent {

namespace copy_audit {

inline constexpr std::size_t kWindowChars = 40;
inline constexpr std::size_t kWinnowWindow = 8;
inline constexpr std::size_t kMaxFingerprints = 65536;
inline constexpr std::size_t kMaxSources = 8;  // per event
inline constexpr std::uint64_t kModulus = (std::uint64_t{1} << 61) - 1;
inline constexpr std::uint64_t kBase = 0x1e3779b97f4a7c19;

// Runs of white space become one space, leading and trailing white space disappear, ASCII
// letters are lower-cased, characters from U+00C0 up take their full lower-case mapping.
std::u32string normalize(std::string_view text);
// One hash per window of 40 characters (none for a shorter text).
std::vector<std::uint64_t> window_hashes(std::u32string_view chars);
// The rightmost smallest hash of each window of 8 hashes (one window over all when fewer), each
// time the picked position moves.
std::vector<std::uint64_t> winnow(const std::vector<std::uint64_t>& hashes);

// window_hashes(normalize(text)) handed out one at a time with their positions, holding only one
// window of characters (a result of many megabytes is never held as characters or hashes).
void for_each_window_hash(std::string_view text,
                          const std::function<void(std::size_t, std::uint64_t)>& each);
// winnow(window_hashes(normalize(text))) handed out one at a time, holding one window of
// characters and one of hashes; stops when `each` answers false.
void for_each_fingerprint(std::string_view text, const std::function<bool(std::uint64_t)>& each);

// Hashes fingerprints with a per-process random key, so outside text cannot aim at one bucket.
struct FingerprintHash {
  std::size_t operator()(std::uint64_t fingerprint) const noexcept;
};

}  // namespace copy_audit

// The fingerprints of one run's untrusted results.
struct CopyAuditIndex {
  std::vector<AuditEvent::CopySource> sources;  // a source's number is its position
  std::unordered_map<std::uint64_t, std::uint32_t, copy_audit::FingerprintHash> fingerprints;
};

namespace external_text {

// Remembers the fingerprints of `outcome`'s content when it is untrusted.
void record(CopyAuditIndex& index, const model::ToolCall& call, const ToolOutcome& outcome);
// Before `call` runs: when its tool is registered and not read-only, an agent id is current and
// the index holds fingerprints, checks every string in the call's parameters (array elements
// and object values, not keys) and emits an ExternalTextCopied event on a match.
void check(const CopyAuditIndex& index, const model::ToolCall& call, const ToolRegistry& tools);

}  // namespace external_text

}  // namespace zorvi::agent
