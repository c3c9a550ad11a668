// IPv4 text conversions, base64 decoding and strDup.
#include "netutil/base64.h"
#include "netutil/ipv4_text.h"
#include "netutil/str_dup.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(ipv4_text, converts_both_ways)
{
    struct {
        const char* text;
        uint32_t value;
        const char* back;
    } cases[] = {
        {"1.2.3.4", 0x01020304u, "1.2.3.4"},
        {"192.168.1.10", 3232235786u, "192.168.1.10"},
        {"255.255.255.255", 0xffffffffu, "255.255.255.255"},
        {"0.0.0.0", 0u, "0.0.0.0"},
        {"10.1", 0x0a010000u, "10.1.0.0"},  // missing fields count as 0
        {"garbage", 0u, "0.0.0.0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ip_string_to_uint(c.text), c.value) << c.text;
        EXPECT_EQ(uint_to_ip_string(c.value), c.back) << c.text;
    }
    EXPECT_EQ(ip_string_to_uint(nullptr), 0u);
}

TEST(ipv4_text, resolves_numeric_and_rejects_unknown_hosts)
{
    in_addr a{};
    ASSERT_TRUE(resolve_ipv4("127.0.0.1", a));
    EXPECT_EQ(ntohl(a.s_addr), 0x7f000001u);
    EXPECT_FALSE(resolve_ipv4("", a));  // an empty name fails without asking any name server
    EXPECT_FALSE(resolve_ipv4(nullptr, a));
}

TEST(base64, decodes_whole_groups_and_trims_trailing_zeros)
{
    struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"QWxhZGRpbjpvcGVuIHNlc2FtZQ==", "Aladdin:open sesame"},
        {"YWRtaW46YWRtaW4=", "admin:admin"},
        {"YWJj", "abc"},
        {"YWJjZA", "abc"},            // a trailing partial group is ignored
        {"", ""},
        {"AAAA", ""},                 // only zero bytes: all trimmed
        {"YQ==", "a"},
        {"Y*==", std::string("`", 1)},  // '*' counts as 'A'
        {std::string(3, 'Q'), ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(base64_decode(c.in), c.out) << c.in;
    // Zero bytes inside the result are kept.
    EXPECT_EQ(base64_decode("YQBi"), std::string("a\0b", 3));
}

TEST(str_dup, copies_text_and_passes_null)
{
    char* copy = strDup("abc");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "abc");
    delete[] copy;
    EXPECT_EQ(strDup(nullptr), nullptr);
}
