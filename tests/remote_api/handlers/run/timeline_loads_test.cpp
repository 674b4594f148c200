// The four timeline loads: the order of their checks, what reaches the chat
// load services, and the size bound of their answers.
#include "run_fixture.hpp"

namespace tovalo::remote_api::handlers::run::testing {
namespace {

// Builds requests for the four loads from one valid set of params, so a test spells out just what
// it changes. The scripted agents record the calls that reach them, and that is how the tests see
// what a handler passed on.
class TimelineLoads : public RunNamespaceTest {
protected:
    void SetUp() override {
        RunNamespaceTest::SetUp();
        // A failed ASSERT in the base SetUp returns from that function alone. Without this check
        // the scripting would go on with a half-built fixture.
        if (HasFatalFailure()) return;
        script_agents();
    }
    // The session id, thread id, cursor and boundary token carry blanks on purpose: a request that
    // succeeds also shows that they are trimmed. The two flags add the fields that just the thread
    // loads or the page loads accept.
    json base(bool thread, bool page) const {
        json p{{"appSessionId", " " + s1_ + " "}, {"projectDirectory", dir()}, {"pageSize", 5}};
        if (thread) p["threadId"] = " t-1 ";
        if (page) {
            p["beforeCursor"] = " cursor-1 ";
            p["expectedBoundaryToken"] = " boundary-1 ";
        }
        return p;
    }
    // Takes the params by value, so the caller's valid set stays as it was. Nested calls put two
    // errors into one request, and the error that comes back tells which check runs first.
    static json with(json params, const std::string& key, json value) {
        params[key] = std::move(value);
        return params;
    }
};

constexpr const char* kServicePageSize = "Validation error: pageSize must be between 1 and 100";

TEST_F(TimelineLoads, EachMethodChecksItsParamsInOrder) {
    struct Method {
        std::string name;
        bool thread;
        bool page;
    };
    const std::vector<Method> methods = {{"run.chatLoad", false, false},
                                         {"run.chatLoadPageBefore", false, true},
                                         {"run.chatLoadThread", true, false},
                                         {"run.chatLoadThreadPageBefore", true, true}};
    for (const auto& m : methods) {
        const json p = base(m.thread, m.page);
        struct Case {
            json params;
            json expected;
        };
        // Each case starts from a valid request, so the answer can come only from the change
        // named. Decoding refuses -1 and 4294967296, which is 2^32 and one more than a u32 holds.
        // A page size of 0 or 641 decodes and fails the range check, while 101 and 640 pass it and
        // meet the service's lower bound of 100, with code -32004 in place of -32602.
        std::vector<Case> cases = {
            {with(p, "limit", 5), refusal(-32602, "Invalid " + m.name + " params: unknown field `limit`, expected one of " +
                                                      std::string(m.thread ? "`appSessionId`, `projectDirectory`, `threadId`, `pageSize`"
                                                                           : "`appSessionId`, `projectDirectory`, `pageSize`") +
                                                      (m.page ? ", `beforeCursor`, `expectedBoundaryToken`" : ", `anchor`"))},
            {with(p, "pageSize", -1), refusal(-32602, "Invalid " + m.name + " params: invalid value: integer `-1`, expected u32")},
            {with(p, "pageSize", 4294967296ULL),
             refusal(-32602, "Invalid " + m.name + " params: invalid value: integer `4294967296`, expected u32")},
            // The session id first, whatever else is wrong.
            {with(with(p, "appSessionId", "  "), "pageSize", 0), refusal(-32602, "Missing param: appSessionId")},
            // The session and its project before the page size.
            {with(with(p, "projectDirectory", " "), "pageSize", 0), refusal(-32602, "projectDirectory cannot be blank")},
            {with(p, "pageSize", 0), refusal(-32602, "pageSize must be between 1 and 640")},
            {with(p, "pageSize", 641), refusal(-32602, "pageSize must be between 1 and 640")},
            // Let through here, refused by the service with its own bound.
            {with(p, "pageSize", 101), refusal(-32004, kServicePageSize)},
            {with(p, "pageSize", 640), refusal(-32004, kServicePageSize)},
        };
        if (m.thread) {
            // Before the project directory is looked at.
            cases.push_back({with(with(p, "threadId", "   "), "projectDirectory", ""), refusal(-32602, "Missing param: threadId")});
        }
        // With a blank cursor and a page size of 0 the page size is reported; with the valid size
        // 5 the cursor is. A tab counts as blank too.
        if (m.page) {
            cases.push_back({with(with(p, "beforeCursor", " \t"), "pageSize", 0), refusal(-32602, "pageSize must be between 1 and 640")});
            cases.push_back({with(p, "beforeCursor", " \t"), refusal(-32602, "beforeCursor must be a non-blank opaque cursor")});
            cases.push_back({with(p, "expectedBoundaryToken", " "), refusal(-32602, "Missing param: expectedBoundaryToken")});
        } else {
            // The anchor's content is checked after the page size, as the cursor is for the page
            // loads. An empty token and one of blanks are refused alike, and a row anchor needs an
            // id that is not blank.
            cases.push_back({with(with(p, "anchor", {{"kind", "link"}, {"token", "  "}}), "pageSize", 0),
                             refusal(-32602, "pageSize must be between 1 and 640")});
            cases.push_back({with(p, "anchor", {{"kind", "link"}, {"token", "  "}}),
                             refusal(-32602, "anchor.token must be a non-blank opaque token")});
            cases.push_back({with(p, "anchor", {{"kind", "newer"}, {"token", ""}}),
                             refusal(-32602, "anchor.token must be a non-blank opaque token")});
            cases.push_back({with(p, "anchor", {{"kind", "row"}, {"row", {{"type", "user"}, {"id", " "}}}}),
                             refusal(-32602, "anchor.row must name the type and the id of a block")});
        }
        for (const auto& c : cases) EXPECT_EQ(ask(m.name, c.params), c.expected) << m.name << " " << c.params.dump();
        if (!m.page) {
            // An unknown kind fails while the params are decoded. Just the code and the start of
            // the message are compared, which leaves the wording of the rest open.
            const auto other = ask(m.name, with(p, "anchor", {{"kind", "other"}}));
            EXPECT_EQ(other["code"], -32602) << other.dump();
            EXPECT_TRUE(other["message"].get<std::string>().starts_with("Invalid " + m.name + " params: ")) << other.dump();
        }
    }
    EXPECT_TRUE(agents_->take_calls().empty()) << "no refused request reaches an agent";
}

TEST_F(TimelineLoads, TheServicesGetTheTrimmedValuesAndNoProjectDirectory) {
    // Different tokens for the window and the page show in each answer which of the two scripted
    // results was served.
    agents_->window.value().boundary_token = "b-window";
    agents_->page.value().boundary_token = "b-page";
    // An explicit null anchor counts as none: the first call expected below is a plain "window",
    // not an "anchored" one.
    const auto loaded = ask("run.chatLoad", with(base(false, false), "anchor", nullptr));
    EXPECT_EQ(loaded["boundaryToken"], "b-window") << loaded.dump();
    EXPECT_TRUE(loaded.contains("anchorNotice")) << "every member of the window, null when absent";
    EXPECT_EQ(ask("run.chatLoadPageBefore", base(false, true))["boundaryToken"], "b-page");
    EXPECT_EQ(ask("run.chatLoadThread", base(true, false))["boundaryToken"], "b-window");
    EXPECT_EQ(ask("run.chatLoadThreadPageBefore", base(true, true))["boundaryToken"], "b-page");
    // An array holds the fields in their declared order.
    EXPECT_EQ(ask("run.chatLoad", json::array({s1_, dir(), 1, nullptr}))["boundaryToken"], "b-window");
    const auto row = ask("run.chatLoad", with(base(false, false), "anchor", {{"kind", "row"}, {"row", {{"type", "user"}, {"id", "u1"}}}}));
    EXPECT_EQ(row["boundaryToken"], "b-window") << row.dump();

    // Compared as a whole, so a missing, extra or reordered call fails. The ids arrive without
    // their blanks. The array request carries its own page size of 1, and the row anchor arrives
    // as 40 although the request said 5.
    const std::vector<AgentCall> expected = {
        {"window", s1_, std::nullopt, 5, {}, {}, false, {}, {}},
        {"page", s1_, std::nullopt, 5, "cursor-1", "boundary-1", false, {}, {}},
        {"thread", s1_, "t-1", 5, {}, {}, false, {}, {}},
        {"thread-page", s1_, "t-1", 5, "cursor-1", "boundary-1", false, {}, {}},
        {"window", s1_, std::nullopt, 1, {}, {}, false, {}, {}},
        {"anchored", s1_, std::nullopt, 40, {}, {}, false, {}, {}},
    };
    EXPECT_EQ(agents_->take_calls(), expected);
}

TEST_F(TimelineLoads, AnAnswerOfMoreThanEightMebibytesIsRefused) {
    // Measures the answer with an empty token, then fills the token with the bytes that are left.
    // The letter b takes one byte and needs no escape, so the text comes out at exactly the size
    // asked for. The size must not be below that of the empty answer, or the unsigned subtraction
    // wraps.
    const auto sized = [](std::size_t bytes) {
        ChatLoadResult window;
        const std::size_t empty = compact_json_size(chat::presentation::models::timeline_blocks::page::into_value(window));
        window.boundary_token.assign(bytes - empty, 'b');
        return window;
    };
    agents_->window = sized(kMaxChatResponseBytes);
    const auto fits = call("run.chatLoad", base(false, false));
    ASSERT_FALSE(fits.error) << fits.error->message;
    EXPECT_EQ(fits.result->dump().size(), kMaxChatResponseBytes);

    // The bound itself still fits; a single byte more is refused, for the session and the thread
    // load alike.
    agents_->window = sized(kMaxChatResponseBytes + 1);
    for (const bool thread : {false, true}) {
        const auto refused = call(thread ? "run.chatLoadThread" : "run.chatLoad", base(thread, false));
        ASSERT_TRUE(refused.error);
        EXPECT_EQ(*refused.error, RpcError::timeline_snapshot_too_large());
        // The literal values are checked besides the factory's result, since a change inside the
        // factory would alter both sides of the comparison above.
        EXPECT_EQ(refused.error->code, -32006);
        EXPECT_EQ(refused.error->message, "Timeline snapshot is too large");
        EXPECT_EQ(refused.error->data, (json{{"errorCode", "TIMELINE_SNAPSHOT_TOO_LARGE"},
                                             {"retryable", true},
                                             {"recoveryAction", "loadLatest"}}));
    }
}

TEST(CompactJsonSize, CountsTheBytesOfTheCompactText) {
    // The string holds a two-byte letter, which stays unescaped, and a newline and quotes, which
    // take two bytes each as escapes. The last value is not valid UTF-8: each of its two bytes
    // becomes a three-byte replacement character, 8 bytes with the quotes.
    for (const json& value : {json(nullptr), json("é\n\"x\""), json{{"b", {1, 2.5, true}}, {"a", json::object()}},
                              json(std::string("\xff\xfe", 2))}) {
        // The default error handler of dump throws on invalid UTF-8, so the replacing one is named
        // here.
        EXPECT_EQ(compact_json_size(value), value.dump(-1, ' ', false, json::error_handler_t::replace).size())
            << value.dump(-1, ' ', false, json::error_handler_t::replace);
    }
}

} // namespace
} // namespace tovalo::remote_api::handlers::run::testing
