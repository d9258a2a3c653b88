// Builds the JSON schema of a tool's arguments object:
//
//   nlohmann::json schema = SchemaBuilder::object()
//                               .string_property("expression", "The expression to evaluate")
//                               .require("expression")
//                               .build();
//   // {"properties":{"expression":{"description":"…","type":"string"}},
//   //  "required":["expression"],"type":"object"}
//
// "properties" is always present (also when empty); "required" only when something was required,
// in the order required (no check that the property exists, repeats kept). A property added twice
// keeps the last schema given.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace zorvi::agent {

class SchemaBuilder {
 public:
  // A builder for an object schema with no properties.
  static SchemaBuilder object() { return SchemaBuilder(); }

  // Adds a property {"type":"string","description":description}.
  SchemaBuilder &&string_property(std::string name, std::string description) &&;
  // Adds a property with a schema of its own (a boolean, a number, …).
  SchemaBuilder &&property(std::string name, nlohmann::json schema) &&;
  SchemaBuilder &&require(std::string name) &&;

  nlohmann::json build() &&;

 private:
  SchemaBuilder() = default;

  std::vector<std::pair<std::string, nlohmann::json>> properties_;
  std::vector<std::string> required_;
};

}  // namespace zorvi::agent
