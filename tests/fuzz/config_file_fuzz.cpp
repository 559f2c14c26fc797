// Fuzz target of the settings file: whatever config.json holds (a hand edit, a disk that lost a block, another
// program's file), loading it must neither crash nor recurse without bound, every typed read must answer, and the
// store must still save and load again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "core/config.h"
#include "unit/core/temp_home.h"

using nimbrel::core::Config;
using nimbrel::core::Json;

namespace {

constexpr const char* FOLDER = "NimbrelFuzz";

const std::filesystem::path& data_dir() {
    static nimbrel::testing::TempHome home;
    static const std::filesystem::path dir = home.root() / FOLDER;
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::filesystem::path& dir = data_dir();
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "config.json", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

    Json saved;
    {
        Config config(FOLDER);
        for (const auto& [key, fallback] : Config::DEFAULTS().items()) {
            (void)config.get(key);
            (void)config.get_string(key, "x");
            (void)config.get_bool(key);
            (void)config.get_int(key, 7);
        }
        (void)config.all().dump(-1, ' ', false, Json::error_handler_t::replace);
        // A change saves the whole map, whatever was read.
        if (!config.set("theme", "light")) std::abort();
        saved = config.all();
    }
    // What was saved loads back as it was.
    Config again(FOLDER);
    if (again.get_string("theme") != "light" || again.all() != saved) std::abort();
    return 0;
}
