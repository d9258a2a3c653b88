/*
 * Collects properties and required names in two vectors and assembles them into one JSON object at
 * the end. The steps run on an rvalue builder and hand the same object on, so a chain works on a
 * single temporary, which build() empties by moving from it.
 */
#include "agent/tools/schema_builder.h"

namespace zorvi::agent {

SchemaBuilder&& SchemaBuilder::string_property(std::string name, std::string description) && {
  return std::move(*this).property(
      std::move(name), nlohmann::json{{"type", "string"}, {"description", std::move(description)}});
}

SchemaBuilder&& SchemaBuilder::property(std::string name, nlohmann::json schema) && {
  properties_.emplace_back(std::move(name), std::move(schema));
  return std::move(*this);
}

SchemaBuilder&& SchemaBuilder::require(std::string name) && {
  required_.push_back(std::move(name));
  return std::move(*this);
}

nlohmann::json SchemaBuilder::build() && {
  nlohmann::json properties = nlohmann::json::object();
  for (auto& [name, schema] : properties_) properties[name] = std::move(schema);
  nlohmann::json schema = {{"type", "object"}, {"properties", std::move(properties)}};
  if (!required_.empty()) schema["required"] = std::move(required_);
  return schema;
}

}  // namespace zorvi::agent
