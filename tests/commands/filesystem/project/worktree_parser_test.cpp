// The strict parse of Git's NUL-terminated worktree listing.
#include "commands/filesystem/project/worktree_parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovalo::commands::filesystem::project::worktree_parser {
namespace {

using namespace std::string_literals;

// Lines joined as Git writes them: each line ends in NUL, each record in one more.
std::string records(const std::vector<std::vector<std::string>>& recs) {
    // One record {"worktree /w"} comes out as "worktree /w", NUL, NUL. The last line's own NUL and
    // the record's closing NUL form the pair the parser looks for.
    std::string out;
    for (const auto& lines : recs) {
        // The character '\0' is added on purpose: a literal "\0" would be taken as an empty C
        // string and add nothing.
        for (const auto& line : lines) out += line + '\0';
        out += '\0';
    }
    return out;
}

// Seven hex digits are enough for a HEAD. The failure table has "abc", which is too short, and
// "abcdefg", which has the length but not the digits.
const std::string kHead = "abcdef0";

TEST(WorktreeParser, FailuresHaveTheirTexts) {
    const std::string no_record = "git worktree output did not contain a worktree record";
    const std::string terminator = "git worktree output was empty or missing its record terminator";
    struct Case {
        std::string name;
        std::string output;
        std::string error;
    };
    // The s suffix keeps the NULs that a plain literal would end at. In "no closing pair" the text
    // is 25 bytes long (11 + 1 + 12 + 1), so the first 24 drop the last NUL. "only the pair" does
    // have its terminator and therefore fails one step later, for want of a record.
    const std::vector<Case> cases = {
        {"empty", "", terminator},
        {"one NUL", "\0"s, terminator},
        {"no closing pair", "worktree /w\0HEAD abcdef0\0"s.substr(0, 24), terminator},
        {"only the pair", "\0\0"s, no_record},
        {"first line HEAD", records({{"HEAD " + kHead, "worktree /w"}}), "Git worktree record must begin with its path"},
        {"worktree twice", records({{"worktree /w", "worktree /x", "HEAD " + kHead}}),
         "Git worktree record repeats worktree"},
        {"HEAD twice", records({{"worktree /w", "HEAD " + kHead, "HEAD " + kHead}}), "Git worktree record repeats HEAD"},
        {"branch twice", records({{"worktree /w", "HEAD " + kHead, "branch a", "branch b"}}),
         "Git worktree record repeats branch"},
        {"HEAD without space", records({{"worktree /w", "HEAD"}}), "Git worktree record is missing HEAD value"},
        {"HEAD with empty value", records({{"worktree /w", "HEAD "}}), "Git worktree record is missing HEAD value"},
        {"worktree without space", records({{"worktree", "HEAD " + kHead}}),
         "Git worktree record is missing worktree value"},
        {"worktree with empty value", records({{"worktree ", "HEAD " + kHead}}),
         "Git worktree record is missing worktree value"},
        {"non-UTF-8 branch", records({{"worktree /w", "HEAD " + kHead, "branch refs/heads/\xff"}}),
         "Git worktree record contains non-UTF-8 branch"},
        {"non-UTF-8 HEAD", records({{"worktree /w", "HEAD \xc3"}}), "Git worktree record contains non-UTF-8 HEAD"},
        {"detached with branch", records({{"worktree /w", "HEAD " + kHead, "detached", "branch refs/heads/x"}}),
         "Git worktree record cannot be both detached and on a branch"},
        {"missing HEAD", records({{"worktree /w", "branch refs/heads/x"}}), "Git worktree record is missing HEAD"},
        {"short HEAD", records({{"worktree /w", "HEAD abc"}}), "Git worktree record contains an invalid HEAD"},
        {"HEAD with g", records({{"worktree /w", "HEAD abcdefg"}}), "Git worktree record contains an invalid HEAD"},
        {"second record broken", records({{"worktree /w", "HEAD " + kHead}, {"worktree /x"}}),
         "Git worktree record is missing HEAD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = parse_worktree_records(c.output);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(), c.error);
    }
}

// The first record is the main worktree and later ones are linked. Text after "locked" or
// "prunable" is a reason and only sets the flag.
TEST(WorktreeParser, ReadsRecordsInOrder) {
    const auto parsed = parse_worktree_records(records({
        {"worktree /w", "HEAD " + kHead, "branch refs/heads/feature/x"},
        {"worktree /linked one", "HEAD " + std::string(40, 'A'), "detached", "locked because I said so",
         "prunable gitdir file points to non-existent location"},
    }));
    ASSERT_TRUE(parsed) << parsed.error();
    ASSERT_EQ(parsed->size(), 2u);
    const auto& main = (*parsed)[0];
    EXPECT_EQ(main.path, "/w");
    EXPECT_EQ(main.head, kHead);
    EXPECT_EQ(main.branch, "feature/x");
    EXPECT_TRUE(main.is_main);
    EXPECT_FALSE(main.detached || main.locked || main.prunable || main.bare);
    const auto& linked = (*parsed)[1];
    EXPECT_EQ(linked.path, "/linked one"); // spaces after the first one are kept
    // The digits are kept as written; capitals are accepted and not lowered.
    EXPECT_EQ(linked.head, std::string(40, 'A'));
    EXPECT_EQ(linked.branch, std::nullopt);
    EXPECT_FALSE(linked.is_main);
    EXPECT_TRUE(linked.detached && linked.locked && linked.prunable);
}

// Only the prefix "refs/heads/" is cut off. With nothing behind it the branch is an empty string,
// which differs from the nullopt of a detached record, and other refs stay whole.
TEST(WorktreeParser, BranchShortForm) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"refs/heads/feature/x", "feature/x"},
        {"refs/heads/", ""},
        {"refs/remotes/origin/main", "refs/remotes/origin/main"},
        {"main", "main"},
    };
    for (const auto& [value, branch] : cases) {
        const auto parsed = parse_worktree_records(records({{"worktree /w", "HEAD " + kHead, "branch " + value}}));
        ASSERT_TRUE(parsed) << value;
        EXPECT_EQ(parsed->front().branch, branch) << value;
    }
}

TEST(WorktreeParser, BareRecordsNeedNoHeadAndOddBytesAreHandled) {
    // A bare main record, extra NULs at the start and between records, a
    // 64-digit HEAD, a non-UTF-8 path, other keys and keys in another case.
    const std::string output = "\0\0"s + records({{"worktree /repo.git", "bare"}}) + "\0\0"s +
                               records({{"worktree /w\xff", "HEAD " + std::string(64, 'f'), "Locked", "extra thing"}});
    const auto parsed = parse_worktree_records(output);
    ASSERT_TRUE(parsed) << parsed.error();
    ASSERT_EQ(parsed->size(), 2u);
    // "bare" lifts the demand for a HEAD, which stays nullopt. In the failure table the same gap
    // is an error.
    EXPECT_TRUE((*parsed)[0].bare);
    // The NULs in front form no record, so this one is still the first and thus the main one.
    EXPECT_TRUE((*parsed)[0].is_main);
    EXPECT_EQ((*parsed)[0].head, std::nullopt);
    // native() compares raw bytes. A path may hold bytes that are not UTF-8, while a branch or
    // HEAD with such bytes is refused.
    EXPECT_EQ((*parsed)[1].path.native(), "/w\xff");
    // Keys are matched with their case, so "Locked" is an unknown key and is passed over like
    // "extra thing".
    EXPECT_FALSE((*parsed)[1].locked);
    EXPECT_FALSE((*parsed)[1].is_main);
}

} // namespace
} // namespace tovalo::commands::filesystem::project::worktree_parser
