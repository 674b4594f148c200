// Praxendo's staged skill repositories as fixtures under a temporary project:
// the discovery cache, the staging metadata and the repository folders.
#include "services/external/skill_repositories/skill_repositories.hpp"

#include "platform/log/log.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace tovalo::services::external::skill_repositories {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Creates the missing parent folders, so tests need not build the tree first. Binary mode keeps
// the bytes exactly as given, which matters for the file with an invalid byte in its header.
void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The inner id is "ignored" on purpose: expected listings carry the key of the `repos` map, which
// shows that the key and not this member identifies a repository.
json staged_entry(std::string_view name, std::string_view trust, bool enabled) {
    return {{"id", "ignored"},      {"displayName", name}, {"sourceUrl", "https://example.invalid/r"},
            {"trust", trust},       {"stagedAt", "t1"},    {"enabled", enabled}};
}

// Each test gets its own temporary folder with the project one level below it, so that files can
// also be placed outside the project. Nothing exists in the project until a helper writes it, and
// a missing discovery cache or metadata file counts as no entries.
class ExternalReposTest : public ::testing::Test {
protected:
    fs::path root() const { return tmp_.path() / "project"; }
    fs::path staging() const { return root() / ".praxendo" / "external-skills"; }
    void discovery(const json& cache) {
        write(root() / ".praxendo" / "skills-discovery" / "latest_discovery.json", cache.dump());
    }
    // Replaces the whole file, so a second call in one test drops the earlier entries. The schema
    // version 9 differs from the 1 used elsewhere and is accepted just the same.
    void metadata(const json& repos) {
        write(staging() / "staging-metadata.json",
              json{{"schemaVersion", 9}, {"repos", repos}, {"updatedAt", "u"}}.dump());
    }
    std::vector<json> listed() {
        std::vector<json> out;
        // Written in the ordered form and parsed again, so the comparisons cover the member names
        // and values but not their order.
        for (const auto& summary : list_discovered_repos(root())) out.push_back(json::parse(to_ordered_json(summary).dump()));
        return out;
    }
    testing::TempDir tmp_;
};

// Each character that is neither a letter, a digit nor an underscore becomes one hyphen, runs are
// not joined, and hyphens at both ends are cut: "My Repo!" gives "my-repo-" and then "my-repo",
// while two spaces stay "--". Only ASCII letters are lowered, so the capital umlaut is kept. A
// name of nothing but punctuation ends up empty.
TEST(SlugFromName, MapsNamesToRepositoryIds) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"My Repo!", "my-repo"}, {"Foo  Bar", "foo--bar"}, {"\xC3\x9C" "ber_Tool", "\xC3\x9C" "ber_tool"},
        {"--x--", "x"},          {"!!!", ""},             {"caf\xC3\xA9 \xE2\x85\xA0", "caf\xC3\xA9-\xE2\x85\xA0"},
        {"a.b/c", "a-b-c"},      {"", ""}};
    for (const auto& [name, id] : cases) EXPECT_EQ(slug_from_name(name), id) << name;
}

// The header must open the text, with only white space before it, and must be closed; a byte order
// mark or a heading in front means no header. Names are case-sensitive, the last non-empty value
// wins ("a", then "b", then an empty one gives "b"), and indentation is ignored, so a nested name
// counts. Both kinds of quotes are stripped, but spaces inside them stay.
TEST(SkillFileHeader, ReadsNameAndDescription) {
    using Parsed = std::pair<std::optional<std::string>, std::optional<std::string>>;
    const std::vector<std::pair<std::string, Parsed>> cases{
        {"---\nname: demo\ndescription: 'Does x'\n---\nbody", {"demo", "Does x"}},
        {"\xEF\xBB\xBF---\nname: demo\n---\n", {std::nullopt, std::nullopt}},
        {"# Heading\n---\nname: demo\n---\n", {std::nullopt, std::nullopt}},
        {"  \n---name: a\n---\n", {"a", std::nullopt}},
        {"---\nname: a\nname: b\nname:\nName: c\n---", {"b", std::nullopt}},
        {"---\r\nname: \"'bare'\"\r\ndescription: ' spaced '\r\n---", {"bare", " spaced "}},
        {"---\nname: never closed\n", {std::nullopt, std::nullopt}},
        {"---\n  nested:\n    name: deep\n---", {"deep", std::nullopt}},
    };
    for (const auto& [text, parsed] : cases) EXPECT_EQ(parse_skill_md_name_description(text), parsed) << text;
}

// "Beta Repo" and "beta repo" share the id "beta-repo", and the first one found wins. "Skipped" is
// dropped from the cache because its type is "Directory" with a capital, so the repository of that
// id comes from the staging metadata as "Zed".
TEST_F(ExternalReposTest, ListsDiscoveredThenStagedRepositories) {
    discovery({{"trusted",
                {{{"name", "Beta Repo"}, {"source", "github"}, {"url", "https://b"}, {"type", "directory"},
                  {"discovered_at", "d1"}},
                 {{"name", "Skipped"}, {"source", "github"}, {"type", "Directory"}}}},
               {"social",
                {{{"name", "beta repo"}, {"source", "social"}, {"type", "directory"}},
                 {{"name", "alpha"}, {"source", "social"}, {"type", "directory"}}}}});
    metadata({{"beta-repo", staged_entry("Staged Beta", "advisory", true)},
              {"skipped", staged_entry("Zed", "trusted", false)},
              {"../up", staged_entry("Up", "trusted", false)}});
    fs::create_directories(staging() / "beta-repo" / ".git");
    fs::create_directories(staging() / "beta-repo" / "docs");
    fs::create_directories(staging() / "beta-repo" / "one");
    // A link that stays inside the repository is counted like a folder. With "docs" and "one" that
    // makes 3, and ".git" is left out.
    fs::create_directory_symlink(staging() / "beta-repo" / "one", staging() / "beta-repo" / "linked");

    const auto repos = listed();
    ASSERT_EQ(repos.size(), 4u);
    // Both sources are joined here: name, address, trust and scan time come from the discovery
    // entry, while the folder and `enabled` come from staging. The staged trust "advisory" does
    // not override "trusted".
    EXPECT_EQ(repos[0], json::parse(R"({"id":"beta-repo","displayName":"Beta Repo","sourceUrl":"https://b",
        "trust":"trusted","discoverySource":"github","stagedPath":")" + (staging() / "beta-repo").native() +
                                    R"(","lastScannedAt":"d1","enabled":true,"skillCount":3})"));
    // The order is by display name, byte by byte, so the capitals in "Beta Repo", "Up" and "Zed"
    // come before "alpha". The entry keyed "../up" is still listed, but it gets no folder.
    EXPECT_EQ(repos[1]["displayName"], "Up");
    EXPECT_EQ(repos[1]["stagedPath"], nullptr);
    EXPECT_EQ(repos[1]["discoverySource"], "staged");
    EXPECT_EQ(repos[2], json::parse(R"({"id":"skipped","displayName":"Zed","sourceUrl":"https://example.invalid/r",
        "trust":"trusted","discoverySource":"staged","stagedPath":null,"lastScannedAt":"t1","enabled":false,
        "skillCount":0})"));
    EXPECT_EQ(repos[3], json::parse(R"({"id":"alpha","displayName":"alpha","sourceUrl":"","trust":"advisory",
        "discoverySource":"social","stagedPath":null,"lastScannedAt":"","enabled":false,"skillCount":0})"));
}

// "!!" yields an empty id, and joining that to the staging root gives the root itself, where
// "other" would be counted as a skill. The two repositories called "Same" have different ids, so
// both stay, the discovered one first.
TEST_F(ExternalReposTest, EqualDisplayNamesKeepDiscoveredFirstAndEmptyIdsHaveNoFolder) {
    discovery({{"social", {{{"name", "Same"}, {"source", "s"}, {"type", "directory"}},
                           {{"name", "!!"}, {"source", "s"}, {"type", "directory"}}}}});
    metadata({{"other", staged_entry("Same", "trusted", true)}});
    fs::create_directories(staging() / "other" / "skill");
    const auto repos = listed();
    ASSERT_EQ(repos.size(), 3u);
    EXPECT_EQ(repos[0]["id"], "");
    EXPECT_EQ(repos[0]["stagedPath"], nullptr) << "the staging root is no repository";
    EXPECT_EQ(repos[0]["skillCount"], 0);
    EXPECT_EQ(repos[1]["id"], "same");
    EXPECT_EQ(repos[2]["id"], "other");
    EXPECT_EQ(repos[2]["skillCount"], 1);
}

// One faulty candidate voids the valid ones beside it: in the first text "a" is complete, but "b"
// has no source. A null address is refused although a missing one is fine, and so is a repeated
// member. The staged repository is listed regardless, so a broken cache does not fail the listing.
TEST_F(ExternalReposTest, ABadCandidateDiscardsTheWholeCache) {
    metadata({{"kept", staged_entry("Kept", "trusted", true)}});
    for (const std::string text :
         {R"({"trusted":[{"name":"a","source":"s","type":"directory"},{"name":"b","type":"directory"}]})",
          R"({"trusted":[{"name":"a","source":"s","url":null,"type":"directory"}]})",
          R"({"trusted":[{"name":"a","name":"b","source":"s","type":"directory"}]})", R"([1])", "{"}) {
        write(root() / ".praxendo" / "skills-discovery" / "latest_discovery.json", text);
        // A capture for each text ties the logged message to that text.
        platform::log::capture_start();
        const auto repos = listed();
        const std::string log = platform::log::capture_take();
        ASSERT_EQ(repos.size(), 1u) << text;
        EXPECT_EQ(repos[0]["id"], "kept");
        EXPECT_NE(log.find("failed to parse discovery cache: "), std::string::npos) << text << log;
    }
}

// A file that does not fit gives no repositories instead of an error: an incomplete entry, a
// repeated or missing `updatedAt`, and below an unknown trust word each empty the whole result.
TEST_F(ExternalReposTest, InvalidStagingMetadataReadsAsEmpty) {
    for (const std::string text : {R"({"schemaVersion":1,"repos":{"a":{"id":"a"}},"updatedAt":"u"})",
                                   R"({"schemaVersion":1,"repos":{},"updatedAt":"u","updatedAt":"v"})",
                                   R"({"schemaVersion":1,"repos":{}})"}) {
        write(staging() / "staging-metadata.json", text);
        EXPECT_TRUE(load_staging_metadata(root()).repos.empty()) << text;
    }
    auto entry = staged_entry("X", "sceptical", true);
    metadata({{"x", entry}});
    EXPECT_TRUE(load_staging_metadata(root()).repos.empty());
    // Joined by hand because a `json` object cannot hold one key twice. A repeated key of the
    // `repos` map is accepted and the later entry wins, unlike a repeated member of the record
    // itself.
    write(staging() / "staging-metadata.json",
          R"({"schemaVersion":1,"repos":{"x":)" + staged_entry("First", "trusted", true).dump() +
              R"(,"x":)" + staged_entry("Later", "advisory", false).dump() + R"(},"updatedAt":"u"})");
    EXPECT_EQ(load_staging_metadata(root()).repos.at("x").display_name, "Later");
}

TEST_F(ExternalReposTest, ListsTheSkillFoldersOfOneRepository) {
    metadata({{"repo", staged_entry("Repo", "trusted", true)}});
    const fs::path repo = staging() / "repo";
    write(repo / "zeta" / "SKILL.md", "---\nname: Zeta Skill\ndescription: Does z\n---\n");
    fs::create_directories(repo / "bare");
    write(tmp_.path() / "elsewhere.md", "---\nname: linked file\n---\n");
    fs::create_directories(repo / "alpha");
    // The file's target lies outside the project and is still read, so the name comes from
    // "elsewhere.md". A link in place of a folder, such as "linked" below, is left out of this
    // list, though the repository's skill count includes it.
    fs::create_symlink(tmp_.path() / "elsewhere.md", repo / "alpha" / "SKILL.md");
    // The byte FF is never valid UTF-8. The skill is still listed with `hasSkillMd` true, but its
    // name falls back to the folder's.
    write(repo / "binary" / "SKILL.md", "---\nname: \xFF\n---\n");
    fs::create_directory_symlink(repo / "bare", repo / "linked");
    write(repo / "file.txt", "x");

    const auto skills = list_external_repo_skills(root(), "repo");
    ASSERT_TRUE(skills) << skills.error();
    json out = json::array();
    for (const auto& s : *skills) out.push_back(json::parse(to_ordered_json(s).dump()));
    const auto at = [&](std::string_view folder) { return (repo / folder).native(); };
    // The list is ordered by folder name. "bare" shows that a folder without a skill file is
    // listed too, under its own name, and "file.txt" is missing because it is no folder.
    EXPECT_EQ(out, json::parse(R"([
      {"slug":"alpha","name":"linked file","description":null,"repoId":"repo","stagedPath":")" + at("alpha") +
                                R"(","hasSkillMd":true,"trust":"trusted","verificationStatus":"pending"},
      {"slug":"bare","name":"bare","description":null,"repoId":"repo","stagedPath":")" + at("bare") +
                                R"(","hasSkillMd":false,"trust":"trusted","verificationStatus":"pending"},
      {"slug":"binary","name":"binary","description":null,"repoId":"repo","stagedPath":")" + at("binary") +
                                R"(","hasSkillMd":true,"trust":"trusted","verificationStatus":"pending"},
      {"slug":"zeta","name":"Zeta Skill","description":"Does z","repoId":"repo","stagedPath":")" + at("zeta") +
                                R"(","hasSkillMd":true,"trust":"trusted","verificationStatus":"pending"}])"));
}

// Ids with two dots or either kind of slash are refused by their text alone. "escape" passes that
// check and is refused only once its link is found to lead out of the staging root.
TEST_F(ExternalReposTest, RepositoryIdRefusalsAndEmptyAnswers) {
    fs::create_directories(staging() / "kept" / "skill");
    fs::create_directories(tmp_.path() / "outside" / "skill");
    fs::create_directory_symlink(tmp_.path() / "outside", staging() / "escape");
    for (const char* id : {"a..b", "..", "x/y", "x\\y"})
        EXPECT_EQ(list_external_repo_skills(root(), id).error(), "invalid repo_id: path traversal not allowed") << id;
    EXPECT_EQ(list_external_repo_skills(root(), "escape").error(), "repo directory escapes external-skills root");
    // These are answers and not errors. The empty id and "." both mean the staging root, which
    // holds "kept", so an empty result shows that the root is not read as a repository.
    for (const char* id : {"unknown", "", "."}) {
        const auto skills = list_external_repo_skills(root(), id);
        ASSERT_TRUE(skills) << id;
        EXPECT_TRUE(skills->empty()) << id;
    }
    const auto kept = list_external_repo_skills(root(), "kept");
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->size(), 1u);
    // Without metadata the folder can still be listed by id, at the lower trust level.
    EXPECT_EQ((*kept)[0].trust, RepoTrust::Advisory) << "no staging entry";
    metadata({{"escape", staged_entry("Escape", "trusted", true)}});
    const auto repos = list_discovered_repos(root());
    // Only "escape" has a metadata entry, so the "kept" folder does not appear. The listing keeps
    // the entry without a path, where the skill listing refused the same id.
    ASSERT_EQ(repos.size(), 1u);
    EXPECT_EQ(repos[0].staged_path, std::nullopt) << "a folder linked outside is not counted";
}

} // namespace
} // namespace tovalo::services::external::skill_repositories
