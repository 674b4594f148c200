/*
 * Covers the JSON forms of a session, its summary and the request that creates one, along with the
 * lookup of session ids by directory. Most tests start from one valid sample session and change a
 * single aspect of it. Text output keeps the declared key order, while value output sorts its
 * keys. Reading a stored session is strict about required keys and types, whereas a create request
 * treats null as absent for its optional fields.
 */
#include "runtime/session.hpp"

#include "platform/json/json.hpp"

#include <gtest/gtest.h>

namespace tovalo::runtime {
namespace {

namespace pj = platform::json;

// The two times differ by 500 and the two directories differ as well, so fields swapped by a
// writer or reader show up. The task description, the prompt and the chat settings keep their
// defaults.
Session sample() {
    Session s;
    s.agent = ChatAgent::Claude;
    s.id = "s1";
    s.name = "Name";
    s.title_source = SessionTitleSource::Placeholder;
    s.project_directory = "/w/p";
    s.project_root_directory = "/p";
    s.project_hash = "h";
    s.created_at = 1700000000000;
    s.updated_at = 1700000000500;
    return s;
}

// Text input is needed wherever a test depends on repeated keys or on how a number is spelled.
Result<Session> session_from(std::string_view text) { return pj::read_text(text, read_session); }
Result<CreateSessionRequest> request_from(std::string_view text) {
    return pj::read_text(text, read_create_session_request);
}

// This is how default settings are written, and it is embedded in the expected session text below.
constexpr std::string_view kSettingsText = R"({"model":null,"reasoningEffort":null,"accessMode":null,"revision":0})";

TEST(SessionJson, TextListsEveryKeyInDeclaredOrder) {
    // Absent optional fields are written as null and not dropped, so readers of this text can
    // count on every key being there.
    EXPECT_EQ(to_json_text(sample()),
              std::string(R"({"agent":"claude","id":"s1","name":"Name","titleSource":"placeholder",)"
                          R"("projectDirectory":"/w/p","projectRootDirectory":"/p","projectHash":"h",)"
                          R"("taskDescription":null,"createdAt":1700000000000,"updatedAt":1700000000500,)"
                          R"("videoAnalysisPrompt":null,"chatSettings":)") +
                  std::string(kSettingsText) + "}");
}

TEST(SessionJson, ValueSortsKeys) {
    const auto text = pj::dump(to_json_value(sample()));
    // Sorting reaches into nested objects too: chatSettings moves up behind agent, and accessMode
    // comes first inside it.
    EXPECT_TRUE(text.starts_with(R"({"agent":"claude","chatSettings":{"accessMode":null,)")) << text;
    EXPECT_TRUE(text.ends_with(R"("videoAnalysisPrompt":null})")) << text;
}

TEST(SessionJson, SummaryHasNoTaskOrPromptKeysButCarriesSettings) {
    auto s = sample();
    // The task description and prompt are filled in so that their keys are missing because of the
    // summary itself, not because there was nothing to write.
    s.task_description = "t";
    s.video_analysis_prompt = "v";
    s.chat_settings = SessionChatSettings{"m", "e", "read-only", 4};
    EXPECT_EQ(to_json_text(SessionSummary::from_session(s)),
              R"({"agent":"claude","id":"s1","name":"Name","titleSource":"placeholder","projectDirectory":"/w/p",)"
              R"("projectRootDirectory":"/p","projectHash":"h","createdAt":1700000000000,)"
              R"("updatedAt":1700000000500,"chatSettings":{"model":"m","reasoningEffort":"e",)"
              R"("accessMode":"read-only","revision":4}})");
    const auto value = to_json_value(SessionSummary::from_session(s));
    // The value form is checked separately because it is built by another function than the text
    // above.
    EXPECT_FALSE(value.contains("taskDescription"));
    EXPECT_FALSE(value.contains("videoAnalysisPrompt"));
    EXPECT_EQ(value["chatSettings"].size(), 4u);
}

TEST(SessionJson, OptionalAndListForms) {
    // An absent session is the JSON word null, not an empty object.
    EXPECT_EQ(to_json_text(std::optional<Session>{}), "null");
    EXPECT_EQ(to_json_text(std::vector<Session>{}), "[]");
    EXPECT_EQ(to_json_text(std::vector<SessionSummary>{}), "[]");
    // The list is the plain concatenation of the single texts with a comma and no spaces.
    const auto two = to_json_text(std::vector<Session>{sample(), sample()});
    EXPECT_EQ(two, "[" + to_json_text(sample()) + "," + to_json_text(sample()) + "]");
}

TEST(SessionJson, RoundTrips) {
    auto s = sample();
    // The line break and the quotes must be escaped on writing and restored on reading.
    s.task_description = "line\nwith \"quotes\"";
    // An unknown access mode and a negative revision are carried through, since reading a session
    // does not validate them.
    s.chat_settings = SessionChatSettings{"m", std::nullopt, "x", -2};
    EXPECT_EQ(session_from(to_json_text(s)), s);
    // The same session also goes through the parsed value, which takes a different path from the
    // text above.
    EXPECT_EQ(read_session(to_json_value(s)), s);
}

TEST(SessionJson, MissingSettingsGiveDefaultsButNullIsRefused) {
    auto value = to_json_value(sample());
    // Without the key, the settings fall back to defaults, so stored sessions that lack it stay
    // readable. An explicit null is a different case and is refused below.
    value.erase("chatSettings");
    auto read = read_session(value);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->chat_settings, SessionChatSettings{});
    value["chatSettings"] = nullptr;
    EXPECT_EQ(read_session(value).error().detail(), "invalid type: null, expected struct SessionChatSettings");
}

TEST(SessionJson, ReadingRefusals) {
    // Each edit works on a fresh valid value, so one case cannot affect the next. The error text
    // is compared in full.
    struct Case {
        const char* what;
        std::function<void(nlohmann::json&)> edit;
        const char* error;
    };
    const Case cases[] = {
        {"title case", [](auto& v) { v["titleSource"] = "Generated"; },
         "unknown variant `Generated`, expected one of `placeholder`, `generated`, `user`"},
        {"title null", [](auto& v) { v["titleSource"] = nullptr; }, "invalid type: null, expected a string"},
        {"title missing", [](auto& v) { v.erase("titleSource"); }, "missing field `titleSource`"},
        {"agent case", [](auto& v) { v["agent"] = "Claude"; },
         "unknown variant `Claude`, expected `codex` or `claude`"},
        {"first missing in declared order",
         [](auto& v) {
             // updatedAt is erased first, yet the error names id. The report follows the declared
             // field order, not the order of removal.
             v.erase("updatedAt");
             v.erase("id");
         },
         "missing field `id`"},
        {"fraction", [](auto& v) { v["createdAt"] = 1.5; }, "invalid type: floating point `1.5`, expected i64"},
        {"digits as string", [](auto& v) { v["updatedAt"] = "5"; }, "invalid type: string \"5\", expected i64"},
        {"snake case only",
         [](auto& v) {
             // The value is kept under the snake case name before the real key goes, which shows
             // that the old spelling is not accepted as an alias.
             v["project_directory"] = v["projectDirectory"];
             v.erase("projectDirectory");
         },
         "missing field `projectDirectory`"},
        {"not an object", [](auto& v) { v = nlohmann::json::array(); },
         "invalid type: sequence, expected struct Session"},
    };
    for (const auto& c : cases) {
        auto value = to_json_value(sample());
        c.edit(value);
        auto r = read_session(value);
        ASSERT_FALSE(r) << c.what;
        // The kind is the same for a missing key, a wrong type and an unknown variant; only the
        // detail tells them apart.
        EXPECT_EQ(r.error().kind(), ErrorKind::JsonError);
        EXPECT_EQ(r.error().detail(), c.error) << c.what;
    }
}

TEST(SessionJson, RepeatedKeyOrOutOfRangeTimeInTextIsRefused) {
    auto text = to_json_text(sample());
    // Position 1 is right after the opening brace, so the text holds id twice, first "dup" and
    // later "s1".
    text.insert(1, R"("id":"dup",)");
    EXPECT_EQ(session_from(text).error().detail(), "duplicate field `id`");
    auto big = to_json_text(sample());
    // The 13 digits are the creation time, which differs from the update time, so find hits the
    // right field. The replacement is 2 to the power of 63, one more than a signed 64-bit integer
    // can hold.
    big.replace(big.find("1700000000000"), 13, "9223372036854775808");
    EXPECT_EQ(session_from(big).error().detail(),
              "invalid value: integer `9223372036854775808`, expected i64");
    auto exponent = to_json_text(sample());
    // 1.7e12 equals the original number, but its spelling makes it a floating point value, which
    // is refused for a time.
    exponent.replace(exponent.find("1700000000000"), 13, "1.7e12");
    EXPECT_FALSE(session_from(exponent));
}

TEST(CreateSessionRequest, MinimalRequestLeavesEverythingElseAbsent) {
    auto r = request_from(R"({"agent":"codex","projectDirectory":"/a","projectRootDirectory":"/b"})");
    ASSERT_TRUE(r);
    CreateSessionRequest expected;
    expected.agent = ChatAgent::Codex;
    expected.project_directory = "/a";
    expected.project_root_directory = "/b";
    // Comparing the whole request means that a default filled in by the reader for any left-out
    // field fails the test.
    EXPECT_EQ(*r, expected);
}

TEST(CreateSessionRequest, NullsAreAbsentAndUnknownKeysIgnored) {
    // updatedAt and chatSettings hold values that would be wrong in a session. They are no fields
    // of a request, so their content is never examined, while createdAt and conversationId are
    // read.
    auto r = request_from(R"({"agent":"claude","id":null,"name":null,"titleSource":null,"projectDirectory":"/a",)"
                          R"("projectRootDirectory":"/b","createdAt":12,"updatedAt":"ignored",)"
                          R"("chatSettings":{"bad":true},"conversationId":"c"})");
    ASSERT_TRUE(r) << r.error().detail();
    EXPECT_FALSE(r->id);
    EXPECT_FALSE(r->name);
    EXPECT_FALSE(r->title_source);
    EXPECT_EQ(r->created_at, 12);
    EXPECT_EQ(r->conversation_id, "c");
}

TEST(CreateSessionRequest, Refusals) {
    EXPECT_EQ(request_from(R"({"agent":"codex","project_directory":"/a","projectRootDirectory":"/b"})")
                  .error()
                  .detail(),
              "missing field `projectDirectory`");
    EXPECT_EQ(request_from(R"({"projectDirectory":"/a","projectRootDirectory":"/b"})").error().detail(),
              "missing field `agent`");
    // Even 1.0, which has no fractional part, is refused because it is written as a floating point
    // number.
    EXPECT_EQ(request_from(R"({"agent":"codex","projectDirectory":"/a","projectRootDirectory":"/b","createdAt":1.0})")
                  .error()
                  .detail(),
              "invalid type: floating point `1.0`, expected i64");
    EXPECT_EQ(request_from(R"({"agent":"codex","projectDirectory":"/a","projectRootDirectory":"/b","createdAt":"1"})")
                  .error()
                  .detail(),
              "invalid type: string \"1\", expected i64");
    EXPECT_FALSE(request_from(R"({"agent":"codex","projectDirectory":"/a","projectRootDirectory":"/b","titleSource":"User"})"));
    // The repeated key has the same value both times and is still refused.
    EXPECT_FALSE(request_from(R"({"agent":"codex","projectDirectory":"/a","projectDirectory":"/a","projectRootDirectory":"/b"})"));
}

TEST(TitleSource, OptionalForms) {
    // Null gives a successful read without a title source, whereas the same null inside a session
    // is an error.
    EXPECT_EQ(read_optional_session_title_source(nlohmann::json(nullptr)).value(), std::nullopt);
    EXPECT_EQ(read_optional_session_title_source(nlohmann::json("user")).value(), SessionTitleSource::User);
    EXPECT_EQ(pj::dump(to_json_value(std::optional<SessionTitleSource>{})), "null");
    EXPECT_EQ(pj::dump(to_json_value(SessionTitleSource::Generated)), "\"generated\"");
}

TEST(ProjectSessionIds, ExactDirectoryMatchInListOrder) {
    std::vector<Session> sessions;
    // The directories differ by a trailing slash, by case or entirely. Only an exact string match
    // counts, so no path normalisation takes place.
    for (auto [id, dir] : {std::pair{"a", "/p"}, {"b", "/p/"}, {"c", "/P"}, {"d", "/p"}, {"e", "/q"}}) {
        auto s = sample();
        s.id = id;
        s.project_directory = dir;
        sessions.push_back(s);
    }
    // The sample gives all five sessions the root directory "/p". That b, c and e are left out
    // shows that the project directory is compared and not the root.
    EXPECT_EQ(project_session_ids(sessions, "/p"), (std::vector<std::string>{"a", "d"}));
    EXPECT_TRUE(project_session_ids({}, "/p").empty());
}

} // namespace
} // namespace tovalo::runtime
