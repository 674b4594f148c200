// The standing instructions of Codex threads and Claude runs: the rule blocks
// byte for byte and how the parts are joined for each reply style.
#include "agents/session_rules/session_rules.hpp"

#include <gtest/gtest.h>

namespace tovalo::agents::session_rules {
namespace {

using reply_style::ReplyStyle;

// The rules are repeated here and not taken from the code under test. A change of wording must
// therefore be made in both places, which keeps it from happening unnoticed.
const char* const kDirectionRules =
    R"(Directions. When the user or another agent gives you an explicit direction, do one of these three things:
1. Do it. Do all of it. Report each part as done. If you cannot do a part, say which part and why.
2. Ask. If the direction has two or more meanings that give different results, ask one short question. If a normal default is clear, use that default. Say which default you used.
3. Object. A direction is wrong when it causes a fault, when it conflicts with a fact or a rule, or when a better way exists. If the direction is wrong, say why. Give the evidence. Then wait for a decision. If the user already confirmed the direction, do it.
Do not do a different thing without saying so. Do not stop after only a part of the direction. Do not move a part to "later" or "out of scope" without asking. Permission and safety rules always apply. An unsafe or unpermitted direction gets an objection.)";

// One block with single line feeds inside. An empty line in it would break the count of separators
// in the last test.
const char* const kHtmlDocumentRules = R"(Requested HTML documents. Create a document only when the user asks for one.
The main agent owns the brief and final review. Give a native subagent this brief: reader, question, answer, verified facts, source evidence, limits, and exact output path.
Describe the main visual: what the reader sees, changes, and learns. Pass the relevant conversation facts; the author must not guess missing context.
The author writes one self-contained HTML file with normal file tools. An assigned document author completes its task without further delegation.
Do not add document-specific tools, generators, or review services. Use local design skills and examples when they help.
Keep the file outside the repository unless the user specifies a repository destination.
Start with the answer, a short lead, and a substantial explanatory visual in the first screen.
Use clear type hierarchy, short text, and diagrams or charts that explain the subject. Avoid repeated text cards and decorative controls.
Keep body text at least 16 px and essential figure labels at least 14 px after rendering.
Redraw dense figures for phones. Keep symbols large enough to distinguish and count.
Use inline styles, scripts, and SVG. Support light and dark themes, keyboard access, reduced motion, and a useful static view.
Use the preview's --tvo-* theme colors with fallbacks. Do not require external scripts, fonts, or network requests.
Use links only for useful evidence or page navigation. Test each destination. Show source paths as plain text when the viewer cannot open them.
The author tests controls and captures phone and desktop screenshots in both themes with normal browser tools.
The main agent reads the actual screenshots at reading size and checks the facts. Request specific repairs before accepting the document.
Return a file link. Report unavailable checks accurately. Valid HTML and passing measurements alone do not prove visual quality.)";

// This rule and the next appear only in the Claude instructions. The Codex cases below expect
// neither.
const char* const kClaudeQuestionRule =
    "To ask the user a question, use AskUserQuestion. It does not wait: the user answers in a later message.";

// Adjacent literals are joined without a space, so each piece that continues a sentence ends with
// its own space.
const char* const kClaudeSessionMessagesRule =
    "This conversation is an Tovalo session. To message another Tovalo session, use the tovalo send_session_message "
    "tool. To find that session, use tovalo maintain_sessions. SendMessage and ListAgents cannot reach Tovalo "
    "sessions.";

// Pins each block alone. When the joined texts fail but this test passes, the fault is in the
// order or the separators and not in the wording.
TEST(SessionRules, EachBlockByteForByte) {
    EXPECT_EQ(direction_rules(), kDirectionRules);
    EXPECT_EQ(html_document_rules(), kHtmlDocumentRules);
    EXPECT_EQ(claude_question_rule(), kClaudeQuestionRule);
    EXPECT_EQ(claude_session_messages_rule(), kClaudeSessionMessagesRule);
}

// Codex gets base text, directions, HTML rules. Claude gets question rule, session messages rule,
// directions, HTML rules. In both, the reply style is the last part and is left out for the
// default style.
TEST(SessionRules, PartsAreJoinedByTwoLineFeedsAndEndWithTheReplyStyleOnlyForSte) {
    const std::string direction = kDirectionRules;
    const std::string html = kHtmlDocumentRules;
    // Taken from the function and not repeated, because the reply style tests already pin its
    // wording. Only its place is of interest here.
    const std::string ste = reply_style::ste_reply_instructions();
    // The results are computed while the table is built, and the first field only names the row in
    // a failure.
    struct Case {
        const char* what;
        std::string got;
        std::string expected;
    } cases[] = {
        {"codex, ste", codex_instructions("Base text.", ReplyStyle::Ste),
         "Base text.\n\n" + direction + "\n\n" + html + "\n\n" + ste},
        {"codex, default", codex_instructions("Base text.", ReplyStyle::Default),
         "Base text.\n\n" + direction + "\n\n" + html},
        {"claude, ste", claude_instructions(ReplyStyle::Ste),
         std::string(kClaudeQuestionRule) + "\n\n" + kClaudeSessionMessagesRule + "\n\n" + direction + "\n\n" + html +
             "\n\n" + ste},
        {"claude, default", claude_instructions(ReplyStyle::Default),
         std::string(kClaudeQuestionRule) + "\n\n" + kClaudeSessionMessagesRule + "\n\n" + direction + "\n\n" + html},
    };
    // For the default style the expected text stops right after the HTML rules, so a separator
    // left over for the missing part would fail.
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
    // Within the Claude instructions only the separators are empty lines.
    const std::string claude = claude_instructions(ReplyStyle::Ste);
    // Five parts need four separators. A count of four therefore also shows that no part has an
    // empty line of its own.
    std::size_t empty_lines = 0;
    // The search resumes behind both line feeds, so one separator is counted once.
    for (auto at = claude.find("\n\n"); at != std::string::npos; at = claude.find("\n\n", at + 2)) ++empty_lines;
    EXPECT_EQ(empty_lines, 4u);
    // The count alone would miss a part that begins or ends with a line feed: three in a row still
    // count as one separator, since only one is left after the first match.
    EXPECT_EQ(claude.find("\n\n\n"), std::string::npos);
}

} // namespace
} // namespace tovalo::agents::session_rules
