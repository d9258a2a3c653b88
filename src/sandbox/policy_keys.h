// Record names and expectation words shared by the policy's JSON and TOML readers (internal to
// this folder).
#pragma once

#include <string_view>

#include "base/json/reader.h"

namespace zorvi::sandbox::keys {

// Record names; messages say "struct {name}".
inline constexpr std::string_view kPolicyName = "Policy";
inline constexpr std::string_view kFileRulesName = "FileRules";
inline constexpr std::string_view kNetworkRulesName = "NetworkRules";
inline constexpr std::string_view kProcessLimitsName = "ProcessLimits";
inline constexpr std::string_view kHttpRuleName = "HttpRule";

inline constexpr std::string_view kSequence = "a sequence";
inline constexpr std::string_view kString = "a string";
inline constexpr std::string_view kBoolean = "a boolean";
inline constexpr std::string_view kU16 = "u16";
inline constexpr std::string_view kU64 = "u64";
inline constexpr std::string_view kSocketAddress = "IPv4 socket address";

// The shared reader names a refused null "null"; the policy's messages name it "unit value", so
// every policy reader that refuses null checks for it first and fails through this. Reads the
// null and returns false.
bool refuse_null(base::json::Reader& in, std::string_view expected);

}  // namespace zorvi::sandbox::keys
