/*
 * Checks the hash that stands for a skill folder's contents: which bytes go into it, which
 * differences it ignores and which folders get no hash at all. The cases build small trees in a
 * temporary folder, mostly from one basic skill, change one thing and compare hashes. The expected
 * input is also assembled by hand, so a change to the stored format shows up even where two
 * computed hashes would still agree. The last cases cover permissions and the bounded form, which
 * reports why it refused.
 */
#include "services/skill_registry/source_scan/directory_hash.hpp"

#include "../skill_tree.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"
#include "utils/content/hashing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <sys/stat.h>

namespace tovalo::services::skill_registry::source_scan {
namespace {

namespace fs = std::filesystem;
using testing::skills::make_fifo;
using testing::skills::make_socket_file;
using testing::skills::write_file;

// Writes the highest byte first and always eight bytes, so every length field has the same width:
// 5 becomes seven zero bytes and then 0x05.
std::string big_endian(std::uint64_t value) {
    std::string out;
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
    return out;
}

// The length in front of the path and of the content keeps the boundaries clear; without them a
// path "ab" with content "c" would feed the same text as "a" with "bc". The execute flag is a
// single byte, 1 or 0, built by count because a zero byte given as a C string would vanish.
std::string file_record(std::string_view relative, bool executable, std::string_view content) {
    return big_endian(relative.size()) + std::string(relative) + std::string(1, executable ? '\1' : '\0') +
           big_endian(content.size()) + std::string(content);
}

class DirectoryHash : public ::testing::Test {
protected:
    fs::path skill(std::string_view name) { return tmp_.path() / std::string(name); }
    // A minimal hashable skill: SKILL.md at the top, one executable file in a subfolder and one
    // plain file. Calls with different names give equal hashes, which the tests below rely on when
    // they change just one copy.
    fs::path basic(std::string_view name) {
        const fs::path dir = skill(name);
        write_file(dir / "SKILL.md", "---\nname: x\n---\n");
        write_file(dir / "scripts" / "run.sh", "#!/bin/sh\necho hi\n", 0755);
        write_file(dir / "notes.txt", "notes", 0600);
        return dir;
    }
    testing::TempDir tmp_;
};

// The explicit length 30 keeps the zero byte that follows the 29 characters of the tag. The files
// are ordered by the bytes of their paths, so the capital S of SKILL.md (0x53) comes before
// notes.txt (0x6E) and scripts/run.sh (0x73).
TEST_F(DirectoryHash, FeedsTheTagThenEachFileInPathOrder) {
    const fs::path dir = basic("s");
    // The stored format: every manifest holds hashes of exactly these bytes.
    const std::string expected_input = std::string("tovalo-skill-directory-hash/3\0", 30) +
                                       file_record("SKILL.md", false, "---\nname: x\n---\n") +
                                       file_record("notes.txt", false, "notes") +
                                       file_record("scripts/run.sh", true, "#!/bin/sh\necho hi\n");
    EXPECT_EQ(hash_skill_directory(dir), utils::content::sha256_hash(expected_input));
}

TEST_F(DirectoryHash, SameTreeSameHashWhateverTheCreationOrderOrTimes) {
    const fs::path a = basic("a");
    const fs::path b = skill("b");
    // Created in the opposite order, so listing order may differ.
    write_file(b / "notes.txt", "notes", 0644);
    // The modes differ from those in the first folder (0700 against 0755, 0600 against 0644), yet
    // the hash must match: of the mode, only whether the file is executable counts.
    write_file(b / "scripts" / "run.sh", "#!/bin/sh\necho hi\n", 0700);
    write_file(b / "SKILL.md", "---\nname: x\n---\n", 0600);
    const auto hash = hash_skill_directory(a);
    ASSERT_TRUE(hash);
    EXPECT_EQ(hash->size(), 64u);
    EXPECT_EQ(hash->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(hash_skill_directory(b), hash);

    // Neither a file's time nor an empty folder feeds the hash, as records are made for files
    // only.
    fs::last_write_time(a / "notes.txt", fs::file_time_type::clock::now() - std::chrono::hours(48));
    fs::create_directories(a / "empty" / "deeper");
    EXPECT_EQ(hash_skill_directory(a), hash);
}

TEST_F(DirectoryHash, ChangesWithAnyContentNameBitOrFile) {
    const std::string before = hash_skill_directory(basic("base")).value();
    // Each change touches one property of a fresh copy. Setting the group's execute bit alone is
    // enough to count as executable. Clearing the bits leaves the owner's read bit, since
    // otherwise the file could not be read and there would be no hash to compare.
    const std::pair<const char*, std::function<void(const fs::path&)>> changes[] = {
        {"one byte", [](const fs::path& d) { write_file(d / "notes.txt", "noteS", 0600); }},
        {"execute bit set", [](const fs::path& d) { fs::permissions(d / "notes.txt", fs::perms::group_exec, fs::perm_options::add); }},
        {"execute bit cleared", [](const fs::path& d) { fs::permissions(d / "scripts/run.sh", fs::perms::all, fs::perm_options::remove); fs::permissions(d / "scripts/run.sh", fs::perms::owner_read, fs::perm_options::add); }},
        {"renamed", [](const fs::path& d) { fs::rename(d / "notes.txt", d / "notes.md"); }},
        {"moved", [](const fs::path& d) { fs::create_directory(d / "docs"); fs::rename(d / "notes.txt", d / "docs/notes.txt"); }},
        {"added", [](const fs::path& d) { write_file(d / "extra", ""); }},
        {"hidden file added", [](const fs::path& d) { write_file(d / ".hidden", "h"); }},
        {"removed", [](const fs::path& d) { fs::remove(d / "notes.txt"); }},
    };
    int n = 0;
    for (const auto& [what, change] : changes) {
        const fs::path dir = basic("c" + std::to_string(n++));
        // Matching the base first shows that the folder's own name is not hashed, so a later
        // difference can only come from the change.
        ASSERT_EQ(hash_skill_directory(dir), before) << what;
        change(dir);
        const auto after = hash_skill_directory(dir);
        ASSERT_TRUE(after) << what;
        EXPECT_NE(*after, before) << what;
    }
}

TEST_F(DirectoryHash, LinksCountOnlyToRegularFilesInside) {
    const fs::path copy = basic("copy");
    write_file(copy / "alias", "notes", 0600);
    const fs::path linked = basic("linked");
    fs::create_symlink("notes.txt", linked / "alias");
    // Hashed under the link's name with the target's content and mode.
    EXPECT_EQ(hash_skill_directory(linked), hash_skill_directory(copy));
    // The collected path is the link's own, not the target's, because the name in the record is
    // taken from where the link stands.
    const auto files = collect_hashable_files(linked, fs::canonical(linked));
    ASSERT_TRUE(files);
    EXPECT_NE(std::find(files->begin(), files->end(), linked / "alias"), files->end());

    // Both outside targets really exist, so those links are refused for where they lead and not
    // for being dangling. The relative case works because each test folder sits directly in the
    // temporary folder.
    write_file(tmp_.path() / "outside.txt", "x");
    fs::create_directories(tmp_.path() / "outside-dir");
    const std::pair<const char*, std::function<void(const fs::path&)>> refused[] = {
        {"file outside", [&](const fs::path& d) { fs::create_symlink(tmp_.path() / "outside.txt", d / "l"); }},
        {"relative escape", [](const fs::path& d) { fs::create_symlink("../outside.txt", d / "l"); }},
        {"folder inside", [](const fs::path& d) { fs::create_directory_symlink("scripts", d / "l"); }},
        {"folder outside", [&](const fs::path& d) { fs::create_directory_symlink(tmp_.path() / "outside-dir", d / "l"); }},
        {"the folder itself", [](const fs::path& d) { fs::create_directory_symlink(".", d / "l"); }},
        {"dangling", [](const fs::path& d) { fs::create_symlink("missing", d / "l"); }},
        {"loop", [](const fs::path& d) { fs::create_symlink("l", d / "l"); }},
        {"FIFO inside", [](const fs::path& d) { make_fifo(d / "pipe"); fs::create_symlink("pipe", d / "l"); }},
    };
    int n = 0;
    for (const auto& [what, make] : refused) {
        const fs::path dir = basic("r" + std::to_string(n++));
        make(dir);
        EXPECT_FALSE(hash_skill_directory(dir)) << what;
    }
}

TEST_F(DirectoryHash, SkillFileMayBeALinkInsideTheFolder) {
    const fs::path dir = skill("s");
    write_file(dir / "docs" / "skill.md", "---\nname: s\n---\n");
    // The link's text is relative to the folder that holds it, so it leads to the file in docs.
    // The required skill file is looked for through the link.
    fs::create_symlink("docs/skill.md", dir / "SKILL.md");
    EXPECT_TRUE(hash_skill_directory(dir));
}

TEST_F(DirectoryHash, FailsOnSpecialFilesAnywhere) {
    const fs::path fifo = basic("fifo");
    // Placed in a subfolder to show that the check reaches below the top level. Opening a FIFO for
    // plain reading waits for a writer, so reading it like a file could hang.
    make_fifo(fifo / "scripts" / "pipe");
    EXPECT_FALSE(hash_skill_directory(fifo));
    EXPECT_FALSE(collect_hashable_files(fifo, fs::canonical(fifo)));
    const fs::path socket = basic("socket");
    make_socket_file(socket / "sock");
    EXPECT_FALSE(hash_skill_directory(socket));
}

TEST_F(DirectoryHash, BackslashInANameReadsAsASlash) {
    const fs::path slash = skill("slash");
    write_file(slash / "SKILL.md", "s");
    write_file(slash / "a" / "b", "content");
    const fs::path backslash = skill("backslash");
    write_file(backslash / "SKILL.md", "s");
    write_file(backslash / "a\\b", "content");
    // Needed before the comparison: two folders without a hash would also compare equal.
    ASSERT_TRUE(hash_skill_directory(backslash));
    EXPECT_EQ(hash_skill_directory(backslash), hash_skill_directory(slash));
}

TEST_F(DirectoryHash, NothingForFoldersThatAreNoSkill) {
    // The byte 0xFF never occurs in UTF-8, so this name has no valid text form; the rest of the
    // folder is a good skill.
    const fs::path not_utf8 = basic("bytes");
    write_file(not_utf8 / "\xFF.txt", "x");
    EXPECT_FALSE(hash_skill_directory(not_utf8)) << "a name that is not UTF-8";

    const fs::path no_skill_file = skill("none");
    write_file(no_skill_file / "README.md", "x");
    EXPECT_FALSE(hash_skill_directory(no_skill_file));

    const fs::path nested_only = skill("nested");
    write_file(nested_only / "sub" / "SKILL.md", "x");
    EXPECT_FALSE(hash_skill_directory(nested_only));

    const fs::path skill_dir_file = skill("dirfile");
    fs::create_directories(skill_dir_file / "SKILL.md");
    EXPECT_FALSE(hash_skill_directory(skill_dir_file));

    write_file(tmp_.path() / "plain", "x");
    EXPECT_FALSE(hash_skill_directory(tmp_.path() / "plain"));
    EXPECT_FALSE(hash_skill_directory(tmp_.path() / "missing"));
}

// The ban on links to folders covers entries inside the skill, not the path by which the skill
// itself is reached.
TEST_F(DirectoryHash, AFolderReachedThroughALinkHashesLikeItself) {
    const fs::path dir = basic("real");
    fs::create_directory_symlink(dir, tmp_.path() / "via-link");
    EXPECT_EQ(hash_skill_directory(tmp_.path() / "via-link"), hash_skill_directory(dir));
}

// Run as a user whom the modes bind: the superuser reads everything.
TEST_F(DirectoryHash, AnUnreadableFileOrFolderAnywhereMakesItUnhashable) {
    tovalo::testing::run_as_unprivileged_user([&] {
        struct Case {
            std::string what;
            std::string entry;  // relative to the skill folder
            mode_t mode;
        };
        // On a folder the read bit allows listing and the execute bit allows entering. With 0100
        // the names stay hidden, with 0400 they can be listed but the files behind them cannot be
        // opened. Both must fail, as a hash over the visible part would pass for that of the whole
        // folder.
        const Case cases[] = {
            {"an unreadable file", "notes.txt", 0000},
            {"an unreadable skill file", "SKILL.md", 0200},
            {"a folder that cannot be listed", "scripts", 0100},
            {"a folder that cannot be entered", "scripts", 0400},
            {"a folder with neither", "scripts", 0000},
        };
        for (const auto& c : cases) {
            const fs::path dir = basic("s");
            const auto before = hash_skill_directory(dir);
            ASSERT_TRUE(before) << c.what;
            ASSERT_EQ(::chmod((dir / c.entry).c_str(), c.mode), 0) << c.what;
            EXPECT_FALSE(hash_skill_directory(dir)) << c.what;
            // Listing a folder does not need the right to read its files, so collection is
            // expected to fail only in the folder cases.
            if (c.entry == "scripts") EXPECT_FALSE(collect_hashable_files(dir, fs::canonical(dir))) << c.what;
            // The old hash must return although notes.txt goes from 0600 to 0644, since its
            // execute bits stay clear. Restoring the folder's mode also lets the removal below
            // empty it, so the next case can reuse the name.
            ASSERT_EQ(::chmod((dir / c.entry).c_str(), c.entry == "scripts" ? 0755 : 0644), 0) << c.what;
            EXPECT_EQ(hash_skill_directory(dir), before) << c.what << ": once readable again";
            fs::remove_all(dir);
        }
    });
}

// Within bounds a file past the size bound is refused by the size of the
// opened file, before any of it is read (a sparse 64 GiB file here), and the
// deadline is checked before every read; otherwise the hash is the same.
TEST_F(DirectoryHash, BoundsRefuseALargeFileBeforeReadingItAndStopAtTheDeadline) {
    const fs::path dir = basic("s");
    const auto unbounded = hash_skill_directory(dir);
    ASSERT_TRUE(unbounded);
    const std::expected<std::string, HashRefusal> same(*unbounded);
    const auto now = std::chrono::steady_clock::now();
    EXPECT_EQ(hash_skill_directory(dir, HashBounds{}), same);
    EXPECT_EQ(hash_skill_directory(dir, HashBounds{1 << 20, now + std::chrono::hours(1)}), same);
    EXPECT_EQ(hash_skill_directory(dir, HashBounds{1 << 20, now - std::chrono::seconds(1)}),
              std::unexpected(HashRefusal::OutOfTime));
    // A bound of 5 still admits notes.txt, which has exactly 5 bytes, but not SKILL.md with its
    // 16.
    EXPECT_EQ(hash_skill_directory(dir, HashBounds{5, now + std::chrono::hours(1)}),
              std::unexpected(HashRefusal::FileTooLarge));

    write_file(dir / "image.png", "");
    // The file is extended to 64 GiB without writing data, 1024 times the 64 MiB bound used next.
    // The shift is done in 64 bits because the result does not fit in 32.
    fs::resize_file(dir / "image.png", std::uint64_t{64} << 30);
    EXPECT_EQ(hash_skill_directory(dir, HashBounds{std::uint64_t{64} << 20, now + std::chrono::hours(1)}),
              std::unexpected(HashRefusal::FileTooLarge));
    // The large file goes first so that it plays no part in the last case. There the bad byte is
    // in a folder's name, and the refusal is told apart from the two that come from the bounds.
    fs::remove(dir / "image.png");
    fs::create_directories(dir / "sub\xFF");
    write_file(dir / "sub\xFF" / "a.txt", "text\n");
    EXPECT_EQ(hash_skill_directory(dir, HashBounds{}), std::unexpected(HashRefusal::Unhashable));
}

} // namespace
} // namespace tovalo::services::skill_registry::source_scan
