/*
 * Walks zero-filled upload bodies of several sizes in slices of several lengths, and checks that
 * the slices cover the body exactly.
 */
#include "engine/upload_payload.h"

#include <gtest/gtest.h>

#include <algorithm>

using nimbrel::engine::UploadPayload;

TEST(UploadPayload, SlicesCoverTheBodyExactlyWithZeros) {
    constexpr size_t MiB = 1048576;
    for (size_t size : {16 * MiB, 2 * MiB, MiB + 7, size_t{1}}) {
        for (size_t step : {MiB, size_t{65536}, size_t{1000}}) {
            auto body = UploadPayload::zeros(size);
            size_t offset = 0, pieces = 0;
            while (offset < size) {
                size_t len = 0;
                const uint8_t* p = body->slice(offset, step, &len);
                ASSERT_GT(len, 0u);
                ASSERT_LE(len, step);
                ASSERT_TRUE(std::all_of(p, p + len, [](uint8_t b) { return b == 0; }));
                offset += len;
                ++pieces;
            }
            EXPECT_EQ(offset, size);
            // Starts at 1 so that the zero has to come from slice itself.
            size_t len = 1;
            body->slice(size, step, &len);
            EXPECT_EQ(len, 0u) << "nothing past the end";
            // A slice may be shorter than asked, so the rounded-up quotient is only a minimum: MiB
            // + 7 in steps of MiB needs at least 2.
            EXPECT_GE(pieces, (size + step - 1) / step);
        }
    }
}
