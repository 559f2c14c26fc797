// Reading text fields of server records, whatever JSON type the service used for them.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace nimbrel::engine {

// The field as text: strings as they are, other scalars in their JSON form, absent or null as "".
inline std::string record_text(const nlohmann::ordered_json& record, const char* key) {
    if (!record.is_object()) return "";
    auto it = record.find(key);
    if (it == record.end() || it->is_null()) return "";
    return it->is_string() ? it->get<std::string>() : it->dump();
}

}  // namespace nimbrel::engine
