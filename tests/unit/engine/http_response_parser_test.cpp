/*
 * Feeds scripted HTTP/1.x responses to the parser and checks where it ends a response, which bytes
 * it counts as body and whether the connection may carry another request. Table rows go through
 * parse(), which plays the part of the socket: it cuts the input into pieces, gathers the body
 * bytes each feed returns and passes on the peer's close. Each table runs with several piece
 * sizes, because the parser keeps its state between receives and TCP may cut the stream anywhere.
 * The last two tests use the parser directly, for header lookup and for the size of the next
 * receive.
 */
#include "engine/http_response_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using nimbrel::engine::HttpResponseParser;
using State = HttpResponseParser::State;

namespace {

// What is left of a parser after a run. The excess counts bytes received beyond the end of the
// response; they must not show up in the body.
struct Outcome {
    State state;
    int status = 0;
    std::string body;
    uint64_t excess = 0;
    bool reusable = false;
};

// Feeds `input` in pieces of `piece` bytes (0: all at once), then closes the stream if asked.
Outcome parse(const std::string& input, size_t piece, bool close) {
    HttpResponseParser p;
    std::string body;
    // A piece of 0 becomes one feed of the whole input. An empty input makes the step 0 as well,
    // but then the loop body never runs.
    size_t step = piece ? piece : input.size();
    // Everything is fed, as a receive may bring more than the response: what follows it must stay unread.
    for (size_t pos = 0; pos < input.size(); pos += step) {
        // A fresh, writable copy for each piece, since feed() works in place on the buffer it is
        // given. The inner min shortens the last piece: 17 bytes in pieces of 7 are fed as 7, 7
        // and 3.
        std::vector<unsigned char> buf(input.begin() + pos, input.begin() + std::min(input.size(), pos + step));
        size_t n = p.feed(buf.data(), buf.size());
        EXPECT_LE(n, buf.size());
        // feed() moves body bytes to the front of the buffer and returns their number, so the
        // first n bytes are pure body, without head, chunk sizes or trailers. A piece that holds
        // only head bytes gives 0.
        body.append(reinterpret_cast<const char*>(buf.data()), n);
    }
    // The close comes after the last byte, as on a socket. It completes a body that has no framing
    // of its own and turns a response still inside its head, length or chunks into an error.
    if (close) p.finish();
    return {p.state(), p.head().status, body, p.excess(), p.reusable()};
}

struct Case {
    const char* name;
    std::string input;
    // For example, "abc" after an HTTP/1.0 head without a length is complete only through the
    // close, while the same three bytes under Content-Length: 10 and a close are an error.
    bool close;  // the peer closes after sending `input`
    // A row may also stop at State::body: the largest accepted length is declared, two bytes
    // arrive, and the parser must go on waiting for the rest.
    State state;
    int status;
    std::string body;
};

// Only the status line, without the blank line that ends a head, so that rows can append their own
// fields.
const std::string H = "HTTP/1.1 200 OK\r\n";

std::vector<Case> cases() {
    // As long as the whole limit and never followed by a line end, so the refusal has to come from
    // counting bytes, not from reaching the end of the head.
    std::string big_value(HttpResponseParser::MAX_HEAD, 'a');
    // A head of exactly 64 KiB: status line, one padded field, blank line.
    std::string filler_field = "X: ";
    // Everything in the head but the padding: 17 bytes of status line, 3 of "X: ", 2 for that
    // field's line end, 2 for the blank line and 19 for the length field, 43 in all. The padding
    // is then 65536 - 43 = 65493 bytes, and the head comes to exactly 65536.
    size_t fixed = H.size() + filler_field.size() + 2 + 2 + std::string("Content-Length: 0\r\n").size();
    std::string exact = H + "Content-Length: 0\r\n" + filler_field +
                        std::string(HttpResponseParser::MAX_HEAD - fixed, 'a') + "\r\n\r\n";
    // One more byte of padding makes 65537, so the two inputs sit on either side of the limit and
    // catch a comparison that is off by one.
    std::string one_over = H + "Content-Length: 0\r\n" + filler_field +
                           std::string(HttpResponseParser::MAX_HEAD - fixed + 1, 'a') + "\r\n\r\n";
    // Accepted inputs come first, refused ones after the blank line. Repeated lengths pass only if
    // all agree: 3 and "3, 3" do, "5, 6" does not. A length together with chunked coding is
    // refused, as the two could put the end of the body in different places. Sizes stop at 2^63-1,
    // so the chunk size 8000000000000000, which is 2^63 in hex, is refused although it fits 64
    // unsigned bits. The NUL row passes its length of 10 explicitly, because a string built from a
    // plain literal would stop at the NUL.
    std::vector<Case> all = {
        {"length body, extra bytes ignored", H + "Content-Length: 5\r\n\r\nhelloEXTRA", false, State::done, 200,
         "hello"},
        {"chunked with extension and trailer",
         H + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;x=1\r\n world\r\n0\r\nT: 1\r\n\r\n", false, State::done,
         200, "hello world"},
        {"chunked, coding name in capitals", H + "Transfer-Encoding: Chunked\r\n\r\na\r\n0123456789\r\n0\r\n\r\n",
         false, State::done, 200, "0123456789"},
        {"until close", "HTTP/1.0 200 OK\r\nServer: x\r\n\r\nabc", true, State::done, 200, "abc"},
        {"interim 100 before the answer",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 413 Too Large\r\nContent-Length: 2\r\n\r\nno", false, State::done, 413,
         "no"},
        {"204 has no body", "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n", false, State::done, 204, ""},
        {"empty reason", "HTTP/1.1 200\r\nContent-Length: 1\r\n\r\nz", false, State::done, 200, "z"},
        {"repeated equal lengths", H + "Content-Length: 3\r\nContent-Length: 3, 3\r\n\r\nabc", false, State::done, 200,
         "abc"},
        {"largest length accepted", H + "Content-Length: 9223372036854775807\r\n\r\nab", false, State::body, 200, "ab"},
        {"head of exactly 64 KiB", exact, false, State::done, 200, ""},

        {"head over 64 KiB", one_over, false, State::error, 0, ""},
        {"never-ending head", H + "X: " + big_value, false, State::error, 0, ""},
        {"length and chunked together",
         H + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", false, State::error, 200,
         ""},
        {"conflicting lengths in one field", H + "Content-Length: 5, 6\r\n\r\nhello!", false, State::error, 200, ""},
        {"conflicting length fields", H + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", false, State::error,
         200, ""},
        {"negative length", H + "Content-Length: -1\r\n\r\n", false, State::error, 200, ""},
        {"signed length", H + "Content-Length: +5\r\n\r\nhello", false, State::error, 200, ""},
        {"empty length", H + "Content-Length: \r\n\r\n", false, State::error, 200, ""},
        {"length past 2^63-1", H + "Content-Length: 9223372036854775808\r\n\r\n", false, State::error, 200, ""},
        {"length overflowing 64 bits", H + "Content-Length: 99999999999999999999999\r\n\r\n", false, State::error, 200,
         ""},
        {"chunk size not hex", H + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", false, State::error, 200, ""},
        {"negative chunk size", H + "Transfer-Encoding: chunked\r\n\r\n-5\r\nhello\r\n", false, State::error, 200, ""},
        {"chunk size with blank", H + "Transfer-Encoding: chunked\r\n\r\n 5\r\nhello\r\n", false, State::error, 200,
         ""},
        {"chunk size overflowing", H + "Transfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFF\r\n", false, State::error,
         200, ""},
        {"chunk size of 2^63", H + "Transfer-Encoding: chunked\r\n\r\n8000000000000000\r\n", false, State::error, 200,
         ""},
        {"chunk longer than its size", H + "Transfer-Encoding: chunked\r\n\r\n3\r\nhello\r\n0\r\n\r\n", false,
         State::error, 200, ""},
        {"chunk size line ended by LF", H + "Transfer-Encoding: chunked\r\n\r\n5\nhello\r\n", false, State::error, 200,
         ""},
        {"endless chunk extension", H + "Transfer-Encoding: chunked\r\n\r\n5;" + std::string(5000, 'e'), false,
         State::error, 200, ""},
        {"unsupported coding", H + "Transfer-Encoding: gzip, chunked\r\n\r\n", false, State::error, 200, ""},
        {"chunked twice", H + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", false, State::error,
         200, ""},
        {"HTTP/2 status line", "HTTP/2 200 OK\r\n\r\n", false, State::error, 0, ""},
        {"two-digit status", "HTTP/1.1 20 OK\r\n\r\n", false, State::error, 0, ""},
        {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", false, State::error, 0, ""},
        {"folded header", H + "X: a\r\n  b\r\n\r\n", false, State::error, 200, ""},
        {"blank before colon", H + "Content-Length : 5\r\n\r\nhello", false, State::error, 200, ""},
        {"NUL in value", H + std::string("X: a\0b\r\n\r\n", 10), false, State::error, 200, ""},
        {"bare LF inside head", H + "X: a\nContent-Length: 0\r\n\r\n", false, State::error, 200, ""},
        {"protocol switch", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n", false, State::error, 101, ""},
        {"length body cut short", H + "Content-Length: 10\r\n\r\nabc", true, State::error, 200, "abc"},
        {"chunked body cut short", H + "Transfer-Encoding: chunked\r\n\r\n5\r\nhel", true, State::error, 200, "hel"},
        {"closed inside the head", "HTTP/1.1 200 OK\r\nContent-", true, State::error, 0, ""},
        {"trailer line ended by CR alone", H + "Transfer-Encoding: chunked\r\n\r\n0\r\nT: 1\rX\r\n\r\n", false,
         State::error, 200, ""},
        {"chunk data ended by LF alone", H + "Transfer-Encoding: chunked\r\n\r\n1\r\na\n0\r\n\r\n", false, State::error,
         200, ""},
    };
    // Extensions carry nothing the engine uses, but a size line another parser would read differently is refused.
    const std::string C = H + "Transfer-Encoding: chunked\r\n\r\n";
    // Completes whatever size line a row has begun: the line end, the two data bytes "ab", the
    // last chunk of size 0 and an empty trailer. Rows put "2" and their extension in front, so the
    // extension alone decides the outcome.
    const std::string end = "\r\nab\r\n0\r\n\r\n";
    // Blanks may stand around ';' and '=', but not before the line end or inside a name. A value
    // is a token or a quoted string, in which a backslash escapes the next character, so "q\"x" is
    // one value. An escaped CR is refused, since otherwise the escape could swallow the end of the
    // size line. The 5000 bytes of an unclosed value must hit a limit instead of being read
    // without end.
    std::vector<Case> ext = {
        {"chunk extension without a value", C + "2;name" + end, false, State::done, 200, "ab"},
        {"chunk extensions with blanks and quoted values", C + "2 ; a=b ; c=\"q\\\"x\"\t;d = \"\" ;e" + end, false,
         State::done, 200, "ab"},
        {"quoted extension value with tab, obs-text and escapes",
         C + "2;a=\"x\ty \xff\\\t\\\\\";b=!#$%&'*+-.^_`|~09AZaz" + end, false, State::done, 200, "ab"},
        {"extension on the last chunk", C + "2;x\r\nab\r\n0;last=\"1\"\r\n\r\n", false, State::done, 200, "ab"},

        {"chunk extension without a name", C + "2;" + end, false, State::error, 200, ""},
        {"quoted extension value never closed", C + "2;a=\"b" + end, false, State::error, 200, ""},
        {"chunk extension name after a blank only", C + "2 a" + end, false, State::error, 200, ""},
        {"empty chunk extension between two", C + "2;a;;b" + end, false, State::error, 200, ""},
        {"semicolon ending the extensions", C + "2;a;" + end, false, State::error, 200, ""},
        {"blank before the line's CRLF", C + "2;a " + end, false, State::error, 200, ""},
        {"extension value missing", C + "2;a=" + end, false, State::error, 200, ""},
        {"two extension values", C + "2;a=b=c" + end, false, State::error, 200, ""},
        {"blank inside an extension name", C + "2;a b" + end, false, State::error, 200, ""},
        {"separator in a token value", C + "2;a=b/c" + end, false, State::error, 200, ""},
        {"text after a quoted value", C + "2;a=\"b\"c" + end, false, State::error, 200, ""},
        {"control character in a quoted value", C + "2;a=\"b\x01\"" + end, false, State::error, 200, ""},
        {"escaped CR in a quoted value", C + "2;a=\"b\\" + end, false, State::error, 200, ""},
        {"DEL in an extension name", C + "2;a\x7f" + end, false, State::error, 200, ""},
        {"endless quoted extension value", C + "5;a=\"" + std::string(5000, 'e'), false, State::error, 200, ""},
    };
    // Both lists run through the same test, so the extension rows are tried with every piece size
    // too.
    all.insert(all.end(), ext.begin(), ext.end());
    return all;
}

}  // namespace

TEST(HttpResponseParser, CasesGiveTheSameOutcomeHoweverTheBytesAreSplit) {
    for (const Case& c : cases()) {
        // One byte at a time puts a cut inside every line end, number and name; 7 cuts at shifting
        // places. 4096 matters for the long rows: the 65536-byte head arrives in 16 pieces, so its
        // limit has to hold across feeds, while short rows still arrive whole.
        for (size_t piece : {size_t{0}, size_t{1}, size_t{7}, size_t{4096}}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            Outcome o = parse(c.input, piece, c.close);
            EXPECT_EQ(o.state, c.state);
            // A refused row is held to its state alone. The status and body written in its entry
            // are not compared.
            if (c.state != State::error) {
                EXPECT_EQ(o.status, c.status);
                EXPECT_EQ(o.body, c.body);
            }
        }
    }
}

// What a connection that is to carry the next request depends on: the response ends exactly where its framing
// says, anything after it stays unread, and the head says whether the server keeps the connection.
TEST(HttpResponseParser, FramingAndHeadDecideWhetherTheConnectionCarriesTheNextRequest) {
    // Contains the blank line too, so it has to be the last thing a row adds to the head.
    const std::string chunked = "Transfer-Encoding: chunked\r\n\r\n";
    struct Reuse {
        const char* name;
        std::string input;
        bool close;
        std::string body;
        // How many bytes follow the response. In the row with a second answer these are the 17
        // bytes of its status line, 19 of its length field and 2 of the blank line: H.size() + 21
        // = 38.
        uint64_t excess;
        // True only if the response is complete, nothing follows it and the head allows it.
        // HTTP/1.1 stays open unless a Connection token says close, in any letter case and among
        // other tokens; HTTP/1.0 has to name keep-alive. A body that ends with the close leaves no
        // connection to use again.
        bool reusable;
    } cases[] = {
        {"length-framed", H + "Content-Length: 3\r\n\r\nabc", false, "abc", 0, true},
        {"one pipelined byte after a length-framed body", H + "Content-Length: 3\r\n\r\nabcH", false, "abc", 1, false},
        {"next answer after a length-framed body", H + "Content-Length: 1\r\n\r\na" + H + "Content-Length: 0\r\n\r\n",
         false, "a", H.size() + 21, false},
        {"chunked with trailers", H + chunked + "3\r\nabc\r\n0\r\nExpires: 0\r\nX-Sum: 1\r\n\r\n", false, "abc", 0,
         true},
        {"byte after the chunked terminator", H + chunked + "1\r\nz\r\n0\r\n\r\n\r", false, "z", 1, false},
        {"Connection: close", H + "Content-Length: 2\r\nConnection: close\r\n\r\nok", false, "ok", 0, false},
        {"close among other tokens", H + "Connection: Upgrade, CLOSE\r\nContent-Length: 0\r\n\r\n", false, "", 0,
         false},
        {"HTTP/1.0 without keep-alive", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", false, "ok", 0, false},
        {"HTTP/1.0 with keep-alive", "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 2\r\n\r\nok", false,
         "ok", 0, true},
        {"close-delimited", H + "\r\nabc", true, "abc", 0, false},
        {"204 without a body", "HTTP/1.1 204 No Content\r\n\r\n", false, "", 0, true},
        {"body still arriving", H + "Content-Length: 9\r\n\r\nabc", false, "abc", 0, false},
    };
    for (const auto& c : cases) {
        // Fed byte by byte, those 38 extra bytes arrive in 38 separate feeds after the response is
        // done, so the count has to add up across calls and each of them must return no body.
        for (size_t piece : {size_t{0}, size_t{1}, size_t{5}}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            Outcome o = parse(c.input, piece, c.close);
            EXPECT_EQ(o.body, c.body);
            EXPECT_EQ(o.excess, c.excess);
            // Even a single stray byte, such as the lone CR after the chunked terminator, rules
            // out reuse: it would be read as the start of the next answer.
            EXPECT_EQ(o.reusable, c.reusable);
        }
    }
}

TEST(HttpResponseParser, HeaderLookupIgnoresCaseAndTrimsValues) {
    HttpResponseParser p;
    // The field name is in lower case and the value has a blank and a tab before it and a blank
    // after it; the lookup below uses a capital and expects the bare address.
    std::string in = "HTTP/1.1 302 Found\r\nlocation: \t https://b.example/x \r\nContent-Length: 0\r\n\r\n";
    std::vector<unsigned char> buf(in.begin(), in.end());
    p.feed(buf.data(), buf.size());
    ASSERT_EQ(p.state(), State::done);
    EXPECT_EQ(p.head().header("Location"), "https://b.example/x");
    // An absent field gives no value at all, which a caller can tell from a field that is present
    // but empty.
    EXPECT_EQ(p.head().header("X-Missing"), std::nullopt);
}

TEST(HttpResponseParser, ReceivesAreCappedAtTheRemainingLength) {
    HttpResponseParser p;
    std::string in = H + "Content-Length: 100\r\n\r\n0123456789";
    std::vector<unsigned char> buf(in.begin(), in.end());
    // Only the ten body bytes count; the head in the same buffer is not part of the result.
    EXPECT_EQ(p.feed(buf.data(), buf.size()), 10u);
    // 100 declared less 10 received leaves 90, so a request for 1 MiB is cut to 90. A receive of
    // that size cannot take in bytes that follow the body.
    EXPECT_EQ(p.want(1 << 20), 90u);
    // Below the remaining length the caller's own size stands, so the result is the smaller of the
    // two.
    EXPECT_EQ(p.want(50), 50u);
}
