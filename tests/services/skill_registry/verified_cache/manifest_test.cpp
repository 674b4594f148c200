/*
 * Pins down the manifest of verified skills: the bytes written, which texts are accepted back,
 * which entries are listed, and how an entry is matched with a skill record. Tests build entries
 * with shared helpers, write them through write_manifest or put raw text in the file's place, then
 * load the result and compare. Listing tests also lay out real skill folders and record their
 * hashes, because an entry is listed on the strength of its copy on disk. The last tests make
 * writes fail, up to one cut short by a file size limit, and check what stays on disk.
 * kOneEntryText ties these together as the text of one known manifest.
 */
#include "services/skill_registry/verified_cache/manifest.hpp"

#include "../skill_tree.hpp"
#include "services/skill_registry/paths.hpp"
#include "services/skill_registry/source_scan/directory_hash.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <sys/resource.h>
#include <sys/stat.h>

namespace tovalo::services::skill_registry::verified_cache::manifest {
namespace {

namespace fs = std::filesystem;
using testing::skills::make_skill;
using testing::skills::read_text;
using testing::skills::write_file;

// Differs from entry to entry in the name and the source path ending in it, so two entries made
// here are told apart by those alone. The display name is left unset and is written as null.
ManifestEntry entry_named(std::string name) {
    ManifestEntry e;
    e.name = std::move(name);
    e.description = "Does \"things\"\n\x01 \xC3\xA9";
    // Has the length of a SHA-256 in hex but is no folder's real hash; tests that list entries
    // replace it with a computed one.
    e.sha256 = std::string(64, 'a');
    e.source_path = "/p/.agents/skills/" + e.name;
    e.source_root = "/p/.agents/skills";
    e.trust_level = TrustLevel::Project;
    e.classification = "trusted";
    e.verified_at = "2026-05-01T09:00:00+00:00";
    e.copied_at = "2026-05-01T09:00:01.250+00:00";
    e.error_count = 0;
    e.warning_count = 2;
    return e;
}

// Keys each entry by its own name, and a second entry of the same name would be dropped by
// emplace. The fixed update time makes the written text predictable.
VerifiedManifest manifest_with(std::vector<ManifestEntry> entries) {
    VerifiedManifest m;
    m.schema_version = kManifestSchemaVersion;
    m.updated_at = "2026-05-01T10:00:00+00:00";
    for (auto& e : entries) m.skills.emplace(e.name, std::move(e));
    return m;
}

constexpr std::string_view kOneEntryText = R"({
  "schemaVersion": 5,
  "updatedAt": "2026-05-01T10:00:00+00:00",
  "skills": {
    "alpha": {
      "name": "alpha",
      "displayName": null,
      "description": "Does \"things\"\n\u0001 é",
      "sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "sourcePath": "/p/.agents/skills/alpha",
      "sourceRoot": "/p/.agents/skills",
      "trustLevel": "project",
      "classification": "trusted",
      "verifiedAt": "2026-05-01T09:00:00+00:00",
      "copiedAt": "2026-05-01T09:00:01.250+00:00",
      "errorCount": 0,
      "warningCount": 2
    }
  }
})";

// Each test has its own temporary folder. The cache and project paths below it are just names
// until something is written there, which the test of a missing file depends on.
class Manifest : public ::testing::Test {
protected:
    fs::path cache() const { return tmp_.path() / "cache"; }
    fs::path project() const { return tmp_.path() / "project"; }
    fs::path file() const { return manifest_path(cache(), project()); }
    // Goes past the writer, so the reader can be given text that write_manifest would not produce.
    void write_raw(std::string_view text) { write_file(file(), text, 0600); }
    // A fresh manifest has a real UTC time, which tells it from a file that was accepted with no
    // skills: "updatedAt": "x" would load with "x" and fail the pattern.
    bool is_fresh(const VerifiedManifest& m) const {
        return m.schema_version == 5 && m.skills.empty() &&
               std::regex_match(m.updated_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00)"));
    }
    testing::TempDir tmp_;
};

// Compares bytes as well as values: a writer and reader that shared a mistake would still agree
// with each other, but not with the fixed text.
TEST_F(Manifest, WritesTheFixedFormAndReadsItBack) {
    const auto manifest = manifest_with({entry_named("alpha")});
    ASSERT_TRUE(write_manifest(cache(), project(), manifest));
    EXPECT_EQ(file(), paths::project_cache_dir(cache(), project()) / "verified-manifest.json");
    EXPECT_EQ(read_text(file()), kOneEntryText);
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    // The file is for its owner alone, with no bits for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(load_or_create_manifest(cache(), project()), manifest);

    // Unchanged, it writes the same bytes again.
    ASSERT_TRUE(write_manifest(cache(), project(), load_or_create_manifest(cache(), project())));
    // The time of the last update comes through unchanged as well, so neither loading nor writing
    // stamps a new one.
    EXPECT_EQ(read_text(file()), kOneEntryText);

    // An empty set of skills replaces the earlier entry and is written as {} on one line.
    ASSERT_TRUE(write_manifest(cache(), project(), manifest_with({})));
    EXPECT_EQ(read_text(file()), "{\n  \"schemaVersion\": 5,\n  \"updatedAt\": \"2026-05-01T10:00:00+00:00\",\n"
                                 "  \"skills\": {}\n}");
}

TEST_F(Manifest, MissingFileLoadsFreshAndWritesNothing) {
    EXPECT_TRUE(is_fresh(load_or_create_manifest(cache(), project())));
    EXPECT_TRUE(list_verified_project_skills(cache(), project()).empty());
    // Not even the cache folder is made by loading or listing.
    EXPECT_FALSE(fs::exists(cache()));
}

// Each case spoils the good text in one way or replaces it outright. The reader must give a fresh
// manifest rather than a partial one, and must leave the file for someone to look at.
TEST_F(Manifest, UnusableFilesLoadFreshAndStayOnDisk) {
    const std::string good(kOneEntryText);
    // Replaces the first match. A pattern that is not in the text fails the expectation, and
    // replace then throws for a position past the end, so a case can't pass by leaving the text
    // unedited.
    const auto edit = [&](std::string_view from, std::string_view to) {
        std::string text = good;
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    // Some cases look nearly right. 4294967301 is 2^32 + 5, so a version cut to 32 bits would read
    // as 5 and be accepted; 2.0 is a whole number in value but not in form. A member given twice
    // is refused in an entry and at the top, unlike a skill given twice, which a later test
    // accepts.
    const std::pair<const char*, std::string> cases[] = {
        {"version 4", edit("\"schemaVersion\": 5", "\"schemaVersion\": 4")},
        {"version 6", edit("\"schemaVersion\": 5", "\"schemaVersion\": 6")},
        {"version as text", edit("\"schemaVersion\": 5", "\"schemaVersion\": \"5\"")},
        {"version beyond 32 bits", edit("\"schemaVersion\": 5", "\"schemaVersion\": 4294967301")},
        {"no skills", "{\"schemaVersion\": 5, \"updatedAt\": \"x\"}"},
        {"no updatedAt", "{\"schemaVersion\": 5, \"skills\": {}}"},
        {"skills as a list", "{\"schemaVersion\": 5, \"updatedAt\": \"x\", \"skills\": []}"},
        {"errorCount as text", edit("\"errorCount\": 0", "\"errorCount\": \"0\"")},
        {"negative errorCount", edit("\"errorCount\": 0", "\"errorCount\": -1")},
        {"fractional warningCount", edit("\"warningCount\": 2", "\"warningCount\": 2.0")},
        {"name twice in an entry", edit("\"name\": \"alpha\",", "\"name\": \"alpha\", \"name\": \"alpha\",")},
        {"key twice at the top", edit("\"schemaVersion\": 5,", "\"schemaVersion\": 5, \"schemaVersion\": 5,")},
        {"trailing comma", edit("\"warningCount\": 2", "\"warningCount\": 2,")},
        {"missing sha256", edit("\"sha256\": \"" + std::string(64, 'a') + "\",", "")},
        {"missing copiedAt", edit("\"copiedAt\": \"2026-05-01T09:00:01.250+00:00\",", "")},
        {"unknown trust level", edit("\"project\"", "\"Project\"")},
        {"null classification", edit("\"classification\": \"trusted\"", "\"classification\": null")},
        {"not UTF-8", edit("é", "\xFF")},
        {"byte order mark", "\xEF\xBB\xBF" + good},
        {"not JSON", "schemaVersion: 5"},
        {"empty file", ""},
        {"a bare list", "[5, \"x\", {}]"},
    };
    for (const auto& [what, text] : cases) {
        write_raw(text);
        EXPECT_TRUE(is_fresh(load_or_create_manifest(cache(), project()))) << what;
        // Loading must not put the fresh manifest in place of the text it refused.
        EXPECT_EQ(read_text(file()), text) << what;
    }
    // The unedited text loads with its skill, so the refusals above come from the edits.
    write_raw(good);
    EXPECT_FALSE(is_fresh(load_or_create_manifest(cache(), project())));
    // A FIFO in the manifest's place reads as unusable at once.
    fs::remove(file());
    // Opening a FIFO to read normally waits for a writer, and there is none here: a load that
    // waited would hang the test.
    testing::skills::make_fifo(file());
    EXPECT_TRUE(is_fresh(load_or_create_manifest(cache(), project())));
}

// The tolerant side of the reader: members in another order, unknown ones such as "extra" and
// "future", and optional ones left out or null are all accepted.
TEST_F(Manifest, ReadingRulesForOptionalAndRepeatedMembers) {
    const std::string text = R"({"skills": {
        "a": {"name": "a", "description": "first", "sha256": "1", "sourcePath": "p", "sourceRoot": "r",
              "trustLevel": "user", "verifiedAt": "v", "copiedAt": "c", "errorCount": 0, "warningCount": 0},
        "b": {"name": "b", "displayName": null, "description": "d", "sha256": "2", "sourcePath": "p",
              "sourceRoot": "r", "trustLevel": "admin", "classification": "trusted", "verifiedAt": "v",
              "copiedAt": "c", "errorCount": 18446744073709551615, "warningCount": 1, "extra": [1, {"x": 2}]},
        "a": {"name": "a", "displayName": "Shown", "description": "later", "sha256": "3", "sourcePath": "p",
              "sourceRoot": "r", "trustLevel": "unknown", "verifiedAt": "v", "copiedAt": "c", "errorCount": 1,
              "warningCount": 0}
      }, "schemaVersion": 5, "updatedAt": "u", "future": true})";
    write_raw(text);
    const auto m = load_or_create_manifest(cache(), project());
    // Three members give two entries, since "a" stands there twice and the later one replaces the
    // earlier.
    ASSERT_EQ(m.skills.size(), 2u);
    EXPECT_EQ(m.updated_at, "u");
    const auto& a = m.skills.at("a");
    EXPECT_EQ(a.description, "later");
    EXPECT_EQ(a.display_name, "Shown");
    // Neither "a" gives a classification, and a missing one reads as "advisory". A null one makes
    // the whole file unusable instead.
    EXPECT_EQ(a.classification, "advisory");
    EXPECT_EQ(a.trust_level, TrustLevel::Unknown);
    const auto& b = m.skills.at("b");
    EXPECT_EQ(b.display_name, std::nullopt);
    EXPECT_EQ(b.classification, "trusted");
    // The largest 64-bit unsigned value, 2^64 - 1: reading it through a signed integer or a double
    // would not keep it.
    EXPECT_EQ(b.error_count, 18446744073709551615u);
}

// Entries are first listed with their copies intact, then the copies are changed one way each
// while the manifest stays the same, so what drops out does so because of its copy.
TEST_F(Manifest, ListsOnlyEntriesWhoseCopyStillHashesEqual) {
    const fs::path skills = paths::project_skills_dir(cache(), project());
    std::vector<ManifestEntry> entries;
    for (const char* name : {"kept", "deleted", "edited", "made-executable", "renamed-member"}) {
        const fs::path dir = make_skill(skills, name);
        write_file(dir / "tool.sh", "echo\n");
        ManifestEntry e = entry_named(name);
        // The hash is taken after tool.sh is written, so it covers both files of the folder.
        e.sha256 = source_scan::hash_skill_directory(dir).value();
        entries.push_back(e);
    }
    // Has an entry but no folder, and so is missing from the first listing already.
    entries.push_back(entry_named("never-copied"));
    auto manifest = manifest_with(entries);
    // Listed by its "name", whatever its member name.
    auto renamed = manifest.skills.extract("renamed-member");
    // Taking the node out changes the key alone; the entry inside still says "renamed-member".
    renamed.key() = "other-member";
    manifest.skills.insert(std::move(renamed));
    // A name that is no skill name is never turned into a path.
    // Here a copy of "kept" sits where the name would lead.
    ManifestEntry escaping = entry_named("../escaped");
    fs::copy(skills / "kept", skills / ".." / "escaped", fs::copy_options::recursive);
    escaping.sha256 = manifest.skills.at("kept").sha256;
    // Makes sure the trap is set: the folder the name leads to exists and has the recorded hash,
    // so nothing but the name can keep this entry out.
    ASSERT_EQ(source_scan::hash_skill_directory(skills / escaping.name), escaping.sha256);
    manifest.skills.emplace("escaping", escaping);
    ASSERT_TRUE(write_manifest(cache(), project(), manifest));

    const auto listed_names = [&] {
        std::vector<std::string> names;
        for (const auto& e : list_verified_project_skills(cache(), project())) names.push_back(e.name);
        // Sorted so that the test does not depend on the order of the listing.
        std::sort(names.begin(), names.end());
        return names;
    };
    EXPECT_EQ(listed_names(),
              (std::vector<std::string>{"deleted", "edited", "kept", "made-executable", "renamed-member"}));

    fs::remove_all(skills / "deleted");
    write_file(skills / "edited" / "tool.sh", "echo!\n");
    // The bytes of the file stay the same; the added execute bit alone must change the hash.
    fs::permissions(skills / "made-executable" / "tool.sh", fs::perms::owner_exec, fs::perm_options::add);
    EXPECT_EQ(listed_names(), (std::vector<std::string>{"kept", "renamed-member"}));
    // The entries stay in the manifest.
    EXPECT_EQ(load_or_create_manifest(cache(), project()).skills.size(), manifest.skills.size());
}

// The fields that count are the hash, source path, source root, trust level and classification.
// Both sides start equal, so each later result comes from one known change.
TEST_F(Manifest, EntryMatchesASkillOnItsFiveSourceFields) {
    ManifestEntry entry = entry_named("alpha");
    SkillRecord skill;
    skill.name = "alpha";
    skill.description = entry.description;
    skill.source_path = entry.source_path;
    skill.source_root = entry.source_root;
    skill.sha256 = entry.sha256;
    skill.classification = entry.classification;
    skill.verified_at = entry.verified_at;
    skill.trust_level = entry.trust_level;
    EXPECT_TRUE(manifest_entry_matches_skill(entry, skill));

    // The source path with a slash added names the same folder, yet counts as different: paths are
    // compared as written.
    const std::pair<const char*, std::function<void(SkillRecord&)>> differences[] = {
        {"hash", [](SkillRecord& s) { s.sha256[0] = 'b'; }},
        {"source path", [](SkillRecord& s) { s.source_path += "/"; }},
        {"source root", [](SkillRecord& s) { s.source_root = "/home/u/.agents/skills"; }},
        {"trust level", [](SkillRecord& s) { s.trust_level = TrustLevel::User; }},
        {"classification", [](SkillRecord& s) { s.classification = "advisory"; }},
    };
    for (const auto& [what, change] : differences) {
        // Each case starts from the matching record again, so differences do not add up.
        SkillRecord changed = skill;
        change(changed);
        EXPECT_FALSE(manifest_entry_matches_skill(entry, changed)) << what;
    }
    // Name, description, time of verification and display name may all differ without breaking the
    // match.
    SkillRecord same_source = skill;
    same_source.name = "renamed";
    same_source.description = "Another description.";
    same_source.verified_at = "2030-01-01T00:00:00+00:00";
    same_source.display_name = "Shown";
    EXPECT_TRUE(manifest_entry_matches_skill(entry, same_source));
}

TEST_F(Manifest, WriteFailuresAreWorded) {
    write_file(tmp_.path() / "file", "x");
    // A regular file stands where a parent folder is needed, so the folders can't be made and the
    // system's reason ends the message.
    const auto below_file = write_manifest(tmp_.path() / "file" / "cache", project(), manifest_with({}));
    ASSERT_FALSE(below_file);
    EXPECT_EQ(below_file.error(), "failed to create manifest dir: Not a directory");

    ManifestEntry not_utf8 = entry_named("alpha");
    // The byte 0xFF occurs nowhere in valid UTF-8, so the entry has no JSON form.
    not_utf8.description = "\xFF";
    const auto unserialisable = write_manifest(cache(), project(), manifest_with({not_utf8}));
    ASSERT_FALSE(unserialisable);
    EXPECT_TRUE(unserialisable.error().starts_with("failed to serialize manifest: ")) << unserialisable.error();
    // Text that can't be made must not leave an empty or partial manifest behind.
    EXPECT_FALSE(fs::exists(file()));

    // A folder in the manifest's place can't be replaced by a file, which makes the last step fail
    // after the text was made.
    fs::create_directories(file());
    const auto over_folder = write_manifest(cache(), project(), manifest_with({}));
    ASSERT_FALSE(over_folder);
    EXPECT_TRUE(over_folder.error().starts_with("failed to write manifest: ")) << over_folder.error();
}

// Limits the size of files this process may write, so that a write stops part
// way as it would when the disk fills or the program dies.
class FileSizeLimit {
public:
    // The limit holds for the whole process, so an object of this class should live just as long
    // as the write under test.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        // By default SIGXFSZ ends the process. Ignored, it lets the write past the limit fail with
        // an error that the writer can report.
        previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        // Lowers the soft limit alone. The hard limit stays, since a process without privileges
        // could not raise it again afterwards.
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // The limit is lifted before the signal gets its old handler back, so no write in between can
    // end the process.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_handler_);
    }

private:
    rlimit saved_{};
    void (*previous_handler_)(int) = SIG_DFL;
};

TEST_F(Manifest, AnInterruptedWriteLeavesThePreviousManifest) {
    const auto previous = manifest_with({entry_named("alpha")});
    ASSERT_TRUE(write_manifest(cache(), project(), previous));
    std::vector<ManifestEntry> many;
    for (int i = 0; i < 20; ++i) many.push_back(entry_named("skill-" + std::to_string(i)));
    const auto next = manifest_with(many);
    // The exact length of the new text, so that a cut at size - 1 loses just its last byte.
    const std::size_t size = manifest_to_text(next).value().size();
    // The cuts run from nothing written to all but one byte. The one at the length of the old text
    // matters because a writer working in place would by then have overwritten all of it.
    for (const rlim_t cut : {rlim_t{0}, rlim_t{1}, rlim_t{100}, rlim_t{kOneEntryText.size()}, rlim_t{size - 1}}) {
        std::expected<void, std::string> written;
        {
            // Lives in its own block, so the limit is gone before the checks read files and print.
            FileSizeLimit limit(cut);
            written = write_manifest(cache(), project(), next);
        }
        ASSERT_FALSE(written) << cut;
        EXPECT_TRUE(written.error().starts_with("failed to write manifest: ")) << written.error();
        EXPECT_EQ(read_text(file()), kOneEntryText) << cut;
        EXPECT_EQ(load_or_create_manifest(cache(), project()), previous) << cut;
    }
    // No partial file is left beside the manifest.
    std::vector<std::string> left;
    // Looks at the whole folder after all five failures, so a leftover under whatever name would
    // show.
    for (const auto& entry : fs::directory_iterator(file().parent_path())) left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"verified-manifest.json"});

    // The same manifest is written once the limit is gone, so the failures came from the limit and
    // left nothing in the way.
    ASSERT_TRUE(write_manifest(cache(), project(), next));
    EXPECT_EQ(load_or_create_manifest(cache(), project()), next);
}

} // namespace
} // namespace tovalo::services::skill_registry::verified_cache::manifest
