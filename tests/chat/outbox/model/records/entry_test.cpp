// The wire form of an outbox entry, its equality and its enumeration readers.
#include "chat/outbox/entry_fixtures.hpp"
#include "chat/outbox/model/records/entry.hpp"
#include "chat/outbox/model/records/enums.hpp"
#include "platform/json/json.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tovalo::chat::outbox::model::records {
namespace {

using platform::json::Json;
using testing::queued_entry;

std::vector<std::string> keys_in_order(const std::string& text) {
    // The ordered variant is needed because the ordinary nlohmann::json object sorts its keys, so
    // the order in the text would be lost on parsing.
    const auto ordered = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (const auto& [key, value] : ordered.items()) keys.push_back(key);
    return keys;
}

TEST(OutboxEntryWireForm, NewEntryWritesOnlyTheAlwaysPresentKeysInOrder) {
    // Compared as whole text, so key order, spacing and the absence of optional keys are all
    // pinned at once. An empty attachment list and a true autoDrain are written, though both are
    // defaults.
    const auto entry = queued_entry("q-1", "op-1");
    EXPECT_EQ(to_json_text(entry),
              R"({"queueId":"q-1","operationId":"op-1","sessionId":"s-1","userText":"Hello","promptText":"Hello",)"
              R"("attachments":[],"autoDrain":true,"sendMode":"queue","source":"queue","status":"queued",)"
              R"("createdAt":1700000000000,"updatedAt":1700000000000})");
    // Text and value come from separate functions; this ties them together, so a field added to
    // only one of them is noticed.
    EXPECT_EQ(Json::parse(to_json_text(entry)), to_json_value(entry));
}

TEST(OutboxEntryWireForm, EveryFieldInDeclaredOrderAndTheValueAgrees) {
    // Adds to the covered entry whatever it leaves unset, so that no key is left out of the list
    // below.
    auto entry = testing::covered_entry();
    entry.thread_id = "th-1";
    entry.send_mode = WorkspaceChatOutboxSendMode::SteerRunning;
    entry.expected_active_run_id = "run-7";
    entry.status = WorkspaceChatOutboxStatus::Sending;
    entry.error = "failed once";
    entry.hold_reason = "waiting";
    entry.accepted = WorkspaceChatOutboxAcceptance{"run-1", "thread-1", "turn-1", 5};
    // "abc" is no real digest: writing the wire form copies the handoff fingerprint and does not
    // check it. Only loading from storage does that.
    entry.handoff = WorkspaceChatOutboxHandoff{"run-1", "thread-1", "turn-1", "abc",
                                               WorkspaceChatOutboxHandoffStage::ReplayAuthorized};
    entry.message_preview = "Hello";
    entry.session_message = testing::sample_origin();
    const auto text = to_json_text(entry);
    // The order is checked on the text, before it is parsed into a value for the remaining checks.
    // The origin appears last, under the key "message".
    EXPECT_EQ(keys_in_order(text),
              (std::vector<std::string>{"queueId", "operationId", "sessionId", "threadId", "userText", "promptText",
                                        "attachments", "selectionSnapshot", "speedMode", "accessMode", "autoDrain",
                                        "rollbackBeforeSend", "sendMode", "expectedActiveRunId", "source", "status",
                                        "createdAt", "updatedAt", "error", "holdReason", "accepted", "handoff",
                                        "messagePreview", "message"}));
    const auto value = Json::parse(text);
    EXPECT_EQ(value, to_json_value(entry));
    // The second attachment shows that a missing MIME type and size leave no key behind, in
    // contrast to a null.
    EXPECT_EQ(value["attachments"], Json::parse(R"([{"path":"/tmp/a.png","name":"a.png","kind":"image",)"
                                                R"("mimeType":"image/png","sizeBytes":42},)"
                                                R"({"path":"/tmp/b.txt","name":"b.txt","kind":"file"}])"));
    // The nested records can also be written alone, and their own key order is pinned here as
    // text.
    EXPECT_EQ(to_json_text(*entry.accepted), R"({"runId":"run-1","threadId":"thread-1","turnId":"turn-1","acceptedAt":5})");
    EXPECT_EQ(to_json_text(*entry.handoff), R"({"sourceRunId":"run-1","sourceThreadId":"thread-1",)"
                                            R"("sourceTurnId":"turn-1","fingerprint":"abc","phase":"replay-authorized"})");
    EXPECT_EQ(value["selectionSnapshot"], Json::parse(R"({"model":"gpt-5","reasoningEffort":"high"})"));
    EXPECT_EQ(value["speedMode"], "fast");
    EXPECT_EQ(value["accessMode"], "full-auto");
    EXPECT_EQ(value["rollbackBeforeSend"], true);
}

TEST(OutboxEntryWireForm, DefaultsAndAbsentValuesAreLeftOutNeverNull) {
    auto entry = queued_entry("q-1");
    // Sets the default values explicitly: the writer looks at the value and cannot tell whether it
    // was assigned, so both keys are still left out. The stored form differs and has to contain
    // them.
    entry.speed_mode = WorkspaceChatSpeedMode::Standard;
    entry.rollback_before_send = false;
    const auto value = to_json_value(entry);
    for (const char* key : {"speedMode", "rollbackBeforeSend", "threadId", "selectionSnapshot", "accessMode",
                            "expectedActiveRunId", "error", "holdReason", "accepted", "handoff", "messagePreview",
                            "message"}) {
        EXPECT_FALSE(value.contains(key)) << key;
    }
    // Searching the whole text also catches a null inside a nested value. It works because none of
    // the texts of this entry contains the word.
    EXPECT_EQ(to_json_text(entry).find("null"), std::string::npos);
}

TEST(OutboxEntryWireForm, OriginIsShownAsAReceivedMessageWithoutLink) {
    auto entry = queued_entry("q-1");
    entry.session_message = testing::sample_origin();
    const auto value = to_json_value(entry);
    // The title is shown trimmed: "  Planning session " becomes "Planning session". The whole
    // object is compared, so an additional member that revealed more of the origin would fail too.
    EXPECT_EQ(value["message"], Json::parse(R"({"direction":"received","kind":"message","from":"Planning session",)"
                                            R"("to":"This session","peer":{"kind":"session","agent":"claude"}})"));
    const auto text = to_json_text(entry);
    // The last search text ends in a quotation mark, so it finds a key named "sender" and would
    // also find the sample's session id "s-sender" if that leaked as a value. The other names
    // belong to members of the origin that the interface must not receive.
    for (const char* origin_key : {"sessionMessage", "senderCallId", "chainId", "hop", "sender\""}) {
        EXPECT_EQ(text.find(origin_key), std::string::npos) << origin_key;
    }
}

TEST(OutboxEntryEquality, EveryFieldCounts) {
    // Built in a lambda that is called at once, so that base can be const while still being
    // assembled in steps.
    const auto base = [] {
        auto entry = testing::covered_entry();
        entry.session_message = testing::sample_origin();
        return entry;
    }();
    // Several rows go from absent to present: base has no acceptance, handoff or sender thread.
    // The text rows show that equality neither folds case nor trims: "Hello" differs from "hello",
    // and "q-1" from the same id with a trailing blank.
    const std::vector<std::pair<const char*, std::function<void(WorkspaceChatOutboxEntry&)>>> changes = {
        {"updatedAt", [](auto& e) { e.updated_at += 1; }},
        {"one attachment's sizeBytes", [](auto& e) { e.attachments[0].size_bytes = 43; }},
        {"an attachment's size dropped", [](auto& e) { e.attachments[0].size_bytes.reset(); }},
        {"snapshot effort", [](auto& e) { e.selection_snapshot->reasoning_effort = "low"; }},
        {"user text case", [](auto& e) { e.user_text = "hello"; }},
        {"trailing blank in an id", [](auto& e) { e.queue_id += " "; }},
        {"origin thread", [](auto& e) { e.session_message->sender_thread_id = "t"; }},
        {"origin approval", [](auto& e) { e.session_message->approved = true; }},
        {"acceptance", [](auto& e) { e.accepted = WorkspaceChatOutboxAcceptance{"r", "t", "u", 0}; }},
        {"handoff", [](auto& e) { e.handoff = WorkspaceChatOutboxHandoff{"r", "t", "u", "f", {}}; }},
    };
    const auto copy = base;
    // Comes first because the loop only expects differences: an equality that always returned
    // false would pass the loop but fails here.
    EXPECT_EQ(copy, base);
    for (const auto& [name, change] : changes) {
        auto changed = base;
        change(changed);
        EXPECT_NE(changed, base) << name;
    }
}

TEST(OutboxEnumerations, AccessModeReadsOnlyTheExactValue) {
    struct Case {
        const char* json;
        std::optional<WorkspaceChatAccessMode> mode;  // none: refused
        const char* named;                            // in the error
    };
    // Two shapes are accepted: the plain text, or an object whose single key is that text with a
    // null value. An object with another value, or with two keys, is refused with "map" in the
    // error. Texts must match exactly, so different case, a leading blank or an underscore is
    // refused and the error quotes the text as given.
    const std::vector<Case> cases = {
        {R"("full-auto")", WorkspaceChatAccessMode::FullAuto, ""},
        {R"({"full-auto":null})", WorkspaceChatAccessMode::FullAuto, ""},
        {R"("read-only")", WorkspaceChatAccessMode::ReadOnly, ""},
        {R"("Full-auto")", std::nullopt, "Full-auto"},
        {R"(" full-auto")", std::nullopt, " full-auto"},
        {R"("full_auto")", std::nullopt, "full_auto"},
        {R"({"full-auto":1})", std::nullopt, "map"},
        {R"({"full-auto":null,"read-only":null})", std::nullopt, "map"},
        {"3", std::nullopt, "3"},
    };
    for (const auto& c : cases) {
        const auto mode = read_workspace_chat_access_mode(Json::parse(c.json));
        if (c.mode) {
            // ASSERT leaves the test here if there is no value, so the dereference below is not
            // reached. The streamed error is evaluated only on failure, when it exists.
            ASSERT_TRUE(mode.has_value()) << c.json << ": " << mode.error().to_string();
            EXPECT_EQ(*mode, *c.mode) << c.json;
        } else {
            ASSERT_FALSE(mode.has_value()) << c.json;
            // Checks only that the error names the refused input, so the wording around it may
            // change.
            EXPECT_NE(mode.error().detail().find(c.named), std::string::npos) << mode.error().detail();
        }
    }
    // The error for an unknown text must also list every accepted value; a mode added to the
    // reader should be added to this list.
    const auto refused = read_workspace_chat_access_mode(Json("full_auto"));
    ASSERT_FALSE(refused.has_value());
    for (const char* allowed : {"unrestricted", "full-access", "full-auto", "read-only"}) {
        EXPECT_NE(refused.error().detail().find(allowed), std::string::npos) << refused.error().detail();
    }
}

TEST(OutboxEnumerations, StoredStatusAndSpeedReadOnlyTheirTexts) {
    // These readers take an optional and return one, with no default for an unknown or absent
    // text. The loader depends on this: an element without a status or speed must be held, not
    // treated as queued or standard.
    EXPECT_EQ(status_from_persisted_value("queued"), WorkspaceChatOutboxStatus::Queued);
    EXPECT_EQ(status_from_persisted_value("sending"), WorkspaceChatOutboxStatus::Sending);
    EXPECT_EQ(status_from_persisted_value("Queued"), std::nullopt);
    EXPECT_EQ(status_from_persisted_value(std::nullopt), std::nullopt);
    EXPECT_EQ(speed_mode_from_persisted_value("fast"), WorkspaceChatSpeedMode::Fast);
    // The trailing blank is not trimmed, which agrees with the loading row that holds "fast " as a
    // speed mode.
    EXPECT_EQ(speed_mode_from_persisted_value("fast "), std::nullopt);
    EXPECT_EQ(speed_mode_from_persisted_value(std::nullopt), std::nullopt);
}

} // namespace
} // namespace tovalo::chat::outbox::model::records
