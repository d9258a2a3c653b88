// The JSON forms of the message records: one compact object per record, keys in declaration
// order, unset optional fields and empty lists left out; read back with the strict record rules.
#include <array>
#include <string>
#include <string_view>

#include "base/json/record.h"
#include "base/json/writer.h"
#include "model/chat_message.h"

namespace zorvi::model {

namespace json = base::json;

namespace {

// Used for reading only. Writing takes its words from `role_word`, so the two must agree on all
// three words or a written message would not read back.
constexpr std::array<json::EnumWord<ChatRole>, 3> kRoleWords = {{
    {"system", ChatRole::System},
    {"user", ChatRole::User},
    {"assistant", ChatRole::Assistant},
}};

// Runs parallel to `kBlockTypes`: the same index must mean the same kind in both, as index 4 is
// "resource" here and `Type::Resource` there. Both readers of a block's type rely on this. The
// order also shows in the "expected one of" list of the unknown-variant error.
constexpr std::array<std::string_view, 6> kBlockWords = {"text",  "image",    "audio",
                                                         "video", "resource", "resource_link"};
constexpr std::array<ContentBlock::Type, 6> kBlockTypes = {
    ContentBlock::Type::Text,  ContentBlock::Type::Image,    ContentBlock::Type::Audio,
    ContentBlock::Type::Video, ContentBlock::Type::Resource, ContentBlock::Type::ResourceLink};

bool read_role(json::Reader& r, ChatRole& out) { return json::read_enum(r, out, kRoleWords); }

// Fails only when the value is not a string, and then leaves `out` as it was. No text is refused,
// since `from_name` turns an unknown word such as "robot" into a custom role.
bool read_envelope_role(json::Reader& r, EnvelopeRole& out) {
  std::string name;
  if (!r.read_string(name)) return false;
  out = EnvelopeRole::from_name(name);
  return true;
}

}  // namespace

bool ContentBlock::type_from_json_str(json::Reader& r, Type& out) {
  std::string_view word;
  if (!r.read_identifier("variant identifier", word)) return false;
  for (std::size_t i = 0; i < kBlockWords.size(); ++i) {
    if (word == kBlockWords[i]) {
      out = kBlockTypes[i];
      return true;
    }
  }
  // The comparison is exact, so "Text" ends up here. `out` is not touched on this path.
  return r.fail_unknown_variant(word, json::WordList(kBlockWords));
}

void write_json(json::Writer& w, ChatRole role) { w.string(role_word(role)); }

// `parameters` is written unconditionally, a JSON null included, because reading fails when the
// key is absent but accepts null as its value.
void write_json(json::Writer& w, const ToolCall& call) {
  json::RecordWriter(w)
      .field("id", call.id)
      .field("name", call.name)
      .field("parameters", call.parameters)
      .end();
}

// The tag and the payload's keys share one flat object. The tag comes from `type()` while the
// branch follows the payload held, so an image, an audio and a video block differ only in their
// tag. An image with data "QQ==" and size 2 by 3 gives
// {"type":"image","mimeType":"image/png","data":"QQ==","width":2,"height":3}.
void write_json(json::Writer& w, const ContentBlock& block) {
  w.begin_object();
  w.key("type").string(type_word(block.type()));
  if (const auto* t = block.as_text()) {
    w.key("text").string(t->text);
  } else if (const auto* m = block.as_media()) {
    const MediaContentWire& wire = m->wire();
    w.key("mimeType").string(wire.mime_type);
    // A `MediaContent` holds exactly one of the two, so just one of these keys appears, as the
    // reader demands.
    if (wire.data) w.key("data").string(*wire.data);
    if (wire.uri) w.key("uri").string(*wire.uri);
    if (wire.width) w.key("width").unsigned_integer(*wire.width);
    if (wire.height) w.key("height").unsigned_integer(*wire.height);
    // A float is written in its own short form, 0.1f as 0.1. Infinity does not make writing fail:
    // the key stays and its value is null.
    if (wire.duration_secs) w.key("durationSecs").f32(*wire.duration_secs);
  } else if (const auto* res = block.as_resource()) {
    w.key("uri").string(res->uri);
    if (res->mime_type) w.key("mimeType").string(*res->mime_type);
    if (res->text) w.key("text").string(*res->text);
    if (res->blob) w.key("blob").string(*res->blob);
  } else if (const auto* link = block.as_resource_link()) {
    w.key("uri").string(link->uri);
    if (link->name) w.key("name").string(*link->name);
    if (link->mime_type) w.key("mimeType").string(*link->mime_type);
    if (link->description) w.key("description").string(*link->description);
  }
  w.end_object();
}

// The kind goes out as plain text, so a custom role needs no marker of its own and `from_name`
// sorts it out again on reading.
void write_json(json::Writer& w, const Origin& origin) {
  json::RecordWriter(w)
      .field("kind", origin.kind.name())
      .field_if_set("id", origin.id)
      .field_if_set("model", origin.model)
      .field_if_set("source_uri", origin.source_uri)
      .end();
}

// `role` and `content` are written even when the content is empty, because the reader requires
// both keys. Empty lists can be dropped, as the reader gives an empty list for an absent key.
void write_json(json::Writer& w, const ChatMessage& m) {
  json::RecordWriter(w)
      .field("role", m.role)
      .field("content", m.content)
      .field_if_not_empty("parts", m.parts)
      .field_if_set("origin", m.origin)
      .field_if_not_empty("tool_calls", m.tool_calls)
      .field_if_set("tool_call_id", m.tool_call_id)
      .end();
}

bool read_json(json::Reader& r, ToolCall& call) {
  return json::RecordReader(r, "ToolCall")
      .field("id", call.id)
      .field("name", call.name)
      .field("parameters", call.parameters)
      .read();
}

// `kind` is required here: the default of Human in the struct does not stand in for a missing key.
bool read_json(json::Reader& r, Origin& origin) {
  return json::RecordReader(r, "Origin")
      .field("kind", origin.kind, read_envelope_role)
      .optional("id", origin.id)
      .optional("model", origin.model)
      .optional("source_uri", origin.source_uri)
      .read();
}

// `read_tagged` matches the tag against `kBlockWords` and hands over the word's index with a
// reader for the block's content. Each case fills a local payload and assigns `block` only once
// that payload is complete, so a failure inside a case leaves `block` as it was.
bool read_json(json::Reader& r, ContentBlock& block) {
  return json::read_tagged(
      r, "ContentBlock", "type", json::WordList(kBlockWords),
      [&](std::size_t index, json::Reader& content) -> bool {
        const ContentBlock::Type type = kBlockTypes[index];
        switch (type) {
          case ContentBlock::Type::Text: {
            TextContent t;
            if (!json::RecordReader(content, "TextContent").field("text", t.text).read()) {
              return false;
            }
            block = ContentBlock::text(std::move(t.text));
            return true;
          }
          case ContentBlock::Type::Image:
          case ContentBlock::Type::Audio:
          case ContentBlock::Type::Video: {
            // The record rules check each key by itself and cannot say that exactly one of `data`
            // and `uri` must be set. The fields therefore land in the wire form first, and the
            // conversion below checks the pair.
            MediaContentWire w;
            if (!json::RecordReader(content, "MediaContentWire")
                     .field("mimeType", w.mime_type)
                     .optional("data", w.data)
                     .optional("uri", w.uri)
                     .optional("width", w.width)
                     .optional("height", w.height)
                     .optional("durationSecs", w.duration_secs)
                     .read()) {
              return false;
            }
            auto media = std::move(w).into_media_content();
            // An image with only a `mimeType` passes the record reader and fails here. The
            // conversion's text becomes the read error word for word.
            if (!media) return content.fail(std::move(media.error()));
            block = type == ContentBlock::Type::Image   ? ContentBlock::image(std::move(*media))
                    : type == ContentBlock::Type::Audio ? ContentBlock::audio(std::move(*media))
                                                        : ContentBlock::video(std::move(*media));
            return true;
          }
          case ContentBlock::Type::Resource: {
            ResourceContent res;
            if (!json::RecordReader(content, "ResourceContent")
                     .field("uri", res.uri)
                     .optional("mimeType", res.mime_type)
                     .optional("text", res.text)
                     .optional("blob", res.blob)
                     .read()) {
              return false;
            }
            block = ContentBlock::resource(std::move(res));
            return true;
          }
          case ContentBlock::Type::ResourceLink: {
            ResourceLink link;
            if (!json::RecordReader(content, "ResourceLink")
                     .field("uri", link.uri)
                     .optional("name", link.name)
                     .optional("mimeType", link.mime_type)
                     .optional("description", link.description)
                     .read()) {
              return false;
            }
            block = ContentBlock::resource_link(std::move(link));
            return true;
          }
        }
        // Not reached for the six kinds in `kBlockTypes`, as each case above returns. It gives the
        // lambda a result on the path after the switch.
        return false;
      });
}

// Absent keys are treated in three ways. `role` and `content` must be present; the two lists may
// be absent but not null; `origin` and `tool_call_id` may be absent or null. Moving a field from
// `defaulted` to `optional` would change which inputs are accepted.
bool read_json(json::Reader& r, ChatMessage& m) {
  return json::RecordReader(r, "ChatMessage")
      .field("role", m.role, read_role)
      .field("content", m.content)
      .defaulted("parts", m.parts)
      .optional("origin", m.origin)
      .defaulted("tool_calls", m.tool_calls)
      .optional("tool_call_id", m.tool_call_id)
      .read();
}

std::string to_json(const ChatMessage& message) {
  // Every field has a JSON form, so writing cannot fail.
  return json::write_compact(message).value();
}

json::Result<ChatMessage> chat_message_from_json(std::string_view text) {
  return json::parse_record<ChatMessage>(text);
}

}  // namespace zorvi::model
