// The explainer methods from a phone: the desktop's explainer services behind
// the run namespace, on real repositories.
#include "run_fixture.hpp"

#include "commands/filesystem/git/git_repo.hpp"
#include "commands/filesystem/git_commands/git_commands.hpp"
#include "remote_api/handlers/files/dispatch_and_workspace.hpp"
#include "remote_api/handlers/session/dispatch.hpp"
#include "services/explainers/brief.hpp"
#include "services/explainers/registry.hpp"
#include "services/explainers/services.hpp"
#include "support/async_runtime.hpp"
#include "support/scoped_env.hpp"
#include "services/explainers/scripted_documents.hpp"
#include "utils/git/view_command_seams.hpp"
#include "utils/git/view_jobs.hpp"
#include "utils/ids/uuid.hpp"

#include <thread>

namespace tovalo::remote_api::handlers::run::testing {
namespace {

using services::explainers::testing_support::ScriptedDocuments;
using services::explainers::testing_support::ScriptedSavedExplainers;

// Each test gets two real repositories with one commit each, and an app whose saved explainers and
// document creator are scripted. The creator starts on Hold, so a started explainer stays
// "running" until the test cancels it or TearDown releases it; tests that expect no hold set
// another mode.
class ExplainerMethodsTest : public RunNamespaceTest {
protected:
    void SetUp() override {
        RunNamespaceTest::SetUp();
        // A fatal assertion in the base SetUp only returns from that function. Without this check
        // the lines below would go on with directories and an app that may not be set up.
        if (HasFatalFailure()) return;
        // The diff cache is reached through a free function and so outlives a fixture. It is
        // emptied before and after each test, so that no test is answered from a tree another one
        // read.
        commands::filesystem::git_commands::reset_diff_detail_cache_for_tests();
        const auto root = std::filesystem::canonical(dir_.path());
        std::filesystem::create_directories(root / "home");
        std::filesystem::create_directories(root / "tmp");
        // This must stand before the first run_git: Git then gets its home and temporary folder
        // under the test's own directory, and the settings of the machine's user stay out of the
        // commits.
        git_env_ = tovalo::testing::isolated_git_environment(root / "home", root / "tmp");
        // Both projects start clean, with a.txt holding the single line "a". The second one gives
        // elsewhere_ a repository too, so a refusal to its session can't come from a missing one.
        for (const auto& project : {project_, other_project_}) {
            tovalo::testing::run_git(project, {"init", "-q", "-b", "main"});
            tovalo::testing::write_file(project / "a.txt", "a\n");
            tovalo::testing::run_git(project, {"add", "-A"});
            tovalo::testing::run_git(project, {"commit", "-q", "-m", "first"});
        }
        // Asserted, because the tests below mean something only with the scripted services behind
        // the methods.
        ASSERT_TRUE(app_->manage<services::agent_tools::html_document::SavedExplainers>(saved_));
        ASSERT_TRUE(app_->manage<services::agent_tools::html_document::ExplainerDocumentCreator>(documents_));
        documents_->mode = ScriptedDocuments::Mode::Hold;
    }
    // The hold is released before the wait, or a held explainer would keep the loop going up to
    // its deadline. The registry is reached through free functions, not through app_, so work
    // still running here would outlive the fixture.
    void TearDown() override {
        documents_->released = true;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (services::explainers::registry::running({dir()}) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        // The loop ends after 20 seconds at the latest, running or not; this line turns a timeout
        // into a failure instead of a hang.
        EXPECT_FALSE(services::explainers::registry::running({dir()}));
        commands::filesystem::git_commands::reset_diff_detail_cache_for_tests();
    }

    // Turns the committed "a" into "a" and "b", one uncommitted change to a tracked file. It
    // leaves the diff cache alone: a test that has already read the tree resets the cache itself.
    void make_dirty() { tovalo::testing::write_file(project_ / "a.txt", "a\nb\n"); }

    // Counts the updates sent to phones for one session. The emitted events are read and not used
    // up, so calls for several sessions in a row each see the whole record.
    std::size_t updates_for(const std::string& session) {
        std::size_t n = 0;
        for (const auto& e : app_->emitted()) {
            if (e.event != "device-link-event") continue;
            const auto event = json::parse(e.payload_json);
            // The type is compared first. On a const json, operator[] with a missing key is
            // undefined behaviour, so the session id is looked up only in an event of the type
            // that carries it.
            if (event["type"] == "chat:explainers-updated" && event["payload"]["appSessionId"] == session) ++n;
        }
        return n;
    }

    // The spaces around the id make each start check the trimming as well. The return value is the
    // result or the refusal, whichever the remote entry answered.
    json start(const std::string& session) {
        return ask("run.explainerStart", {{"appSessionId", " " + session + " "}, {"subject", {{"kind", "changes"}}}});
    }

    // Members are destroyed after TearDown has run, so the Git environment still holds while
    // TearDown waits for a running explainer.
    std::vector<std::unique_ptr<tovalo::testing::ScopedEnv>> git_env_;
    // The app holds this object and documents_ too: through these pointers a test changes what the
    // services answer while the app is using them.
    std::shared_ptr<ScriptedSavedExplainers> saved_ = std::make_shared<ScriptedSavedExplainers>();
    std::shared_ptr<ScriptedDocuments> documents_ = std::make_shared<ScriptedDocuments>();
};

// Follows one explainer through its life: refused on a clean tree, started, shared by the
// project's sessions, kept from another project's session, cancelled, and then no longer there to
// cancel.
TEST_F(ExplainerMethodsTest, StartListAndCancelAnswerTheServicesResults) {
    // A clean tree: nothing to explain, nothing started.
    EXPECT_EQ(start(s1_), refusal(-32004, "Validation error: The project has no uncommitted changes to explain."));
    // Epoch and revision are read from the registry instead of written as numbers, since they
    // belong to the process and not to this test. The whole object is compared, so a field added
    // to the answer shows up here.
    EXPECT_EQ(ask("run.explainerList", {{"appSessionId", s1_}}),
              (json{{"epoch", services::explainers::registry::epoch()},
                    {"explainers", json::array()},
                    {"revision", services::explainers::registry::current_revision()}}));

    make_dirty();
    // The refused start above has read the clean tree. Were that reading still cached, this start
    // could be told again that there is nothing to explain.
    commands::filesystem::git_commands::reset_diff_detail_cache_for_tests();
    const auto started = start(s1_);
    // Fatal, since the rest of the test uses the id in this answer; the dump shows the refusal if
    // there was one.
    ASSERT_TRUE(started.contains("explainer")) << started.dump();
    EXPECT_EQ(started["explainer"]["state"], "running");
    EXPECT_EQ(started["explainer"]["subject"]["projectDirectory"], dir());
    // Both sessions of the project were told, the other project's was not.
    EXPECT_GE(updates_for(s1_), 1u);
    // At least one, because how many updates a start sends is not fixed here. The zero for the
    // other project is exact.
    EXPECT_GE(updates_for(s2_), 1u);
    EXPECT_EQ(updates_for(elsewhere_), 0u);

    // The second session of the project gets the same explainer, even once the
    // changes are gone.
    tovalo::testing::write_file(project_ / "a.txt", "a\n");
    // With the cache emptied, a fresh look at the tree would find no changes and give the refusal
    // from the top of this test. An answer with the same id therefore shows that the running
    // explainer is found before the changes matter.
    commands::filesystem::git_commands::reset_diff_detail_cache_for_tests();
    const auto again = start(s2_);
    EXPECT_EQ(again["explainer"]["id"], started["explainer"]["id"]);

    // Asked by the session that did not make the first start: the list goes by project, not by the
    // session that started the explainer.
    const auto listed = ask("run.explainerList", {{"appSessionId", s2_}});
    ASSERT_EQ(listed["explainers"].size(), 1u) << listed.dump();
    EXPECT_EQ(listed["explainers"][0]["id"], started["explainer"]["id"]);

    // Another project's session cannot cancel it.
    EXPECT_EQ(ask("run.explainerCancel", {{"appSessionId", elsewhere_}, {"explainerId", started["explainer"]["id"]}}),
              refusal(-32004, "Validation error: This explainer is not running."));
    const auto cancelled = ask("run.explainerCancel",
                               {{"appSessionId", s1_}, {"explainerId", " " + started["explainer"]["id"].get<std::string>()}});
    // A cancel answers with the list as it stands afterwards, here empty. The id went in with a
    // leading space, so it is trimmed like the session's.
    ASSERT_TRUE(cancelled.contains("explainers")) << cancelled.dump();
    EXPECT_TRUE(cancelled["explainers"].empty());
    EXPECT_EQ(ask("run.explainerCancel", {{"appSessionId", s1_}, {"explainerId", started["explainer"]["id"]}}),
              refusal(-32004, "Validation error: This explainer is not running."));
}

// Three kinds of refusal are told apart: params that do not decode and params that are blank give
// -32602, a session that does not exist gives -32004 from the service.
TEST_F(ExplainerMethodsTest, ParamsAreCheckedFirst) {
    // In the first "nobody" case the subject is the array ["changes"] instead of an object with a
    // kind. It decodes all the same, which shows in the answer being about the session and not
    // about the params.
    struct Case {
        std::string method;
        json params;
        json expected;
    } cases[] = {
        {"run.explainerStart", {{"appSessionId", s1_}, {"subject", {{"kind", "other"}}}},
         refusal(-32602, "Invalid run.explainerStart params: unknown variant `other`, expected `changes`")},
        {"run.explainerStart", {{"appSessionId", s1_}},
         refusal(-32602, "Invalid run.explainerStart params: missing field `subject`")},
        {"run.explainerStart", {{"appSessionId", "  "}, {"subject", {{"kind", "changes"}}}},
         refusal(-32602, "Missing param: appSessionId")},
        {"run.explainerStart", {{"appSessionId", "nobody"}, {"subject", {"changes"}}},
         refusal(-32004, "Validation error: The chat session does not exist.")},
        {"run.explainerList", {{"appSessionId", s1_}, {"projectDirectory", "/etc"}},
         refusal(-32602, "Invalid run.explainerList params: unknown field `projectDirectory`, expected `appSessionId`")},
        {"run.explainerList", {{"appSessionId", "nobody"}},
         refusal(-32004, "Validation error: The chat session does not exist.")},
        {"run.explainerCancel", {{"appSessionId", s1_}, {"explainerId", " "}},
         refusal(-32602, "Missing param: explainerId")},
        {"run.explainerCancel", {{"appSessionId", s1_}},
         refusal(-32602, "Invalid run.explainerCancel params: missing field `explainerId`")},
    };
    for (const auto& c : cases) {
        // Several cases share a method, so the params are what identifies a failing one.
        SCOPED_TRACE(c.params.dump());
        EXPECT_EQ(ask(c.method, c.params), c.expected);
    }
    // Checked once for the whole table: none of the refused starts got as far as asking for a
    // document.
    EXPECT_TRUE(documents_->taken().empty());
}

TEST_F(ExplainerMethodsTest, AProjectWhoseGitFolderLeadsOutIsExplainedToNoPhone) {
    // ~/.ssh kept in Git, and a project whose .git file names its Git folder.
    const auto root = std::filesystem::canonical(dir_.path());
    // A sibling of the project folder made below, so whatever is shown of it can only have come
    // through the .git file.
    const auto secrets = root / "elsewhere" / "ssh";
    tovalo::testing::write_file(secrets / "id_ed25519", "canary-committed-key\n");
    tovalo::testing::run_git(secrets, {"init", "-q", "-b", "main"});
    tovalo::testing::run_git(secrets, {"add", "-A"});
    tovalo::testing::run_git(secrets, {"commit", "-q", "-m", "keys"});
    tovalo::testing::write_file(secrets / "id_ed25519", "canary-changed-key\n");
    // This folder holds nothing but the .git file. Git takes the folder of that file as the work
    // tree, so the committed id_ed25519 counts as deleted here and its content appears in the
    // diff.
    const auto pointing = root / "pointing";
    tovalo::testing::write_file(pointing / ".git", "gitdir: " + (secrets / ".git").string() + "\n");
    const std::string session = "pointing-" + utils::ids::new_v4_uuid();
    // The session makes the folder a known project. The refusal below is thus about its Git
    // folder, and differs from the one an unknown project gets.
    add_session(session, pointing);
    commands::filesystem::git_commands::reset_diff_detail_cache_for_tests();
    // The desktop's own view does show the other repository's change.
    auto desktop = tovalo::testing::run_git_task(
        commands::filesystem::git_commands::get_git_diff_detail_command(pointing.string()));
    // The control for the refusal below: there is a change to explain, and Git does reach it from
    // this folder.
    ASSERT_TRUE(desktop && !desktop->files.empty());

    // TearDown waits for dir() alone. A start that got through for this other folder should end by
    // itself and not stay on hold.
    documents_->mode = ScriptedDocuments::Mode::Succeed;
    EXPECT_EQ(start(session), refusal(-32602, "This folder is not a Git repository that mobile devices may view."));
    EXPECT_TRUE(documents_->taken().empty());
    EXPECT_FALSE(services::explainers::registry::running({pointing.string()}));

    // An explainer saved there is listed to the phone without any Git run on
    // that repository, and so never stale; the desktop reads its own key.
    saved_->set({{"33333333-3333-4333-8333-333333333333", session, "/docs/p.html", "Saved",
                  {pointing.string(), "old-key"}, 100}});
    // A running count for the process, so only its difference across the listing says anything.
    const auto unpinned = utils::git::unpinned_view_commands_for_tests();
    const auto listed = ask("run.explainerList", {{"appSessionId", session}});
    ASSERT_EQ(listed["explainers"].size(), 1u) << listed.dump();
    // The saved key "old-key" matches no key read from a repository, so a comparison would have
    // said stale. False means that none was made.
    EXPECT_EQ(listed["explainers"][0]["subject"]["stale"], false) << listed.dump();
    EXPECT_EQ(utils::git::unpinned_view_commands_for_tests(), unpinned);
    // The same session and the same saved explainer, asked through the service directly instead of
    // the remote entry. Here the key is read and differs, hence stale.
    const auto desktop_list = tovalo::testing::run_git_task(services::explainers::list(app_, session));
    ASSERT_TRUE(desktop_list) << desktop_list.error().to_string();
    ASSERT_EQ(desktop_list->explainers.size(), 1u);
    EXPECT_TRUE(desktop_list->explainers[0].subject.stale);
}

TEST_F(ExplainerMethodsTest, APhonesBriefLeavesOutWhatAPhoneMayNotRead) {
    // The project holds the Claude main folder, kept in Git: a changed
    // credential file and a new one lie in a place no phone reads.
    const auto project = std::filesystem::canonical(project_);
    // It is the variable that makes .codex a forbidden place, not the folder's name: the next test
    // starts an explainer with the same folder in the project and the variable unset. It has to
    // stay set for the desktop part and the phone part alike.
    tovalo::testing::ScopedEnv claude("CLAUDE_CONFIG_DIR", (project / ".codex").c_str());
    tovalo::testing::write_file(project / ".codex" / "auth.json", "canary-committed-token\n");
    tovalo::testing::run_git(project, {"add", "-A"});
    tovalo::testing::run_git(project, {"commit", "-q", "-m", "codex"});
    tovalo::testing::write_file(project / ".codex" / "auth.json", "canary-changed-token\n");
    tovalo::testing::write_file(project / ".codex" / "history.jsonl", "canary-new-file\n");
    // An ordinary change next to the forbidden ones, so the project also has something that is no
    // secret to explain.
    make_dirty();

    // The desktop's own brief shows them, as it always did.
    auto desktop = tovalo::testing::run_git_task(services::explainers::changes_now(app_, dir()));
    ASSERT_TRUE(desktop) << desktop.error().to_string();
    const auto desktop_brief =
        tovalo::testing::run_git_task(services::explainers::brief::changes_brief(dir(), desktop->detail, false));
    // The two files reach a brief in different ways: the tracked one with its changed content, the
    // new one at least by its path. Both are looked for, so the refusal below is known to keep
    // something back.
    EXPECT_NE(desktop_brief.brief.find("canary-changed-token"), std::string::npos);
    EXPECT_NE(desktop_brief.brief.find(".codex/history.jsonl"), std::string::npos);
    // The desktop's reading of this same folder may be cached by now; the phone's start has to do
    // its own.
    commands::filesystem::git_commands::reset_diff_detail_cache_for_tests();

    // A phone's Git work reads no repository whose work tree holds such a
    // place: the kernel's grant would be the whole work tree.
    documents_->mode = ScriptedDocuments::Mode::Succeed;
    EXPECT_EQ(start(s1_), refusal(-32602, "This folder is not a Git repository that mobile devices may view."));
    EXPECT_TRUE(documents_->taken().empty());
    EXPECT_FALSE(services::explainers::registry::running({dir()}));
}

// The key saved at the start is compared with the one a listing reads. The test moves the tree and
// then the environment, and looks at the stale flag after each step.
TEST_F(ExplainerMethodsTest, APhonesChangesKeyMovesOnlyWithWhatAPhoneMaySee) {
    const auto project = std::filesystem::canonical(project_);
    tovalo::testing::write_file(project / ".codex" / "auth.json", "canary-committed-token\n");
    tovalo::testing::run_git(project, {"add", "-A"});
    tovalo::testing::run_git(project, {"commit", "-q", "-m", "codex"});
    make_dirty();
    // An untracked file the phone sees is hashed on the pinned repository too.
    tovalo::testing::write_file(project / "notes.txt", "notes\n");
    commands::filesystem::git_commands::reset_diff_detail_cache_for_tests();

    // Every Git run of the phone's start and listings is on the pinned repository.
    const auto unpinned = utils::git::unpinned_view_commands_for_tests();
    const auto started = start(s1_);
    ASSERT_TRUE(started.contains("explainer")) << started.dump();
    // Asks for a new listing at each call. The size is tested again before the index because
    // EXPECT_EQ does not stop the lambda; the null returned otherwise equals neither true nor
    // false, so the caller's check fails too.
    const auto stale = [&] {
        const auto listed = ask("run.explainerList", {{"appSessionId", s1_}});
        EXPECT_EQ(listed["explainers"].size(), 1u) << listed.dump();
        return listed["explainers"].size() == 1 ? listed["explainers"][0]["subject"]["stale"] : json();
    };
    EXPECT_EQ(stale(), false) << "the phone's start and its listing read different keys";

    // notes.txt was untracked before and still is, so Git's list of changed paths stays the same.
    // Only a key that takes in the file's content can move here.
    tovalo::testing::write_file(project / "notes.txt", "canary-a changed untracked file the phone sees\n");
    EXPECT_EQ(stale(), true) << "a changed untracked file the phone sees";
    // The environment changes only while no Git view job of the calls
    // before is still at work: a child's start reads it, and setenv may move
    // it under that read.
    const auto views_settled = [] {
        // Waiting jobs count as well as running ones: a job still in the queue would start its
        // child process later, perhaps in the middle of the change.
        return tovalo::testing::eventually(
            [] { return utils::git::running_view_jobs_for_tests() == 0 && utils::git::waiting_view_jobs_for_tests() == 0; });
    };
    ASSERT_TRUE(views_settled());
    {
        // The Claude main folder made one of the project's: the phone's
        // listing reads no key there and shows nothing stale.
        tovalo::testing::ScopedEnv claude("CLAUDE_CONFIG_DIR", (project / ".codex").c_str());
        // Nothing in the tree has changed since the listing that said stale, so this answer comes
        // from the variable alone.
        EXPECT_EQ(stale(), false) << "the project holds the Claude main folder";
        tovalo::testing::write_file(project / ".codex" / "history.jsonl", "canary-new-file\n");
        EXPECT_EQ(stale(), false) << "a new file in the Claude main folder";
        // Leaving this block puts the variable back, which is a change of the environment like the
        // one on entry and needs the same quiet.
        ASSERT_TRUE(views_settled());
    }
    // Compared before the desktop's key is read below, which raises the count.
    EXPECT_EQ(utils::git::unpinned_view_commands_for_tests(), unpinned);
    // The desktop's own listing reads its own key, as its views read the tree.
    const auto desktop_key = tovalo::testing::run_git_task(commands::filesystem::git_commands::git_changes_key(dir()));
    ASSERT_TRUE(desktop_key) << desktop_key.error();
    // Shows that the counter does move. Without this, the equality above would also hold for a
    // counter that counts nothing.
    EXPECT_GT(utils::git::unpinned_view_commands_for_tests(), unpinned);
}

TEST_F(ExplainerMethodsTest, TheHomeFolderReachesNoPhonesGitWork) {
    // A desktop session in the home folder, whose repository keeps ~/.ssh:
    // its Git folder a gitfile into ~/.ssh/.git, or a plain one.
    dispatchers_->files = &files::dispatch;
    // The loop below calls methods of the files and session namespaces too, so their real
    // dispatchers are put in beside the run namespace's.
    dispatchers_->session = &session::dispatch;
    const auto home = std::filesystem::canonical(project_);
    // The project of s1_ becomes the home folder through HOME, for the whole test. Its session was
    // there before, so being a session's project does not make the folder known to a phone.
    tovalo::testing::ScopedEnv home_env("HOME", home.c_str());
    tovalo::testing::write_file(home / ".ssh" / "id_ed25519", "canary-committed-key\n");
    tovalo::testing::run_git(home / ".ssh", {"init", "-q", "-b", "main"});
    tovalo::testing::run_git(home / ".ssh", {"add", "-A"});
    tovalo::testing::run_git(home / ".ssh", {"commit", "-q", "-m", "keys"});
    make_dirty();
    const json unknown = refusal(-32602, "projectDirectory is not a known Tovalo project");
    // Again a key that matches nothing: a listing that read and compared one would show this
    // explainer as stale.
    saved_->set({{"44444444-4444-4444-8444-444444444444", s1_, "/docs/h.html", "Saved", {dir(), "old-key"}, 100}});

    // The plain repository comes first, since the second pass deletes .git and puts a file in its
    // place. Turned round, the plain case would have no repository left.
    for (const bool gitfile : {false, true}) {
        SCOPED_TRACE(gitfile ? "a gitfile into ~/.ssh/.git" : "a plain repository");
        if (gitfile) {
            std::filesystem::remove_all(home / ".git");
            tovalo::testing::write_file(home / ".git", "gitdir: .ssh/.git\n");
        }
        // Needed in each pass: the folder keeps its path while the repository behind it changes.
        commands::filesystem::git_commands::reset_diff_detail_cache_for_tests();
        documents_->mode = ScriptedDocuments::Mode::Succeed;
        EXPECT_EQ(start(s1_), unknown);
        EXPECT_TRUE(documents_->taken().empty());
        EXPECT_FALSE(services::explainers::registry::running({dir()}));
        // The saved explainer is listed without a key read there: never stale.
        for (const auto& [method, params] : std::vector<std::pair<std::string, json>>{
                 {"run.explainerList", {{"appSessionId", s1_}}},
                 {"run.explainerCancel", {{"appSessionId", s1_}, {"explainerId", "44444444-4444-4444-8444-444444444444"}}}}) {
            const auto answer = ask(method, params);
            // Holds for a refusal as well as for a list, since either could carry text taken from
            // the repository.
            EXPECT_EQ(answer.dump().find("canary"), std::string::npos) << method << ": " << answer.dump();
            // Whether the cancel is answered with a list is left open; the flag is checked where
            // there is one.
            if (answer.contains("explainers") && !answer["explainers"].empty())
                EXPECT_EQ(answer["explainers"][0]["subject"]["stale"], false) << method << ": " << answer.dump();
        }
        // Every other phone entry that runs Git refuses the home folder as the files namespace does.
        for (const auto& [method, params] : std::vector<std::pair<std::string, json>>{
                 {"files.getGitDiffDetail", {{"projectDirectory", dir()}}},
                 {"files.getGitFileDiffPatch", {{"projectDirectory", dir()}, {"path", "."}}},
                 {"files.listTree", {{"projectDirectory", dir()}}},
                 {"files.listDirectoryTree", {{"projectDirectory", dir()}, {"path", "."}}},
                 {"files.listWorkspaces", {{"projectDirectory", dir()}}},
                 {"session.create", {{"agent", "codex"}, {"projectDirectory", dir()}, {"projectRootDirectory", dir()}}},
                 {"session.update", {{"sessionId", s1_}, {"updateData", {{"projectDirectory", dir()}}}}},
                 {"session.recoverMissingWorkspaces", {{"projectRootDirectory", dir()}}}}) {
            const auto answer = ask(method, params);
            // Creating and updating a session are among these entries, so a phone cannot make the
            // home folder a project by naming it in a session of its own.
            EXPECT_EQ(answer, unknown) << method;
        }
    }

    // The home folder made a linked worktree of another known project: that
    // project's workspace listing neither names it nor runs Git there.
    const auto other = std::filesystem::canonical(other_project_);
    // The worktree is put together by hand, because the home folder already exists with its files.
    // Git needs both directions: a record in the other project that names home's .git, and a .git
    // file in home that names the record.
    std::filesystem::remove_all(home / ".git");
    const auto record = other / ".git" / "worktrees" / "home";
    tovalo::testing::write_file(record / "gitdir", (home / ".git").string() + "\n");
    // Taken from the record's own folder: two levels up from .git/worktrees/home is the other
    // project's .git.
    tovalo::testing::write_file(record / "commondir", "../..\n");
    tovalo::testing::write_file(record / "HEAD", "ref: refs/heads/main\n");
    tovalo::testing::write_file(home / ".git", "gitdir: " + record.string() + "\n");
    // Git itself confirms the link from both ends. If it did not accept the handmade record, the
    // listing below would leave out the home folder for that reason and prove nothing.
    ASSERT_NE(tovalo::testing::run_git(other, {"worktree", "list"}).find(home.string()), std::string::npos);
    ASSERT_EQ(tovalo::testing::run_git(home, {"rev-parse", "--show-toplevel"}), home.string() + "\n");
    const auto workspaces = ask("files.listWorkspaces", {{"projectDirectory", other.string()}});
    ASSERT_TRUE(workspaces.contains("workspaces")) << workspaces.dump();
    EXPECT_EQ(workspaces["workspaces"].size(), 1u) << workspaces.dump();
    // The closing quote restricts the search to strings that end with the home path. A path that
    // merely begins with the same characters, such as a sibling with a longer name, is no match.
    EXPECT_EQ(workspaces.dump().find(home.string() + "\""), std::string::npos) << workspaces.dump();
}

} // namespace
} // namespace tovalo::remote_api::handlers::run::testing
