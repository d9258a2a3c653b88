// The records in which a conversation is held: `ChatMessage` with its role, text, content blocks,
// origin, tool calls and answered tool-call id; `ToolCall`; `ContentBlock` and its payloads; and
// the `Origin` of a message. Plain values: copied deeply, compared and moved between tasks freely.
//
// There is no tool role: an answer to a tool call is a message whose `tool_call_id` is set.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>

#include "base/json/error.h"

namespace zorvi::base::json {
class Reader;
class Writer;
}  // namespace zorvi::base::json
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zorvi::model {

enum class ChatRole { System, User, Assistant };

// "system", "user", "assistant".
std::string_view role_word(ChatRole role);

// A tool the message asks to run. `parameters` is any JSON value (normally an object).
struct ToolCall {
  std::string id;
  std::string name;
  nlohmann::json parameters;

  bool operator==(const ToolCall& other) const;
};

struct TextContent {
  std::string text;
  bool operator==(const TextContent&) const = default;
};

class MediaContent;

// The JSON shape of a media payload. It may set both or neither of `data` and `uri`; it becomes a
// `MediaContent` only through `into_media_content`, which refuses both.
struct MediaContentWire {
  std::string mime_type;
  std::optional<std::string> data;  // base64 text
  std::optional<std::string> uri;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<float> duration_secs;

  // The media content, or "media content sets neither `data` nor `uri`; expected one" /
  // "media content sets both `data` and `uri`; expected one".
  std::expected<MediaContent, std::string> into_media_content() &&;
};

// The payload of image, audio and video blocks. Always holds exactly one of inline data (base64
// text) and a uri.
class MediaContent {
 public:
  static MediaContent with_data(std::string mime_type, std::string base64_data);
  static MediaContent with_uri(std::string mime_type, std::string uri);

  const std::string& mime_type() const { return wire_.mime_type; }
  // The inline base64 data, or null when the content is a uri.
  const std::string* data() const { return wire_.data ? &*wire_.data : nullptr; }
  // The uri, or null when the content is inline data.
  const std::string* uri() const { return wire_.uri ? &*wire_.uri : nullptr; }
  std::optional<std::uint32_t> width() const { return wire_.width; }
  std::optional<std::uint32_t> height() const { return wire_.height; }
  std::optional<float> duration_secs() const { return wire_.duration_secs; }

  MediaContent& set_size(std::uint32_t width, std::uint32_t height) {
    wire_.width = width;
    wire_.height = height;
    return *this;
  }
  MediaContent& set_duration_secs(float seconds) {
    wire_.duration_secs = seconds;
    return *this;
  }

  const MediaContentWire& wire() const { return wire_; }
  bool operator==(const MediaContent& other) const;

 private:
  friend struct MediaContentWire;
  explicit MediaContent(MediaContentWire wire) : wire_(std::move(wire)) {}
  MediaContentWire wire_;
};

struct ResourceContent {
  std::string uri;
  std::optional<std::string> mime_type;
  std::optional<std::string> text;
  std::optional<std::string> blob;
  bool operator==(const ResourceContent&) const = default;
};

struct ResourceLink {
  std::string uri;
  std::optional<std::string> name;
  std::optional<std::string> mime_type;
  std::optional<std::string> description;
  bool operator==(const ResourceLink&) const = default;
};

// One block of further content of a message; its JSON tag is "type".
class ContentBlock {
 public:
  enum class Type { Text, Image, Audio, Video, Resource, ResourceLink };

  static ContentBlock text(std::string text) {
    return ContentBlock(Type::Text, TextContent{std::move(text)});
  }
  static ContentBlock image(MediaContent media) {
    return ContentBlock(Type::Image, std::move(media));
  }
  static ContentBlock audio(MediaContent media) {
    return ContentBlock(Type::Audio, std::move(media));
  }
  static ContentBlock video(MediaContent media) {
    return ContentBlock(Type::Video, std::move(media));
  }
  static ContentBlock resource(ResourceContent r) {
    return ContentBlock(Type::Resource, std::move(r));
  }
  static ContentBlock resource_link(ResourceLink link) {
    return ContentBlock(Type::ResourceLink, std::move(link));
  }

  // An empty text block.
  ContentBlock() : type_(Type::Text), payload_(TextContent{}) {}

  // Reads a block's "type" word: one of the six words, exactly; another string fails with
  // "unknown variant …", another value with the reader's invalid-type error. Reads nothing else.
  static bool type_from_json_str(base::json::Reader& reader, Type& out);

  Type type() const { return type_; }
  // The payload of the block's kind, or null for another kind (`media` serves image, audio and
  // video blocks).
  const TextContent* as_text() const { return std::get_if<TextContent>(&payload_); }
  const MediaContent* as_media() const { return std::get_if<MediaContent>(&payload_); }
  const ResourceContent* as_resource() const { return std::get_if<ResourceContent>(&payload_); }
  const ResourceLink* as_resource_link() const { return std::get_if<ResourceLink>(&payload_); }

  bool operator==(const ContentBlock&) const = default;

 private:
  using Payload = std::variant<TextContent, MediaContent, ResourceContent, ResourceLink>;
  ContentBlock(Type type, Payload payload) : type_(type), payload_(std::move(payload)) {}
  Type type_;
  Payload payload_;
};

// The "type" word of a block kind: "text", "image", "audio", "video", "resource",
// "resource_link".
std::string_view type_word(ContentBlock::Type type);

// What kind of party produced a message: one of five known words or any other text.
class EnvelopeRole {
 public:
  enum class Kind { Human, Agent, Model, Tool, System, Custom };

  EnvelopeRole(Kind kind) : kind_(kind) {}  // NOLINT(google-explicit-constructor): a known role
  static EnvelopeRole custom(std::string name) {
    return EnvelopeRole(Kind::Custom, std::move(name));
  }

  // "human", "agent", "model", "tool" and "system" (exact, case-sensitive) give their roles;
  // any other text, the empty text included, a custom role holding it.
  static EnvelopeRole from_name(std::string_view name);

  Kind kind() const { return kind_; }
  // The role's word, or a custom role's own text.
  std::string_view name() const;

  bool operator==(const EnvelopeRole&) const = default;

 private:
  EnvelopeRole(Kind kind, std::string custom) : kind_(kind), custom_(std::move(custom)) {}
  Kind kind_;
  std::string custom_;
};

struct Origin {
  EnvelopeRole kind = EnvelopeRole::Kind::Human;
  std::optional<std::string> id;
  std::optional<std::string> model;
  std::optional<std::string> source_uri;
  bool operator==(const Origin&) const = default;
};

struct ChatMessage {
  ChatRole role = ChatRole::User;
  std::string content;
  std::vector<ContentBlock> parts;
  std::optional<Origin> origin;
  std::vector<ToolCall> tool_calls;
  std::optional<std::string> tool_call_id;

  static ChatMessage of(ChatRole role, std::string text) {
    ChatMessage m;
    m.role = role;
    m.content = std::move(text);
    return m;
  }
  static ChatMessage system(std::string text) { return of(ChatRole::System, std::move(text)); }
  static ChatMessage user(std::string text) { return of(ChatRole::User, std::move(text)); }
  static ChatMessage assistant(std::string text) {
    return of(ChatRole::Assistant, std::move(text));
  }

  bool operator==(const ChatMessage&) const = default;
};

// JSON forms: one compact object per record, keys in declaration order, unset optional fields
// and empty lists left out. Reading follows the strict record rules; a content block's "type"
// may stand anywhere among its keys; no partial record results from a failure.
void write_json(base::json::Writer& w, ChatRole role);
void write_json(base::json::Writer& w, const ToolCall& call);
void write_json(base::json::Writer& w, const ContentBlock& block);
void write_json(base::json::Writer& w, const Origin& origin);
void write_json(base::json::Writer& w, const ChatMessage& message);
bool read_json(base::json::Reader& r, ToolCall& call);
bool read_json(base::json::Reader& r, ContentBlock& block);
bool read_json(base::json::Reader& r, Origin& origin);
bool read_json(base::json::Reader& r, ChatMessage& message);

// One message as one compact JSON line (without the line feed), and back.
std::string to_json(const ChatMessage& message);
base::json::Result<ChatMessage> chat_message_from_json(std::string_view text);

}  // namespace zorvi::model
