// The upload body: zero bytes that every upload worker sends from one shared block, never copied per request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace nimbrel::engine {

// A body of `size()` zero bytes backed by a single 1-MiB block of zeros: every slice of at most 1 MiB is a view
// of that block, so a 16-MiB body costs 1 MiB of memory however it is read.
class UploadPayload {
  public:
    static constexpr size_t BLOCK = 1048576;

    static std::shared_ptr<const UploadPayload> zeros(size_t size);
    size_t size() const { return size_; }
    // The bytes at `offset`, at most `max` of them and never past the end of the body or of the block.
    const uint8_t* slice(size_t offset, size_t max, size_t* length) const;

  private:
    explicit UploadPayload(size_t size);
    std::shared_ptr<const uint8_t[]> block_;
    size_t size_;
};

}  // namespace nimbrel::engine
