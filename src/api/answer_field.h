// Fields of a service answer, read without trusting its shape: a missing field, a null, or a value of another kind
// than the caller asks for is absent. Nothing here throws or changes the answer, so no answer a server sends can
// end a loop that reads it.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel::api {

using Json = nlohmann::ordered_json;

// The field's value; nullptr when `object` is no object or the field is missing or null.
const Json* answer_field(const Json& object, std::string_view key);
// A text field; a number or anything else is absent.
std::optional<std::string> answer_text(const Json& object, std::string_view key);
// An object field; anything else gives an empty object.
const Json& answer_object(const Json& object, std::string_view key);
// The field read as a flag the way stored settings are (core::truthy); absent is false.
bool answer_flag(const Json& object, std::string_view key);

}  // namespace nimbrel::api
