// Small text helpers for values that arrive from the service.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace nimbrel::api {

using Json = nlohmann::ordered_json;

// Without surrounding ASCII white space.
std::string trim(std::string_view text);

// The text form of a received value: strings as they are, null as empty, anything else as its JSON text
// (so a number becomes its decimal text).
std::string text_of(const Json& value);

// The text of `object[key]`, or empty when the object or the key is missing.
std::string field_text(const Json& object, const std::string& key);

// At most `max_chars` code points of `text`, with malformed UTF-8 bytes replaced by U+FFFD so the result can
// always be stored in and written out of a JSON value.
std::string first_chars(std::string_view text, size_t max_chars);

}  // namespace nimbrel::api
