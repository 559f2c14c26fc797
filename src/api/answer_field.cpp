/*
 * Reads optional fields from parsed JSON answers; the text, object and flag readers all go through
 * one lookup that treats a missing field and a null alike.
 */
#include "api/answer_field.h"

#include "core/config.h"

namespace nimbrel::api {

const Json* answer_field(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

std::optional<std::string> answer_text(const Json& object, std::string_view key) {
    const Json* v = answer_field(object, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

const Json& answer_object(const Json& object, std::string_view key) {
    // Static, because the function returns a reference that must outlive the call when there is no
    // object to point to.
    static const Json empty = Json::object();
    const Json* v = answer_field(object, key);
    return v && v->is_object() ? *v : empty;
}

bool answer_flag(const Json& object, std::string_view key) {
    const Json* v = answer_field(object, key);
    return v && core::truthy(*v);
}

}  // namespace nimbrel::api
