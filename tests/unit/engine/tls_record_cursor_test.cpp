#include "engine/tls_record_cursor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using nimbrel::engine::TlsRecordCursor;

void add_record(std::vector<unsigned char>& stream, size_t body, size_t keep) {
    const unsigned char head[5] = {23, 3, 3, static_cast<unsigned char>(body >> 8), static_cast<unsigned char>(body)};
    stream.insert(stream.end(), head, head + 5);
    stream.insert(stream.end(), std::min(body, keep), 0xA5);
}

// Whole records, an empty one and a cut one, fed in pieces of every size that splits headers and bodies: only the
// cut record's bytes are left unfinished, and a record's last byte always finishes it.
TEST(TlsRecordCursor, CountsOnlyTheRecordStillArriving) {
    struct Case {
        std::vector<size_t> bodies;  // the last one is cut after `cut` body bytes
        size_t cut;
        size_t unfinished;
    } cases[] = {
        {{16384}, 16384, 0}, {{16384, 100, 0}, 0, 0}, {{16384, 100, 0, 3000}, 1000, 5 + 1000},
        {{3000}, 0, 5},      {{256, 17}, 16, 5 + 16},
    };
    for (const auto& c : cases) {
        std::vector<unsigned char> stream;
        for (size_t i = 0; i < c.bodies.size(); ++i)
            add_record(stream, c.bodies[i], i + 1 == c.bodies.size() ? c.cut : c.bodies[i]);
        for (size_t piece : {size_t(1), size_t(3), size_t(5), size_t(7), size_t(4096), stream.size()}) {
            SCOPED_TRACE("records " + std::to_string(c.bodies.size()) + ", pieces of " + std::to_string(piece));
            TlsRecordCursor cursor;
            for (size_t at = 0; at < stream.size(); at += piece)
                cursor.advance(stream.data() + at, std::min(piece, stream.size() - at));
            EXPECT_EQ(cursor.unfinished(), c.unfinished);
        }
    }
    TlsRecordCursor cursor;
    std::vector<unsigned char> head;
    add_record(head, 300, 0);
    cursor.advance(head.data(), 3);
    EXPECT_EQ(cursor.unfinished(), 3u) << "part of a header";
}

}  // namespace
