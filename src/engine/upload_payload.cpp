/*
 * Serves bodies of any size as views into one zero block that all payloads share and keep alive by
 * reference count.
 */
#include "engine/upload_payload.h"

#include <algorithm>

namespace nimbrel::engine {

namespace {
std::shared_ptr<const uint8_t[]> zero_block() {
    static const std::shared_ptr<const uint8_t[]> block(new uint8_t[UploadPayload::BLOCK]());
    return block;
}
}  // namespace

UploadPayload::UploadPayload(size_t size) : block_(zero_block()), size_(size) {}

std::shared_ptr<const UploadPayload> UploadPayload::zeros(size_t size) {
    return std::shared_ptr<const UploadPayload>(new UploadPayload(size));
}

const uint8_t* UploadPayload::slice(size_t offset, size_t max, size_t* length) const {
    // With 1 MiB blocks, offset 1.5 MiB starts at 0.5 MiB and yields at most 0.5 MiB.
    size_t in_block = offset % BLOCK;
    *length = std::min({max, BLOCK - in_block, size_ > offset ? size_ - offset : size_t{0}});
    return block_.get() + in_block;
}

}  // namespace nimbrel::engine
