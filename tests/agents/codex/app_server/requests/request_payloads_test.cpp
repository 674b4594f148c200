// The shared request pieces: a turn's input and the thread id of a reply.
#include "agents/codex/app_server/requests/request_payloads.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tovalo::agents::codex::app_server::requests::request_payloads {
namespace {

using json = nlohmann::json;

TEST(RequestPayloads, TheInputIsTheItemsWhenThereAreAnyElseOneTextItem) {
    EXPECT_EQ(request_input_items("", {}),
              json::parse(R"([{"type":"text","text":"","text_elements":[]}])"));
    EXPECT_EQ(request_input_items(" two words ", {}),
              json::parse(R"([{"type":"text","text":" two words ","text_elements":[]}])"));
    const std::vector<json> items{json{{"type", "image"}}, json{{"type", "text"}, {"text", "x"}}};
    EXPECT_EQ(request_input_items("unused", items), json(items));
}

TEST(RequestPayloads, TheThreadIdMustBeAStringUnderThread) {
    struct Case {
        json result;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {json::parse(R"({"thread":{"id":" t "}})"), " t "},
        {json::parse(R"({"thread":{"id":7}})"), "External service error: thread/resume returned no thread id"},
        {json::parse(R"({"thread":"t"})"), "External service error: thread/resume returned no thread id"},
        {json::parse(R"({"id":"t"})"), "External service error: thread/resume returned no thread id"},
        {json(), "External service error: thread/resume returned no thread id"},
    };
    for (const auto& c : cases) {
        auto id = thread_id_from_response(c.result, "thread/resume");
        EXPECT_EQ(id ? *id : id.error().to_string(), c.expected) << c.result.dump();
    }
}

} // namespace
} // namespace tovalo::agents::codex::app_server::requests::request_payloads
