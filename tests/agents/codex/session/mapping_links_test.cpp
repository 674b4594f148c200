// A session's Codex link read from the settings database, checked before a
// send or a load, and a recovered link claimed for the active profile.
#include "agents/codex/session/mapping.hpp"

#include "agents/codex/auth/service.hpp"
#include "agents/codex/history/timeline/protocol/restart_reconciliation.hpp"
#include "agents/codex/session/links_testing.hpp"
#include "support/async_runtime.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tovalo::agents::codex::session::mapping {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// Folds success into the text "(ok)", so a table of cases can hold either outcome in one string
// column.
std::string error_text(const Result<CodexSessionMappingResolution>& r) { return r ? "(ok)" : r.error().to_string(); }

// A resolution made by hand, without a database row. The defaults describe a link that is ready to
// use, thread "T" owned by session "s" under profile A, so each case spells out only what it
// changes.
CodexSessionMappingResolution linked(std::optional<std::string> path, std::optional<std::string> owner = "s",
                                     std::string status = "available", std::string profile = std::string(kProfileA)) {
    CodexSessionMappingResolution r;
    r.profile_id = std::move(profile);
    r.codex_thread_id = "T";
    r.rollout_path = std::move(path);
    r.status = std::move(status);
    r.app_session_id = std::move(owner);
    return r;
}

// Runs the asynchronous mapping calls to their end on a runtime of its own, against a fresh
// database for each test.
class CodexSessionLinks : public ::testing::Test {
protected:
    Result<CodexSessionMappingResolution> resolve(const std::string& id) {
        return tovalo::testing::run(*rt_, resolve_codex_session_mapping(world_.app(), world_.settings(), id));
    }
    // Takes the resolution by value because the check consumes it; callers keep theirs for
    // comparison.
    Result<CodexSessionMappingResolution> for_send(CodexSessionMappingResolution r) {
        return tovalo::testing::run(*rt_, validate_codex_session_mapping(world_.app(), world_.settings(), std::move(r)));
    }

    // The order of these members matters: world_ is built from dir_'s path, and on the way out the
    // runtime goes first, then the world, then the folder beneath both.
    tovalo::testing::TempDir dir_;
    CodexLinkWorld world_{dir_.path()};
    std::unique_ptr<platform::async::Runtime> rt_ = tovalo::testing::make_runtime();
};

// The name before "::skills-agent::" is the base session. Each answer is taken whole from one row
// and never mixed: the "blank" row has profile B and its own path, yet the expected result carries
// profile A, T-base and /h/base.jsonl.
TEST_F(CodexSessionLinks, ResolutionPrefersTheSessionsOwnThreadAndFallsBackToTheBaseSession) {
    world_.link("base", "base", kProfileA, "T-base", "/h/base.jsonl", "available");
    world_.link("base::skills-agent::own", "base", kProfileB, "T-child", "/h/child.jsonl", "available");
    world_.link("base::skills-agent::blank", "base", kProfileB, "   ", "/h/blank.jsonl", "unavailable");
    world_.link("lonely", "lonely", kProfileA, "", "/h/threadless.jsonl", "unavailable");
    // Both "lonely" rows lack a thread, so there is nothing to fall back to and the sub-session's
    // own row must win. The spaces around its path must be gone in the answer.
    world_.link("lonely::skills-agent::c", "lonely", kProfileA, " ", " /h/child-threadless.jsonl ", "unavailable");
    world_.link("padded", "padded", kProfileA, " T-pad ", " /h/pad.jsonl\t", "available");
    // Resolving does not claim anything: the recovered row comes back with its nil profile and its
    // status untouched.
    world_.link("recovered", "recovered", kNilProfile, "T-rec", "/h/rec.jsonl", "profile_required");

    struct Case {
        std::string id;
        // Compared as a whole, including the owner, which tells whether the session's own row or
        // the base session's was used.
        CodexSessionMappingResolution expected;
    };
    // Arguments follow the field order of the struct: profile, thread, path, status, owner.
    auto res = [](std::optional<std::string> profile, std::optional<std::string> thread,
                  std::optional<std::string> path, std::optional<std::string> status,
                  std::optional<std::string> owner) {
        return CodexSessionMappingResolution{std::move(profile), std::move(thread), std::move(path),
                                             std::move(status), std::move(owner)};
    };
    const std::vector<Case> cases{
        // No row of its own: the base session's thread, owned by the base session.
        {"base::skills-agent::none", res(std::string(kProfileA), "T-base", "/h/base.jsonl", "available", "base")},
        // Its own thread wins over the base session's.
        {"base::skills-agent::own", res(std::string(kProfileB), "T-child", "/h/child.jsonl", "available",
                                        "base::skills-agent::own")},
        // A thread of spaces is none.
        {"base::skills-agent::blank", res(std::string(kProfileA), "T-base", "/h/base.jsonl", "available", "base")},
        // A base session without a row.
        {"nobody", res(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt)},
        // Neither row has a thread: the session's own threadless row, path kept.
        {"lonely::skills-agent::c", res(std::string(kProfileA), std::nullopt, "/h/child-threadless.jsonl",
                                        "unavailable", "lonely::skills-agent::c")},
        {"padded", res(std::string(kProfileA), "T-pad", "/h/pad.jsonl", "available", "padded")},
        {"recovered", res(std::string(kNilProfile), "T-rec", "/h/rec.jsonl", "profile_required", "recovered")},
    };
    // A session without any row is a success with empty fields, so the ASSERT holds for "nobody"
    // as well.
    for (const auto& c : cases) {
        auto got = resolve(c.id);
        ASSERT_TRUE(got) << c.id << ": " << error_text(got);
        EXPECT_EQ(*got, c.expected) << c.id;
    }
}

TEST(CodexSessionLinkResolution, StoredValuesAreTrimmedAndBlankOnesAreAbsent) {
    // U+3000 is the ideographic space, so trimming has to know more than the ASCII blanks.
    const db_utils::CodexSessionLink padded{" p\u3000", "\tT ", std::string(" /h/r.jsonl "), " available"};
    // The session id is an argument and not a stored value; it passes through with its spaces.
    EXPECT_EQ(mapping_resolution_from_link(padded, " as given "),
              (CodexSessionMappingResolution{"p", "T", "/h/r.jsonl", "available", " as given "}));
    // Values that are empty after trimming become absent, but the owner stays, because a row was
    // found.
    const db_utils::CodexSessionLink blank{" ", "", std::string("  "), "\n"};
    EXPECT_EQ(mapping_resolution_from_link(blank, "s"),
              (CodexSessionMappingResolution{std::nullopt, std::nullopt, std::nullopt, std::nullopt, "s"}));
    // Without a link even the owner is left out. An absent app_session_id therefore means that
    // there was no row, while "s" with empty fields means a row of blanks.
    EXPECT_EQ(mapping_resolution_from_link(std::nullopt, "s"), CodexSessionMappingResolution{});
}

TEST_F(CodexSessionLinks, AFailedReadIsTheRepositorysError) {
    // With the table gone the query itself fails. That must surface as an error and not pass for a
    // session without a link.
    world_.exec("DROP TABLE codex_session_links");
    auto got = resolve("base::skills-agent::c");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), "DATABASE_ERROR");
    // Only the prefix is compared; what follows is the database's own wording.
    EXPECT_TRUE(got.error().to_string().starts_with("Database error: Failed to fetch Codex session link: "))
        << got.error().to_string();
}

// Each case breaks one or two conditions, and the message shows which check spoke first. A
// relative path without an owner ends in the internal error because the attachment message needs a
// session to name, while a path that is no file is reported for session 'unknown'.
TEST_F(CodexSessionLinks, SendAndLoadChecksInTheirOrder) {
    const auto home = world_.home(kProfileA);
    const auto file = CodexLinkWorld::file(home / "sessions" / "r.jsonl");
    // Exists, but is a folder: being there is not enough to count as a JSONL source.
    const auto folder = (home / "sessions").string();
    const auto missing = (home / "sessions" / "gone.jsonl").string();
    const auto zst = CodexLinkWorld::file(home / "sessions" / "r.jsonl.zst");
    // The extension is matched without regard to case, so this one is read-only too.
    const auto upper = CodexLinkWorld::file(home / "sessions" / "R.ZsT");
    // Here .zst sits in the middle of the name and the last extension is .jsonl, so sending is
    // allowed.
    const auto zst_inside = CodexLinkWorld::file(home / "sessions" / "x.zst.jsonl");
    // The checks follow links: a link to a regular file counts as that file.
    fs::create_symlink(file, home / "sessions" / "link.jsonl");
    const auto symlink = (home / "sessions" / "link.jsonl").string();

    const std::string attach = "Codex source error: Codex source is missing: session 's' needs an explicit JSONL attachment";
    const std::string no_owner = "Internal error: Codex session mapping has no owning app session";
    const std::string read_only =
        "Validation error: Compressed Codex sources are read-only. Decompress this rollout and attach its JSONL file "
        "before sending.";
    // The two columns differ in just three cases, "unavailable" and the two compressed files:
    // those may be loaded but not sent to.
    struct Case {
        std::string name;
        CodexSessionMappingResolution resolution;
        std::string send;  // "(ok)" or the error
        std::string load;
    };
    // Nothing but an owner, as for a chat that has not started a Codex thread. There is no source
    // to check, so both checks let it through.
    CodexSessionMappingResolution threadless;
    threadless.app_session_id = "s";
    const std::vector<Case> cases{
        {"no thread, no path", threadless, "(ok)", "(ok)"},
        {"no path", linked(std::nullopt), attach, attach},
        {"relative path", linked("sessions/r.jsonl"), attach, attach},
        {"relative path, no owner", linked("sessions/r.jsonl", std::nullopt), no_owner, no_owner},
        {"missing file", linked(missing),
         "Codex source error: Codex source is missing: JSONL '" + missing + "' is not available for session 's'",
         "Codex source error: Codex source is missing: JSONL '" + missing + "' is not available for session 's'"},
        {"folder, no owner", linked(folder, std::nullopt),
         "Codex source error: Codex source is missing: JSONL '" + folder + "' is not available for session 'unknown'",
         "Codex source error: Codex source is missing: JSONL '" + folder + "' is not available for session 'unknown'"},
        {"unavailable", linked(file, "s", "unavailable"),
         "Validation error: Codex session 's' is not available for sending", "(ok)"},
        {"zst", linked(zst), read_only, "(ok)"},
        {"upper-case zst", linked(upper), read_only, "(ok)"},
        {"zst before jsonl", linked(zst_inside), "(ok)", "(ok)"},
        {"link to a file", linked(symlink), "(ok)", "(ok)"},
        {"plain", linked(file), "(ok)", "(ok)"},
    };
    for (const auto& c : cases) {
        auto sent = for_send(c.resolution);
        EXPECT_EQ(error_text(sent), c.send) << c.name;
        // Passing a check leaves the resolution as it was; for a link that needs no claim, the
        // send check changes no field.
        if (sent) EXPECT_EQ(*sent, c.resolution) << c.name;
        // The load check needs neither the handle nor the database and returns directly, so it
        // cannot claim a link.
        auto loaded = validate_codex_session_mapping_for_load(c.resolution);
        EXPECT_EQ(error_text(loaded), c.load) << c.name;
        if (loaded) EXPECT_EQ(*loaded, c.resolution) << c.name;
    }
    EXPECT_EQ(world_.runtimes().send_runtimes.load(), 0) << "only a recovered link asks for a runtime";

    // A recovered link loads as it is, compressed or not.
    for (const auto& path : {file, zst}) {
        // Status and nil profile must survive the load. Claiming is left to a send, so merely
        // opening a chat binds it to no profile.
        auto recovered = linked(path, "s", "profile_required", std::string(kNilProfile));
        auto loaded = validate_codex_session_mapping_for_load(recovered);
        ASSERT_TRUE(loaded) << path;
        EXPECT_EQ(*loaded, recovered);
    }
}

// A claim leaves its mark in three places: the returned resolution, the link row and the session's
// profile setting. The test reads all three, as later sends would go astray if they disagreed.
TEST_F(CodexSessionLinks, ARecoveredLinkIsClaimedWithItsRouteForTheActiveProfile) {
    const auto file = CodexLinkWorld::file(world_.home(kProfileA) / "sessions" / "r.jsonl");
    world_.link("rec", "rec", kNilProfile, "T-rec", file, "profile_required");
    auto resolved = resolve("rec");
    ASSERT_TRUE(resolved);
    auto sent = for_send(*resolved);
    ASSERT_TRUE(sent) << error_text(sent);
    EXPECT_EQ(sent->status, "available");
    // The nil profile has been replaced by the one that the scripted service gave for this send.
    EXPECT_EQ(sent->profile_id, std::string(kProfileA));
    EXPECT_EQ(sent->codex_thread_id, "T-rec");
    EXPECT_EQ(sent->app_session_id, "rec");
    auto row = world_.row("rec");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status, "available");
    EXPECT_EQ(row->profile_id, kProfileA);
    // The key is derived from the session id and can fail, hence the check before it is used.
    auto key = auth::session_codex_profile_setting_key("rec");
    ASSERT_TRUE(key);
    EXPECT_EQ(world_.setting(*key), std::string(kProfileA));
    EXPECT_EQ(world_.runtimes().send_runtimes.load(), 1);
    // Claimed once: a later send changes nothing.
    ASSERT_TRUE(for_send(*sent));
    // The resolution returned by the first send says "available", so the second one has no claim
    // to make and asks for no runtime.
    EXPECT_EQ(world_.runtimes().send_runtimes.load(), 1);
}

// The test holds the session's lock itself until both claims are waiting for it. That makes the
// overlap certain instead of a matter of timing.
TEST_F(CodexSessionLinks, TwoClaimsAtOnceEndWithTheFirstClaimsProfile) {
    const auto file = CodexLinkWorld::file(world_.home(kProfileA) / "sessions" / "r.jsonl");
    world_.link("race", "race", kNilProfile, "T-race", file, "profile_required");
    auto resolved = resolve("race");
    ASSERT_TRUE(resolved);
    // Each claim is given a different profile. If both had A, a loser that wrongly returned its
    // own profile could not be told from one that read the winner's.
    world_.runtimes().send_profiles = {std::string(kProfileA), std::string(kProfileB)};

    // Both claims wait on the session's boundary; whichever takes it first
    // claims, the other changes nothing and reads that claim back.
    auto other_rt = tovalo::testing::make_runtime();
    // Taken before either claim starts, for the same session id. The optional lets the test
    // release the guard at a chosen moment with reset().
    std::optional<history::timeline::protocol::restart_reconciliation::RestartHistorySourceGuard> held(
        tovalo::testing::run(*other_rt,
                             history::timeline::protocol::restart_reconciliation::lock_restart_history_source_boundary(
                                 "race")));
    // The number of waiters before the claims start, so that the later check looks for two new
    // ones.
    const auto parked_before = tovalo::testing::parked_now();
    // Both start from copies of the same "profile_required" resolution, so neither knows of the
    // other's claim.
    auto first = tovalo::testing::start(*rt_, validate_codex_session_mapping(world_.app(), world_.settings(), *resolved));
    auto second = tovalo::testing::start(*rt_, validate_codex_session_mapping(world_.app(), world_.settings(), *resolved));
    // The runtimes are fetched before the boundary is taken. Both counts therefore arrive while
    // the test still holds it; a claim that locked first would never get here.
    ASSERT_TRUE(tovalo::testing::eventually([&] { return world_.runtimes().send_runtimes == 2; }));
    ASSERT_TRUE(tovalo::testing::parked_on_locks(parked_before, 2)) << "the claims did not wait for the boundary";
    EXPECT_FALSE(first.done() || second.done());
    // Nothing may be written to the row before the boundary is free.
    EXPECT_EQ(world_.row("race")->status, "profile_required");
    // Must come before the waits below, since neither claim can finish while the guard is held.
    held.reset();

    ASSERT_TRUE(first.wait() && second.wait());
    auto a = first.take();
    auto b = second.take();
    ASSERT_TRUE(a && b) << error_text(a) << " / " << error_text(b);
    EXPECT_EQ(a->status, "available");
    EXPECT_EQ(b->status, "available");
    // Either claim may get the lock first, so A and B are both right. What matters is that the two
    // results, the row and the setting agree on one of them.
    ASSERT_TRUE(a->profile_id == std::string(kProfileA) || a->profile_id == std::string(kProfileB));
    EXPECT_EQ(b->profile_id, a->profile_id);
    EXPECT_EQ(world_.row("race")->profile_id, *a->profile_id);
    EXPECT_EQ(world_.setting(*auth::session_codex_profile_setting_key("race")), a->profile_id);
}

// "holder" already has T-dup available under profile A, which is also the active profile. Claiming
// "dup" would make a second available link to the same thread in that profile, and the database
// refuses it.
TEST_F(CodexSessionLinks, AClaimThatWouldDuplicateAnAvailableThreadChangesNothing) {
    const auto file = CodexLinkWorld::file(world_.home(kProfileA) / "sessions" / "r.jsonl");
    world_.link("holder", "holder", kProfileA, "T-dup", file, "available");
    // Both rows can be stored side by side as long as this one is still "profile_required"; the
    // conflict arises with the claim.
    world_.link("dup", "dup", kNilProfile, "T-dup", file, "profile_required");
    auto resolved = resolve("dup");
    ASSERT_TRUE(resolved);
    auto sent = for_send(*resolved);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().code(), "DATABASE_ERROR");
    EXPECT_TRUE(sent.error().to_string().starts_with("Database error: Failed to claim recovered Codex session link: "))
        << sent.error().to_string();
    auto row = world_.row("dup");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status, "profile_required");
    EXPECT_EQ(row->profile_id, kNilProfile);
    // The profile setting must be absent as well. A setting without its claimed link would route
    // the session to a profile that the link does not name.
    EXPECT_EQ(world_.setting(*auth::session_codex_profile_setting_key("dup")), std::nullopt);
}

TEST_F(CodexSessionLinks, AClaimWithoutARuntimeOrOwnerChangesNothing) {
    const auto file = CodexLinkWorld::file(world_.home(kProfileA) / "sessions" / "r.jsonl");
    world_.link("norun", "norun", kNilProfile, "T-norun", file, "profile_required");
    // Makes the scripted service refuse the send, as if no profile had been chosen.
    world_.runtimes().failure = AppError::validation_error(std::string(auth::kSelectCodexProfileMessage));
    auto resolved = resolve("norun");
    ASSERT_TRUE(resolved);
    EXPECT_EQ(error_text(for_send(*resolved)), "Validation error: Select a Codex profile before using Codex.");
    // The row is still waiting for a profile, so the user can select one and send again.
    EXPECT_EQ(world_.row("norun")->status, "profile_required");

    // The runtime failure is still set, yet the error is about the owner. So the owner is checked
    // before a runtime is asked for.
    auto ownerless = *resolved;
    ownerless.app_session_id.reset();
    EXPECT_EQ(error_text(for_send(ownerless)), "Internal error: Codex session mapping has no owning app session");
}

// Goes by the name alone; none of these files is created. "/h/.zst" may be appended to because a
// name that starts with its only dot has no extension in std::filesystem, and "/h/a.zstd" because
// the whole extension has to match.
TEST(RolloutAppendability, OnlyAFinalZstExtensionIsReadOnly) {
    for (const char* path : {"/h/a.zst", "/h/a.ZST", "/h/a.jsonl.Zst"}) {
        EXPECT_FALSE(require_appendable_rollout_source(path)) << path;
    }
    for (const char* path : {"/h/a.jsonl", "/h/a.zst.jsonl", "/h/zst", "/h/.zst", "/h/a.zstd", "/h/a."}) {
        EXPECT_TRUE(require_appendable_rollout_source(path)) << path;
    }
}

// Ownership needs three things at once: status "available", a profile with a usable home, and a
// file inside that home's rollout folders. After the two opening checks, each line takes away one
// of them.
TEST_F(CodexSessionLinks, OnlyAnAvailableLinkInItsProfilesFoldersIsProfileOwned) {
    const auto home = world_.home(kProfileA);
    // Two levels below archived_sessions, so nested folders count and not just direct children.
    const auto inside = CodexLinkWorld::file(home / "archived_sessions" / "2026" / "a.jsonl");
    const auto outside = CodexLinkWorld::file(world_.root() / "elsewhere" / "e.jsonl");
    const std::optional<std::string> available = "available";
    const std::optional<std::string> profile = std::string(kProfileA);
    EXPECT_TRUE(available_rollout_path_is_profile_owned(*world_.app(), available, profile, inside));
    EXPECT_FALSE(available_rollout_path_is_profile_owned(*world_.app(), available, profile, outside));
    EXPECT_FALSE(available_rollout_path_is_profile_owned(*world_.app(), "profile_required", profile, inside));
    EXPECT_FALSE(available_rollout_path_is_profile_owned(*world_.app(), "unavailable", profile, inside));
    // The file is the same, but profile B has another home, so it does not own a file of A.
    EXPECT_FALSE(available_rollout_path_is_profile_owned(*world_.app(), available, std::string(kProfileB), inside));
    // An id that gives no runtime means "not owned"; the question has no error result.
    EXPECT_FALSE(available_rollout_path_is_profile_owned(*world_.app(), available, "not-a-profile", inside));
    EXPECT_FALSE(available_rollout_path_is_profile_owned(*world_.app(), available, std::nullopt, inside));
    EXPECT_FALSE(available_rollout_path_is_profile_owned(*world_.app(), available, profile, std::nullopt));
}

} // namespace
} // namespace tovalo::agents::codex::session::mapping
