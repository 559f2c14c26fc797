// How much of an upload body the peer has acknowledged, from the acknowledged bytes of the connection's wire.
#pragma once

#include <cstdint>

namespace nimbrel::engine {

// The wire carries the handshake and request head before the body, and TLS framing within it. A write that has
// returned leaves nothing of the body buffered in the TLS layer, so the wire count at that moment frames exactly
// the body sent so far, and that ratio scales acknowledged wire bytes back to body bytes. The wire count between
// writes is no such measure: a write waiting for room has already put part of its record on the wire, up to a
// record per connection, which on a slow link is several percent of what a phase moves.
class AckedBody {
  public:
    // `wire_before`: the connection's wire count when the body starts.
    explicit AckedBody(uint64_t wire_before) : wire_before_(wire_before) {}

    // A write of `n` body bytes has returned; `wire_now` is the connection's wire count after it.
    void sent(uint64_t n, uint64_t wire_now) {
        sent_ += n;
        wire_at_sent_ = wire_now > wire_before_ ? wire_now - wire_before_ : 0;
    }

    uint64_t sent() const { return sent_; }

    // Body bytes delivered once the peer has acknowledged `acked` bytes of the connection's wire. Bodies are at
    // most a few tens of MiB, far from overflowing the product.
    uint64_t delivered(uint64_t acked) const {
        if (wire_at_sent_ == 0 || acked <= wire_before_) return 0;
        return (acked - wire_before_) * sent_ / wire_at_sent_;
    }

  private:
    uint64_t wire_before_;
    uint64_t sent_ = 0;
    uint64_t wire_at_sent_ = 0;
};

}  // namespace nimbrel::engine
