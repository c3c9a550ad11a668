// The request parser: completeness, request line, parameters, headers and the
// credential fields, including malformed and hostile input.
#include <gtest/gtest.h>

#include "web/http_head.h"
#include "web/http_request.h"

namespace {

// Feeds literal request texts to the head reader, the completeness check, the parser and the
// header helpers, and compares what they hand back with expected values. Many tests loop over a
// table whose rows pair an input with its result, and stream the input or a case name into the
// failure message so that the failing row can be found. complete_state keeps the outputs of the
// completeness check between calls, so one object follows one request while its text grows, and an
// unrelated request starts with a fresh object. Only text that has a complete, acceptable head is
// expected to yield a method, a path and parameters.
struct complete_state {
    uint32_t head = 0, body = 0;
    std::string type, boundary, id;
    // The text is everything received so far from the first byte on, not just the newest piece: a
    // later call passes the same head again with more body behind it.
    bool run(const std::string& text) { return http_request_complete(text, head, body, type, boundary, id); }
};

TEST(http_request, get_with_query_is_complete_and_parses)
{
    std::string req = "GET /a?x=1 HTTP/1.1\r\nHost: h\r\n\r\n";
    complete_state s;
    ASSERT_TRUE(s.run(req));
    // The head length includes the blank line that ends it. Here that is 21 bytes of request line,
    // 9 of Host and 2 for the blank line, 32 in all, which is the whole request because no body
    // follows.
    EXPECT_EQ(s.head, req.size());
    std::string method, path;
    http_params params;
    ASSERT_TRUE(http_parse_request(req, method, path, params));
    EXPECT_EQ(method, "GET");
    EXPECT_EQ(path, "/a");
    EXPECT_EQ(params, (http_params{{"x", "1"}}));
}

TEST(http_request, heads_that_do_not_parse)
{
    const char* cases[] = {
        "GET  HTTP/1.1\r\nA: b\r\n\r\n",         // empty URL
        "GET / HTTP/1.x\r\nA: b\r\n\r\n",        // no version digit
        "GET / HTTP/1.|\r\nA: b\r\n\r\n",
        "GET /\r\nA: b\r\n\r\n",                 // no version
        " / HTTP/1.1\r\nA: b\r\n\r\n",           // empty method
        "G@T / HTTP/1.1\r\nA: b\r\n\r\n",        // method no token
        "a=2GET / HTTP/1.1\r\nA: b\r\n\r\n",     // a body's end read as a method
        "GET ?x=1 HTTP/1.1\r\nA: b\r\n\r\n",     // empty path
        "GET / HTTP/1.1 A: b\r\n\r\n",           // no CR LF after the version
        "GET /a?x HTTP/1.1\r\nA b: c\r\n\r\n",   // a field name that is no token
        "GET abc HTTP/1.1\r\nA: b\r\n\r\n",      // no path
        "\r\n\r\n",
        "GARBAGE\r\n\r\n",
    };
    // Completeness and validity are separate answers. Each text holds the blank line that ends a
    // head, so the completeness check is content, and it is the parser that turns it down. A true
    // from run therefore doesn't promise that a method and path can be read.
    for (const char* text : cases) {
        complete_state s;
        EXPECT_TRUE(s.run(text)) << text; // a complete head, treated as GET
        std::string method, path;
        http_params params;
        EXPECT_FALSE(http_parse_request(text, method, path, params)) << text;
    }
}

TEST(http_request, post_waits_for_content_length)
{
    std::string head = "POST /set_sys?id=42 HTTP/1.1\r\nContent-Length: 10\r\n\r\n";
    complete_state s;
    // The capture has to begin before the call, because the session id is printed by the
    // completeness check itself. It does so on the call that still returns false: the id comes
    // from the URL, so it is known before the body has arrived.
    testing::internal::CaptureStdout();
    // Only 4 of the 10 announced body bytes are there, so the request has to wait. The later text
    // carries 11, which shows that a body counts as complete once it has at least the announced
    // length, not exactly that length.
    EXPECT_FALSE(s.run(head + "a=1&"));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("session id:42\n"), std::string::npos);
    EXPECT_EQ(s.id, "42");
    EXPECT_EQ(s.head, head.size());
    EXPECT_EQ(s.body, 10u);
    EXPECT_TRUE(s.run(head + "a=1&b=%41+c"));
}

// RFC 9112 6.3: how long the body is, or why that cannot be told safely; and the
// rules of the head beside its grammar.
TEST(http_request, framing_by_content_length_only)
{
    // A refusal is the status code with its reason phrase. 501 stands for a body whose end could
    // be found but whose chunked coding is not supported, 505 for another major version, and 400
    // for the other refused heads. A length next to a transfer coding gives 400 even when chunked
    // is last, since the two could disagree about where the body ends.
    struct {
        const char* name;
        std::string head;
        const char* refusal; // null: framed soundly
        uint32_t body;       // the body length then
    } cases[] = {
        {"no length", "POST /p HTTP/1.1\r\nHost: h\r\nA: b\r\n\r\n", nullptr, 0},
        {"length", "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n", nullptr, 5},
        {"a GET's body", "GET /p HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\n", nullptr, 4},
        {"name in lower case", "GET /p HTTP/1.1\r\nHost: h\r\ncontent-length: 4\r\n\r\n", nullptr, 4},
        {"same length twice", "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n", nullptr, 5},
        {"chunked", "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", "501 Not Implemented", 0},
        {"chunked last", "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n", "501 Not Implemented", 0},
        // Without chunked last, no peer can tell where the body ends.
        {"another coding", "GET /p HTTP/1.1\r\ntransfer-encoding: gzip\r\n\r\n", "400 Bad Request", 0},
        {"chunked not last", "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", "400 Bad Request", 0},
        {"coding and length", "POST /p HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
         "400 Bad Request", 0},
        {"lengths differ", "POST /p HTTP/1.1\r\nContent-Length: 5\r\nContent-length: 6\r\n\r\n",
         "400 Bad Request", 0},
        {"a list of lengths", "POST /p HTTP/1.1\r\nContent-Length: 5, 5\r\n\r\n", "400 Bad Request", 0},
        {"plus sign", "POST /p HTTP/1.1\r\nContent-Length: +0\r\n\r\n", "400 Bad Request", 0},
        {"minus sign", "POST /p HTTP/1.1\r\nContent-Length: -5\r\n\r\n", "400 Bad Request", 0},
        {"trailing letters", "POST /p HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n", "400 Bad Request", 0},
        {"empty length", "POST /p HTTP/1.1\r\nContent-Length:\r\nA: b\r\n\r\n", "400 Bad Request", 0},
        {"blank before the colon", "POST /p HTTP/1.1\r\nContent-Length : 5\r\n\r\n", "400 Bad Request", 0},
        {"coding with a blank", "POST /p HTTP/1.1\r\nTransfer-Encoding : chunked\r\n\r\n", "400 Bad Request", 0},
        {"tab before the colon", "POST /p HTTP/1.1\r\nContent-Length\t: 5\r\n\r\n", "400 Bad Request", 0},
        {"two blanks before the colon", "POST /p HTTP/1.1\r\nContent-Length  : 5\r\n\r\n", "400 Bad Request", 0},
        {"any name with a blank before the colon", "GET /p HTTP/1.1\r\nHost : h\r\n\r\n", "400 Bad Request", 0},
        {"only the head is read", "POST /p HTTP/1.1\r\nHost: h\r\nA: b\r\n\r\nTransfer-Encoding: chunked\r\n\r\n", nullptr, 0},
        // Lines end with CR LF (RFC 7230 3.5): a peer that splits lines elsewhere
        // would find a Content-Length that this server does not see.
        {"bare LF inside a header line", "POST /p HTTP/1.1\r\nX: a\nContent-Length: 5\r\n\r\n", "400 Bad Request", 0},
        {"bare CR inside a header line", "POST /p HTTP/1.1\r\nX: a\rContent-Length: 5\r\n\r\n", "400 Bad Request", 0},
        {"bare LF after the request line", "POST /p HTTP/1.1\nContent-Length: 5\r\n\r\n", "400 Bad Request", 0},
        {"bare CR before the blank line", "GET /p HTTP/1.1\r\nA: b\r\r\n\r\n", "400 Bad Request", 0},
        {"LF line ends throughout", "GET /p HTTP/1.1\nHost: h\n\n", "400 Bad Request", 0},
        {"obs-fold", "POST /p HTTP/1.1\r\nX: a\r\n Content-Length: 5\r\n\r\n", "400 Bad Request", 0},
        {"obs-fold by a tab", "GET /p HTTP/1.1\r\nX: a\r\n\tb\r\n\r\n", "400 Bad Request", 0},
        {"blank before the first header", "POST /p HTTP/1.1\r\n Content-Length: 5\r\nA: b\r\n\r\n",
         "400 Bad Request", 0},
        // Host (RFC 9112 3.2): one, a valid one, and for HTTP/1.1 one at all.
        {"two Hosts", "GET /p HTTP/1.1\r\nHost: h\r\nhost: h\r\n\r\n", "400 Bad Request", 0},
        {"no Host in HTTP/1.1", "GET /p HTTP/1.1\r\nA: b\r\n\r\n", "400 Bad Request", 0},
        {"no Host and no field in HTTP/1.0", "GET /p HTTP/1.0\r\n\r\n", nullptr, 0},
        {"a Host that is no host", "GET /p HTTP/1.1\r\nHost: a b\r\n\r\n", "400 Bad Request", 0},
        {"a Host with a port", "GET /p HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", nullptr, 0},
        {"an empty Host", "GET /p HTTP/1.1\r\nHost:\r\n\r\n", nullptr, 0},
        {"a port that is no number", "GET /p HTTP/1.1\r\nHost: h:8o\r\n\r\n", "400 Bad Request", 0},
        // Versions and targets.
        {"HTTP/2.0", "GET /p HTTP/2.0\r\nHost: h\r\n\r\n", "505 HTTP Version Not Supported", 0},
        {"HTTP/1.2 read as 1.1", "GET /p HTTP/1.2\r\nHost: h\r\n\r\n", nullptr, 0},
        {"absolute URL", "GET HTTP://h:80?x=1 HTTP/1.1\r\nHost: h\r\n\r\n", nullptr, 0},
        {"another scheme", "GET ftp://h/p HTTP/1.1\r\nHost: h\r\n\r\n", "400 Bad Request", 0},
        {"asterisk for OPTIONS", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", nullptr, 0},
        {"asterisk for GET", "GET * HTTP/1.1\r\nHost: h\r\n\r\n", "400 Bad Request", 0},
        {"empty lines before the request line", "\r\n\r\nGET /p HTTP/1.1\r\nHost: h\r\n\r\n", nullptr, 0},
        {"blanks and tabs inside values", "GET /p HTTP/1.1\r\nHost: h\r\nA: b c\td \r\n\r\n", nullptr, 0},
        {"line breaks of a body are its own", "POST /p HTTP/1.1\r\nHost: h\r\nA: b\r\n\r\nx\ny\rz \r\n\tw", nullptr, 0},
    };
    for (const auto& c : cases) {
        const char* refusal = http_head_refusal(c.head);
        // EXPECT_STREQ accepts null pointers and treats null as equal only to null, so one
        // comparison covers both the accepted and the refused rows.
        EXPECT_STREQ(refusal, c.refusal) << c.name;
        // A refused head has no body length to rely on, so the measuring below is left out and the
        // row's body value is not looked at.
        if (refusal)
            continue;
        complete_state s;
        // With just the row's text present, the request is complete exactly when no body is due.
        // For the row with a length of 5, this call returns false but must already have stored 5
        // in s.body.
        EXPECT_EQ(s.run(c.head), c.body == 0) << c.name;
        EXPECT_EQ(s.body, c.body) << c.name;
        // The same state goes on, as for a request that arrives in two reads. In rows with a body
        // length of 0 nothing is appended, so the call checks that asking again about a complete
        // request still gives true.
        EXPECT_TRUE(s.run(c.head + std::string(c.body, 'x'))) << c.name;
    }
}

// A head still arriving is judged as far as it goes, whether it comes whole or a
// byte at a time: a CR at its very end may yet be followed by its LF.
TEST(http_request, partial_heads_are_judged_as_far_as_they_go)
{
    using verdict = http_head_reader::verdict;
    // Malformed is due as soon as no further byte could mend the text; until then the answer is
    // partial. A lone "X" after a line end may still grow into a field name, but a colon right
    // after the line end leaves the name empty for good. Bytes from 0x80 up are accepted in a
    // field value and refused in a target. The row with a NUL gives its length explicitly, because
    // a plain literal would end at that byte.
    struct {
        std::string part;
        verdict expected;
    } cases[] = {
        {"", verdict::partial},
        {"\r", verdict::partial},
        {"\r\n\r\nGE", verdict::partial},
        {"GET / HTTP/1.1\r", verdict::partial},
        {"GET / HTTP/1.1\r\nX: a\r", verdict::partial},
        {"GET / HTTP/1.1\r\nX: a\r\n", verdict::partial},
        {"GET / HTTP/1.0\r\n\r\n", verdict::whole},
        {"GET / HTTP/1.1\n", verdict::malformed},
        {"GET / HTTP/1.1\r\nX: a\n", verdict::malformed},
        {"GET / HTTP/1.1\r\nX: a\rb", verdict::malformed},
        {"GET / HTTP/1.1\r\nX: a\r\n ", verdict::malformed},
        {"GET / HTTP/1.1\r\nX : a", verdict::malformed},
        {"GET / HTTP/1.1\r\n:", verdict::malformed},
        {"GET / HTTP/1.1\r\nX", verdict::partial},
        {"\n", verdict::malformed},
        {"\r\n\n", verdict::malformed},
        {"G T", verdict::partial},
        {"G\x7fT", verdict::malformed},
        {std::string("GET /\0", 6), verdict::malformed},
        {"GET /a\xc3\xa9", verdict::malformed},
        {"GET / HTTP/1.1\r\nX: \xc3\xa9\t\x7f", verdict::malformed},
        {"GET / HTTP/1.1\r\nX: \xc3\xa9\t~ \r", verdict::partial},
        {"GET / http", verdict::malformed},
        {"GET / HTTP/11", verdict::malformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.part));
        http_head_reader whole;
        EXPECT_EQ(whole.read(c.part, 1000), c.expected);
        http_head_reader bytewise;
        verdict v = verdict::partial;
        // Each step passes a longer prefix of the same text, from the empty one to the whole, so
        // the reader sees every possible cut, also the one between CR and LF. Only the last answer
        // is compared: a verdict of malformed reached early, as at the blank in "X : a", has to
        // hold through the later calls.
        for (size_t n = 0; n <= c.part.size(); ++n)
            v = bytewise.read(std::string_view(c.part).substr(0, n), 1000);
        EXPECT_EQ(v, c.expected);
    }
    // The length bound runs from the request line on; within the target it is the
    // target that is too long.
    http_head_reader reader;
    // The bound is 20 bytes, and the text after the two empty lines has 35, all of them method and
    // target. The limit is thus passed inside the target, which gets its own verdict so that the
    // two cases can be told apart.
    EXPECT_EQ(reader.read("\r\n\r\nGET /" + std::string(30, 'a'), 20), verdict::target_too_long);
    // A reader carries its progress from call to call, so it is replaced before an unrelated text
    // is read.
    reader = http_head_reader();
    // The request line takes 16 bytes and "X: " another 3, so the bound of 20 is passed within the
    // field value, after the target has ended.
    EXPECT_EQ(reader.read("GET / HTTP/1.1\r\nX: " + std::string(30, 'a'), 20), verdict::too_large);
    reader = http_head_reader();
    const std::string exact = "GET / HTTP/1.0\r\n\r\n";
    // The bound is inclusive and leaves out the leading empty line: the head has 18 bytes, the
    // limit is 18, and the 2 bytes in front of it do not make it too large.
    EXPECT_EQ(reader.read("\r\n" + exact, exact.size()), verdict::whole);
    // The result counts bytes, not lines: one empty line is a CR and an LF, so 2. The length read
    // afterwards covers the head alone, without those bytes.
    EXPECT_EQ(reader.take_empty_lines(), 2u);
    EXPECT_EQ(reader.length(), exact.size());
}

TEST(http_request, connection_close_and_byte_ranges)
{
    // HTTP/1.1 keeps the connection open unless told to close, while HTTP/1.0 closes it unless
    // keep-alive is given. A close wins over a keep-alive, whether both stand in one list or in
    // two fields. The option is compared as a whole word and without regard to case, so "CLOSE"
    // counts and "closed" does not.
    struct {
        const char* head;
        bool closes;
    } closes[] = {
        {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nconnection: Keep-Alive, CLOSE\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nConnection: closed\r\n\r\n", false},
        {"GET / HTTP/1.0\r\nHost: h\r\n\r\n", true},
        {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false},
        {"GET / HTTP/1.0\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n", true},
    };
    for (const auto& c : closes)
        EXPECT_EQ(http_closes_after_reply(c.head), c.closes) << c.head;

    // With 10 bytes the last valid position is 9. "bytes=-3" asks for the final three, so first is
    // 10 - 3 = 7; "bytes=-30" asks for more than there is and starts at 0; an end of 100 is cut to
    // 9. A start of 10 lies just past the end and is unsatisfiable. Syntax errors, several ranges
    // and a number beyond 64 bits give none, the same as no Range field.
    struct {
        const char* range;
        http_range kind;
        uint64_t first, last; // for a body of 10 bytes
    } ranges[] = {
        {"bytes=0-3", http_range::single, 0, 3},
        {"bytes=4-", http_range::single, 4, 9},
        {"bytes=-3", http_range::single, 7, 9},
        {"bytes=-30", http_range::single, 0, 9},
        {"bytes=5-100", http_range::single, 5, 9},
        {"bytes=10-", http_range::unsatisfiable, 0, 0},
        {"bytes=-0", http_range::unsatisfiable, 0, 0},
        {"bytes=0-1,3-4", http_range::none, 0, 0},
        {"bytes=4-2", http_range::none, 0, 0},
        {"bytes=-", http_range::none, 0, 0},
        {"bytes= 1-2", http_range::none, 0, 0},
        {"items=0-3", http_range::none, 0, 0},
        {"bytes=99999999999999999999-", http_range::none, 0, 0},
    };
    for (const auto& r : ranges) {
        uint64_t first = 0, last = 0;
        const std::string head = std::string("GET / HTTP/1.1\r\nRange: ") + r.range + "\r\n\r\n";
        EXPECT_EQ(get_byte_range(head, 10, first, last), r.kind) << r.range;
        // Positions mean something only for a single range; the zeros in the other rows are
        // fillers and are not compared.
        if (r.kind == http_range::single) {
            EXPECT_EQ(first, r.first) << r.range;
            EXPECT_EQ(last, r.last) << r.range;
        }
    }
    uint64_t first = 0, last = 0;
    EXPECT_EQ(get_byte_range("GET / HTTP/1.1\r\nA: b\r\n\r\n", 10, first, last), http_range::none);
}

TEST(http_request, post_without_length_is_complete_at_head)
{
    // Without a Content-Length the completeness check expects no body, yet the parser takes
    // whatever follows the head as one. How much body is read thus depends on how much text the
    // caller passes. In the result, %41 has become A and the plus sign a space.
    std::string req = "POST /x HTTP/1.1\r\nHost: h\r\n\r\na=1&b=%41+c";
    complete_state s;
    EXPECT_TRUE(s.run(req));
    std::string method, path;
    http_params params;
    ASSERT_TRUE(http_parse_request(req, method, path, params));
    EXPECT_EQ(params, (http_params{{"a", "1"}, {"b", "A c"}}));
}

TEST(http_request, post_bodies)
{
    // A body that starts as an XML document is kept whole and undecoded under the name "xml"; a
    // blank in front is enough to have it read as form pairs instead. Strings with a NUL are built
    // with an explicit length, and the last one splits into three pieces: a with a NUL as value, a
    // lone NUL that has no '=' and so goes to the malformed list, and b=2.
    struct {
        std::string body;
        http_params expected;
        std::vector<std::string> malformed = {};
    } cases[] = {
        {"<?xml version=\"1.0\"?><a/>", {{"xml", "<?xml version=\"1.0\"?><a/>"}}},
        {"<s:Envelope x=\"1\"/>", {{"xml", "<s:Envelope x=\"1\"/>"}}},
        {" <?xml a=b", {{" <?xml a", "b"}}}, // blanks before "<?xml": form pairs ('?' is no separator)
        {"a=1&&b=2", {{"a", "1"}, {"b", "2"}}},
        {"a==1&b=", {{"a", "=1"}, {"b", ""}}},
        {"a&=1", {}, {"a", "=1"}},
        {"txt=&srt_key=", {{"txt", ""}, {"srt_key", ""}}},
        {"a=1&\r\n", {{"a", "1"}}}, // a line end after the last pair
        {"a=1\r\n", {{"a", "1"}}},
        // A NUL is a byte of the name or value it stands in; the pairs after it count.
        {std::string("a=1\0b=2", 7), {{"a", std::string("1\0b=2", 5)}}},
        {std::string("k\0y=1&b=2", 9), {{std::string("k\0y", 3), "1"}, {"b", "2"}}},
        {std::string("a=\0&\0&b=2", 9), {{"a", std::string(1, '\0')}, {"b", "2"}}, {std::string(1, '\0')}},
    };
    for (const auto& c : cases) {
        std::string req = "POST /p HTTP/1.0\r\nX: y\r\n\r\n" + c.body;
        std::string method, path;
        http_params params;
        std::vector<std::string> malformed;
        // The last argument is optional and collects the pieces that are no pair; a body holding
        // such pieces still parses. ASSERT_TRUE leaves the whole test at the first failure, so the
        // rows after it would not run.
        ASSERT_TRUE(http_parse_request(req, method, path, params, &malformed));
        EXPECT_EQ(params, c.expected) << c.body;
        EXPECT_EQ(malformed, c.malformed) << c.body;
    }
}

// A POST's URL pairs are read before those of its body (or its SOAP document); the
// upload's head alone gives the URL's.
TEST(http_request, post_reads_its_url_pairs_too)
{
    // The row that gives a name both in the URL and in the body expects both values, with the
    // URL's first: a body value does not replace one from the URL.
    struct {
        std::string url, body;
        http_params expected;
        std::vector<std::string> malformed = {};
    } cases[] = {
        {"/p?a=1", "", {{"a", "1"}}},
        {"/p?user=admin&pass=x=y|b", "b=2&c=3", {{"user", "admin"}, {"pass", "x=y|b"}, {"b", "2"}, {"c", "3"}}},
        {"/p?a=1", "a=2", {{"a", "1"}, {"a", "2"}}},
        {"/p?id=7", "<?xml version=\"1.0\"?><a/>", {{"id", "7"}, {"xml", "<?xml version=\"1.0\"?><a/>"}}},
        {"/p", "a=1", {{"a", "1"}}},
    };
    for (const auto& c : cases) {
        const std::string req = "POST " + c.url + " HTTP/1.1\r\nX: y\r\n\r\n" + c.body;
        std::string method, path;
        http_params params;
        std::vector<std::string> malformed;
        ASSERT_TRUE(http_parse_request(req, method, path, params, &malformed)) << c.url;
        EXPECT_EQ(path, "/p");
        EXPECT_EQ(params, c.expected) << c.url << " " << c.body;
        EXPECT_EQ(malformed, c.malformed) << c.url << " " << c.body;
    }
}

TEST(http_request, query_pairs)
{
    // The order of steps matters: split at '&', then at the first '=', and only then decode. That
    // is why "pass=a%26b" keeps its '&' inside the value, and "a=%3D=" splits at the plain '=' and
    // decodes the rest to "==". An escape that is cut short or has no hex digits stays as sent. A
    // piece without '=' or with an empty name goes to the malformed list.
    struct {
        const char* url;
        http_params expected;
        std::vector<std::string> malformed = {};
    } cases[] = {
        // Only '&' separates pairs: '|', '?', '/', ':' and '@' belong to the value.
        {"/p?a=1|b=2", {{"a", "1|b=2"}}},
        {"/p?txt=a?b&x=44", {{"txt", "a?b"}, {"x", "44"}}},
        {"/p?u=rtmp://u@h:1935/a?k=v&x=1", {{"u", "rtmp://u@h:1935/a?k=v"}, {"x", "1"}}},
        {"/p??a=1", {{"?a", "1"}}},
        // An empty value reaches the handler; empty pieces are skipped.
        {"/p?a=&b=2", {{"a", ""}, {"b", "2"}}},
        {"/p?txt=", {{"txt", ""}}},
        {"/p?a=1&&&b=2&", {{"a", "1"}, {"b", "2"}}},
        {"/p?&", {}},
        // A value is everything after the first '=': never cut at one it holds.
        {"/p?a=b=c", {{"a", "b=c"}}},
        {"/p?a==b&c=1", {{"a", "=b"}, {"c", "1"}}},
        {"/p?pass=tulip=wrong", {{"pass", "tulip=wrong"}}},
        {"/p?a=%3D=", {{"a", "=="}}},
        // Pieces that are no name=value pair are set apart, as sent.
        {"/p?a&=b", {}, {"a", "=b"}},
        {"/p?rtmp_publish_uri==rtmp://h/live/KEY", {{"rtmp_publish_uri", "=rtmp://h/live/KEY"}}},
        {"/p?&&&rtmp_publish_uri&=rtmp://h/live/KEY", {}, {"rtmp_publish_uri", "=rtmp://h/live/KEY"}},
        {"/p?=", {}, {"="}},
        {"/p?a=%zz&b=%4", {{"a", "%zz"}, {"b", "%4"}}},
        {"/p?user=admin&pass=a%26b", {{"user", "admin"}, {"pass", "a&b"}}},
        {"/p?%00=%00", {{std::string(1, '\0'), std::string(1, '\0')}}},
        {"/p", {}},
    };
    for (const auto& c : cases) {
        std::string req = std::string("GET ") + c.url + " HTTP/1.1\r\nX: y\r\n\r\n";
        std::string method, path;
        http_params params;
        std::vector<std::string> malformed;
        ASSERT_TRUE(http_parse_request(req, method, path, params, &malformed)) << c.url;
        EXPECT_EQ(path, "/p");
        EXPECT_EQ(params, c.expected) << c.url;
        EXPECT_EQ(malformed, c.malformed) << c.url;
    }
}

// Every byte at every position of a value, raw where a request line or a form body
// can carry it and percent-encoded: the value holds it, and the pair after it stays
// its own ('&' separates, '%' escapes, '+' is a space: those three are sent encoded).
TEST(http_request, every_byte_of_a_value_belongs_to_it)
{
    static const char hex[] = "0123456789ABCDEF";
    // The counter is an int because a char could not reach 256 and might be negative, which would
    // spoil the shifts and the index into hex. For 43, the plus sign, the high half is 2 and the
    // low half 11, giving "%2B".
    for (int b = 0; b < 256; ++b) {
        const char c = char(b);
        const std::string encoded = std::string("%") + hex[b >> 4] + hex[b & 15];
        const bool special = c == '&' || c == '%' || c == '+';
        // A request line holds visible ASCII only (no space, control or byte >= 0x80): the
        // others are sent encoded there, raw in a body.
        const bool in_line = b > 0x20 && b < 0x7f && !special;
        // The three positions put the byte before, between and after the letters "ab", so a parser
        // that trims or cuts at either end of a value is caught as well.
        for (int at = 0; at < 3; ++at) {
            auto around = [&](const std::string& byte) {
                return at == 0 ? byte + "ab" : at == 1 ? "a" + byte + "b" : "ab" + byte;
            };
            const http_params want = {{"txt", around(std::string(1, c))}, {"x", "44"}};
            // The flag tells whether the value travels in a POST body or in a query. The encoded
            // form goes into a query for every byte. The letter A gets three forms in total, a NUL
            // two (encoded, and raw in a body), and '&' or CR just the encoded one.
            std::vector<std::pair<std::string, bool>> forms = {{around(encoded), false}};
            if (in_line) forms.push_back({around(std::string(1, c)), false});
            // A body carries the other bytes raw, a NUL among them.
            if (!special && c != '\r' && c != '\n') forms.push_back({around(std::string(1, c)), true});
            for (const auto& [value, post] : forms) {
                const std::string pairs = "txt=" + value + "&x=44";
                const std::string req = post ? "POST /p HTTP/1.1\r\nContent-Length: " + std::to_string(pairs.size()) +
                                                   "\r\n\r\n" + pairs
                                             : "GET /p?" + pairs + " HTTP/1.1\r\nX: y\r\n\r\n";
                std::string method, path;
                http_params params;
                std::vector<std::string> malformed;
                ASSERT_TRUE(http_parse_request(req, method, path, params, &malformed)) << b;
                EXPECT_EQ(params, want) << "byte " << b << " at " << at << (post ? " in a body" : " in a query");
                EXPECT_TRUE(malformed.empty()) << b;
            }
        }
    }
}

TEST(http_request, header_lookup)
{
    // The same field occurs three times: first with exact case and no blank after the colon, then
    // in lower case, then in the body. The lookup must return the first, and the missing blank
    // must cost no character of the value.
    std::string req = "GET / HTTP/1.1\r\nAuthorization:Basic abc\r\nauthorization: Basic zzz\r\n"
                      "User-Agent: Mozilla Edge/18\r\n\r\nAuthorization: Basic body";
    EXPECT_EQ(get_authorization_header(req), "Basic abc");
    EXPECT_TRUE(is_edge_browser(req));
    std::string v;
    EXPECT_FALSE(get_header_value(req, "Host", v));
    // Only the head is searched: a header-like line in the body is not a header.
    EXPECT_EQ(get_authorization_header("GET / HTTP/1.1\r\nA: b\r\n\r\nX\r\nAuthorization: Basic q\r\n\r\n"), "");
    // The Authorization name is matched with its exact case, so a lower-case field counts as
    // absent here, while the length and the value list below ignore case.
    EXPECT_EQ(get_authorization_header("GET / HTTP/1.1\r\nauthorization: x\r\n\r\n"), "");

    // The starting value of 7 shows that a missing field sets the output to 0 besides returning
    // false; no older length is left behind.
    uint32_t length = 7;
    EXPECT_FALSE(get_content_length("GET / HTTP/1.1\r\nA: b\r\n\r\n", length));
    EXPECT_EQ(length, 0u);
    EXPECT_TRUE(get_content_length("POST / HTTP/1.1\r\ncontent-length:   12\r\n\r\n", length));
    EXPECT_EQ(length, 12u);
    // A number too large for 32 bits is held at the maximum and still reported as found. Were it
    // to wrap round, a huge announced body could look like a short one.
    EXPECT_TRUE(get_content_length("POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", length));
    EXPECT_EQ(length, UINT32_MAX);
    // Names are compared whole, so X-AB is not taken for X-A. Values come in the order of the head
    // with the blanks around them removed, and the line in the body is not collected.
    EXPECT_EQ(get_header_values("GET / HTTP/1.1\r\nX-A: 1 \r\nx-a:2\r\nX-AB: 3\r\n\r\nX-A: body\r\n\r\n", "X-A"),
              (std::vector<std::string>{"1", "2"}));

    std::string type, boundary;
    ASSERT_TRUE(get_content_type("POST / HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=XYZ\r\n\r\n",
                                 type, boundary));
    EXPECT_EQ(type, "multipart/form-data");
    EXPECT_EQ(boundary, "XYZ");
}

TEST(http_request, basic_credentials)
{
    // The decoded text is split at its first colon, so a password may hold colons but a user name
    // may not. A lone colon is accepted and gives two empty strings, whereas text without one is
    // refused.
    struct {
        std::string value;
        bool ok;
        std::string user, password;
    } cases[] = {
        {"Basic YWRtaW46dHVsaXA=", true, "admin", "tulip"},
        {"Basic YTpiOmM=", true, "a", "b:c"},     // a:b:c
        {"Basic Og==", true, "", ""},             // ":"
        {"Basic YWJj", false, "", ""},            // "abc": no colon
        {"Basic ", false, "", ""},
        {"Basic", false, "", ""},
        {"Basic " + std::string(0x4000, 'A'), false, "", ""},
        {"Basic !!!!", false, "", ""},
    };
    for (const auto& c : cases) {
        // The preset values show that a refused header leaves both outputs as they were; a caller
        // must look at the result before using them.
        std::string user = "u0", password = "p0";
        EXPECT_EQ(split_basic_credentials(c.value, user, password), c.ok) << c.value.substr(0, 40);
        if (c.ok) {
            EXPECT_EQ(user, c.user);
            EXPECT_EQ(password, c.password);
        } else {
            EXPECT_EQ(user, "u0");
            EXPECT_EQ(password, "p0");
        }
    }
}

TEST(http_request, digest_fields)
{
    // Values come both quoted and bare, and the quotes are not part of the result. The uri holds a
    // '?' and an '=' of its own, so a value must run to its closing quote. The nonce has no output
    // of its own here and is fetched by name.
    std::string v = "Digest username=\"admin\", realm=\"qarn\", nonce=\"abc\", uri=\"/get_sys?a=1\", "
                    "cnonce=\"xyz\", nc=00000001, qop=auth, response=\"0123abcd\"";
    std::string user, uri, nc, cnonce, qop, response;
    EXPECT_TRUE(parse_digest_fields(v, user, uri, nc, cnonce, qop, response));
    EXPECT_EQ(user, "admin");
    EXPECT_EQ(uri, "/get_sys?a=1");
    EXPECT_EQ(nc, "00000001");
    EXPECT_EQ(cnonce, "xyz");
    EXPECT_EQ(qop, "auth");
    EXPECT_EQ(response, "0123abcd");
    EXPECT_EQ(digest_field_value(v, "nonce"), "abc");
    EXPECT_EQ(digest_field_value(v, "opaque"), "");
}

TEST(http_request, small_helpers)
{
    EXPECT_TRUE(string_ends_with("/a.ts", ".ts"));
    EXPECT_FALSE(string_ends_with("/a.tsx", ".ts"));
    // The text is shorter than the suffix, so the lengths have to be compared before any start
    // position is worked out from their difference.
    EXPECT_FALSE(string_ends_with("s", ".ts"));
    EXPECT_TRUE(path_contains_safe("/disk/a.ts", "/disk/"));
    // The path begins with the allowed prefix but climbs out of it again, so a matching prefix
    // alone is not enough.
    EXPECT_FALSE(path_contains_safe("/disk/../etc", "/disk/"));

    std::string host, port, path;
    ASSERT_TRUE(parse_http_url("http://example:8080/x/y", host, port, path));
    EXPECT_EQ(host, "example");
    EXPECT_EQ(port, "8080");
    EXPECT_EQ(path, "/x/y");
    // The strings still hold the parts of the previous URL. A URL without port and path must
    // overwrite them with the defaults 80 and "/", not leave 8080 and "/x/y" in place.
    ASSERT_TRUE(parse_http_url("http://example", host, port, path));
    EXPECT_EQ(port, "80");
    EXPECT_EQ(path, "/");
    EXPECT_FALSE(parse_http_url("ftp://x/", host, port, path));
    EXPECT_FALSE(parse_http_url("http:///x", host, port, path));

    EXPECT_EQ(http_loggable_url("/get_sys?user=admin&pass=tulip&x=1"), "/get_sys?user=admin&pass=***&x=1");
    // The parameter name is matched whole: "bypass" merely ends in "pass" and keeps its value. An
    // empty password is masked too, so the log does not show that it was empty.
    EXPECT_EQ(http_loggable_url("/a?bypass=1"), "/a?bypass=1");
    EXPECT_EQ(http_loggable_url("/a?pass="), "/a?pass=***");
}

TEST(http_request, logs_never_carry_the_password)
{
    std::string req = "GET /get_sys?user=admin&pass=secret1 HTTP/1.1\r\nA: b\r\n\r\n";
    std::string method, path;
    http_params params;
    // The parser logs the URL while it works, so the capture must surround that call.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(http_parse_request(req, method, path, params));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("secret1"), std::string::npos) << out;
    // The missing password alone would also pass if nothing were logged; finding the masked URL
    // shows that the line was written.
    EXPECT_NE(out.find("get:/get_sys?user=admin&pass=***"), std::string::npos) << out;
}

} // namespace
