/*
 * Gives the chat types their fixed words, their equality and the ways to build media content. A
 * MediaContent wraps a MediaContentWire with exactly one of `data` and `uri` set:
 * into_media_content checks this, while with_data and with_uri fill in just one of them.
 */
#include "model/chat_message.h"

#include "base/json/value.h"

namespace zorvi::model {

std::string_view role_word(ChatRole role) {
  switch (role) {
    case ChatRole::System:
      return "system";
    case ChatRole::User:
      return "user";
    case ChatRole::Assistant:
      return "assistant";
  }
  // Reached only by a value that is none of the enumerators.
  return "user";
}

bool ToolCall::operator==(const ToolCall& other) const {
  // nlohmann's own == takes 1 and 1.0 for the same value; parameters keep them apart.
  return id == other.id && name == other.name && base::json::equal(parameters, other.parameters);
}

std::expected<MediaContent, std::string> MediaContentWire::into_media_content() && {
  // What counts is whether a field is set, so an empty string passes as present. On either error
  // the wire is left unmoved.
  if (!data && !uri)
    return std::unexpected("media content sets neither `data` nor `uri`; expected one");
  if (data && uri) return std::unexpected("media content sets both `data` and `uri`; expected one");
  return MediaContent(std::move(*this));
}

MediaContent MediaContent::with_data(std::string mime_type, std::string base64_data) {
  MediaContentWire wire;
  wire.mime_type = std::move(mime_type);
  // The text is stored as given; it is neither encoded nor checked here.
  wire.data = std::move(base64_data);
  return MediaContent(std::move(wire));
}

MediaContent MediaContent::with_uri(std::string mime_type, std::string uri) {
  MediaContentWire wire;
  wire.mime_type = std::move(mime_type);
  wire.uri = std::move(uri);
  return MediaContent(std::move(wire));
}

bool MediaContent::operator==(const MediaContent& other) const {
  const auto& a = wire_;
  const auto& b = other.wire_;
  // The same picture held once as data and once by address compares unequal, since the fields are
  // compared as they stand.
  return a.mime_type == b.mime_type && a.data == b.data && a.uri == b.uri && a.width == b.width &&
         a.height == b.height && a.duration_secs == b.duration_secs;
}

std::string_view type_word(ContentBlock::Type type) {
  switch (type) {
    case ContentBlock::Type::Text:
      return "text";
    case ContentBlock::Type::Image:
      return "image";
    case ContentBlock::Type::Audio:
      return "audio";
    case ContentBlock::Type::Video:
      return "video";
    case ContentBlock::Type::Resource:
      return "resource";
    case ContentBlock::Type::ResourceLink:
      return "resource_link";
  }
  return "text";
}

EnvelopeRole EnvelopeRole::from_name(std::string_view name) {
  if (name == "human") return Kind::Human;
  if (name == "agent") return Kind::Agent;
  if (name == "model") return Kind::Model;
  if (name == "tool") return Kind::Tool;
  if (name == "system") return Kind::System;
  // Matching is exact, so "Human" becomes a custom role, and name() gives back that spelling.
  return custom(std::string(name));
}

std::string_view EnvelopeRole::name() const {
  switch (kind_) {
    case Kind::Human:
      return "human";
    case Kind::Agent:
      return "agent";
    case Kind::Model:
      return "model";
    case Kind::Tool:
      return "tool";
    case Kind::System:
      return "system";
    case Kind::Custom:
      // This view points into the role itself and must not outlive it, unlike the literals above.
      return custom_;
  }
  return custom_;
}

}  // namespace zorvi::model
