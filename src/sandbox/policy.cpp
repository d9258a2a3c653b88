/*
 * Turns outside text into the values a policy holds, and back into text. The parsers for single
 * values take their string by copy, check it, and return it (folders and methods in a normalised
 * form) or a message quoting the input. `parse_method_list` runs after `parse_http_method` and
 * relies on its upper-casing. The other functions supply defaults and display text.
 */
#include "sandbox/policy.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "base/json/reader.h"
#include "base/text/nul.h"
#include "base/text/utf8.h"

namespace zorvi::sandbox {
namespace {

using base::json::quote_for_message;

constexpr std::size_t kMaxCredentialLength = 128;

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool is_token_char(char c) {
  return is_ascii_alnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

std::expected<Folder, std::string> parse_folder(std::string text) {
  // Must come before the check for a leading slash, which the token would fail. Only the exact
  // text counts: "{workspace}/src" is refused as not absolute.
  if (text == kWorkspaceToken) return Folder::workspace();
  if (base::text::holds_nul(text)) {
    return std::unexpected(fmt::format("folder {} holds a NUL", quote_for_message(text)));
  }
  if (!text.starts_with('/')) {
    return std::unexpected(
        fmt::format("folder {} is not absolute (or {})", quote_for_message(text), kWorkspaceToken));
  }
  std::string path;
  std::size_t start = 0;
  // With `<=` the empty part after a final slash is still visited, and `start` then passes the
  // size and ends the loop. "/a//./b/" splits into "", "a", "", ".", "b", "" and gives "/a/b".
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view part = std::string_view(text).substr(start, end - start);
    if (part == "..")
      return std::unexpected(fmt::format("folder {} has a `..`", quote_for_message(text)));
    if (!part.empty() && part != ".") {
      path += '/';
      path += part;
    }
    start = end + 1;
  }
  // Input such as "/" or "/./" has no part worth keeping and means the root.
  if (path.empty()) path = "/";
  return Folder::at(std::move(path));
}

std::expected<std::string, std::string> parse_http_method(std::string text) {
  if (text.empty() || !std::ranges::all_of(text, is_token_char)) {
    return std::unexpected(fmt::format("method {} is not an HTTP method", quote_for_message(text)));
  }
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

std::expected<MethodSet, std::string> parse_method_list(std::vector<std::string> methods) {
  if (methods.empty()) {
    return std::unexpected(
        std::string("an empty method list allows nothing; leave it out for every method"));
  }
  // The set drops repeats: "get" and "GET", both upper-cased earlier, end as one entry.
  return MethodSet(std::make_move_iterator(methods.begin()),
                   std::make_move_iterator(methods.end()));
}

std::expected<std::string, std::string> parse_rule_path(std::string text) {
  const bool valid = text.starts_with('/') && std::ranges::none_of(text, [](char c) {
                       // Where `char` is signed, UTF-8 bytes from 0x80 up are negative and would
                       // be refused as below 0x20 without this cast.
                       const auto byte = static_cast<unsigned char>(c);
                       return byte <= 0x20 || byte == 0x7F;
                     });
  if (!valid) {
    return std::unexpected(
        fmt::format("path {} must start with `/` and hold no spaces", quote_for_message(text)));
  }
  return text;
}

std::expected<std::string, std::string> parse_credential_name(std::string text) {
  const bool valid =
      !text.empty() && text.size() <= kMaxCredentialLength && std::ranges::all_of(text, [](char c) {
        return is_ascii_alnum(c) || c == '.' || c == '_' || c == '-';
      });
  if (!valid) {
    return std::unexpected(
        fmt::format("credential {} is not a credential name", quote_for_message(text)));
  }
  return text;
}

std::string default_rule_path() { return "/"; }

std::vector<Folder> default_write_folders() { return {Folder::workspace()}; }

FileRules default_file_rules() { return FileRules{{}, default_write_folders()}; }

std::string folder_to_string(const Folder& folder) {
  if (folder.is_workspace()) return std::string(kWorkspaceToken);
  return base::text::decode_lossy(folder.path);
}

std::vector<std::string> method_set_to_strings(const std::optional<MethodSet>& methods) {
  // The empty list means every method here, yet `parse_method_list` refuses an empty list, so a
  // writer has to leave the key out instead.
  if (!methods) return {};
  return {methods->begin(), methods->end()};
}

}  // namespace zorvi::sandbox
