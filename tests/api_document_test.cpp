// The API document shipped beside the dashboard lists exactly the routes the router serves, with
// the methods it answers them for. The remote command server, which the document describes with a
// server of its own, is not part of the gateway's routes.
#include "rest/rest_routes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

namespace telvane {
namespace {

const std::filesystem::path DOCUMENT =
    std::filesystem::path(TELVANE_SOURCE_DIR) / "Resources/frontend/static/docs/openapi.json";

nlohmann::json read_document() {
    std::ifstream in(DOCUMENT);
    return nlohmann::json::parse(in);
}

// "METHOD /path" for every operation of the document that the gateway itself serves.
std::set<std::string> documented_routes(const nlohmann::json& document) {
    std::set<std::string> routes;
    for (const auto& [path, item] : document.at("paths").items()) {
        if (item.contains("servers")) continue;
        for (const auto& [method, operation] : item.items()) {
            if (method == "parameters" || method == "summary" || method == "description") continue;
            if (operation.contains("servers")) continue;
            std::string upper = method;
            std::transform(upper.begin(), upper.end(), upper.begin(),
                           [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
            routes.insert(upper + " " + path);
        }
    }
    return routes;
}

TEST(ApiDocumentTest, ListsExactlyTheRoutesTheRouterServes) {
    const auto served_list = rest::RestRoutes::routes();
    const std::set<std::string> served(served_list.begin(), served_list.end());
    EXPECT_EQ(served.size(), served_list.size()) << "the router lists a route twice";
    EXPECT_EQ(documented_routes(read_document()), served);
}

TEST(ApiDocumentTest, DescribesTheRemoteCommandServerOnAServerOfItsOwn) {
    const auto document = read_document();
    std::size_t elsewhere = 0;
    for (const auto& [path, item] : document.at("paths").items()) {
        if (item.contains("servers")) {
            ++elsewhere;
            EXPECT_TRUE(item.contains("post")) << path;
        }
    }
    EXPECT_EQ(elsewhere, 1U);
}

}  // namespace
}  // namespace telvane
