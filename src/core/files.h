// The small file facilities shared by the configuration store, crash log and updater.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace nimbrel::core {

using Json = nlohmann::ordered_json;

// Creates the folder and its missing parents; an existing folder is no failure. Throws on failure.
std::filesystem::path ensure_dir(const std::filesystem::path& path);

// LOCALAPPDATA (or the home folder when unset or empty) joined with `folder`, created if missing.
std::filesystem::path app_data_dir(std::string_view folder);

// Deeper nesting than any file or answer of the program needs. Deeper input is treated as malformed, so no
// recursive walk over a parsed value (copy, dump, comparison) can run out of stack.
inline constexpr size_t MAX_JSON_DEPTH = 128;
// True when brackets outside strings nest deeper than `limit`. One pass, no recursion.
bool json_nests_deeper_than(std::string_view text, size_t limit);

// The file's top-level JSON object; `fallback` when the file is missing, unreadable, not JSON, nested deeper than
// MAX_JSON_DEPTH or not an object.
Json read_json(const std::filesystem::path& path, const Json& fallback = Json::object());

// The same reading, telling a missing file from one that is there but cannot be read as a JSON object.
struct JsonFile {
    enum class State { MISSING, OBJECT, UNREADABLE } state = State::MISSING;
    Json object = Json::object();  // empty unless OBJECT
};
JsonFile load_json(const std::filesystem::path& path);

// Keeps an unreadable file for a look later (and a hand repair) under "<name>.corrupt-<unix seconds>", moved or
// copied; the path it went to, or empty with `error` set.
std::filesystem::path set_aside(const std::filesystem::path& path, long long now, bool move, std::string* error);

// Two-space indent, non-ASCII written as itself, durable atomic replace. Throws std::runtime_error on failure.
void atomic_write_json(const std::filesystem::path& path, const Json& map);

// Where a file shipped with the program lies; the path beside the program when none exists.
std::filesystem::path resource_path(std::string_view name);
// The same search from a given program folder (the running program's folder in `resource_path`).
std::filesystem::path resource_path_from(const std::filesystem::path& home, std::string_view name);

}  // namespace nimbrel::core
