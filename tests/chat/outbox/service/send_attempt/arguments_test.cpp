// The arguments of one send, built from a stored outbox entry for the session
// that receives it.
#include "chat/outbox/service/send_attempt/arguments.hpp"

#include "chat/outbox/entry_fixtures.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tovalo::chat::outbox::service::send_attempt::arguments {
namespace {

using model::records::WorkspaceChatAccessMode;
using model::records::WorkspaceChatOutboxEntry;
using model::records::WorkspaceChatOutboxSendMode;
using model::records::WorkspaceChatSpeedMode;

// The whole text is compared with the returned error, and its length is checked on its own as 86,
// so a lost space where the sentence was joined or a changed full stop shows up too.
constexpr std::string_view kRefusal =
    "This queued message has no saved model and reasoning settings. Edit it before sending.";

// Every field the arguments read, set.
WorkspaceChatOutboxEntry full_entry() {
    // The fixture brings the operation id, the two attachments, the model and reasoning pair, the
    // speed and the access mode; the copy test below spells out the values it expects from them.
    auto entry = testing::covered_entry();
    entry.session_id = "s-base";
    // The two texts differ on purpose: if the arguments mixed up user text and prompt text, equal
    // strings would hide it.
    entry.user_text = "What the user typed";
    entry.prompt_text = "What the agent reads";
    entry.thread_id = "th-1";
    entry.expected_active_run_id = "run-7";
    entry.send_mode = WorkspaceChatOutboxSendMode::SteerRunning;
    return entry;
}

// A missing selection decides the result before any other field can matter. Six variants with two
// delivery sessions give twelve refusals, all with the same text.
TEST(OutboxSendArguments, AnEntryWithoutSelectionIsRefusedWhateverElseItHolds) {
    EXPECT_EQ(kRefusal.size(), 86u);
    // Each variant changes one other part of the entry, and the first changes nothing, so the
    // refusal is shown not to depend on attachments, origin, access mode, operation id or status.
    std::vector<std::function<void(WorkspaceChatOutboxEntry&)>> variants = {
        [](WorkspaceChatOutboxEntry&) {},
        [](WorkspaceChatOutboxEntry& e) { e.attachments.clear(); },
        [](WorkspaceChatOutboxEntry& e) { e.session_message = testing::sample_origin(); },
        [](WorkspaceChatOutboxEntry& e) { e.access_mode.reset(); },
        [](WorkspaceChatOutboxEntry& e) { e.operation_id.clear(); },
        [](WorkspaceChatOutboxEntry& e) { e.status = model::records::WorkspaceChatOutboxStatus::Sending; },
    };
    for (std::size_t i = 0; i < variants.size(); ++i) {
        auto entry = full_entry();
        variants[i](entry);
        // The reset comes after the variant, so no variant can leave a selection behind.
        entry.selection_snapshot.reset();
        for (const auto* delivery : {"s-base", "s-base::skills-agent"}) {
            const auto args = send_args_from_outbox_entry("s-base", delivery, entry);
            // A value here must end the test, because the next line reads the error, which exists
            // only when there is no value.
            ASSERT_FALSE(args) << i;
            EXPECT_EQ(args.error(), kRefusal) << i;
        }
    }
    // An empty saved pair is passed on; the preflight judges it.
    auto empty_pair = full_entry();
    // A saved pair of two empty strings differs from no saved pair: only the absent optional is
    // refused, and the empty strings come out unchanged.
    empty_pair.selection_snapshot = tovalo::runtime::SessionChatSettingsPair{"", ""};
    const auto passed = send_args_from_outbox_entry("s-base", "s-base", empty_pair);
    ASSERT_TRUE(passed);
    EXPECT_EQ(passed->selection, (tovalo::runtime::SessionChatSettingsPair{"", ""}));
}

// The delivery session equals the entry's own session here, which is the condition for keeping the
// thread id. The next test changes one input at a time from this same starting point.
TEST(OutboxSendArguments, AnEntryForItsOwnSessionIsCopiedWhole) {
    const auto entry = full_entry();
    const auto args = send_args_from_outbox_entry("s-base", "s-base", entry);
    // The error is streamed only when the assertion fails, so it is not read from a result that
    // holds a value.
    ASSERT_TRUE(args) << args.error();
    EXPECT_EQ(args->session_id, "s-base");
    EXPECT_EQ(args->prompt_text, "What the agent reads");
    EXPECT_EQ(args->user_text, "What the user typed");
    // Attachments leave in two forms that must agree in order: a plain list of paths here, and
    // JSON objects with the details further down.
    EXPECT_EQ(args->attachment_paths, (std::vector<std::string>{"/tmp/a.png", "/tmp/b.txt"}));
    EXPECT_EQ(args->selection, (tovalo::runtime::SessionChatSettingsPair{"gpt-5", "high"}));
    EXPECT_EQ(args->speed_mode, "fast");
    EXPECT_EQ(args->operation_id, "op-1");
    EXPECT_EQ(args->thread_id, "th-1");
    EXPECT_EQ(args->access_mode, "full-auto");
    EXPECT_EQ(args->expected_active_run_id, "run-7");
    EXPECT_EQ(args->send_mode, WorkspaceChatOutboxSendMode::SteerRunning);
    ASSERT_TRUE(args->attachments);
    ASSERT_EQ(args->attachments->size(), 2u);
    EXPECT_EQ((*args->attachments)[0], nlohmann::json::parse(R"({"path":"/tmp/a.png","name":"a.png","kind":"image",
        "mimeType":"image/png","sizeBytes":42})"));
    // An attachment without a MIME type or size keeps both keys with null. The JSON comparison
    // would fail if the keys were left out instead.
    EXPECT_EQ((*args->attachments)[1], nlohmann::json::parse(R"({"path":"/tmp/b.txt","name":"b.txt","kind":"file",
        "mimeType":null,"sizeBytes":null})"));
}

// Table of single changes to the full entry. A case names the change, the session the message is
// delivered to, and a check on the one or two arguments that should react.
TEST(OutboxSendArguments, EachFieldFollowsItsRule) {
    struct Case {
        const char* name;
        std::function<void(WorkspaceChatOutboxEntry&)> change;
        std::string delivery_session_id;
        std::function<void(const OutboxSendArgs&)> check;
    };
    // The access mode cases include the value 9, which has to come out as no access mode, just
    // like an unset one, and not as a refusal or a made-up name.
    const std::vector<Case> cases = {
        {"no attachments", [](auto& e) { e.attachments.clear(); }, "s-base",
         [](const OutboxSendArgs& a) {
             // With no attachments the path list is empty, but the JSON list is absent altogether,
             // not an empty array.
             EXPECT_TRUE(a.attachment_paths.empty());
             EXPECT_EQ(a.attachments, std::nullopt);
         }},
        {"a steer delivered to the child that runs", [](auto&) {}, "s-base::skills-agent",
         [](const OutboxSendArgs& a) {
             // The thread belongs to the entry's own session, so delivery to the child drops it
             // although the entry still holds "th-1".
             EXPECT_EQ(a.session_id, "s-base::skills-agent");
             EXPECT_EQ(a.thread_id, std::nullopt);
         }},
        {"a delivery session that only starts like the own one", [](auto&) {}, "s-base ",
         [](const OutboxSendArgs& a) {
             // The session ids are compared exactly: "s-base " with its trailing space is another
             // session, so the thread is dropped, and the id is passed on untrimmed.
             EXPECT_EQ(a.session_id, "s-base ");
             EXPECT_EQ(a.thread_id, std::nullopt);
         }},
        {"no thread of its own", [](auto& e) { e.thread_id.reset(); }, "s-base",
         [](const OutboxSendArgs& a) { EXPECT_EQ(a.thread_id, std::nullopt); }},
        {"a message from another session", [](auto& e) { e.session_message = testing::sample_origin(); }, "s-base",
         [](const OutboxSendArgs& a) {
             // For an entry with a session origin the prompt text fills both arguments; "What the
             // user typed" must not appear.
             EXPECT_EQ(a.user_text, "What the agent reads");
             EXPECT_EQ(a.prompt_text, "What the agent reads");
         }},
        {"standard speed", [](auto& e) { e.speed_mode = WorkspaceChatSpeedMode::Standard; }, "s-base",
         [](const OutboxSendArgs& a) { EXPECT_EQ(a.speed_mode, "standard"); }},
        {"a default entry's speed", [](auto& e) { e.speed_mode = WorkspaceChatOutboxEntry{}.speed_mode; }, "s-base",
         [](const OutboxSendArgs& a) { EXPECT_EQ(a.speed_mode, "standard"); }},
        {"no access mode", [](auto& e) { e.access_mode.reset(); }, "s-base",
         [](const OutboxSendArgs& a) { EXPECT_EQ(a.access_mode, std::nullopt); }},
        {"an unknown stored access mode", [](auto& e) { e.access_mode = static_cast<WorkspaceChatAccessMode>(9); },
         "s-base", [](const OutboxSendArgs& a) { EXPECT_EQ(a.access_mode, std::nullopt); }},
        {"unrestricted", [](auto& e) { e.access_mode = WorkspaceChatAccessMode::Unrestricted; }, "s-base",
         [](const OutboxSendArgs& a) { EXPECT_EQ(a.access_mode, "unrestricted"); }},
        {"full access", [](auto& e) { e.access_mode = WorkspaceChatAccessMode::FullAccess; }, "s-base",
         [](const OutboxSendArgs& a) { EXPECT_EQ(a.access_mode, "full-access"); }},
        {"read-only", [](auto& e) { e.access_mode = WorkspaceChatAccessMode::ReadOnly; }, "s-base",
         [](const OutboxSendArgs& a) { EXPECT_EQ(a.access_mode, "read-only"); }},
        {"interrupting", [](auto& e) { e.send_mode = WorkspaceChatOutboxSendMode::InterruptRunning; }, "s-base",
         [](const OutboxSendArgs& a) { EXPECT_EQ(a.send_mode, WorkspaceChatOutboxSendMode::InterruptRunning); }},
        {"no expected run", [](auto& e) { e.expected_active_run_id.reset(); }, "s-base",
         [](const OutboxSendArgs& a) { EXPECT_EQ(a.expected_active_run_id, std::nullopt); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto entry = full_entry();
        c.change(entry);
        // Copied after the change and before the call, so the last check proves that building the
        // arguments left the entry as it was.
        const auto before = entry;
        const auto args = send_args_from_outbox_entry("s-base", c.delivery_session_id, entry);
        ASSERT_TRUE(args) << args.error();
        c.check(*args);
        EXPECT_EQ(entry, before);
    }
}

} // namespace
} // namespace tovalo::chat::outbox::service::send_attempt::arguments
