// Where a TLS byte stream stands within its current record, fed the bytes in order however they are split. The
// bytes of a record that has not fully arrived cannot be decrypted yet, so no reader has counted them.
#pragma once

#include <algorithm>
#include <cstddef>

namespace nimbrel::engine {

class TlsRecordCursor {
  public:
    static constexpr size_t HEADER = 5;

    void advance(const unsigned char* p, size_t n) {
        while (n > 0) {
            size_t take;
            if (head_got_ < HEADER) {
                take = std::min(n, HEADER - head_got_);
                std::copy(p, p + take, head_ + head_got_);
                head_got_ += take;
                if (head_got_ == HEADER) body_left_ = static_cast<size_t>(head_[3]) << 8 | head_[4];
            } else {
                take = std::min(n, body_left_);
                body_left_ -= take;
            }
            unfinished_ += take;
            p += take;
            n -= take;
            if (head_got_ == HEADER && body_left_ == 0) {
                head_got_ = 0;
                unfinished_ = 0;
            }
        }
    }
    // Bytes of the current, unfinished record seen so far (header included); 0 between records.
    size_t unfinished() const { return unfinished_; }

  private:
    unsigned char head_[HEADER] = {};
    size_t head_got_ = 0;
    size_t body_left_ = 0;
    size_t unfinished_ = 0;
};

}  // namespace nimbrel::engine
