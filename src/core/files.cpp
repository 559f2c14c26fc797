/*
 * Finds and creates the program's folders, reads and writes JSON files, sets damaged files aside
 * and locates shipped resources. Reading reports trouble as a state or a fallback value, while
 * folder creation and saving throw. Nothing here renames a damaged file by itself: a caller that
 * gets UNREADABLE decides whether to call `set_aside` before saving over it.
 */
#include "core/files.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/platform.h"

namespace nimbrel::core {

namespace fs = std::filesystem;

fs::path ensure_dir(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    // An error counts only if no directory is there afterwards.
    if (ec && !fs::is_directory(path)) throw std::runtime_error("cannot create folder " + path.string());
    return path;
}

fs::path app_data_dir(std::string_view folder) {
    const char* local = std::getenv("LOCALAPPDATA");
    fs::path base;
    if (local && *local) {
        base = local;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || !*home) home = std::getenv("USERPROFILE");
        base = (home && *home) ? fs::path(home) : fs::current_path();
    }
    return ensure_dir(base / fs::path(std::string(folder)));
}

// Counts open brackets without matching their kinds; malformed text is left to the parser. With
// limit 2, "[[1]]" passes and the third bracket of "[[[" returns true.
bool json_nests_deeper_than(std::string_view text, size_t limit) {
    size_t depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\') {
                // Skips the escaped character, so \" does not end the string and expose brackets
                // inside it.
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // Reached only above zero, since the unsigned depth would wrap on a stray closing
            // bracket.
            --depth;
        }
    }
    return false;
}

JsonFile load_json(const fs::path& path) {
    std::error_code ec;
    // A failed check counts as present, so a file that cannot be examined is UNREADABLE, not
    // MISSING.
    const bool present = fs::exists(path, ec) || ec;
    std::ifstream in(path, std::ios::binary);
    if (!in) return {present ? JsonFile::State::UNREADABLE : JsonFile::State::MISSING, Json::object()};
    std::stringstream buf;
    buf << in.rdbuf();
    const std::string text = buf.str();
    // A file nested deeper would be read, then copied and saved by recursive walks that exhaust the stack at every
    // start; it is as unreadable as one that is not JSON.
    if (json_nests_deeper_than(text, MAX_JSON_DEPTH)) return {JsonFile::State::UNREADABLE, Json::object()};
    Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded() || !parsed.is_object()) return {JsonFile::State::UNREADABLE, Json::object()};
    return {JsonFile::State::OBJECT, std::move(parsed)};
}

Json read_json(const fs::path& path, const Json& fallback) {
    JsonFile file = load_json(path);
    return file.state == JsonFile::State::OBJECT ? std::move(file.object) : fallback;
}

fs::path set_aside(const fs::path& path, long long now, bool move, std::string* error) {
    // For config.json at 1700000000 the name is config.json.corrupt-1700000000, then the same with
    // -1, -2 and so on while taken.
    const std::string stem = path.filename().string() + ".corrupt-" + std::to_string(now);
    fs::path aside = path.parent_path() / stem;
    std::error_code ec;
    // Never over an earlier copy: each may be the one worth recovering.
    for (int n = 1; fs::exists(aside, ec) && n < 1000; ++n)
        aside = path.parent_path() / (stem + "-" + std::to_string(n));
    if (move) {
        fs::rename(path, aside, ec);
    } else {
        fs::copy_file(path, aside, fs::copy_options::none, ec);
    }
    // The rename or copy has reset `ec`, so an error from the name search does not linger here.
    if (!ec) return aside;
    if (error) *error = ec.message();
    return {};
}

void atomic_write_json(const fs::path& path, const Json& map) {
    // A bare file name has an empty parent, which cannot be created as a folder.
    if (path.has_parent_path()) ensure_dir(path.parent_path());
    // Invalid UTF-8 in a value must not make the whole save fail; it is replaced instead.
    std::string text = map.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    text += '\n';
    std::string error;
    if (!platform::write_file_atomic(path, text, &error))
        throw std::runtime_error("cannot write " + path.filename().string() + ": " + error);
}

fs::path resource_path_from(const fs::path& home, std::string_view name) {
    const fs::path file{std::string(name)};
    // Order decides: the program folder wins over its assets, and both win over the parent folder.
    const fs::path candidates[] = {home / file, home / "assets" / file, home.parent_path() / file,
                                   home.parent_path() / "assets" / file};
    std::error_code ec;
    for (const auto& c : candidates)
        if (fs::exists(c, ec)) return c;
    // Nothing was found, so the caller may get a path that does not exist.
    return home / file;
}

fs::path resource_path(std::string_view name) {
    fs::path exe = platform::executable_path();
    fs::path home = exe.empty() ? fs::current_path() : exe.parent_path();
    return resource_path_from(home, name);
}

}  // namespace nimbrel::core
