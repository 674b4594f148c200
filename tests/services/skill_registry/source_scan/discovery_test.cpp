/*
 * Checks how skills are found on disk and turned into records. Roots are searched in a fixed
 * order, project before user before administrator; their direct children become candidates, and
 * each candidate is then read, validated and hashed, with the first of two equal names kept. Some
 * cases run the whole path through discover_local_skills, others call the listing or reading step
 * alone with roots of their own. A folder that fails at any step is left out without stopping the
 * rest.
 */
#include "services/skill_registry/source_scan/discovery.hpp"

#include "../skill_tree.hpp"
#include "platform/log/log.hpp"
#include "services/skill_registry/source_scan/directory_hash.hpp"
#include "services/skill_registry/verification/verify_skill.hpp"
#include "support/cpu_time.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace tovalo::services::skill_registry::source_scan {
namespace {

namespace fs = std::filesystem;
using testing::skills::make_fifo;
using testing::skills::make_skill;
using testing::skills::skill_md;
using testing::skills::write_file;

// Keeps the order of the records, so callers can compare it or sort it away.
std::vector<std::string> names_of(const std::vector<SkillRecord>& records) {
    std::vector<std::string> names;
    for (const auto& r : records) names.push_back(r.name);
    return names;
}

class Discovery : public ::testing::Test {
protected:
    // Only the home folder is made here. The project and both skill roots stay absent until a test
    // creates them, which the test for missing roots depends on.
    void SetUp() override { fs::create_directories(home()); }
    fs::path project() const { return tmp_.path() / "project"; }
    fs::path home() const { return tmp_.path() / "home"; }
    fs::path project_root() const { return project() / ".agents" / "skills"; }
    fs::path user_root() const { return home() / ".agents" / "skills"; }
    // The administrator's root is the machine's; where it exists its skills come last.
    static bool machine_has_admin_root() { return fs::exists("/etc/codex/skills"); }

    // Must stay declared before home_: members are initialized in order of declaration, and home_
    // takes its value from this folder's path.
    testing::TempDir tmp_;
    testing::ScopedEnv home_{"HOME", (tmp_.path() / "home").c_str()};
};

TEST_F(Discovery, ProjectThenUserRootAndTheFirstNameWins) {
    make_skill(project_root(), "shared", "From the project.");
    make_skill(project_root(), "alpha");
    make_skill(user_root(), "shared", "From the user.");
    make_skill(user_root(), "beta");

    // The filter is lowered so that debug lines reach the capture. It is put back before the first
    // ASSERT, which could leave the test early and keep the lowered filter for later tests.
    platform::log::set_filter("debug");
    platform::log::capture_start();
    const auto records = discover_local_skills(project());
    const std::string log = platform::log::capture_take();
    platform::log::set_filter(platform::log::kDefaultFilter);

    ASSERT_GE(records.size(), 3u);
    std::vector<std::string> first_three = names_of(records);
    // Skills from the machine's administrator root come after these three, so cutting the list
    // here makes the comparison hold on machines that have one.
    first_three.resize(3);
    std::sort(first_three.begin(), first_three.begin() + 2);  // listing order within a root is the system's
    EXPECT_EQ(first_three, (std::vector<std::string>{"alpha", "shared", "beta"}));
    for (const auto& r : records) {
        if (r.name == "shared") {
            EXPECT_EQ(r.description, "From the project.");
            EXPECT_EQ(r.trust_level, TrustLevel::Project);
        }
        if (r.name == "beta") {
            EXPECT_EQ(r.trust_level, TrustLevel::User);
            EXPECT_EQ(r.source_root, user_root().native());
            EXPECT_EQ(r.source_path, (user_root() / "beta").native());
        }
    }
    if (!machine_has_admin_root()) {
        EXPECT_EQ(records.size(), 3u);
        // Four skills were written but the count is 3: the second "shared" is dropped before the
        // summary is logged.
        EXPECT_NE(log.find("discover_local_skills: found 3 skills in 2 roots (parallel)"), std::string::npos) << log;
    }
}

TEST_F(Discovery, MissingRootsGiveNothing) {
    // The fixture can redirect HOME and the project but not the administrator's root, so an empty
    // result cannot be expected where that root exists.
    if (machine_has_admin_root()) GTEST_SKIP() << "this machine has an administrator skill root";
    fs::create_directories(project());
    EXPECT_TRUE(skill_roots(project()).empty());
    EXPECT_TRUE(discover_local_skills(project()).empty());
    EXPECT_TRUE(discover_local_skills(tmp_.path() / "no-such-project").empty());
    // A root that is a file, not a folder, is no root.
    write_file(project_root(), "x");
    EXPECT_TRUE(skill_roots(project()).empty());
}

TEST_F(Discovery, RecordDescribesTheSkill) {
    const fs::path dir = make_skill(project_root(), "my-skill", "'A skill, quoted.'");
    const auto record = read_skill_record(dir, project_root(), TrustLevel::Project);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->name, "my-skill");
    // The quotes in the file are YAML syntax and not part of the value; they are needed there only
    // as an example of quoting.
    EXPECT_EQ(record->description, "A skill, quoted.");
    EXPECT_EQ(record->source_path, dir.native());
    EXPECT_EQ(record->source_root, project_root().native());
    // The record carries the same hash that a direct call gives, so it can later be compared with
    // the folder.
    EXPECT_EQ(record->sha256, hash_skill_directory(dir));
    EXPECT_EQ(record->classification, "trusted");
    EXPECT_EQ(record->display_name, std::nullopt);
    EXPECT_EQ(record->trust_level, TrustLevel::Project);
    // The time may have no fraction or one of 3, 6 or 9 digits, and the offset is spelled +00:00,
    // so a trailing Z would not match.
    EXPECT_TRUE(std::regex_match(record->verified_at,
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
        << record->verified_at;
    // The folder is unchanged, so the different classification comes from the trust level passed
    // in alone.
    EXPECT_EQ(read_skill_record(dir, project_root(), TrustLevel::Unknown)->classification, "advisory");
}

TEST_F(Discovery, OnlyDirectChildrenWithARegularSkillFileAreCandidates) {
    const fs::path root = project_root();
    make_skill(root, "direct");
    write_file(root / "SKILL.md", skill_md("skills"));                  // a file in the root itself
    make_skill(root / "group", "nested");                               // two levels down
    write_file(root / ".dotted" / "SKILL.md", skill_md(".dotted"));     // hidden folders are looked at
    fs::create_directories(root / "dir-skill-file" / "SKILL.md");       // SKILL.md is a folder
    fs::create_directories(root / "empty");
    make_skill(tmp_.path() / "elsewhere", "linked");
    fs::create_directory_symlink(tmp_.path() / "elsewhere" / "linked", root / "linked");
    // The folder is real but its SKILL.md is a link to a file elsewhere. Listing follows the link
    // and finds a regular file, so this is a candidate; it is the reading step that turns it down.
    fs::create_directories(root / "link-to-file");
    fs::create_symlink(tmp_.path() / "elsewhere" / "linked" / "SKILL.md", root / "link-to-file" / "SKILL.md");

    const SkillRoot roots[] = {{root, TrustLevel::Project}};
    std::vector<std::string> names;
    for (const auto& c : list_skill_candidates(roots)) {
        names.push_back(c.skill_dir.filename().native());
        EXPECT_EQ(c.source_root, root);
        // A linked folder is reported by its place in the root, not by the target it resolves to.
        EXPECT_EQ(c.skill_dir, root / c.skill_dir.filename());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".dotted", "direct", "link-to-file", "linked"}));

    // ".dotted" is not a valid name, and "link-to-file" names "linked", so two records.
    const auto records = read_skill_candidates(list_skill_candidates(roots));
    auto found = names_of(records);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"direct", "linked"}));
}

TEST_F(Discovery, SkipsFoldersThatAreNotValidSkills) {
    const fs::path root = tmp_.path() / "root";
    // Takes the folder's name and the file's text separately, so a case can make the two disagree.
    const auto readable = [&](std::string_view folder, const std::string& content) {
        write_file(root / std::string(folder) / "SKILL.md", content);
        return read_skill_record(root / std::string(folder), root, TrustLevel::User).has_value();
    };
    // The euro sign takes three bytes, so this is 1024 characters in 3072 bytes. It is accepted
    // while 1025 plain letters are refused, which shows that the limit counts characters and not
    // bytes.
    const std::string wide_1024 = [] {
        std::string s;
        for (int i = 0; i < 1024; ++i) s += "\xE2\x82\xAC";  // three bytes each
        return s;
    }();
    EXPECT_TRUE(readable("ok", skill_md("ok")));
    EXPECT_TRUE(readable("wide", skill_md("wide", wide_1024)));
    // A byte order mark, CRLF line ends and a folded description must all be read like the plain
    // form.
    EXPECT_TRUE(readable("crlf", "\xEF\xBB\xBF---\r\nname: crlf\r\ndescription: >\r\n  d\r\n---\r\n"));
    EXPECT_FALSE(readable("long", skill_md("long", std::string(1025, 'd'))));
    EXPECT_FALSE(readable("empty", skill_md("empty", "''")));
    EXPECT_FALSE(readable("spaces", skill_md("spaces", "'   '")));
    EXPECT_FALSE(readable("nodesc", "---\nname: nodesc\n---\n"));
    EXPECT_FALSE(readable("noname", "---\ndescription: d\n---\n"));
    EXPECT_FALSE(readable("emptyname", "---\nname: ''\ndescription: d\n---\n"));
    EXPECT_FALSE(readable("case", skill_md("Case")));
    EXPECT_FALSE(readable("other", skill_md("different")));
    // Here folder and name agree, so it is the capital letter itself that is refused, not a
    // mismatch as in the two cases above.
    EXPECT_FALSE(readable("Upper", skill_md("Upper")));
    // Differs from a valid skill only by the extra version line.
    EXPECT_FALSE(readable("badfm", "---\nname: badfm\ndescription: d\nversion: 2\n---\n"));
    EXPECT_FALSE(readable("nofm", "# Just a heading\n"));
    EXPECT_FALSE(readable("bytes", "---\nname: bytes\ndescription: \xFF\n---\n"));

    // The skill file is valid on its own; the FIFO beside it leaves the folder without a hash, and
    // without a hash there is no record.
    write_file(root / "piped" / "SKILL.md", skill_md("piped"));
    make_fifo(root / "piped" / "pipe");
    EXPECT_FALSE(read_skill_record(root / "piped", root, TrustLevel::User)) << "a folder that cannot be hashed";
    EXPECT_FALSE(read_skill_record(root / "missing", root, TrustLevel::User));
    // Neither a folder nor a FIFO named SKILL.md is read (and the FIFO does not block).
    fs::create_directories(root / "folder" / "SKILL.md");
    EXPECT_FALSE(read_skill_record(root / "folder", root, TrustLevel::User));
    fs::create_directories(root / "fifo");
    make_fifo(root / "fifo" / "SKILL.md");
    EXPECT_FALSE(read_skill_record(root / "fifo", root, TrustLevel::User));
}

TEST_F(Discovery, SkillFileSizeLimit) {
    const fs::path root = tmp_.path() / "root";
    // Starts from a valid skill file and grows its body with filler, so the front matter stays
    // intact and only the size decides. The limit is inclusive: 1,000,000 bytes pass and one more
    // fails.
    const auto padded = [](std::string_view name, std::size_t total) {
        std::string content = skill_md(name);
        content.resize(total, 'x');
        return content;
    };
    write_file(root / "fits" / "SKILL.md", padded("fits", 1'000'000));
    write_file(root / "over" / "SKILL.md", padded("over", 1'000'001));
    EXPECT_TRUE(read_skill_record(root / "fits", root, TrustLevel::Admin));
    EXPECT_FALSE(read_skill_record(root / "over", root, TrustLevel::Admin));
}

// Discovery hashes each skill within the bounds a verification hashes it in,
// and leaves out what a verification would refuse for them: a sparse 16 GiB
// file in a skill folder was read whole at every discovery (28 s). Now the
// skill is left out by the file's size, at less than hashing one file at the
// bound costs, and the rest of the root is still found. Discovery reads on a
// pool, so the process's CPU time is counted.
TEST_F(Discovery, AFilePastTheHashBoundLeavesTheSkillOutUnread) {
    using tovalo::testing::process_cpu_time;
    make_skill(project_root(), "small");
    const fs::path huge = make_skill(project_root(), "huge");
    write_file(huge / "image.dat", "");
    fs::resize_file(huge / "image.dat", std::uint64_t{16} << 30);
    // The clock starts after the files are made, so only discovery itself is counted.
    const auto start = process_cpu_time();
    const auto records = discover_local_skills(project());
    const auto elapsed = process_cpu_time() - start;
    std::vector<std::string> found;
    for (const auto& r : records) {
        if (r.trust_level != TrustLevel::Admin) found.push_back(r.name);
    }
    EXPECT_EQ(found, std::vector<std::string>{"small"});

    const fs::path bound = make_skill(tmp_.path() / "bound", "bound");
    write_file(bound / "image.dat", "");
    // A file of exactly the bound is still hashed, so this skill must give a record. Its cost
    // serves as the yardstick below, which avoids a fixed time that would depend on the machine's
    // speed.
    fs::resize_file(bound / "image.dat", verification::VerificationLimits{}.max_file_bytes);
    const auto hash_start = process_cpu_time();
    EXPECT_TRUE(read_skill_record(bound, tmp_.path() / "bound", TrustLevel::User));
    EXPECT_LT(elapsed, process_cpu_time() - hash_start);
}

TEST_F(Discovery, ManyCandidatesAreReadInOrder) {
    const fs::path root = tmp_.path() / "root";
    std::vector<SkillCandidate> candidates;
    for (int i = 0; i < 300; ++i) {
        const std::string name = "skill-" + std::to_string(i);
        make_skill(root, name);
        candidates.push_back({root / name, root, TrustLevel::User});
    }
    // A folder that is no skill in between, and a repeat of an earlier name from another root.
    candidates.insert(candidates.begin() + 5, {root / "missing", root, TrustLevel::User});
    make_skill(tmp_.path() / "later", "skill-0", "Later.");
    candidates.push_back({tmp_.path() / "later" / "skill-0", tmp_.path() / "later", TrustLevel::Admin});

    const auto records = read_skill_candidates(candidates);
    // Of 302 candidates, the missing folder and the repeated name drop out. The rest must keep the
    // order in which they were passed, whichever read finishes first.
    ASSERT_EQ(records.size(), 300u);
    for (int i = 0; i < 300; ++i) EXPECT_EQ(records[i].name, "skill-" + std::to_string(i));
    // The earlier candidate wins the name, even though the later one came with the Admin level.
    EXPECT_EQ(records[0].trust_level, TrustLevel::User);
}

// What cannot be read is left out and the rest is still found; run as a user
// whom the modes bind (the superuser reads everything).
TEST_F(Discovery, UnreadableRootsAndSkillsAreLeftOut) {
    tovalo::testing::run_as_unprivileged_user([&] {
        make_skill(project_root(), "behind-a-closed-root");
        make_skill(user_root(), "readable");
        const fs::path locked_file = make_skill(user_root(), "locked-skill-file");
        const fs::path locked_inside = make_skill(user_root(), "locked-inside");
        write_file(locked_inside / "secret.txt", "x");
        // Three different failures: with 0300 the project root can be entered but not listed, with
        // 0200 the skill file cannot be read, and with 0000 on an inner file the folder cannot be
        // hashed, although its SKILL.md is fine.
        const std::pair<fs::path, mode_t> locks[] = {
            {project_root(), 0300}, {locked_file / "SKILL.md", 0200}, {locked_inside / "secret.txt", 0000}};
        for (const auto& [path, mode] : locks) ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;

        std::vector<std::string> found;
        for (const auto& r : discover_local_skills(project())) {
            if (r.trust_level != TrustLevel::Admin) found.push_back(r.name);
        }
        EXPECT_EQ(found, std::vector<std::string>{"readable"});
        EXPECT_FALSE(read_skill_record(locked_file, user_root(), TrustLevel::User));
        EXPECT_FALSE(read_skill_record(locked_inside, user_root(), TrustLevel::User));

        // With the modes restored, the second search must find all four skills. This shows that
        // the permissions alone kept the three out and that the first search left nothing behind
        // that still hides them.
        for (const auto& [path, mode] : locks) ::chmod(path.c_str(), fs::is_directory(path) ? 0755 : 0644);
        found.clear();
        for (const auto& r : discover_local_skills(project())) {
            if (r.trust_level != TrustLevel::Admin) found.push_back(r.name);
        }
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, (std::vector<std::string>{"behind-a-closed-root", "locked-inside", "locked-skill-file",
                                                   "readable"}));
    });
}

} // namespace
} // namespace tovalo::services::skill_registry::source_scan
