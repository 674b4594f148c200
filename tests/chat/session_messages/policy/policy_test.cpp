// The recipient policy of messages between sessions: when a message must wait
// for the user's approval, on the real run registry and a real database.
#include "chat/outbox/entry_fixtures.hpp"
#include "chat/runs/registry/active_runs.hpp"
#include "chat/session_messages/policy/policy.hpp"
#include "db_utils/session_repository.hpp"
#include "support/async_runtime.hpp"
#include "support/db_test.hpp"
#include "support/recording_app_handle.hpp"
#include "utils/ids/uuid.hpp"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovalo::chat::session_messages::policy {
namespace {

namespace registry = runs::registry;

// A run placed in the real registry for the test's own session id, finished
// again at the end of the scope.
class PlacedRun {
public:
    // Puts the run in the registry, with its access recorded when a mode is given. `run_id_`
    // already has its value here, because members are initialized before the body runs. Passing
    // `std::nullopt` leaves a run whose access is unknown, the state the policy answers with
    // kRunAccessUnconfirmed.
    PlacedRun(std::string session_id, std::optional<std::string> access_mode) : session_id_(std::move(session_id)) {
        EXPECT_TRUE(registry::restore_chat_run(session_id_, run_id_));
        if (access_mode) registry::record_chat_run_access(session_id_, run_id_, {"/run/dir", *access_mode});
    }
    // Finishes exactly the pair the constructor placed, so a later lookup for the same session
    // sees it as idle again. Copying is deleted because two owners would finish the same run
    // twice.
    ~PlacedRun() { registry::finish_chat_run(session_id_, run_id_); }
    PlacedRun(const PlacedRun&) = delete;
    PlacedRun& operator=(const PlacedRun&) = delete;

private:
    std::string session_id_;
    std::string run_id_ = "run-" + utils::ids::new_v4_uuid();
};

// Builds an idle recipient in memory. The random id keeps runs placed by other cases from matching
// it, and "/idle/dir" differs from the "/run/dir" of PlacedRun, so a result shows which source it
// was read from.
runtime::Session recipient_session(std::optional<std::string> mode) {
    runtime::Session session;
    session.id = "s-recipient-" + utils::ids::new_v4_uuid();
    session.project_directory = "/idle/dir";
    session.chat_settings.access_mode = std::move(mode);
    return session;
}

TEST(SessionMessagePolicy, HoldReasonTable) {
    using M = WorkspaceChatAccessMode;
    enum class Run { Idle, WithoutAccess, WithAccess };
    struct Case {
        const char* name;
        bool approved;
        M sender;
        std::optional<std::string> recipient_mode;  // chat settings when idle, the run's access when running
        Run run;
        // Empty means the message may go without approval.
        std::optional<std::string_view> held;
    };
    // Without approval, a message is held when the recipient's mode allows more than the sender's:
    // full-auto to full-access waits, full-access to full-access does not. "Full-Access" and
    // "bogus" match no known mode and hold nothing, so mode names are case-sensitive. A run with
    // unrecorded access is held even for an unrestricted sender.
    const std::vector<Case> cases = {
        {"approved, unrestricted idle", true, M::ReadOnly, "unrestricted", Run::Idle, std::nullopt},
        {"approved, run access unknown", true, M::ReadOnly, std::nullopt, Run::WithoutAccess, std::nullopt},
        {"full-auto to idle full-access", false, M::FullAuto, "full-access", Run::Idle, kMoreAccess},
        {"full-auto to idle unrestricted", false, M::FullAuto, "unrestricted", Run::Idle, kMoreAccess},
        {"full-auto to idle full-auto", false, M::FullAuto, "full-auto", Run::Idle, std::nullopt},
        {"full-auto to idle read-only", false, M::FullAuto, "read-only", Run::Idle, std::nullopt},
        {"full-auto to idle without a mode", false, M::FullAuto, std::nullopt, Run::Idle, std::nullopt},
        {"read-only to an unknown mode", false, M::ReadOnly, "Full-Access", Run::Idle, std::nullopt},
        {"read-only to idle full-auto", false, M::ReadOnly, "full-auto", Run::Idle, kMoreAccess},
        {"unrestricted to a run without access", false, M::Unrestricted, std::nullopt, Run::WithoutAccess,
         kRunAccessUnconfirmed},
        {"full-auto to a full-access run", false, M::FullAuto, "full-access", Run::WithAccess, kMoreAccess},
        {"full-access to a full-access run", false, M::FullAccess, "full-access", Run::WithAccess, std::nullopt},
        {"read-only to a run of an unknown mode", false, M::ReadOnly, "bogus", Run::WithAccess, std::nullopt},
    };
    for (const auto& c : cases) {
        auto origin = outbox::testing::sample_origin();
        origin.approved = c.approved;
        origin.sender_access_mode = c.sender;
        // A running recipient gets "unrestricted" as its session setting on purpose. If the policy
        // read that setting instead of the run's access, the row "full-access to a full-access
        // run" would come back held and fail.
        auto recipient = recipient_session(c.run == Run::Idle ? c.recipient_mode : std::optional<std::string>("unrestricted"));
        // Declared inside the loop body, so the run of one row is finished before the next row
        // starts.
        std::optional<PlacedRun> run;
        if (c.run == Run::WithoutAccess) run.emplace(recipient.id, std::nullopt);
        if (c.run == Run::WithAccess) run.emplace(recipient.id, c.recipient_mode);
        const auto held = recipient_hold_reason(origin, recipient);
        EXPECT_EQ(held, c.held ? std::optional<std::string>(*c.held) : std::nullopt) << c.name;
    }
}

// Takes one session through three states: idle, running with recorded access, and running without
// it. Directory and mode must switch together from the session's values to the run's.
TEST(SessionMessagePolicy, RecipientAccessIsTheSessionsOrTheRunsOwn) {
    auto recipient = recipient_session("full-auto");
    EXPECT_EQ(recipient_access(recipient), (RecipientAccess{"/idle/dir", WorkspaceChatAccessMode::FullAuto}));
    {
        // The inner scope finishes this run before the next block places another one for the same
        // session.
        PlacedRun run(recipient.id, "unrestricted");
        EXPECT_EQ(recipient_access(recipient), (RecipientAccess{"/run/dir", WorkspaceChatAccessMode::Unrestricted}));
    }
    {
        PlacedRun run(recipient.id, std::nullopt);
        // The session's own full-auto setting is still readable here, but it is not used as a
        // fallback: a running recipient with unknown access is an error.
        EXPECT_EQ(recipient_access(recipient), std::unexpected(std::string(kRunAccessUnconfirmed)));
    }
}

class SessionMessagePolicyDbTest : public tovalo::testing::DbTest {
protected:
    using M = WorkspaceChatAccessMode;

    // The repository is handed to the app because the functions under test take only the app and
    // look up the session there. The base SetUp has to run first, since the later steps work on
    // its database.
    void SetUp() override {
        DbTest::SetUp();
        app->manage<db_utils::SessionRepository>(std::make_shared<db_utils::SessionRepository>(pool_));
        insert_session_row(recipient_id);
    }

    // `session_id` names the recipient, while the sender is described by the origin. The default
    // sender mode is full-auto, so a recipient set to full-access has more access and the entry is
    // held.
    WorkspaceChatOutboxEntry message_entry(std::string session_id, M sender = M::FullAuto) {
        auto entry = outbox::testing::queued_entry("q-1", "session-message-1");
        entry.session_id = std::move(session_id);
        entry.session_message = outbox::testing::sample_origin();
        entry.session_message->sender_access_mode = sender;
        return entry;
    }
    // Writes the column directly, so the next policy call has to read the new mode from the
    // database.
    void set_mode(std::string_view mode) {
        exec("UPDATE sessions SET chat_access_mode = $1 WHERE id = $2", {mode, recipient_id});
    }

    std::unique_ptr<platform::async::Runtime> rt = tovalo::testing::make_runtime();
    std::shared_ptr<tovalo::testing::RecordingAppHandle> app =
        std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path());
    std::string recipient_id = "s-" + utils::ids::new_v4_uuid();
};

TEST_F(SessionMessagePolicyDbTest, RecipientIsReadByItsBaseId) {
    // The suffix after the first "::" belongs to a derived session. The lookup drops it and finds
    // the row stored under the plain id.
    const auto scoped = tovalo::testing::run(*rt, recipient(app, recipient_id + "::skills-agent::x"));
    ASSERT_TRUE(scoped) << scoped.error().to_string();
    ASSERT_TRUE(scoped->has_value());
    EXPECT_EQ((*scoped)->id, recipient_id);
    // An unknown id is a successful read with an empty result, which callers must tell apart from
    // a failed read.
    const auto missing = tovalo::testing::run(*rt, recipient(app, "s-nobody"));
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());
}

TEST_F(SessionMessagePolicyDbTest, DeliveryUpdate) {
    set_mode("full-access");
    // A full-auto sender meets a full-access recipient, so an update with the hold reason comes
    // back. It carries the queue id of the entry it belongs to.
    const auto held = tovalo::testing::run(*rt, delivery_update(app, message_entry(recipient_id)));
    ASSERT_TRUE(held) << held.error().to_string();
    ASSERT_TRUE(held->has_value());
    EXPECT_EQ((*held)->hold_reason, std::string(kMoreAccess));
    EXPECT_EQ((*held)->queue_id, "q-1");

    // Equal access needs no hold, and the empty result means the entry stays as it is.
    const auto free = tovalo::testing::run(*rt, delivery_update(app, message_entry(recipient_id, M::FullAccess)));
    ASSERT_TRUE(free);
    EXPECT_FALSE(free->has_value());

    // A recipient that no longer exists gives a hold here, not an error. The check before sending
    // refuses the same entry with kRecipientGone instead.
    const auto gone = tovalo::testing::run(*rt, delivery_update(app, message_entry("s-gone")));
    ASSERT_TRUE(gone);
    ASSERT_TRUE(gone->has_value());
    EXPECT_EQ((*gone)->hold_reason, std::string(kSessionUnreadable));

    // Without a session message the entry is outside this policy, even though the same recipient
    // held the first entry above.
    auto plain = message_entry(recipient_id);
    plain.session_message.reset();
    const auto untouched = tovalo::testing::run(*rt, delivery_update(app, plain));
    ASSERT_TRUE(untouched);
    EXPECT_FALSE(untouched->has_value());
}

TEST_F(SessionMessagePolicyDbTest, AccessModeBeforeSending) {
    set_mode("full-access");
    // The result is the recipient's mode, full-access, and not the sender's unrestricted one.
    const auto mode = tovalo::testing::run(*rt, recipient_access_mode(app, message_entry(recipient_id, M::Unrestricted)));
    ASSERT_TRUE(mode) << mode.error().to_string();
    EXPECT_EQ(*mode, M::FullAccess);

    struct Case {
        const char* name;
        WorkspaceChatOutboxEntry entry;
        std::string error;
    };
    // Read-only to full-access would be refused without the approval, so this entry passes only
    // because of the flag.
    auto approved = message_entry(recipient_id, M::ReadOnly);
    approved.session_message->approved = true;
    std::vector<Case> cases = {
        {"more access", message_entry(recipient_id, M::FullAuto), fmt::format("Validation error: {}", kMoreAccess)},
        {"recipient gone", message_entry("s-gone"), fmt::format("Validation error: {}", kRecipientGone)},
    };
    for (auto& c : cases) {
        const auto refused = tovalo::testing::run(*rt, recipient_access_mode(app, c.entry));
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ(refused.error().to_string(), c.error) << c.name;
    }
    const auto allowed = tovalo::testing::run(*rt, recipient_access_mode(app, approved));
    ASSERT_TRUE(allowed);
    EXPECT_EQ(*allowed, M::FullAccess);

    // Approval lifts the "more access" refusal but cannot replace a run's unknown access: the
    // entry allowed a moment ago is now refused. This is stricter than recipient_hold_reason,
    // which returns no reason for an approved message in the same state.
    PlacedRun run(recipient_id, std::nullopt);
    const auto unconfirmed = tovalo::testing::run(*rt, recipient_access_mode(app, approved));
    ASSERT_FALSE(unconfirmed);
    EXPECT_EQ(unconfirmed.error().to_string(), fmt::format("Validation error: {}", kRunAccessUnconfirmed));
}

TEST_F(SessionMessagePolicyDbTest, RepositoryFailuresPassOnUnchanged) {
    exec("DROP TABLE sessions");
    // The expected error comes from the repository itself, so the test compares the whole error
    // without fixing the database's wording.
    const auto expected = db_utils::SessionRepository(pool_).get_session_by_id(recipient_id);
    ASSERT_FALSE(expected);
    const auto failed = tovalo::testing::run(*rt, recipient_access_mode(app, message_entry(recipient_id)));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), expected.error());
    const auto update = tovalo::testing::run(*rt, delivery_update(app, message_entry(recipient_id)));
    ASSERT_FALSE(update);
    EXPECT_EQ(update.error(), expected.error());
}

} // namespace
} // namespace tovalo::chat::session_messages::policy
