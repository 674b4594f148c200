// The checks of a browser call's arguments, in the order an agent meets them,
// and the upload paths on a real file system.
#include "services/agent_tools/user_browser/requests/requests.hpp"

#include "services/agent_tools/route/routing.hpp"
#include "services/agent_tools/user_browser/upload/upload.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sys/stat.h>

namespace tovalo::services::agent_tools::user_browser::requests {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Passes JSON arguments to parse_user_browser_tool_arguments and compares the exact refusal text
// or the arguments that come out. The upload tests add a real folder tree in a temporary
// directory, because links, file kinds and read permission have to be checked on disk. There the
// parser first makes the paths canonical, and require_uploads_in_session_folders then takes those
// together with the paths as given. refusal() folds both outcomes of a parse into one string, so a
// table needs to compare just one value.
const std::string kLocator = " requires a ref, selector, label, role/name, placeholder, text, or x/y locator.";
// One text answers each viewport fault in the table: a wrong type, a missing height, a value out
// of range and an unknown field all give it, so a failing row does not tell which rule was
// involved.
const std::string kViewport =
    "viewport must be null or {width, height} with whole numbers from 1 to 10000, an optional deviceScaleFactor from "
    "0 to 10, and an optional mobile flag.";

// A call accepted by mistake comes back as "accepted " plus its arguments, so the comparison fails
// with readable text instead of asking for an error that is not there.
std::string refusal(const json& arguments) {
    auto parsed = parse_user_browser_tool_arguments(arguments);
    return parsed ? "accepted " + parsed->arguments.dump() : parsed.error();
}

// Rows with two faults fix the order of the checks. "fly" with clickCount "x" is refused for its
// action, so the action comes before the kinds. newTab "yes" with url 5 reports url. hover with
// clickCount 5 has no locator either, yet the number is reported, so the kinds come before the
// rules of each action.
TEST(BrowserToolArguments, RefusalsInCheckOrder) {
    struct Row {
        json arguments;
        std::string message;
    };
    // Whole numbers are judged by JSON type as well as range: clickCount 2.0 is stored as a float
    // and refused although its value would fit. The id 9223372036854775808 is 2^63, one more than
    // a signed 64-bit integer can hold. The 21 paths to /nowhere are refused for their count, so
    // that check runs before the file system is asked about them.
    const std::vector<Row> rows = {
        // The action.
        {json::object(), "action is required."},
        {{{"action", "   "}}, "action is required."},
        {{{"action", 3}}, "action is required."},
        {json::array({"click"}), "action is required."},
        {{{"action", "fly"}, {"clickCount", "x"}}, "Unsupported user browser action: fly."},
        {{{"action", " click "}},
         "action must be one of: status, open, search, extract, click, type, press, select, check, upload, scroll, "
         "wait, inspect, screenshot, hover, drag, navigate, dialog, logs, emulate, downloads, close."},
        // The kinds, the earliest row of the table first.
        {{{"action", "click"}, {"newTab", "yes"}, {"url", 5}}, "url must be a string."},
        {{{"action", "click"}, {"newTab", "yes"}}, "newTab must be true or false."},
        {{{"action", "click"}, {"tabId", "7"}}, "tabId must be a number."},
        {{{"action", "click"}, {"clickCount", 2.0}}, "clickCount must be a whole number from 1 to 3."},
        {{{"action", "click"}, {"clickCount", 4}}, "clickCount must be a whole number from 1 to 3."},
        {{{"action", "click"}, {"clickCount", 0}}, "clickCount must be a whole number from 1 to 3."},
        {{{"action", "extract"}, {"maxSteps", 101}}, "maxSteps must be a whole number from 1 to 100."},
        {{{"action", "logs"}, {"since", -1}}, "since must be a whole number of 0 or more."},
        {{{"action", "downloads"}, {"id", 9223372036854775808u}}, "id must be a whole number of 0 or more."},
        {{{"action", "close"}, {"tabIds", {1, "2"}}}, "tabIds must be a list of numbers."},
        {{{"action", "close"}, {"tabIds", 1}}, "tabIds must be a list of numbers."},
        {{{"action", "click"}, {"filePaths", "/a"}}, "filePaths must be a list of strings."},
        {{{"action", "click"}, {"button", "LEFT"}}, "button must be one of: left, right, middle."},
        {{{"action", "click"}, {"modifiers", "Shift"}},
         "modifiers must be a list of: Shift, Control, Alt, Meta, ControlOrMeta."},
        {{{"action", "click"}, {"modifiers", {"Shift", "Super"}}},
         "modifiers must be one of: Shift, Control, Alt, Meta, ControlOrMeta."},
        {{{"action", "scroll"}, {"direction", "sideways"}},
         "direction must be one of: up, down, left, right, top, bottom, back, forward, reload."},
        {{{"action", "drag"}, {"ref", "e1"}, {"to", "e2"}}, "to must be an object with a locator or x/y."},
        {{{"action", "drag"}, {"ref", "e1"}, {"to", {{"ref", "e2"}, {"a", 1}, {"z", 1}}}},
         "to takes only the locator fields selector, ref, role, name, label, placeholder, targetText, text, frameId, "
         "x, y; a is not one of them."},
        {{{"action", "drag"}, {"ref", "e1"}, {"to", {{"x", "1"}, {"y", 2}}}}, "to.x must be a number."},
        {{{"action", "drag"}, {"ref", "e1"}, {"to", {{"ref", 7}}}}, "to.ref must be a string."},
        {{{"action", "emulate"}, {"viewport", {{"width", 100}, {"height", 100}, {"mobile", nullptr}}}}, kViewport},
        {{{"action", "emulate"}, {"viewport", {{"width", 10001}, {"height", 100}}}}, kViewport},
        {{{"action", "emulate"}, {"viewport", {{"width", 0}, {"height", 100}}}}, kViewport},
        {{{"action", "emulate"}, {"viewport", {{"width", 100.5}, {"height", 100}}}}, kViewport},
        {{{"action", "emulate"}, {"viewport", {{"width", 100}}}}, kViewport},
        {{{"action", "emulate"}, {"viewport", {{"width", 100}, {"height", 100}, {"deviceScaleFactor", 10.5}}}}, kViewport},
        {{{"action", "emulate"}, {"viewport", {{"width", 100}, {"height", 100}, {"scale", 1}}}}, kViewport},
        {{{"action", "emulate"}, {"viewport", "800x600"}}, kViewport},
        {{{"action", "hover"}, {"clickCount", 5}}, "clickCount must be a whole number from 1 to 3."},
        // The rules of each action.
        {{{"action", "open"}}, "url is required."},
        {{{"action", "open"}, {"url", "  "}}, "url is required."},
        {{{"action", "open"}, {"url", "HTTPS://example.com"}}, "url must start with http:// or https://."},
        {{{"action", "open"}, {"url", " https://example.com"}}, "url must start with http:// or https://."},
        {{{"action", "extract"}, {"url", "file:///etc/passwd"}}, "url must start with http:// or https://."},
        {{{"action", "wait"}, {"url", "javascript:alert(1)"}}, "url must start with http:// or https://."},
        {{{"action", "status"}, {"url", "chrome://settings"}}, "url must start with http:// or https://."},
        {{{"action", "search"}}, "query is required."},
        {{{"action", "type"}, {"ref", "e1"}, {"text", " "}}, "text is required."},
        {{{"action", "check"}}, "check" + kLocator},
        {{{"action", "check"}, {"ref", "e1"}}, "checked is required for check."},
        {{{"action", "check"}, {"ref", "e1"}, {"checked", nullptr}}, "checked is required for check."},
        {{{"action", "hover"}}, "hover" + kLocator},
        {{{"action", "hover"}, {"name", "Save"}, {"frameId", 2}}, "hover" + kLocator},
        {{{"action", "hover"}, {"ref", " "}, {"x", 3}}, "hover" + kLocator},
        {{{"action", "drag"}, {"to", {{"ref", "e2"}}}}, "drag" + kLocator},
        {{{"action", "drag"}, {"ref", "e1"}}, "drag requires to, an object with the destination locator or x/y."},
        {{{"action", "drag"}, {"ref", "e1"}, {"to", nullptr}}, "drag requires to, an object with the destination locator or x/y."},
        {{{"action", "drag"}, {"ref", "e1"}, {"to", json::object()}}, "The drag destination to" + kLocator},
        {{{"action", "upload"}, {"filePaths", {"/a"}}}, "upload" + kLocator},
        {{{"action", "upload"}, {"ref", "e1"}}, "filePaths is required for upload."},
        {{{"action", "upload"}, {"ref", "e1"}, {"filePaths", nullptr}}, "filePaths is required for upload."},
        {{{"action", "upload"}, {"ref", "e1"}, {"filePaths", json::array()}}, "filePaths must include at least one path."},
        {{{"action", "upload"}, {"ref", "e1"}, {"filePaths", std::vector<std::string>(21, "/nowhere")}},
         "filePaths cannot include more than 20 files."},
        {{{"action", "dialog"}}, "accept is required for dialog."},
        {{{"action", "scroll"}, {"direction", "back"}},
         "scroll direction must be one of: up, down, left, right, top, bottom."},
        {{{"action", "navigate"}}, "navigate requires direction: back, forward, reload."},
        {{{"action", "navigate"}, {"direction", nullptr}}, "navigate requires direction: back, forward, reload."},
        {{{"action", "navigate"}, {"direction", "up"}}, "navigate requires direction: back, forward, reload."},
        {{{"action", "emulate"}}, "emulate requires colorScheme, reducedMotion, or viewport (null resets the viewport)."},
        // Upload paths, before any file is looked at.
        {{{"action", "upload"}, {"ref", "e1"}, {"filePaths", {"notes.txt"}}}, "upload file path must be absolute: notes.txt"},
        {{{"action", "upload"}, {"ref", "e1"}, {"filePaths", {"/home/u/.ssh/config"}}},
         "upload path is blocked because it looks sensitive: /home/u/.ssh/config"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.arguments.dump());
        EXPECT_EQ(refusal(row.arguments), row.message);
    }
}

TEST(BrowserToolArguments, AcceptedCallsKeepTheirArgumentsWithoutRouting) {
    // In an optional field null passes as if not given, but for emulate a null viewport is a
    // request in itself and satisfies the rule that refuses a bare emulate. x with y and name with
    // role pass, where x alone, and name with only a frameId, are refused above. click needs no
    // locator, unlike hover. One viewport row sits on the edges of its ranges: width 1, height
    // 10000, scale factor 0.
    const std::vector<json> accepted = {
        {{"action", "click"}},
        {{"action", "click"}, {"tabId", nullptr}, {"to", nullptr}, {"viewport", nullptr}, {"clickCount", nullptr}},
        {{"action", "hover"}, {"x", 1}, {"y", 2.5}},
        {{"action", "hover"}, {"name", "Save"}, {"role", "button"}},
        {{"action", "drag"}, {"ref", "e1"}, {"to", {{"x", 3}, {"y", 4}}}},
        {{"action", "logs"}, {"since", 9223372036854775807}},
        {{"action", "scroll"}, {"direction", nullptr}},
        {{"action", "scroll"}, {"direction", "bottom"}},
        {{"action", "emulate"}, {"viewport", nullptr}},
        {{"action", "emulate"}, {"viewport", {{"width", 1}, {"height", 10000}, {"deviceScaleFactor", 0}, {"mobile", true}}}},
        {{"action", "extract"}, {"url", ""}},
        {{"action", "wait"}, {"url", "http://localhost:3000"}},
        {{"action", "open"}, {"url", "https://example.com  "}},
        {{"action", "close"}, {"modifiers", json::array()}, {"tabIds", json::array()}},
    };
    for (const auto& arguments : accepted) {
        SCOPED_TRACE(arguments.dump());
        auto parsed = parse_user_browser_tool_arguments(arguments);
        // ASSERT leaves the test at the first refused row, because the next line needs a value;
        // later rows are then not run.
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(parsed->arguments, arguments);
    }

    // The three routing fields are removed whatever their kind, so runId 5 is no type error and a
    // caller cannot name another session. Other unknown fields stay, as somethingNew shows.
    auto parsed = parse_user_browser_tool_arguments({{"action", "status"},
                                                     {"sessionId", "someone-else"},
                                                     {"runId", 5},
                                                     {"projectDirectory", "/etc"},
                                                     {"somethingNew", {1, 2}}});
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->action, "status");
    EXPECT_EQ(parsed->arguments, json({{"action", "status"}, {"somethingNew", {1, 2}}}));
}

TEST(BrowserToolArguments, TheRouteNamesTheSessionAndNeverTheRun) {
    auto request = parse_user_browser_tool_arguments({{"action", "status"}, {"runId", "r0"}}).value();
    request.add_route(route::AppToolRoute{"session-1", "run-1", std::nullopt});
    EXPECT_EQ(request.arguments, json({{"action", "status"}, {"sessionId", "session-1"}}));
    // A second route replaces the session of the first. projectDirectory appears only now: the
    // first route had none, and then the key is left out rather than set to null.
    request.add_route(route::AppToolRoute{"session-2", "run-2", "/work/project"});
    EXPECT_EQ(request.arguments,
              json({{"action", "status"}, {"sessionId", "session-2"}, {"projectDirectory", "/work/project"}}));

    // Built by hand, because the parser refuses an array. Indexing a json array with a text key
    // throws, so add_route has to leave such arguments as they are.
    UserBrowserToolRequest odd{"status", json::array()};
    odd.add_route(route::AppToolRoute{"session-1", std::nullopt, "/p"});
    EXPECT_EQ(odd.arguments, json::array());
}

TEST(BrowserToolArguments, AScreenshotGetsItsMode) {
    struct Row {
        json extra;
        std::optional<std::string> mode;
    };
    // A given screenshotMode stays, even "clip" without sizes, and a fullPage key stops the choice
    // whether it is false or null. Without either key, marks true or the visibleTab backend gives
    // "viewport", and marks win over a clip. A clip needs both sizes, so clipWidth 10 alone ends
    // up as "fullPage".
    const std::vector<Row> rows = {
        {json::object(), "fullPage"},
        {{{"marks", true}}, "viewport"},
        {{{"marks", false}}, "fullPage"},
        {{{"backend", "visibleTab"}}, "viewport"},
        {{{"clipWidth", 10}, {"clipHeight", 20.5}}, "clip"},
        {{{"clipWidth", 10}}, "fullPage"},
        {{{"clipWidth", 10}, {"clipHeight", 20}, {"marks", true}}, "viewport"},
        {{{"fullPage", false}}, std::nullopt},
        {{{"fullPage", nullptr}}, std::nullopt},
        {{{"screenshotMode", "clip"}}, "clip"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.extra.dump());
        json arguments = row.extra;
        arguments["action"] = "screenshot";
        auto parsed = parse_user_browser_tool_arguments(arguments);
        ASSERT_TRUE(parsed) << parsed.error();
        if (row.mode) EXPECT_EQ(parsed->arguments["screenshotMode"], *row.mode);
        else EXPECT_FALSE(parsed->arguments.contains("screenshotMode"));
    }
    // Other actions get no mode.
    auto click = parse_user_browser_tool_arguments({{"action", "click"}}).value();
    EXPECT_FALSE(click.arguments.contains("screenshotMode"));
}

TEST(BrowserToolUploads, SensitiveLookingPaths) {
    // The check looks at the text alone, so none of these files has to exist. Case does not
    // matter: .GnuPG, x.PEM and My_Secrets.txt all match. The key ending needs its dot and the
    // last place, so monkey and archive.key.txt pass while server.Key does not. .envrc is caught
    // along with .env, but .en is too short. The match is broad enough to catch
    // tokenizer/vocab.json.
    const std::vector<std::pair<std::string, bool>> rows = {
        {"/home/u/.ssh/known_hosts", true},   {"/home/u/.GnuPG/x", true},   {"/home/u/id_ed25519", true},
        {"/home/u/Login Data", true},         {"/p/.env", true},            {"/p/.env.local", true},
        {"/p/.envrc", true},                  {"/p/.en", false},            {"/p/x.PEM", true},
        {"/p/server.Key", true},              {"/p/archive.key.txt", false}, {"/p/monkey", false},
        {"/p/tokenizer/vocab.json", true},    {"/p/My_Secrets.txt", true},  {"/p/private_key.txt", true},
        {"/p/photo.png", false},              {"/p/../.ssh", true},
    };
    for (const auto& [path, sensitive] : rows) EXPECT_EQ(upload::upload_path_looks_sensitive(path), sensitive) << path;
}

class BrowserToolUploadFiles : public ::testing::Test {
protected:
    BrowserToolUploadFiles() {
        fs::create_directories(project() / "docs");
        write(project() / "docs" / "plain.txt");
    }
    fs::path project() const { return dir_.path() / "project"; }
    static void write(const fs::path& path) {
        // Missing parents come first, because ofstream creates no folders and would fail without
        // throwing.
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "content";
    }
    // The ref satisfies the locator rule, which is checked before the files, so the answer is
    // about the path. An accepted path comes back as text starting with "accepted ".
    static std::string upload_refusal(const std::string& path) {
        return refusal({{"action", "upload"}, {"ref", "e1"}, {"filePaths", {path}}});
    }

    tovalo::testing::TempDir dir_;
};

TEST_F(BrowserToolUploadFiles, EachPathIsCheckedAndMadeCanonical) {
    const fs::path plain = project() / "docs" / "plain.txt";
    // These files exist so that their refusals can only come from the names, not from a missing
    // file.
    write(project() / ".env.local");
    write(project() / "x.PEM");
    write(project() / "tokenizer" / "vocab.json");
    write(project() / "monkey");
    // Two uses of a link: link.txt is itself the uploaded path and is refused, while linked is a
    // folder on the way to the file and is followed.
    fs::create_symlink(plain, project() / "link.txt");
    fs::create_symlink(project() / "docs", project() / "linked");
    fs::create_directories(dir_.path() / ".ssh");
    write(dir_.path() / ".ssh" / "config");
    // The text project/settings/config does not look sensitive. Only resolving the link brings
    // .ssh into the path, so the name check has to be made on the canonical path too.
    fs::create_directory_symlink(dir_.path() / ".ssh", project() / "settings");

    const std::string p = project().string();
    EXPECT_EQ(upload_refusal(p + "/.env.local"), "upload path is blocked because it looks sensitive: " + p + "/.env.local");
    EXPECT_EQ(upload_refusal(p + "/x.PEM"), "upload path is blocked because it looks sensitive: " + p + "/x.PEM");
    EXPECT_EQ(upload_refusal(p + "/tokenizer/vocab.json"),
              "upload path is blocked because it looks sensitive: " + p + "/tokenizer/vocab.json");
    // Nothing in this name is blocked, so it gets past the name check and fails once the disk is
    // asked.
    EXPECT_EQ(upload_refusal(p + "/missing.txt"),
              "upload file does not exist: " + p + "/missing.txt: No such file or directory");
    EXPECT_EQ(upload_refusal(p + "/link.txt"), "upload file path cannot be a symlink: " + p + "/link.txt");
    EXPECT_EQ(upload_refusal(p + "/docs"), "upload path must be a regular file: " + p + "/docs");
    EXPECT_EQ(upload_refusal(p + "/settings/config"),
              "upload path is blocked because it resolves to a sensitive location: " + p + "/settings/config");

    // A file inside a linked folder goes on as its canonical path; the order,
    // the count and duplicates stay.
    auto parsed = parse_user_browser_tool_arguments(
        {{"action", "upload"}, {"ref", "e1"}, {"filePaths", {p + "/linked/plain.txt", p + "/monkey", plain.string()}}});
    ASSERT_TRUE(parsed) << parsed.error();
    // linked/plain.txt becomes docs/plain.txt, so the first and third entries are now equal and
    // both stay. The comparison needs dir_.path() to be canonical already, since resolved paths
    // are matched against it.
    EXPECT_EQ(parsed->arguments["filePaths"], json({plain.string(), p + "/monkey", plain.string()}));

    // The first bad entry decides, and an entry that is no string is named as such.
    EXPECT_EQ(refusal({{"action", "upload"}, {"ref", "e1"}, {"filePaths", {plain.string(), "rel", "/.ssh"}}}),
              "upload file path must be absolute: rel");
    json direct = {{"filePaths", {plain.string(), 7}}};
    EXPECT_EQ(upload::validate_and_normalize_upload_paths("upload", direct), "filePaths must contain only strings.");
    // For an action other than upload the result is std::nullopt, meaning no refusal, even though
    // filePaths is not a list at all.
    json other = {{"filePaths", "anything"}};
    EXPECT_EQ(upload::validate_and_normalize_upload_paths("click", other), std::nullopt);
}

TEST_F(BrowserToolUploadFiles, AnUnreadableFileIsRefused) {
    // Root can read a file whatever its mode, so under root this refusal would not occur.
    tovalo::testing::run_as_unprivileged_user([&] {
        const fs::path locked = project() / "locked.txt";
        write(locked);
        fs::permissions(locked, fs::perms::none);
        EXPECT_EQ(upload_refusal(locked.string()),
                  "upload file is not readable: " + locked.string() + ": Permission denied");
    });
}

TEST_F(BrowserToolUploadFiles, OnlyTheProjectAndTheChatAttachmentsMayBeUploaded) {
    const fs::path attachments = dir_.path() / "data" / "pasted-images" / "session-1";
    write(attachments / "pasted.png");
    write(dir_.path() / "elsewhere" / "report.pdf");
    // By its text, project/outside/report.pdf lies in the project; by its canonical path it lies
    // in elsewhere.
    fs::create_directory_symlink(dir_.path() / "elsewhere", project() / "outside");
    // Runs two steps in the order they need: parsing makes the paths canonical, then the folder
    // check takes those along with the given ones, which its message quotes. The two lists have to
    // match entry by entry, and they do because parsing keeps order, count and duplicates.
    const auto checked = [&](const std::vector<std::string>& paths, const route::AppToolRoute& route,
                             const std::optional<fs::path>& attachment_folder) -> std::optional<std::string> {
        auto parsed = parse_user_browser_tool_arguments({{"action", "upload"}, {"ref", "e1"}, {"filePaths", paths}});
        // The prefix keeps a parser refusal apart from one by the folder check, so a row cannot
        // pass through the wrong step.
        if (!parsed) return "parse: " + parsed.error();
        return upload::require_uploads_in_session_folders(parsed->arguments["filePaths"], json(paths), route,
                                                          attachment_folder);
    };
    const route::AppToolRoute route{"session-1", std::nullopt, project().string()};
    const std::string refused = "upload file must be inside the session's project directory or its chat attachments: ";
    const std::string plain = (project() / "docs" / "plain.txt").string();
    const std::string pasted = (attachments / "pasted.png").string();
    const std::string outside = (project() / "outside" / "report.pdf").string();

    EXPECT_EQ(checked({plain, pasted}, route, attachments), std::nullopt);
    // Reached through a link in the project, the file is still elsewhere; the
    // refusal names it as the agent did.
    EXPECT_EQ(checked({plain, outside}, route, attachments), refused + outside);
    // Without a project directory only the attachments count.
    EXPECT_EQ(checked({pasted}, route::AppToolRoute{"session-1", std::nullopt, std::nullopt}, attachments), std::nullopt);
    // The same plain.txt passed with the route above; only the missing project directory changes
    // the answer.
    EXPECT_EQ(checked({plain}, route::AppToolRoute{"session-1", std::nullopt, std::nullopt}, attachments), refused + plain);
    // Another session's attachments are elsewhere, and so is everything
    // without a known attachment folder.
    EXPECT_EQ(checked({pasted}, route, std::nullopt), refused + pasted);
    // A project directory that is a prefix by text only is no parent.
    write(dir_.path() / "project-old" / "a.txt");
    // The name goes on with "-old" where a path inside the project would have a slash, so folders
    // must be compared by whole path parts.
    EXPECT_EQ(checked({(dir_.path() / "project-old" / "a.txt").string()}, route, attachments),
              refused + (dir_.path() / "project-old" / "a.txt").string());
}

} // namespace
} // namespace tovalo::services::agent_tools::user_browser::requests
