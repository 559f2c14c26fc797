// The upload body: zero bytes that every upload worker sends slices of, never copied per request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace nimbrel::engine {

class UploadPayload {
  public:
    // Backed by calloc: the system hands out zero pages that cost no memory until written, and nothing
    // writes them.
    static std::shared_ptr<const UploadPayload> zeros(size_t size);
    ~UploadPayload();
    UploadPayload(const UploadPayload&) = delete;
    UploadPayload& operator=(const UploadPayload&) = delete;

    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }

  private:
    UploadPayload(uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t* data_;
    size_t size_;
};

}  // namespace nimbrel::engine
