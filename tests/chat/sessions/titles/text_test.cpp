/*
 * Checks the text rules behind session titles: cleaning a model's answer, cutting a provisional
 * title from the first message, and choosing the text that a title is made from. The first two are
 * tables of input and result. The provisional title goes through the same kind of cleaning, but
 * where cleaning an answer may yield nothing, it falls back to "Fresh chat".
 */
#include "chat/sessions/titles/text.hpp"

#include "chat/session_messages/envelope/envelope.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tovalo::chat::sessions::titles::text {
namespace {

TEST(SessionTitleText, CleaningAnAgentAnswer) {
    struct Case {
        std::string raw;
        std::optional<std::string> expected;
    };
    // The limit is 36 characters. Up to "runs" the text has 35, and " now" would make 39, so the
    // last word is dropped whole.
    const std::string forty = "Fix the flaky login test in CI runs now";  // 39 characters of short words
    const std::string fifty(50, 'x');
    // Only the exact label "Title" is removed, in any letter case, so "Plan:" and "Titles:" stay.
    // A first word that is too long is cut at 36, while a later one is dropped. The accented row
    // keeps 28 characters, which take 39 bytes, so a limit counted in bytes would cut it sooner.
    const std::vector<Case> cases = {
        {"\"Fix login error.\"", "Fix login error"},
        {"**Title:** Refactor auth flow", "Refactor auth flow"},
        {"TITLE : Build cache", "Build cache"},
        {"title: Build cache", "Build cache"},
        {"Plan: build cache", "Plan: build cache"},
        {"My title: build: cache", "My title: build: cache"},
        {"Titles: build cache", "Titles: build cache"},
        {"\n   \nSecond line title\nthird line", "Second line title"},
        {"\r\nWindows line\r\nnext", "Windows line"},
        {"- Item -", "Item"},
        {"Done...", "Done"},
        {"Why?", "Why?"},
        {"  Fix \t the   flaky\u00a0tests  ", "Fix the flaky tests"},
        {"`Title: Fix flaky tests.`", "Fix flaky tests"},
        {"Title: Fix flaky tests.", "Fix flaky tests"},
        {"\"\"**  ''``", std::nullopt},
        {"   ", std::nullopt},
        {"", std::nullopt},
        {"Title:", std::nullopt},
        {forty, "Fix the flaky login test in CI runs"},
        {fifty, std::string(36, 'x')},
        {"Short " + fifty + " tail", "Short"},
        {"Ünïcödé wörds àré cöüntéd äs chäräctërs", "Ünïcödé wörds àré cöüntéd äs"},
        {std::string(36, 'y'), std::string(36, 'y')},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_generated_title(c.raw), c.expected) << '"' << c.raw << '"';
}

TEST(SessionTitleText, TheProvisionalTitleIsTheFirstFourWordsOfTheFirstLineOrFreshChat) {
    struct Case {
        std::string source;
        std::string expected;
    };
    // The four words are taken before cleaning: "**Title:** rename the thing" loses its label
    // afterwards, which leaves three words and no "now".
    const std::vector<Case> cases = {
        {"\n  \nplease fix the failing login test in CI", "please fix the failing"},
        {"Hello", "Hello"},
        {"  **Title:** rename   the thing now please", "rename the thing"},
        {"", "Fresh chat"},
        {" \n\t\n ", "Fresh chat"},
        {"\"\" ** ``", "Fresh chat"},
        {"one two three four\nfive", "one two three four"},
    };
    for (const auto& c : cases) EXPECT_EQ(local_title_from_first_message(c.source), c.expected) << c.source;
}

TEST(SessionTitleText, TheSourceIsTheTrimmedTextOrTheBodyOfAMessageFromAnotherSession) {
    EXPECT_EQ(title_source_text("  fix it \n"), "fix it");
    EXPECT_EQ(title_source_text(" \n "), "");

    session_messages::SessionMessageOrigin origin;
    origin.sender = {"session-a", "Sender", runtime::ChatAgent::Claude};
    const std::string envelope = session_messages::envelope::envelope(origin, "Please review the parser");
    const auto incoming = session_messages::envelope::incoming_session_message(std::nullopt, envelope);
    ASSERT_TRUE(incoming);
    // Compared with what the envelope parser returns, so the test does not depend on how the body
    // is laid out. The two searches below make sure that it holds the message and not the header.
    EXPECT_EQ(title_source_text(envelope), incoming->message);
    EXPECT_NE(title_source_text(envelope).find("Please review the parser"), std::string::npos);
    EXPECT_EQ(title_source_text(envelope).find(session_messages::envelope::kHeader), std::string::npos);
}

} // namespace
} // namespace tovalo::chat::sessions::titles::text
