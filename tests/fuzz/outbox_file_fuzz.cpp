// Fuzz target of the outbox of unsent monitoring reports: whatever outbox.json holds, loading it must neither
// crash nor recurse without bound; the entries it keeps must be objects within the box's bounds, and the box must
// still queue, hand out, remove and save.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "agent/outbox.h"
#include "unit/core/temp_home.h"

using nimbrel::agent::Outbox;

namespace {

constexpr int64_t NOW = 1700000000;

const std::filesystem::path& box_path() {
    static nimbrel::testing::TempHome home;
    static const std::filesystem::path path = home.root() / "outbox.json";
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::filesystem::path& path = box_path();
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(path.parent_path(), ec))
        std::filesystem::remove_all(entry.path(), ec);
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

    size_t loaded = 0;
    {
        Outbox box(path, nullptr, [] { return NOW; });
        loaded = box.size();
        if (loaded > Outbox::MAX_ENTRIES) std::abort();
        const auto entries = box.oldest(Outbox::MAX_ENTRIES);
        // The box keeps its entries in queueing order and drops the aged ones from the front.
        if (!entries.empty() && entries.front().queued_at < NOW - Outbox::MAX_AGE_SECONDS) std::abort();
        for (const auto& e : entries) {
            if (!e.payload.is_object()) std::abort();
            (void)e.payload.dump(-1, ' ', false, Outbox::Json::error_handler_t::replace);
        }
        auto queued = box.append_claimed(Outbox::Json{{"dl", 1.0}, {"timestamp", NOW}}, "email:a@b.example");
        if (!queued.saved) std::abort();
        box.release(queued.seq);
        auto oldest = box.oldest(1);
        if (oldest.empty()) std::abort();
        box.remove(oldest.front().seq);
    }
    // What the box saved loads back whole.
    Outbox again(path, nullptr, [] { return NOW; });
    if (again.size() + 1 < loaded || again.size() > loaded) std::abort();
    return 0;
}
