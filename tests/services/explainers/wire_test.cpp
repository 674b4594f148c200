/*
 * Checks the JSON form of the explainers in both directions: reading a subject request, and
 * writing the list, start and update answers. Requests go through the platform's parser first and
 * then through `read_subject_request`, so a refusal can come from either step. Answers are
 * compared as complete strings, which makes the order of members and the omission of absent ones
 * part of what is tested. No shell or registry is involved.
 */
#include "services/explainers/wire.hpp"

#include "platform/json/json.hpp"

#include <gtest/gtest.h>

namespace tovalo::services::explainers::wire {
namespace {

using json = nlohmann::json;

// The request is accepted as an object or as a one-element array holding the kind. The variant
// name is case-sensitive, and extra fields or elements are refused, so a page cannot pass a
// project directory of its own.
TEST(ExplainerWireTest, TheSubjectRequestHasOneForm) {
    struct Case {
        std::string text;
        std::string error;  // empty: accepted
    } cases[] = {
        {R"({"kind":"changes"})", ""},
        {R"(["changes"])", ""},
        {R"({"kind":"changes","projectDirectory":"/p"})", "unknown field `projectDirectory`, there are no fields"},
        {R"({})", "missing field `kind`"},
        {R"([])", "invalid length 0, expected internally tagged enum ExplainerSubjectRequest with 1 elements"},
        {R"({"kind":"Changes"})", "unknown variant `Changes`, expected `changes`"},
        {R"("changes")", "invalid type: string \"changes\", expected internally tagged enum ExplainerSubjectRequest"},
        {R"(null)", "invalid type: null, expected internally tagged enum ExplainerSubjectRequest"},
        {R"(["changes","more"])", "invalid length 2"},
        {R"({"kind":1})", "invalid type: integer `1`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto value = platform::json::parse(c.text);
        ASSERT_TRUE(value);
        auto read = read_subject_request(*value);
        if (c.error.empty()) {
            // The streamed text is evaluated only when the expectation fails, so `error()` is not
            // asked of a successful result.
            EXPECT_TRUE(read) << read.error().to_string();
        } else {
            ASSERT_FALSE(read);
            // `rfind` with position 0 tests for a prefix, so the table may give just the start of
            // a message, such as "invalid length 2".
            EXPECT_EQ(read.error().detail().rfind(c.error, 0), 0u) << read.error().detail();
        }
    }
    // A repeated kind is refused by the reader before the record is read.
    auto repeated = platform::json::parse(R"({"kind":"changes","kind":"changes"})");
    ASSERT_FALSE(repeated);
    EXPECT_EQ(repeated.error().detail(), "duplicate field `kind`");
}

// `to_json_text` writes members in their declared order, while a dump of `to_json_value` has them
// sorted by name: "epoch, revision, explainers" becomes "epoch, explainers, revision".
TEST(ExplainerWireTest, AbsentMembersAreLeftOutAndTheOrderDependsOnTheForm) {
    Explainer ready;
    ready.id = "d";
    ready.subject = {"/p", "k", true};
    ready.state = ExplainerState::Ready;
    ready.title = "T";
    ready.document_path = "/docs/d.html";
    ready.updated_at = 7;
    ExplainerListResult result{"e", 0, {ready}};
    EXPECT_EQ(to_json_text(result),
              R"({"epoch":"e","revision":0,"explainers":[{"id":"d","subject":{"kind":"changes","projectDirectory":"/p",)"
              R"("changesKey":"k","stale":true},"state":"ready","title":"T","documentPath":"/docs/d.html","updatedAt":7}]})");
    EXPECT_EQ(platform::json::dump(to_json_value(result)),
              R"({"epoch":"e","explainers":[{"documentPath":"/docs/d.html","id":"d","state":"ready","subject":)"
              R"({"changesKey":"k","kind":"changes","projectDirectory":"/p","stale":true},"title":"T","updatedAt":7}],)"
              R"("revision":0})");
    // An empty list is written as `[]` and not left out as an absent member would be.
    EXPECT_EQ(to_json_text(ExplainerListResult{"e", 3, {}}), R"({"epoch":"e","revision":3,"explainers":[]})");

    // `state` is not set here, and the expected text shows that its default is running.
    Explainer running;
    running.id = "r";
    running.subject = {"/p", "k", false};
    running.title = "T";
    // A default document is present, so its zero counts and empty screenshot list are written out;
    // only an absent document is omitted.
    running.html_document = chat::contracts::ChatHtmlDocument{};
    running.error = "x";
    running.started_at = 1;
    running.updated_at = 2;
    EXPECT_EQ(to_json_text(ExplainerStartResult{"e", 1, running}),
              R"({"epoch":"e","revision":1,"explainer":{"id":"r","subject":{"kind":"changes","projectDirectory":"/p",)"
              R"("changesKey":"k","stale":false},"state":"running","title":"T","htmlDocument":{"engine":"codex",)"
              R"("revision":0,"draft":0,"screenshots":[]},"error":"x","startedAt":1,"updatedAt":2}})");
    EXPECT_EQ(platform::json::dump(to_json_value(ExplainersUpdated{"s", "e", 4})),
              R"({"appSessionId":"s","epoch":"e","revision":4})");
}

} // namespace
} // namespace tovalo::services::explainers::wire
