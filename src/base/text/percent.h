// Percent-encoding of one URL path segment or one query value, and its decoding.
#pragma once

#include <string>
#include <string_view>

namespace zorvi::base::text {

// Keeps the unreserved bytes A-Z a-z 0-9 - . _ ~ and writes every other byte (each byte of a
// non-ASCII character, "/", "%", space, …) as "%" and two upper-case hex digits: "a b/c" gives
// "a%20b%2Fc". Outside text placed into a URL always goes through this.
std::string encode_component(std::string_view text);

// Turns every "%" followed by two hex digits (either case) into that byte; a "%" without two hex
// digits after it stays as it is. The result may be any bytes (not checked as UTF-8).
std::string decode_percent(std::string_view text);

}  // namespace zorvi::base::text
