/*
 * Checks a depth-first search through JSON that returns the path of the first member with a given
 * key, or nothing. Members are joined with dots and array positions are written in brackets,
 * counted from zero.
 */
#include "utils/content/run_payload.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tovalo::utils::content {
namespace {

using nlohmann::json;

TEST(FindKeyPath, ReportsPathOfFirstExactMatch) {
    const auto v = json::parse(R"({"items":[{},{},{},{"jobId":"j"}],"a":{"jobId":1}})");
    // "a" sorts before "items", so its member is found first.
    EXPECT_EQ(find_key_path(v, "jobId"), "a.jobId");
    EXPECT_EQ(find_key_path(json::parse(R"({"items":[{},{},{},{"jobId":"j"}]})"), "jobId"), "items[3].jobId");
    EXPECT_EQ(find_key_path(json::parse(R"([{"x":[1,{"jobId":0}]}])"), "jobId"), "[0].x[1].jobId");
    // A matching key ends the search before its own value is entered, so the outer member wins.
    EXPECT_EQ(find_key_path(json::parse(R"({"jobId":{"jobId":1}})"), "jobId"), "jobId");
}

TEST(FindKeyPath, MatchesKeysExactlyAndOnlyKeys) {
    EXPECT_EQ(find_key_path(json::parse(R"({"jobid":1,"JobId":2,"s":"jobId"})"), "jobId"), std::nullopt);
    EXPECT_EQ(find_key_path(json(5), "jobId"), std::nullopt);
    EXPECT_EQ(find_key_path(json::parse("[1,2,\"jobId\"]"), "jobId"), std::nullopt);
}

// A member adds a dot and its name to the given path, while an index follows directly, as in
// "root[0]".
TEST(Visit, ContinuesFromAGivenPath) {
    EXPECT_EQ(visit(json::parse(R"({"k":[{"jobId":1}]})"), "root", "jobId"), "root.k[0].jobId");
    EXPECT_EQ(visit(json::parse(R"([{"jobId":1}])"), "root", "jobId"), "root[0].jobId");
}

} // namespace
} // namespace tovalo::utils::content
