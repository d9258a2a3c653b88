// Percent-encoding of one URL path segment or one query value, and its decoding.
#pragma once

#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>

namespace zorvi::base::text {

// Keeps the unreserved bytes A-Z a-z 0-9 - . _ ~ and writes every other byte (each byte of a
// non-ASCII character, "/", "%", space, …) as "%" and two upper-case hex digits: "a b/c" gives
// "a%20b%2Fc". Outside text placed into a query always goes through this; into a path, through
// encode_path_segment.
std::string encode_component(std::string_view text);

// `text` as one segment of a URL path, encoded as encode_component does. An empty text, "." and
// ".." are refused with a message that says which: an empty segment names the collection above
// it, and a dot segment is removed when the URL is resolved ("." stays, ".." climbs one level),
// so the request would reach a shorter path than the one meant. Every segment of a request path
// that comes from outside (the command line, a server's answer, a file) goes through this.
std::expected<std::string, std::string> encode_path_segment(std::string_view text);

// A request path: "/" before each of `segments`, each written by encode_path_segment, the
// program's own words and outside text alike, so that no path is put together by hand. The first
// segment that cannot be one fails with its message.
std::expected<std::string, std::string> encode_path(
    std::initializer_list<std::string_view> segments);

// Turns every "%" followed by two hex digits (either case) into that byte; a "%" without two hex
// digits after it stays as it is. The result may be any bytes (not checked as UTF-8).
std::string decode_percent(std::string_view text);

}  // namespace zorvi::base::text
