#include "engine/acked_body.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using nimbrel::engine::AckedBody;

constexpr uint64_t HEAD = 700;            // handshake and request head, on the wire before the body
constexpr uint64_t RECORD = 16384;        // a full TLS record's body bytes
constexpr uint64_t FRAMED = RECORD + 22;  // the same record on the wire (TLS 1.3, AES-GCM)

TEST(AckedBody, ScalesAcknowledgedWireBytesToBodyBytes) {
    AckedBody plain(HEAD);
    plain.sent(5000, HEAD + 5000);
    EXPECT_EQ(plain.delivered(HEAD), 0u) << "only the head acknowledged";
    EXPECT_EQ(plain.delivered(HEAD / 2), 0u);
    EXPECT_EQ(plain.delivered(HEAD + 1234), 1234u);

    AckedBody tls(HEAD);
    tls.sent(3 * RECORD, HEAD + 3 * FRAMED);
    EXPECT_EQ(tls.delivered(HEAD + 2 * FRAMED), 2 * RECORD);

    AckedBody nothing_yet(HEAD);
    EXPECT_EQ(nothing_yet.delivered(HEAD + 100), 0u) << "no write has returned, so no framing is known";
}

// A write waiting for room has already put part of its record on the wire; what the peer acknowledges of it is
// delivered body all the same.
TEST(AckedBody, CountsWhatLeftBeforeItsWriteReturned) {
    AckedBody body(HEAD);
    body.sent(20 * RECORD, HEAD + 20 * FRAMED);
    // 10,000 bytes of the next record leave while its write waits; the peer acknowledges all of them.
    EXPECT_EQ(body.delivered(HEAD + 20 * FRAMED + 10000), 20 * RECORD + 10000 * RECORD / FRAMED);
    body.sent(RECORD, HEAD + 21 * FRAMED);
    EXPECT_EQ(body.delivered(HEAD + 21 * FRAMED), 21 * RECORD);
}

TEST(AckedBody, WholeBodyAcknowledgedIsExactlyTheBody) {
    // Full records and a short last one: the framing ratio is not constant up to the end.
    const uint64_t size = (1u << 20) * 3 + 1000;
    AckedBody body(HEAD);
    uint64_t sent = 0, wire = HEAD;
    while (sent < size) {
        uint64_t n = std::min<uint64_t>(RECORD, size - sent);
        sent += n;
        wire += n + 22;
        body.sent(n, wire);
    }
    EXPECT_EQ(body.delivered(wire), size);
}

}  // namespace
