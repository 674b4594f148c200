// The checks an existing Codex thread passes before it is bound to a
// session: the thread's identity, kind and project, and its exact rollout
// file on a real file system (links resolved, a file swapped underneath).
#include "agents/codex/history/session_access/existing_sessions/exact_path_checks.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

namespace tovalo::agents::codex::history::session_access::existing_sessions {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Turns a result into one string, so that a table can keep success and failure in the same column.
// The error text starts with its kind, such as "Validation error:", so comparing it checks the
// kind along with the message.
std::string outcome(const Result<void>& r) { return r ? "ok" : r.error().to_string(); }

// The checks have an order that the table pins: the child agent thread also has the wrong folder,
// yet the answer is the child agent error, so the parent is looked at before the project.
TEST(CodexAttachableThread, TheThreadMustBeTheRequestedStandaloneThreadOfTheProject) {
    struct Case {
        const char* what;
        json thread;
        // Absent and blank both switch the folder comparison off; the thread with cwd "/x" passes
        // when the project is two spaces.
        std::optional<std::string> project;
        std::string expected;
    };
    // Shared by the rows where the folder fails. A missing cwd, or one that is not a string, gives
    // the same answer as a different folder, so a thread of unknown origin never passes when a
    // project is given.
    const std::string other_project = "Validation error: Codex session 't' belongs to a different project";
    // Trimming applies to the requested project but not to the thread's cwd: project " /p\n"
    // matches cwd "/p", while cwd "/p " does not match project "/p". An id is never trimmed, and
    // an id that is absent or a number is reported as an empty one.
    const std::vector<Case> cases{
        {"the thread of the project", {{"id", "t"}, {"cwd", "/p"}}, " /p\n", "ok"},
        {"no project given", {{"id", "t"}}, std::nullopt, "ok"},
        {"a blank project is not compared", {{"id", "t"}, {"cwd", "/x"}}, "  ", "ok"},
        {"a blank parent is no parent", {{"id", "t"}, {"parentThreadId", " "}}, std::nullopt, "ok"},
        {"another id", {{"id", "u"}}, std::nullopt,
         "External service error: Codex returned thread 'u' for requested thread 't'"},
        {"the id compared byte for byte", {{"id", " t"}}, std::nullopt,
         "External service error: Codex returned thread ' t' for requested thread 't'"},
        {"no id", json::object(), std::nullopt, "External service error: Codex returned thread '' for requested thread 't'"},
        {"an id that is no text", {{"id", 7}}, std::nullopt,
         "External service error: Codex returned thread '' for requested thread 't'"},
        {"a child agent thread", {{"id", "t"}, {"parentThreadId", "root"}, {"cwd", "/elsewhere"}}, "/p",
         "Validation error: Codex session 't' is a child agent thread and cannot be attached as a standalone session"},
        {"another folder", {{"id", "t"}, {"cwd", "/elsewhere"}}, "/p", other_project},
        {"the cwd is not trimmed", {{"id", "t"}, {"cwd", "/p "}}, "/p", other_project},
        {"no cwd", {{"id", "t"}}, "/p", other_project},
        {"a cwd that is no text", {{"id", "t"}, {"cwd", json::array({"/p"})}}, "/p", other_project},
    };
    // EXPECT lets the loop go on after a mismatch, so the row's description is printed to tell
    // which case failed.
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(validate_attachable_protocol_thread(c.thread, "t", c.project)), c.expected) << c.what;
    }
}

class CodexExactRolloutPath : public ::testing::Test {
protected:
    // Returns the canonical path, not the one it wrote to, because the temporary directory may
    // itself be reached through a link and the tests compare with resolved paths. The stream is a
    // temporary that closes at the end of its statement, so the file exists before canonical(),
    // which fails on a missing path.
    std::string file(const std::string& name) {
        const auto path = dir_.path() / name;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "{}\n";
        return fs::canonical(path).string();
    }
    tovalo::testing::TempDir dir_;
};

TEST_F(CodexExactRolloutPath, APathResolvesToItsCanonicalFileOrSaysWhyNot) {
    const auto real = file("sessions/r.jsonl");
    fs::create_symlink(real, dir_.path() / "link.jsonl");
    // The "?" stands in for a failure, so an error shows up as an ordinary mismatch instead of an
    // access to a value that is not there.
    EXPECT_EQ(canonical_exact_rollout_path((dir_.path() / "link.jsonl").string()).value_or("?"), real);
    EXPECT_EQ(canonical_exact_rollout_path((dir_.path() / "sessions/../sessions/./r.jsonl").string()).value_or("?"), real);

    auto missing = canonical_exact_rollout_path((dir_.path() / "gone.jsonl").string());
    ASSERT_FALSE(missing);
    // rfind with position 0 can only match at the start, so this is a prefix test; whatever detail
    // follows the prefix is left open.
    EXPECT_EQ(missing.error().to_string().rfind("External service error: Could not verify the selected Codex JSONL path: ", 0),
              0u)
        << missing.error().to_string();

    // The byte 0xE9 opens a three-byte sequence in UTF-8, but a plain "." follows it, so the name
    // cannot be decoded. The file is created under that name so that the refusal comes from the
    // encoding and not from a missing file. The file system has to accept arbitrary bytes in
    // names.
    const fs::path latin1 = dir_.path() / std::string("caf\xe9.jsonl");
    std::ofstream(latin1) << "{}\n";
    auto not_utf8 = canonical_exact_rollout_path(latin1.string());
    ASSERT_FALSE(not_utf8);
    EXPECT_EQ(not_utf8.error().to_string(), "External service error: The selected Codex JSONL path is not valid UTF-8");
}

TEST_F(CodexExactRolloutPath, TheSourceReadMustNameTheExpectedFile) {
    const auto real = file("sessions/r.jsonl");
    const auto other = file("sessions/o.jsonl");
    fs::create_symlink(real, dir_.path() / "link.jsonl");
    const std::string link = (dir_.path() / "link.jsonl").string();
    struct Case {
        const char* what;
        json thread;
        std::string expected;
    };
    // The reported path is trimmed and resolved before it is compared, so padding and links are
    // accepted. Relative, absent and blank paths share one answer, given without comparing any
    // file.
    const std::vector<Case> cases{
        {"the file itself, with spaces around", {{"path", " " + real + "\n"}}, "ok"},
        {"a link to it", {{"path", link}}, "ok"},
        {"another file", {{"path", other}}, "External service error: thread/source/read returned a different JSONL source"},
        {"a relative path", {{"path", "sessions/r.jsonl"}},
         "External service error: thread/source/read returned no absolute JSONL path"},
        {"no path", json::object(), "External service error: thread/source/read returned no absolute JSONL path"},
        {"a blank path", {{"path", "  "}}, "External service error: thread/source/read returned no absolute JSONL path"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(validate_exact_rollout_path(c.thread, real)), c.expected) << c.what;

    // An absolute path that cannot be resolved has its own message, which names the source read
    // rather than the selected path.
    auto gone = validate_exact_rollout_path({{"path", (dir_.path() / "gone.jsonl").string()}}, real);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().to_string().rfind(
                  "External service error: Could not verify the Codex JSONL path returned by source read: ", 0),
              0u)
        << gone.error().to_string();
}

TEST_F(CodexExactRolloutPath, AFileReplacedByALinkSinceItWasResolvedIsAConflict) {
    const auto real = file("sessions/r.jsonl");
    const auto elsewhere = file("elsewhere/x.jsonl");
    // Shows that the untouched file passes, so the failure below can only come from the swap.
    EXPECT_EQ(outcome(require_unchanged_canonical_rollout_path(real)), "ok");

    // The name has to be free first, since create_symlink fails on an existing entry.
    fs::remove(real);
    // The path still opens a real file, but it now resolves to elsewhere/x.jsonl. The check
    // therefore has to resolve again and compare with the stored path; testing for existence would
    // miss the change.
    fs::create_symlink(elsewhere, real);
    auto swapped = require_unchanged_canonical_rollout_path(real);
    ASSERT_FALSE(swapped);
    EXPECT_EQ(swapped.error().kind(), ErrorKind::Conflict);
    EXPECT_EQ(swapped.error().to_string(), "Conflict: The selected Codex JSONL source changed before it could be attached");

    // Removes the link and leaves its target alone. With nothing at the path there is no other
    // file to conflict with, so the answer becomes a verification error.
    fs::remove(real);
    EXPECT_EQ(outcome(require_unchanged_canonical_rollout_path(real)).rfind(
                  "External service error: Could not verify the selected Codex JSONL path: ", 0),
              0u);
}

} // namespace
} // namespace tovalo::agents::codex::history::session_access::existing_sessions
