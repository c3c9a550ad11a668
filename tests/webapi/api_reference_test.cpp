// The committed API reference is the one the route and key tables write. Run with
// ENCODERD_WRITE_API_REFERENCE=1 to write docs/api.md afresh after a table changed.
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

} // namespace
