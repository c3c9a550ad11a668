// The committed API reference is the one the route and key tables write. Run with
// ENCODERD_WRITE_API_REFERENCE=1 to write docs/api.md afresh after a table changed.
#include "tests/webapi/webapi_fixture.h"

#include "web/api_keys.h"
#include "web/api_reference.h"
#include "web/web_api_routes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

const std::string reference_path = std::string(ENCODERD_SOURCE_DIR) + "/docs/api.md";

std::string committed_reference()
{
    std::ifstream in(reference_path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(api_reference, the_committed_file_is_the_generated_one_and_names_every_route_and_key)
{
    const std::string generated = api_reference_markdown();
    if (getenv("ENCODERD_WRITE_API_REFERENCE")) {
        std::ofstream(reference_path, std::ios::binary) << generated;
    }
    const std::string committed = committed_reference();
    for (const api_route& route : api_routes())
        EXPECT_NE(committed.find(std::string("| `") + route.path + "` |"), std::string::npos) << route.path;
    for (const api_key& key : api_keys())
        EXPECT_NE(committed.find(std::string("| `") + key.name + "` |"), std::string::npos) << key.name;
    EXPECT_TRUE(committed == generated) << "docs/api.md differs from the tables: run this test with "
                                           "ENCODERD_WRITE_API_REFERENCE=1 and commit the file";
}

// The first element of an XML document: its root's name in angle brackets.
std::string root_of(const std::string& document)
{
    size_t at = 0;
    while ((at = document.find('<', at)) != std::string::npos && document.compare(at, 2, "<?") == 0) ++at;
    if (at == std::string::npos) return "";
    return document.substr(at, document.find_first_of(" >", at) - at) + ">";
}

class api_reference_views : public webapi_fixture {};

// Each getter answers with the root element that its line of the reference names.
TEST_F(api_reference_views, every_getter_answers_with_the_root_the_reference_names)
{
    for (const api_route& route : api_routes()) {
        const std::string said = route.reply;
        if (route.kind != api_route_kind::getter || said.rfind("`<", 0) != 0) continue;
        const std::string root = said.substr(1, said.find('>'));
        api_reply answer;
        ASSERT_TRUE(route.handler(api_request{route.path, {}, "admin", "", 1, 80, 0x7f000001}, answer)) << route.path;
        EXPECT_EQ(root_of(answer.second), root) << route.path << "\n" << answer.second.substr(0, 200);
    }
}

} // namespace
