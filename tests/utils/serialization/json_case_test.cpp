/*
 * Checks a depth-first search through a JSON value that returns the path of the first object key
 * with an underscore, or nothing. nlohmann::json keeps object keys sorted, so "first" follows key
 * order and not the order in the source text.
 */
#include "utils/serialization/json_case.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tovalo::utils::serialization {
namespace {

using nlohmann::json;

TEST(FindSnakeCaseKey, WalksInKeyOrderDepthFirst) {
    // "a" sorts before "z_y", so the walk goes down into it and finds b_c first.
    EXPECT_EQ(find_snake_case_key_from_path(json::parse(R"({"z_y":1,"a":{"b_c":2}})")), "a.b_c");
    EXPECT_EQ(find_snake_case_key_from_path(json::parse(R"({"_id":1})")), "_id");
    EXPECT_EQ(find_snake_case_key_from_path(json::parse(R"({"id_":1})")), "id_");
    EXPECT_EQ(find_snake_case_key_from_path(json::parse(R"([{"x":[0,{"y_z":1}]}])")), "[0].x[1].y_z");
    // The second argument becomes the root of the reported path.
    EXPECT_EQ(find_snake_case_key_from_path(json::parse(R"({"a":[{"b":{"c_d":1}}]})"), "params"),
              "params.a[0].b.c_d");
}

TEST(FindSnakeCaseKey, IgnoresCamelCaseValuesAndEmptyKeys) {
    EXPECT_EQ(find_snake_case_key_from_path(json::parse(R"({"projectDirectory":"a_b","":1,"x":["c_d"]})")),
              std::nullopt);
    EXPECT_EQ(find_snake_case_key_from_path(json(3)), std::nullopt);
    EXPECT_EQ(find_snake_case_key_from_path(json::parse("[1,2]")), std::nullopt);
}

} // namespace
} // namespace tovalo::utils::serialization
