/*
 * Covers the JSON form of a single model option and of the catalog, which maps a string key to a
 * list of options. Options are written either as text in declared key order or as a JSON value
 * with sorted keys, and both the option reader and the catalog reader work from text. The two
 * levels treat repeated keys differently, which the catalog tests pin down.
 */
#include "runtime/chat_model_option.hpp"

#include "platform/json/json.hpp"

#include <gtest/gtest.h>

namespace tovalo::runtime {
namespace {

namespace pj = platform::json;

TEST(ChatModelOptionJson, OptionalKeysFollowTheirOwnRules) {
    // An absent default effort is written as null, but an absent display name or description drops
    // its key. The full option below shows both of those keys returning.
    ChatModelOption bare{"gpt-5", {}, std::nullopt, false, std::nullopt, std::nullopt};
    EXPECT_EQ(to_json_text(bare),
              R"({"model":"gpt-5","supportedReasoningEfforts":[],"defaultReasoningEffort":null,"isDefault":false})");
    ChatModelOption full{"o", {"low", "high"}, "high", true, "O", "Fast"};
    EXPECT_EQ(to_json_text(full),
              R"({"model":"o","supportedReasoningEfforts":["low","high"],"defaultReasoningEffort":"high",)"
              R"("isDefault":true,"displayName":"O","description":"Fast"})");
    // The value form sorts its keys, so defaultReasoningEffort moves ahead of model; the text form
    // above does not.
    EXPECT_EQ(pj::dump(to_json_value(bare)),
              R"({"defaultReasoningEffort":null,"isDefault":false,"model":"gpt-5","supportedReasoningEfforts":[]})");
    for (const auto& o : {bare, full}) {
        EXPECT_EQ(pj::read_text(to_json_text(o), read_chat_model_option), o);
    }
}

TEST(ChatModelOptionJson, RequiredKeysAreNamed) {
    struct Case {
        const char* text;
        const char* error;
    };
    // The first three cases each lack one required key, and the last two have a wrong type in an
    // element or a flag. A numeric 1 is not turned into a string, nor "true" into a boolean.
    const Case cases[] = {
        {R"({"supportedReasoningEfforts":[],"isDefault":true})", "missing field `model`"},
        {R"({"model":"m","isDefault":true})", "missing field `supportedReasoningEfforts`"},
        {R"({"model":"m","supportedReasoningEfforts":[]})", "missing field `isDefault`"},
        {R"({"model":"m","supportedReasoningEfforts":[1],"isDefault":true})",
         "invalid type: integer `1`, expected a string"},
        {R"({"model":"m","supportedReasoningEfforts":[],"isDefault":"true"})",
         "invalid type: string \"true\", expected a boolean"},
    };
    for (const auto& c : cases) {
        auto r = pj::read_text(c.text, read_chat_model_option);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().detail(), c.error);
    }
}

TEST(ModelCatalogDocument, RoundTripsAndLastRepeatedKeyWins) {
    ModelCatalogDocument doc;
    doc["codex"] = {ChatModelOption{"a", {"low"}, "low", true, std::nullopt, std::nullopt}};
    // An entry with an empty list must survive the round trip instead of vanishing from the
    // catalog.
    doc["claude"] = {};
    EXPECT_EQ(read_model_catalog_document(write_model_catalog_document(doc)), doc);

    // The options here leave out defaultReasoningEffort and are still accepted, so that key is
    // optional when reading even though it is always written.
    auto repeated = read_model_catalog_document(
        R"({"k":[{"model":"old","supportedReasoningEfforts":[],"isDefault":false}],)"
        R"("k":[{"model":"new","supportedReasoningEfforts":[],"isDefault":true}]})");
    ASSERT_TRUE(repeated);
    // One entry, not two: the later list replaces the earlier one as a whole and the lists are not
    // merged.
    ASSERT_EQ(repeated->at("k").size(), 1u);
    EXPECT_EQ(repeated->at("k")[0].model, "new");

    // Inside an option a repeated key is still refused.
    EXPECT_EQ(read_model_catalog_document(
                  R"({"k":[{"model":"a","model":"b","supportedReasoningEfforts":[],"isDefault":true}]})")
                  .error()
                  .detail(),
              "duplicate field `model`");
}

TEST(ModelCatalogDocument, EmptyObjectAndTrailingInput) {
    auto empty = read_model_catalog_document("{}");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    // Spaces, tabs and line ends may follow the document, but any other character makes it
    // invalid.
    EXPECT_TRUE(read_model_catalog_document("{} \t\r\n"));
    EXPECT_FALSE(read_model_catalog_document("{}x"));
    EXPECT_FALSE(read_model_catalog_document("[]"));
    // Each catalog value must be a list, so an empty object is refused even though it holds
    // nothing.
    EXPECT_FALSE(read_model_catalog_document(R"({"k":{}})"));
}

} // namespace
} // namespace tovalo::runtime
