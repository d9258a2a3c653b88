// The key tables and reading messages shared by the policy's JSON and TOML readers (internal to
// this folder). Keys are listed in declaration order: the writers' order and the order of values
// in the positional (array) form.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zorvi::sandbox::keys {

inline constexpr std::array<std::string_view, 3> kPolicy = {"files", "network", "process"};
inline constexpr std::array<std::string_view, 2> kFileRules = {"read", "write"};
inline constexpr std::array<std::string_view, 2> kNetworkRules = {"direct", "http"};
inline constexpr std::array<std::string_view, 4> kProcessLimits = {
    "max_processes", "max_open_files", "memory_bytes", "gpu"};
inline constexpr std::array<std::string_view, 5> kHttpRule = {"host", "port", "methods", "path",
                                                              "credential"};

inline constexpr std::string_view kPolicyStruct = "struct Policy";
inline constexpr std::string_view kFileRulesStruct = "struct FileRules";
inline constexpr std::string_view kNetworkRulesStruct = "struct NetworkRules";
inline constexpr std::string_view kProcessLimitsStruct = "struct ProcessLimits";
inline constexpr std::string_view kHttpRuleStruct = "struct HttpRule";

inline constexpr std::string_view kSequence = "a sequence";
inline constexpr std::string_view kString = "a string";
inline constexpr std::string_view kBoolean = "a boolean";
inline constexpr std::string_view kU16 = "u16";
inline constexpr std::string_view kU64 = "u64";
inline constexpr std::string_view kSocketAddress = "IPv4 socket address";

// "unknown field `k`, expected `a` or `b`" / "... expected one of `a`, `b`, `c`".
std::string unknown_field(std::string_view key, std::span<const std::string_view> expected);
std::string duplicate_field(std::string_view key);
std::string missing_field(std::string_view key);
// "invalid type: {found}, expected {expected}".
std::string invalid_type(std::string_view found, std::string_view expected);
// "invalid value: integer `{value}`, expected {expected}".
std::string invalid_integer_value(std::int64_t value, std::string_view expected);
// "invalid length 0, expected struct HttpRule with 5 elements".
std::string empty_http_rule();

// What a type message names as found.
std::string found_integer(std::int64_t value);
std::string found_float(double value);
std::string found_boolean(bool value);
std::string found_string(std::string_view text);
inline constexpr std::string_view kFoundUnit = "unit value";
inline constexpr std::string_view kFoundMap = "map";
inline constexpr std::string_view kFoundSequence = "sequence";

}  // namespace zorvi::sandbox::keys
