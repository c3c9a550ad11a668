// The request helpers: conversions as the unit's 32-bit C library makes them, the
// index rule, the first of repeated parameters, and the text rules.
#include "web/api_request.h"
#include "web/api_text_rules.h"

#include <gtest/gtest.h>

namespace {

TEST(api_request, converts_numbers_like_the_unit)
{
    // Numbers too large for 32 bits stop at the limit instead of wrapping: "4294967296" gives
    // INT32_MAX, where cutting a 64-bit result down would give 0. A small negative number does
    // wrap when read as unsigned, so "-5" becomes 4294967296 - 5 = 4294967291.
    const std::vector<std::tuple<std::string, int32_t, uint32_t>> cases = {
        {"42", 42, 42u},          {"-5", -5, 4294967291u}, {"  7x", 7, 7u},       {"abc", 0, 0u},
        {"", 0, 0u},              {"+3", 3, 3u},           {"4294967296", INT32_MAX, UINT32_MAX},
        {"-4294967297", INT32_MIN, UINT32_MAX},            {"2147483648", INT32_MAX, 2147483648u},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(api_to_int(std::get<0>(c)), std::get<1>(c)) << std::get<0>(c);
        EXPECT_EQ(api_to_uint(std::get<0>(c)), std::get<2>(c)) << std::get<0>(c);
    }
}

TEST(api_request, first_parameter_wins_and_indices_clamp)
{
    // The first "input" is 7, which clamps to 3; if the later one won, the index would be 1.
    api_params params = {{"input", "7"}, {"output", "-2"}, {"input", "1"}, {"osd_chn", "2"}};
    EXPECT_EQ(*api_find(params, "input"), "7");
    EXPECT_EQ(api_index(params, "input"), 3);
    EXPECT_EQ(api_index(params, "output"), 0);
    EXPECT_EQ(api_index(params, "osd_chn"), 2);
    // An absent index reads as 0, just like "-2" above, so only the null pointer from api_find()
    // tells that a parameter was not given.
    EXPECT_EQ(api_index(params, "enc_chn"), 0);
    EXPECT_EQ(api_find(params, "enc_chn"), nullptr);
}

TEST(api_request, xml_document_shape)
{
    api_reply reply;
    api_reply_xml(reply, "sys", "<a>1</a>\r\n");
    EXPECT_EQ(reply.first, "text/xml");
    EXPECT_EQ(reply.second, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<sys>\r\n<a>1</a>\r\n</sys>\r\n");
}

TEST(api_text_rules, addresses)
{
    for (const char* good : {"10.0.0.5", "255.255.255.255", "0.0.0.0", "01.2.3.4"})
        EXPECT_TRUE(is_ipv4_text(good)) << good;
    for (const char* bad : {"192.168.1.300", "1.2.3", "1.2.3.4.5", "1.2.3.4 ", "a.b.c.d", "", "1..2.3", "1234.1.1.1"})
        EXPECT_FALSE(is_ipv4_text(bad)) << bad;
    EXPECT_TRUE(text_form_ok(text_kind::netmask, "255.255.255.0"));
    EXPECT_TRUE(text_form_ok(text_kind::netmask, "0.0.0.0"));
    EXPECT_FALSE(text_form_ok(text_kind::netmask, "255.0.255.0"));
    for (const char* good : {"00:11:22:33:44:55", "00-11-22-33-44-55", "aa/BB cc:dd-ee:ff"})
        EXPECT_TRUE(is_mac_text(good)) << good;
    for (const char* bad : {"0011.2233.4455", "00:11:22:33:44", "00:11:22:33:44:5g", "00:11:22:33:44:55:66"})
        EXPECT_FALSE(is_mac_text(bad)) << bad;
    // Only the separators change; the letters keep their case.
    EXPECT_EQ(mac_colon_form("aa/BB cc-dd-ee:ff"), "aa:BB:cc:dd:ee:ff");
}

} // namespace
