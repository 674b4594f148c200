// The session namespace's method table, its params records and the lists:
// paging, the sidebar order and the project summaries.
#include "session_fixture.hpp"

#include "db_utils/settings_repository/setting_write_locks.hpp"
#include "platform/async/sync.hpp"

#include <fstream>
#include <future>

namespace tovalo::remote_api::handlers::session::testing {
namespace {

// Names match byte for byte: another case or a trailing blank makes a different name, and the
// answer repeats it as it was sent.
TEST_F(SessionNamespaceTest, OnlyTheExactNamesOfTheTableAreServed) {
    for (const char* method : {"session.List", "session.list ", "session.getactive", "session.rename"}) {
        EXPECT_EQ(ask(method, json::object()), refusal(-32601, std::string("Method not found: ") + method)) << method;
    }
    // A null decodes into none of these records, and the error names the record that was tried.
    // That shows which one each method reads; "session.get" and "session.delete" share theirs.
    const std::vector<std::pair<std::string, std::string>> records = {
        {"session.get", "SessionIdRpcParams"},
        {"session.getActive", "SessionActiveRpcParams"},
        {"session.list", "SessionListRpcParams"},
        {"session.listRecent", "SessionRecentRpcParams"},
        {"session.reorderProjects", "SessionProjectOrderRpcParams"},
        {"session.reorderProjectSessions", "SessionProjectSessionsOrderRpcParams"},
        {"session.duplicate", "SessionDuplicateRpcParams"},
        {"session.update", "SessionUpdateRpcParams"},
        {"session.delete", "SessionIdRpcParams"},
        {"session.recoverMissingWorkspaces", "RecoverMissingWorkspacesRpcParams"},
        {"session.getHistoryState", "HistoryStateGetRpcParams"},
        {"session.syncHistoryState", "HistoryStateSyncRpcParams"},
        {"session.mergeHistoryState", "HistoryStateMergeRpcParams"},
    };
    for (const auto& [method, record] : records) {
        EXPECT_EQ(ask(method, nullptr),
                  refusal(-32602, "Invalid " + method + " params: invalid type: null, expected struct " + record))
            << method;
    }
    // The creation record is the interface's own; the project list reads no params.
    EXPECT_EQ(ask("session.create", nullptr).at("code"), -32602);
    // A bare number would fail any decoding into a record, yet the list is answered, empty because
    // no session or history is stored.
    EXPECT_EQ(ask("session.listProjects", 7), (json{{"projects", json::array()}}));
}

TEST_F(SessionNamespaceTest, ListingChecksItsArgumentsInOrder) {
    std::filesystem::path file = dir_.path() / "file";
    std::ofstream(file) << "x";
    const std::string missing = (dir_.path() / "missing").string();
    struct Case {
        json params;
        json expected;
    };
    // A missing folder with a limit of 0 gets the limit's error, so the range is checked before
    // the folder. A regular file is answered like a missing folder. The array form needs all three
    // elements, although the object form may leave out limit and offset.
    const std::vector<Case> cases = {
        {{{"projectDirectory", "  "}}, refusal(-32602, "Missing param: projectDirectory")},
        {{{"projectDirectory", missing}, {"limit", 0}}, refusal(-32602, "limit must be between 1 and 500")},
        {{{"projectDirectory", dir()}, {"limit", 501}}, refusal(-32602, "limit must be between 1 and 500")},
        {{{"projectDirectory", missing}}, refusal(-32002, "Project or workspace directory is unavailable: " + missing)},
        {{{"projectDirectory", file.string()}},
         refusal(-32002, "Project or workspace directory is unavailable: " + file.string())},
        {{{"projectDirectory", dir()}, {"other", 1}},
         refusal(-32602, "Invalid session.list params: unknown field `other`, expected one of `projectDirectory`, "
                         "`limit`, `offset`")},
        {json::array({dir()}),
         refusal(-32602, "Invalid session.list params: invalid length 1, expected struct SessionListRpcParams with 3 "
                         "elements")},
    };
    for (const auto& c : cases) EXPECT_EQ(ask("session.list", c.params), c.expected) << c.params.dump();
    // With no params the defaults apply, and the answer states them: limit 100 and offset 0.
    EXPECT_EQ(ask("session.listRecent", json::object()),
              (json{{"limit", 100}, {"offset", 0}, {"sessions", json::array()}, {"totalCount", 0}}));
}

// Whether a folder the desktop does not know exists, is a file, a link or
// the system's root is told to nobody: each answers as a missing one does.
TEST_F(SessionNamespaceTest, ListingAnUnknownFolderAnswersAlikeWhateverLiesThere) {
    // Exists on disk, but no session refers to it yet. The links lead to it and to the system's
    // root, so an answer that depended on the file system would differ between the cases below.
    const auto unknown = dir_.path() / "unknown";
    std::filesystem::create_directories(unknown);
    std::filesystem::create_directory_symlink(unknown, dir_.path() / "link");
    std::filesystem::create_directory_symlink("/", dir_.path() / "root-link");
    std::ofstream(dir_.path() / "file") << "x";
    for (const auto& named : {dir_.path() / "missing", unknown, dir_.path() / "link", dir_.path() / "root-link",
                              dir_.path() / "file", std::filesystem::path("/"), std::filesystem::path("/etc")}) {
        EXPECT_EQ(ask("session.list", {{"projectDirectory", named.string()}}),
                  refusal(-32002, "Project or workspace directory is unavailable: " + named.string()))
            << named;
    }
    // A folder the desktop knows, by a session of its own, is listed.
    add_session("s1", unknown, 1000);
    // The same folder is listed once a session belongs to it; nothing on disk has changed in
    // between.
    EXPECT_EQ(ask("session.list", {{"projectDirectory", unknown.string()}}).at("totalCount"), 1);
}

TEST_F(SessionNamespaceTest, ListingPagesInTheStoredSidebarOrder) {
    add_session("s1", project_, 1000);
    add_session("s2", project_, 2000);
    add_session("s3", project_, 3000);
    add_session("elsewhere", other_, 9000);
    // Without a stored order: by activity.
    auto page = ask("session.list", json::array({dir(), 2, 0}));
    // The total counts the project's three sessions, not the two on this page, and the session of
    // the other project is left out.
    EXPECT_EQ(ids_of(page.at("sessions")), (std::vector<std::string>{"s3", "s2"}));
    EXPECT_EQ(page.at("totalCount"), 3);
    // Surrounding blanks are not part of the directory.
    EXPECT_EQ(ask("session.list", {{"projectDirectory", " " + dir() + " "}}).at("totalCount"), 3);
    // The stored key has blanks around it, and the list holds a blank entry and s2 twice. The
    // pages below show s3, s2 and then s1: the key still matches, nothing is repeated, and s3,
    // which the list does not name, comes first.
    store_setting("ui.session_sidebar_order.v1", json{{" " + dir() + " ", {"s2", " ", "s1", "s2"}}}.dump());
    page = ask("session.list", {{"projectDirectory", dir()}, {"limit", 2}});
    EXPECT_EQ(ids_of(page.at("sessions")), (std::vector<std::string>{"s3", "s2"})) << page.dump();
    EXPECT_EQ(page.at("limit"), 2);
    page = ask("session.list", {{"projectDirectory", dir()}, {"limit", 2}, {"offset", 2}});
    EXPECT_EQ(ids_of(page.at("sessions")), (std::vector<std::string>{"s1"}));
    // An offset equal to the total is no error: the page is empty while the total stays 3.
    page = ask("session.list", {{"projectDirectory", dir()}, {"offset", 3}});
    EXPECT_TRUE(page.at("sessions").empty());
    EXPECT_EQ(page.at("totalCount"), 3);
    EXPECT_EQ(page.at("offset"), 3);

    // All projects together; equal times by ascending id, byte for byte.
    add_session("x10", other_, 9500, 1);
    // Both have the time 9500. As bytes "1" sorts before "9", so x10 comes ahead of x9, where an
    // order by number would reverse them. The session at 9000 follows, and the total of 6 covers
    // both projects.
    add_session("x9", other_, 9500, 1);
    page = ask("session.listRecent", {{"limit", 3}});
    EXPECT_EQ(ids_of(page.at("sessions")), (std::vector<std::string>{"x10", "x9", "elsewhere"}));
    EXPECT_EQ(page.at("totalCount"), 6);
}

TEST_F(SessionNamespaceTest, ProjectSummariesFollowTheStoredOrders) {
    // Seven sessions with times 100 to 106. Together with the spaced one they make the total of 8
    // below, while the summary carries just the newest five, p6 down to p2.
    for (int i = 0; i < 7; ++i) add_session("p" + std::to_string(i), project_, 100 + i);
    add_session("o1", other_, 50);
    const auto third = dir_.path() / "third";
    std::filesystem::create_directories(third);
    add_session("t1", third, 9000);
    // A root written with surrounding blanks is the same project.
    add_session("p-spaced", project_, 10);
    exec("UPDATE sessions SET project_root_directory = $1 WHERE id = 'p-spaced'", {" " + dir() + " "});
    // The history decides the order of the projects it names. The third project has the latest
    // activity, at 9000, but is not in the history and so comes last.
    store_setting("global.project_directory_history", json::array({other_.string(), dir()}).dump());
    const auto projects = ask("session.listProjects", nullptr).at("projects");
    ASSERT_EQ(projects.size(), 3u) << projects.dump();
    EXPECT_EQ(projects[0].at("projectDirectory"), other_.string());
    EXPECT_EQ(projects[1].at("projectDirectory"), dir());
    EXPECT_EQ(projects[1].at("totalCount"), 8);
    EXPECT_EQ(ids_of(projects[1].at("sessions")), (std::vector<std::string>{"p6", "p5", "p4", "p3", "p2"}));
    EXPECT_EQ(projects[2].at("projectDirectory"), third.string());

    // Valid JSON of the wrong shape, a list where an object is expected. It is reported as an
    // internal error and not taken for an empty order.
    store_setting("ui.session_sidebar_order.v1", "[]");
    EXPECT_EQ(ask("session.listProjects", nullptr).at("code"), -32603);
    EXPECT_TRUE(ask("session.listProjects", nullptr).at("message").get<std::string>().starts_with(
        "Invalid session sidebar order: "));
}

TEST_F(SessionNamespaceTest, ReordersMergeIntoTheStoredOrders) {
    store_setting("global.project_directory_history", json::array({"/b", "/a"}).dump());
    // The session makes "/c" a known folder, which the history does not name. In the request below
    // the blank entry is dropped and " /c " merges with "/c"; "/b", which the request leaves out,
    // keeps its place in the history behind the named ones.
    add_session("in-c", "/c");
    EXPECT_EQ(ask("session.reorderProjects", {{"projectDirectories", {" ", "/c", " /c ", "/a"}}}),
              (json{{"projectDirectories", {"/c", "/a", "/b"}}}));
    EXPECT_EQ(stored_setting("global.project_directory_history"), R"(["/c","/a","/b"])");
    store_setting("global.project_directory_history", R"({"not":"a list"})");
    const auto unreadable = ask("session.reorderProjects", {{"projectDirectories", {"/a"}}});
    EXPECT_EQ(unreadable.at("code"), -32603);
    EXPECT_TRUE(unreadable.at("message").get<std::string>().starts_with("Invalid project directory history: "));
    EXPECT_EQ(stored_setting("global.project_directory_history"), R"({"not":"a list"})") << "nothing is repaired";

    add_session("s1", project_, 100);
    add_session("s2", project_, 200);
    add_session("s4", project_, 400);
    // The stored order does not name s4, and "/x" belongs to another project. Moving s2 to the
    // front gives s2, s4, s1: the sessions not named in the request follow it, s4 is taken in, and
    // "/x" is left as it was.
    store_setting("ui.session_sidebar_order.v1", json{{dir(), {"s1", "s2"}}, {"/x", {"q"}}}.dump());
    EXPECT_EQ(ask("session.reorderProjectSessions", {{"projectDirectory", " " + dir() + " "}, {"sessionIds", {"s2"}}}),
              (json{{"saved", true}}));
    auto stored = json::parse(*stored_setting("ui.session_sidebar_order.v1"));
    EXPECT_EQ(stored, (json{{dir(), {"s2", "s4", "s1"}}, {"/x", {"q"}}}));
    // An empty list returns the project to activity order.
    EXPECT_EQ(ask("session.reorderProjectSessions", {{"projectDirectory", dir()}, {"sessionIds", {" "}}}),
              (json{{"saved", true}}));
    // A list with just a blank counts as empty. The project's key is removed, not kept with an
    // empty list, and the other project stays.
    EXPECT_EQ(json::parse(*stored_setting("ui.session_sidebar_order.v1")), (json{{"/x", {"q"}}}));
    EXPECT_EQ(ask("session.reorderProjectSessions", {{"projectDirectory", " "}, {"sessionIds", json::array()}}),
              refusal(-32602, "Missing param: projectDirectory"));
}

// Both reorders read a stored document, change it and write it back. The read has to happen under
// the lock: a reorder that read first and waited afterwards would write over the desktop's change.
TEST_F(SessionNamespaceTest, AReorderAndADesktopWriteOfTheSameDocumentKeepBothChanges) {
    add_session("s1", project_);
    add_session("s2", project_);
    // The desktop page's write holds the document's lock while it stores.
    auto guard = db_utils::setting_write_locks::session_sidebar_order_lock().try_lock();
    ASSERT_TRUE(guard);
    // The async policy forces a thread of its own. A deferred call would start only at get(), and
    // the wait below would never report it ready.
    auto reorder = std::async(std::launch::async, [&] {
        return ask("session.reorderProjectSessions", {{"projectDirectory", dir()}, {"sessionIds", {"s2", "s1"}}});
    });
    // Stored while the lock is still held. The reorder can go on only after the release and must
    // then find "/desk" and keep it next to its own project.
    store_setting("ui.session_sidebar_order.v1", json{{"/desk", {"d1"}}}.dump());
    guard->reset();
    // The time limit turns a reorder that never gets the lock into a failed assertion before get()
    // would block on it.
    ASSERT_EQ(reorder.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(reorder.get(), (json{{"saved", true}}));
    EXPECT_EQ(json::parse(*stored_setting("ui.session_sidebar_order.v1")), (json{{"/desk", {"d1"}}, {dir(), {"s2", "s1"}}}));

    // The same course for the project history, which has a lock of its own. The session is needed
    // so that "/mine" is a known folder and the request is not refused.
    add_session("in-mine", "/mine");
    auto history_guard = db_utils::setting_write_locks::project_directory_history_lock().try_lock();
    ASSERT_TRUE(history_guard);
    auto projects = std::async(std::launch::async, [&] {
        return ask("session.reorderProjects", {{"projectDirectories", {"/mine"}}});
    });
    store_setting("global.project_directory_history", json::array({"/desk"}).dump());
    history_guard->reset();
    ASSERT_EQ(projects.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(projects.get(), (json{{"projectDirectories", {"/mine", "/desk"}}}));
}

TEST_F(SessionNamespaceTest, OnlyFoldersTheDesktopKnowsAreReordered) {
    store_setting("global.project_directory_history", json::array({"/b"}).dump());
    add_session("s1", project_);
    const json unknown = refusal(-32602, "projectDirectory is not a known Tovalo project");
    // Being an existing folder is not enough: other_ is one of the fixture's projects but has no
    // session here. Each request also names the known "/b", and one unknown folder refuses the
    // whole of it, so the history stays as it was.
    for (const std::string& folder : {std::string("/proc/self"), std::string("/etc"), (dir_.path() / "home" / ".config").string(), other_.string()}) {
        EXPECT_EQ(ask("session.reorderProjects", {{"projectDirectories", {"/b", folder}}}), unknown) << folder;
    }
    EXPECT_EQ(stored_setting("global.project_directory_history"), R"(["/b"])");
    // A history entry, and a folder holding a session, in any spelling of it,
    // stored in the form it is known by.
    EXPECT_EQ(ask("session.reorderProjects", {{"projectDirectories", {dir() + "/", "/b"}}}),
              (json{{"projectDirectories", {dir(), "/b"}}}));
}

TEST_F(SessionNamespaceTest, TheHistoryKeepsEveryEntryInTheFormItIsKnownByAndNoLongerThanAPath) {
    // The history holds "/b/" and the request says "/b/."; both stand for "/b", which is the form
    // stored afterwards.
    store_setting("global.project_directory_history", json::array({"/b/"}).dump());
    add_session("s1", project_);
    // Every later check would normalise the spelling again, at a cost that
    // grows with it.
    std::string dotted = dir();
    while (dotted.size() < 4000) dotted += "/./src/../src/..";
    // Each round of the loop adds 16 characters that lead back to the same folder, so the text
    // ends a little above 4000 and still within the length of a path. It is accepted, and the
    // short form is what gets stored.
    EXPECT_EQ(ask("session.reorderProjects", {{"projectDirectories", {dotted, "/b/."}}}),
              (json{{"projectDirectories", {dir(), "/b"}}}));
    EXPECT_EQ(json::parse(*stored_setting("global.project_directory_history")), (json{dir(), "/b"}));

    // A text longer than a path names no folder, whatever it normalises to.
    const json unknown = refusal(-32602, "projectDirectory is not a known Tovalo project");
    std::string long_dotted = dir();
    while (long_dotted.size() <= 4096) long_dotted += "/.";
    // The loop steps by two characters and stops just above 4096. The text would normalise to a
    // folder that has a session, so the length alone is the reason for the refusal.
    EXPECT_EQ(ask("session.reorderProjects", {{"projectDirectories", {long_dotted}}}), unknown);
    EXPECT_EQ(json::parse(*stored_setting("global.project_directory_history")), (json{dir(), "/b"}));

    // Such an entry stored before names no project and is dropped by the next write.
    std::string long_other = other_.string();
    while (long_other.size() <= 4096) long_other += "/.";
    // The overlong entry does not make its folder known, so asking for the short form is refused
    // as well. The request for "/b" then rewrites the history without it.
    store_setting("global.project_directory_history", json::array({long_other, "/b"}).dump());
    EXPECT_EQ(ask("session.reorderProjects", {{"projectDirectories", {other_.string()}}}), unknown);
    EXPECT_EQ(ask("session.reorderProjects", {{"projectDirectories", {"/b"}}}), (json{{"projectDirectories", {"/b"}}}));
    EXPECT_EQ(stored_setting("global.project_directory_history"), R"(["/b"])");
}

TEST_F(SessionNamespaceTest, TheHistoryAndOneReorderAreBounded) {
    // 600 entries are stored, "/h0" to "/h599", of which the first 500 count.
    constexpr std::size_t kBound = 500;
    std::vector<std::string> stored;
    for (std::size_t i = 0; i < kBound + 100; ++i) stored.push_back("/h" + std::to_string(i));
    store_setting("global.project_directory_history", json(stored).dump());
    // The oldest entries, at the end, are gone: "/h500" and later are no
    // longer known, and the stored list keeps its first 500.
    EXPECT_EQ(ask("session.reorderProjects", {{"projectDirectories", {"/h599"}}}),
              refusal(-32602, "projectDirectory is not a known Tovalo project"));
    // The two named entries move to the front and the rest keep their order: "/h499", "/h1",
    // "/h0", "/h2" and so on. From index 3 on each entry is one behind its index, so index 499
    // holds "/h498".
    const json answer = ask("session.reorderProjects", {{"projectDirectories", {"/h499", "/h1"}}});
    ASSERT_TRUE(answer.contains("projectDirectories")) << answer;
    EXPECT_EQ(answer["projectDirectories"].size(), kBound);
    EXPECT_EQ(answer["projectDirectories"][0], "/h499");
    EXPECT_EQ(answer["projectDirectories"][2], "/h0");
    EXPECT_EQ(answer["projectDirectories"][kBound - 1], "/h498");
    EXPECT_EQ(json::parse(*stored_setting("global.project_directory_history")), answer["projectDirectories"]);
    EXPECT_EQ(ask("session.listProjects", nullptr).contains("projects"), true);

    // The same known folder 501 times. The count is checked before duplicates are merged, or this
    // request would shrink to one entry and pass; exactly 500 are accepted below.
    const std::vector<std::string> too_many(kBound + 1, "/h1");
    EXPECT_EQ(ask("session.reorderProjects", {{"projectDirectories", too_many}}),
              refusal(-32602, "projectDirectories must hold at most 500 entries"));
    const std::vector<std::string> most(kBound, "/h1");
    EXPECT_TRUE(ask("session.reorderProjects", {{"projectDirectories", most}}).contains("projectDirectories"));
}

} // namespace
} // namespace tovalo::remote_api::handlers::session::testing
