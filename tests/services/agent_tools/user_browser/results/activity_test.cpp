/*
 * Compares the text made from browser activity results (logs, dialogs, emulation, downloads and
 * page events) with exact expected strings. Most tests are tables of Golden cases: the JSON goes
 * through fixture, the formatter runs on the parsed value, and the case name is printed on a
 * mismatch. The parse keeps integers and floats apart, which many cases rely on, since 3.0 does
 * not count as an integer id or seq. Other cases feed missing, null, blank or wrongly typed values
 * and pin the default that replaces them. The cap on log entries is tested with generated lists
 * instead, built by logs_with and counted by count_lines_starting.
 */
#include "services/agent_tools/user_browser/results/activity.hpp"

#include "fixture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tovalo::services::agent_tools::user_browser::results::activity {
namespace {

using testing::fixture;
using testing::Golden;

TEST(BrowserActivityText, QuotedTexts) {
    // 300 characters is the longest text that is quoted whole, so this string sits exactly on the
    // limit.
    const std::string a300(300, 'a');
    EXPECT_EQ(activity::quoted(a300), "\"" + a300 + "\"");
    // The 301st character is replaced by an ellipsis (three bytes in UTF-8), which stands inside
    // the closing quote.
    EXPECT_EQ(activity::quoted(a300 + "b"), "\"" + a300 + "\xE2\x80\xA6\"");
    // Characters, not bytes: 300 two-byte characters stay whole.
    std::string e300;
    for (int i = 0; i < 300; ++i) e300 += "\xC3\xA9";
    EXPECT_EQ(activity::quoted(e300), "\"" + e300 + "\"");
    // The input holds a real line break, two quotes and one backslash; the raw string on the right
    // shows them escaped, so a quoted text can never break the line it stands in.
    EXPECT_EQ(activity::quoted("two\nlines \"q\" \\"), R"("two\nlines \"q\" \\")");
    EXPECT_EQ(activity::quoted(""), "\"\"");
}

TEST(BrowserActivityText, LogLines) {
    // Missing values become seq 0, kind log and level info, while a missing time leaves its place
    // empty, hence the two spaces in "#2  console". A frame key decides the location by being
    // there: an object replaces the entry's own url and line, and null removes the location.
    // Network entries leave out their text and write the method as JSON, so "GET" keeps its quotes
    // and ["POST"] its brackets. Only a real true adds (canceled); the text "yes" does not.
    const Golden cases[] = {
        {"console entry carries its own location",
         R"({"seq": 12, "time": "10:00:01.200", "kind": "console", "level": "error", "text": "boom",
             "url": "https://a.test/app.js", "line": 12, "column": 4, "functionName": "init"})",
         R"(- #12 10:00:01.200 console error: "boom" at init "https://a.test/app.js:12:4")"},
        {"frame object replaces the entry's location",
         R"({"seq": 2, "kind": "console", "text": "x", "url": "https://ignored.test", "line": 1,
             "frame": {"url": "https://f.test/x.js", "line": 12}})",
         R"(- #2  console info: "x" at "https://f.test/x.js:12")"},
        {"null frame has no location", R"({"seq": 3, "text": "y", "url": "https://e.test", "frame": null})",
         R"(- #3  log info: "y")"},
        {"column without line", R"({"url": " u.js ", "column": 5})", R"(- #0  log info: at "u.js:5")"},
        {"fractional seq", R"({"seq": 3.0, "time": " t ", "level": " warn ", "text": 5})", "- #0 t log warn:"},
        {"message stays on one line", R"({"seq": 1, "text": "two\nlines"})", R"(- #1  log info: "two\nlines")"},
        {"network entry",
         R"({"seq": 7, "time": "t", "kind": "network", "level": "error", "method": "GET", "status": 404,
             "statusText": null, "url": "https://a.test/x", "canceled": true, "text": "ignored"})",
         R"(- #7 t network error: "GET" 404 "https://a.test/x" (canceled))"},
        {"network entry with error and odd values",
         R"({"kind": "network", "error": "net::ERR_FAILED", "status": 0.5, "method": ["POST"], "canceled": "yes"})",
         R"(- #0  network info: ["POST"] 0.5 "net::ERR_FAILED")"},
    };
    for (const auto& c : cases) EXPECT_EQ(log_line(fixture(c.result)), c.text) << c.name;
}

TEST(BrowserActivityText, LogsLayout) {
    // A nextSince of 0 is still a usable cursor and gets its line, while a droppedCount of 0 says
    // nothing and gets none. Watching needs a real boolean, so the text "true" reads as no, and
    // entries that are no array count as 0. The tab line follows a blank line, and the entries
    // come straight after it.
    const Golden cases[] = {
        {"every part",
         R"({"entries": [{"seq": 1, "time": "10:00", "kind": "console", "level": "log", "text": "hi"}],
             "watching": true, "nextSince": 0, "droppedCount": 4, "note": " keep ", "warnings": ["w"],
             "tab": {"id": 3}})",
         "Browser `logs` completed.\n- Watching: yes\n- Entries: 1, oldest first.\n"
         "- nextSince: 0. Pass it as since to get only newer entries.\n"
         "- Dropped: 4 older entries, because a tab keeps only its newest entries.\n- Note: keep\n\nWarnings\n- w\n\n"
         "- Tab: tab #3: Untitled\n- #1 10:00 console log: \"hi\""},
        {"nothing", "{}", "Browser `logs` completed.\n- Watching: no\n- Entries: 0, oldest first."},
        {"zero dropped, entries not an array", R"({"entries": {"seq": 1}, "droppedCount": 0, "watching": "true"})",
         "Browser `logs` completed.\n- Watching: no\n- Entries: 0, oldest first."},
    };
    for (const auto& c : cases) EXPECT_EQ(format_logs_result(fixture(c.result)), c.text) << c.name;
}

// Builds and formats a log of count entries with the texts m1, m2 and so on. With
// last_shown_has_seq false, only entry 80 loses its seq, the one entry the cursor for the next
// call is taken from.
std::string logs_with(std::size_t count, bool last_shown_has_seq) {
    nlohmann::json entries = nlohmann::json::array();
    for (std::size_t i = 1; i <= count; ++i) {
        nlohmann::json entry = {{"kind", "console"}, {"text", fmt::format("m{}", i)}};
        // Counting from 1 gives entry 80 the seq 437 + 80 = 517, the value expected after since=
        // below. The offset keeps seq and position apart, so using one for the other would show.
        if (i != 80 || last_shown_has_seq) entry["seq"] = 437 + i;
        entries.push_back(entry);
    }
    return format_logs_result(nlohmann::json{{"entries", entries}});
}

// Counts the lines that begin with prefix by moving from one line break to the next. A prefix
// further along a line is not counted, which matters because a quoted message could contain the
// same characters.
std::size_t count_lines_starting(const std::string& text, std::string_view prefix) {
    std::size_t n = 0;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = text.find('\n', start);
        // compare throws only when start is beyond the end of the text. After a final line break
        // start equals the size, which is allowed and compares an empty rest.
        if (text.compare(start, prefix.size(), prefix) == 0) ++n;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return n;
}

TEST(BrowserActivityText, LogsShowAtMostEightyEntries) {
    const auto hundred = logs_with(100, true);
    // The cursor is the seq of the last entry shown, not of the last one received: 517 for m80, so
    // that the next call continues with m81.
    EXPECT_NE(hundred.find("- Entries: the first 80 of 100, oldest first. Call logs with since=517 for the rest."),
              std::string::npos);
    EXPECT_EQ(count_lines_starting(hundred, "- #"), 80u);
    // The quotes belong to the search text, so that only the whole message matches and not a
    // longer one starting the same way.
    EXPECT_NE(hundred.find("\"m80\""), std::string::npos);
    EXPECT_EQ(hundred.find("\"m81\""), std::string::npos);

    // With no seq on entry 80 there is no since value to offer, so the line falls back to the
    // plain total.
    const auto without_seq = logs_with(100, false);
    EXPECT_NE(without_seq.find("- Entries: 100, oldest first."), std::string::npos);
    // The entry without a seq is still listed, as #0, which is why the count stays at 80.
    EXPECT_EQ(count_lines_starting(without_seq, "- #"), 80u);

    // Exactly 80 entries fill the cap without passing it, so no cursor is offered.
    const auto eighty = logs_with(80, true);
    EXPECT_NE(eighty.find("- Entries: 80, oldest first."), std::string::npos);
    EXPECT_EQ(count_lines_starting(eighty, "- #"), 80u);
}

TEST(BrowserActivityText, DialogLayout) {
    // A missing or blank handled value reads as closed, and a missing type as the plain word
    // dialog. The message is always quoted, even when empty. A dialog that is a text instead of an
    // object is treated like a missing one.
    const Golden cases[] = {
        {"nothing", "{}", "Browser `dialog` completed.\n- Handled: closed the JavaScript dialog \"\""},
        {"handled confirm with tab",
         R"({"handled": " accepted ", "dialog": {"type": "confirm", "message": "Sure?"}, "tab": {"id": 1}})",
         "Browser `dialog` completed.\n- Handled: accepted the JavaScript confirm \"Sure?\"\n\n- Tab: tab #1: Untitled"},
        {"dialog not an object", R"({"dialog": "alert", "handled": " "})",
         "Browser `dialog` completed.\n- Handled: closed the JavaScript dialog \"\""},
    };
    for (const auto& c : cases) EXPECT_EQ(format_dialog_result(fixture(c.result)), c.text) << c.name;
}

TEST(BrowserActivityText, EmulateLayout) {
    // Absent settings are written as none, except the scale inside a viewport, which becomes null.
    // Numbers are printed as they came, without a range check: 390.5 and -1 pass through, and 2.0
    // keeps its decimal. A viewport has to be an object, so the text "390x844" gives none.
    const Golden cases[] = {
        {"viewport without scale",
         R"({"emulation": {"viewport": {"width": 390, "height": 844, "mobile": true}, "colorScheme": "dark"},
             "debuggerHeld": true, "note": "n", "tab": {"id": 2}})",
         "Browser `emulate` completed.\n"
         "- Emulation: colorScheme dark, reducedMotion none, viewport 390x844 (scale null, mobile yes)\n"
         "- Debugger held: yes\n- Note: n\n\n- Tab: tab #2: Untitled"},
        {"viewport as text", R"({"emulation": {"viewport": "390x844", "reducedMotion": "reduce"}})",
         "Browser `emulate` completed.\n- Emulation: colorScheme none, reducedMotion reduce, viewport none\n"
         "- Debugger held: no"},
        {"fractional and negative sizes",
         R"({"emulation": {"viewport": {"width": 390.5, "height": -1, "deviceScaleFactor": 2.0}}})",
         "Browser `emulate` completed.\n"
         "- Emulation: colorScheme none, reducedMotion none, viewport 390.5x-1 (scale 2.0, mobile no)\n"
         "- Debugger held: no"},
        {"nothing", "{}",
         "Browser `emulate` completed.\n- Emulation: colorScheme none, reducedMotion none, viewport none\n"
         "- Debugger held: no"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_emulate_result(fixture(c.result)), c.text) << c.name;
}

TEST(BrowserActivityText, DownloadsLayout) {
    // The download key selects the single wait form by its presence alone: even null wins over a
    // filled downloads list and is written as download #0. Byte counts appear only with a positive
    // integer total, so totals of 0 and 9.0 both leave them out. Id 3.0 turns into #0 while -4 is
    // kept, and a blank error reads as no reason.
    const Golden cases[] = {
        {"wait that ended first",
         R"({"download": {"id": 5, "filename": "a.pdf", "state": "in_progress", "bytesReceived": 10,
             "totalBytes": 100, "url": "https://a.test/a.pdf"}, "finished": false})",
         "Browser `downloads` completed.\n- Finished: no. The wait ended first; call downloads with the same id again."
         "\n\n- Download #5 a.pdf: in progress, 10 of 100 bytes from https://a.test/a.pdf"},
        {"finished wait", R"({"download": {"id": 5, "state": "complete", "path": " /home/u/a.pdf "}, "finished": true})",
         "Browser `downloads` completed.\n- Finished: yes\n\n- Download #5 file: complete, saved to /home/u/a.pdf"},
        {"null download is a wait", R"({"download": null, "downloads": [{"id": 1}]})",
         "Browser `downloads` completed.\n- Finished: no. The wait ended first; call downloads with the same id again."
         "\n\n- Download #0 file: in progress"},
        {"empty list", R"({"downloads": []})",
         "Browser `downloads` completed.\n- No download was started by an agent tab."},
        {"list",
         R"({"downloads": [{"id": 1, "state": "complete"}, {"id": 3.0, "state": "interrupted", "error": "  "},
             {"id": 2, "totalBytes": 0, "bytesReceived": 5}, {"id": -4, "state": "interrupted", "error": "FILE_FAILED"},
             {"id": 6, "bytesReceived": 5, "totalBytes": 9.0}]})",
         "Browser `downloads` completed.\n\n- Download #1 file: complete\n- Download #0 file: interrupted (no reason)\n"
         "- Download #2 file: in progress\n- Download #-4 file: interrupted (FILE_FAILED)\n"
         "- Download #6 file: in progress"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_downloads_result(fixture(c.result)), c.text) << c.name;
}

TEST(BrowserActivityText, PageEventsAndOpenDialog) {
    // The counts come first, then a blank line, then one line for each tab and download. Empty
    // lists and values that are no list add nothing, so the last case yields no lines.
    const Golden events[] = {
        {"new tab and download",
         R"({"newTabs": [{"id": 4, "title": "Popup", "url": "https://p.test"}], "downloads": [{"id": 2, "filename": "x.zip"}]})",
         "- New tabs opened: 1. Act in a new tab with its tabId; close cleans them up.\n"
         "- Downloads started: 1. Call action=downloads with id to wait for the saved file.\n\n"
         "- New tab #4: Popup (https://p.test)\n- Download #2 x.zip: in progress"},
        {"two downloads", R"({"downloads": [{"id": 1}, {"id": 2}], "newTabs": []})",
         "- Downloads started: 2. Call action=downloads with id to wait for the saved file.\n\n"
         "- Download #1 file: in progress\n- Download #2 file: in progress"},
        {"nothing", R"({"newTabs": {}, "downloads": "x"})", ""},
    };
    for (const auto& c : events) EXPECT_EQ(join_lines(page_event_lines(fixture(c.result))), c.text) << c.name;

    // An object is what marks a dialog as open, even an empty one; null and plain text do not. The
    // line break in "Hi\n" comes out escaped, keeping the notice on one line.
    const Golden dialogs[] = {
        {"empty object", R"({"dialog": {}})",
         "JavaScript dialog is open: \"\". Call action=dialog with accept=true or accept=false."},
        {"alert", R"({"dialog": {"type": " alert ", "message": "Hi\n"}})",
         "JavaScript alert is open: \"Hi\\n\". Call action=dialog with accept=true or accept=false."},
        {"null", R"({"dialog": null})", ""},
        {"text", R"({"dialog": "alert"})", ""},
    };
    for (const auto& c : dialogs) {
        // No open dialog gives an empty optional, which value_or turns into the "" of the last two
        // cases.
        EXPECT_EQ(open_dialog_line(fixture(c.result)).value_or(""), c.text) << c.name;
    }
}

} // namespace
} // namespace tovalo::services::agent_tools::user_browser::results::activity
