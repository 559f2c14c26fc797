#include "engine/upload_payload.h"

#include <cstdlib>
#include <new>

namespace nimbrel::engine {

std::shared_ptr<const UploadPayload> UploadPayload::zeros(size_t size) {
    auto* data = static_cast<uint8_t*>(std::calloc(size, 1));
    if (!data) throw std::bad_alloc();
    return std::shared_ptr<const UploadPayload>(new UploadPayload(data, size));
}

UploadPayload::~UploadPayload() {
    std::free(data_);
}

}  // namespace nimbrel::engine
