// Stored outbox elements read back: each verifies or becomes a held entry.
// The golden fingerprints freeze the bytes every later version recomputes.
#include "chat/outbox/entry_fixtures.hpp"
#include "chat/outbox/model/persisted.hpp"
#include "chat/outbox/model/runtime.hpp"
#include "platform/json/json.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

namespace tovalo::chat::outbox::model::persisted {
namespace {

using platform::json::Json;
using records::WorkspaceChatOutboxEntry;
using records::WorkspaceChatOutboxSendMode;
using records::WorkspaceChatOutboxSource;

// The stored form of an entry: the wire form with its defaults written out,
// the origin in place of the shown message, and the payload fingerprint.
Json stored_element(const WorkspaceChatOutboxEntry& entry) {
    // The wire form leaves out a standard speed and a false rollback flag, but the loader holds an
    // element that lacks either, so both are written explicitly below.
    Json stored = records::to_json_value(entry);
    stored.erase("message");
    stored["speedMode"] = records::wire_name(entry.speed_mode);
    stored["rollbackBeforeSend"] = entry.rollback_before_send;
    // The shown message carries only part of the origin, so the full record goes under its own
    // key. An entry without an origin gets no key at all, not a null.
    if (entry.session_message) stored["sessionMessage"] = session_messages::to_json_value(*entry.session_message);
    // Computed from the entry, not from the JSON. A change made to the entry before this call is
    // therefore covered by a matching fingerprint, while a change made to the returned JSON is
    // not. The loading table is built on this difference.
    stored["payloadFingerprint"] = persisted_entry_fingerprint(entry);
    return stored;
}

// Every optional member present, nothing the loader would change.
WorkspaceChatOutboxEntry full_entry() {
    auto entry = testing::covered_entry();
    entry.thread_id = "th-1";
    entry.error = "failed once";
    entry.hold_reason = "waiting";
    entry.accepted = records::WorkspaceChatOutboxAcceptance{"run-1", "thread-1", "turn-1", 5};
    // The handoff fingerprint is taken from the entry's operation, queue and session ids, so those
    // must be final by now. Changing one of them later would leave a handoff that no longer
    // matches its entry.
    entry.handoff = records::WorkspaceChatOutboxHandoff{
        "run-1", "thread-1", "turn-1", handoff_fingerprint_for_entry(entry, "run-1", "thread-1", "turn-1"),
        records::WorkspaceChatOutboxHandoffStage::Dedicated};
    entry.message_preview = "Hello";
    entry.session_message = testing::sample_origin();
    // Sending and a false auto_drain both differ from the defaults, so a loader that fell back to
    // defaults instead of reading the members would fail the comparisons.
    entry.status = records::WorkspaceChatOutboxStatus::Sending;
    entry.auto_drain = false;
    return entry;
}

TEST(OutboxLoading, WrittenEntryReadsBackEqual) {
    const auto entry = full_entry();
    // The loader returns an optional, so a held result (no value) also fails this comparison.
    // Entry equality ignores the loaded bytes, so nothing is said here about stored_element.
    EXPECT_EQ(normalize_loaded_entry(stored_element(entry)), entry);
    // The opposite extreme: with no optional member present, absent values must come back absent
    // and not as empty strings or records.
    const auto minimal = testing::queued_entry("q-1");
    EXPECT_EQ(normalize_loaded_entry(stored_element(minimal)), minimal);
}

// One case of the loading table. The two edits differ in when they run: edit_entry comes before
// the fingerprint is computed, edit_stored after it. Dropping the thread through edit_entry gives
// a consistent element that loads; erasing "threadId" through edit_stored leaves the fingerprint
// of the old thread, and the element is held.
struct Row {
    const char* name;
    std::function<void(WorkspaceChatOutboxEntry&)> edit_entry;  // before storing
    std::function<void(Json&)> edit_stored;                      // after storing
    // What the verified entry differs in from the stored one; none: held.
    std::optional<std::function<void(WorkspaceChatOutboxEntry&)>> loaded;
};

// The three empty functions name the columns they stand in: nothing leaves the entry alone before
// storing, as_stored leaves the JSON alone, and same says that the element must verify and load
// without any difference.
void nothing(WorkspaceChatOutboxEntry&) {}
void same(WorkspaceChatOutboxEntry&) {}
void as_stored(Json&) {}

std::function<void(Json&)> without(const char* key) {
    // Captures the pointer by value, because the lambda outlives this call. The pointer itself
    // must stay valid too, which holds for the string literals passed by the table.
    return [key](Json& stored) { stored.erase(key); };
}
std::function<void(Json&)> set(const char* key, Json value) {
    // Overwrites the member, or adds it if the element has none; the "extra member" row uses the
    // latter.
    return [key, value](Json& stored) { stored[key] = value; };
}

TEST(OutboxLoading, EachStoredElementVerifiesOrIsHeld) {
    // No function at all means that the element must be refused. This is not the same as the
    // function named same, which expects a verified entry.
    const auto held = std::nullopt;
    // Each row starts from full_entry, a queue entry with a thread, attachments, an acceptance, a
    // handoff and an origin. Rows that edit the entry before storing must not change its
    // operation, queue or session id, since the handoff fingerprint is already computed from them.
    const std::vector<Row> rows = {
        {"as written", nothing, as_stored, same},
        // Missing members that have no default.
        {"no speedMode", nothing, without("speedMode"), held},
        {"no rollbackBeforeSend", nothing, without("rollbackBeforeSend"), held},
        {"no autoDrain", nothing, without("autoDrain"), held},
        {"no sendMode", nothing, without("sendMode"), held},
        {"no source", nothing, without("source"), held},
        {"no status", nothing, without("status"), held},
        {"no userText", nothing, without("userText"), held},
        {"no attachments", nothing, without("attachments"), held},
        {"no payloadFingerprint", nothing, without("payloadFingerprint"), held},
        // Members outside the fingerprint load empty when missing.
        {"no error", nothing, without("error"), [](auto& e) { e.error.reset(); }},
        {"no holdReason", nothing, without("holdReason"), [](auto& e) { e.hold_reason.reset(); }},
        {"no accepted", nothing, without("accepted"), [](auto& e) { e.accepted.reset(); }},
        {"no handoff", nothing, without("handoff"), [](auto& e) { e.handoff.reset(); }},
        {"no messagePreview", nothing, without("messagePreview"), [](auto& e) { e.message_preview.reset(); }},
        {"no sessionMessage", nothing, without("sessionMessage"), [](auto& e) { e.session_message.reset(); }},
        {"null error", nothing, set("error", nullptr), [](auto& e) { e.error.reset(); }},
        {"blank holdReason", nothing, set("holdReason", " \t"), [](auto& e) { e.hold_reason.reset(); }},
        // Covered members load empty when missing only with their fingerprint.
        {"no threadId, fingerprinted", [](auto& e) { e.thread_id.reset(); }, as_stored, same},
        {"no threadId, fingerprint of the thread", nothing, without("threadId"), held},
        {"no selectionSnapshot, fingerprinted", [](auto& e) { e.selection_snapshot.reset(); }, as_stored, same},
        {"no accessMode, fingerprinted", [](auto& e) { e.access_mode.reset(); }, as_stored, same},
        {"no accessMode, fingerprint of the mode", nothing, without("accessMode"), held},
        // Identifiers and texts.
        {"blank queueId", nothing, set("queueId", "  "), held},
        {"queueId a number", nothing, set("queueId", 7), held},
        {"userText null", nothing, set("userText", nullptr), held},
        {"empty userText and promptText", [](auto& e) { e.user_text = e.prompt_text = ""; e.message_preview.reset(); },
         without("messagePreview"), same},
        {"threadId a number", nothing, set("threadId", 1), held},
        // Thread and source.
        {"composer with a thread", [](auto& e) { e.source = WorkspaceChatOutboxSource::Composer; }, as_stored, held},
        {"composer with a blank thread",
         [](auto& e) {
             // A composer entry must have no thread. Here the fingerprint is computed without one
             // and the stored "  " is read as absent, so both the source rule and the fingerprint
             // agree with the element. The row above keeps a real thread and is held.
             e.source = WorkspaceChatOutboxSource::Composer;
             e.thread_id.reset();
         },
         set("threadId", "  "), same},
        // Send mode and expected run.
        {"steer without an expected run", [](auto& e) { e.send_mode = WorkspaceChatOutboxSendMode::SteerRunning; },
         as_stored, held},
        {"steer with an expected run",
         [](auto& e) {
             // Steering and an expected run go together: the mode without the run is held, as the
             // row above shows, and so is the run with either of the other modes, as the rows
             // below show.
             e.send_mode = WorkspaceChatOutboxSendMode::SteerRunning;
             e.expected_active_run_id = "run-7";
         },
         as_stored, same},
        {"queue with an expected run", [](auto& e) { e.expected_active_run_id = "run-7"; }, as_stored, held},
        {"interrupt with an expected run",
         [](auto& e) {
             // The fingerprint is computed after these edits and so covers them. What gets the
             // element held is the pairing of the interrupt mode with an expected run.
             e.send_mode = WorkspaceChatOutboxSendMode::InterruptRunning;
             e.expected_active_run_id = "run-7";
         },
         as_stored, held},
        // Enumeration texts are exact.
        {"status in capitals", nothing, set("status", "Sending"), held},
        {"speedMode with a blank", nothing, set("speedMode", "fast "), held},
        {"sendMode as an object", nothing, set("sendMode", Json::parse(R"({"queue":null})")), held},
        {"accessMode unknown", nothing, set("accessMode", "full_auto"), held},
        {"autoDrain as text", nothing, set("autoDrain", "true"), held},
        // Times.
        {"createdAt with a zero fraction", nothing, set("createdAt", Json::parse("1700000000000.0")), held},
        {"updatedAt beyond 64 bits", nothing, set("updatedAt", Json::parse("9223372036854775808")), held},
        {"updatedAt changed", nothing, set("updatedAt", 1), [](auto& e) { e.updated_at = 1; }},
        // Preview.
        {"preview of 40 words", nothing, set("messagePreview", "a b c d e f g h i j k l m n o p q r s t u v w x "
                                                               "y z 1 2 3 4 5 6 7 8 9 10 11 12 13 14"),
         [](auto& e) { e.message_preview = "a b c d e f g h i j k l m n o p q r s t u v w x"; }},
        {"preview a number", nothing, set("messagePreview", 12), [](auto& e) { e.message_preview.reset(); }},
        // Attachments.
        {"attachment without sizeBytes", nothing,
         [](Json& s) { s["attachments"][0].erase("sizeBytes"); }, held},
        {"attachment without sizeBytes, fingerprinted", [](auto& e) { e.attachments[0].size_bytes.reset(); },
         as_stored, same},
        {"attachment with null sizeBytes, fingerprinted", [](auto& e) { e.attachments[0].size_bytes.reset(); },
         [](Json& s) { s["attachments"][0]["sizeBytes"] = nullptr; }, same},
        {"attachment with a negative size", nothing, [](Json& s) { s["attachments"][0]["sizeBytes"] = -1; }, held},
        {"attachment of another kind", [](auto& e) { e.attachments[0].kind = "document"; }, as_stored, same},
        {"attachment kind a number", nothing, [](Json& s) { s["attachments"][0]["kind"] = 1; }, held},
        {"attachment not an object", nothing, [](Json& s) { s["attachments"][1] = "b.txt"; }, held},
        // Nested records.
        {"snapshot with a blank effort", nothing, [](Json& s) { s["selectionSnapshot"]["reasoningEffort"] = " "; },
         held},
        {"acceptance time as text", nothing, [](Json& s) { s["accepted"]["acceptedAt"] = "5"; }, held},
        {"accepted as text", nothing, set("accepted", "run-1"), held},
        {"handoff fingerprint of another turn", nothing, [](Json& s) { s["handoff"]["sourceTurnId"] = "turn-2"; },
         held},
        {"handoff fingerprint with a blank around it", nothing,
         [](Json& s) { s["handoff"]["fingerprint"] = " " + s["handoff"]["fingerprint"].get<std::string>() + "\n"; },
         same},
        {"handoff phase unknown", nothing, [](Json& s) { s["handoff"]["phase"] = "sent"; }, held},
        {"origin unreadable", nothing, [](Json& s) { s["sessionMessage"].erase("hop"); }, held},
        // Fingerprint.
        {"payload fingerprint in capitals", nothing,
         [](Json& s) {
             // Only the letters a to f change, so the digest has the same value but not the same
             // text. The payload fingerprint must match exactly, whereas blanks around the handoff
             // fingerprint, in a row above, are accepted and trimmed.
             auto text = s["payloadFingerprint"].get<std::string>();
             // The cast to unsigned char is required by std::toupper, whose behaviour is undefined
             // for negative values other than EOF.
             for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             s["payloadFingerprint"] = text;
         },
         held},
        {"payload fingerprint of another text", nothing, set("userText", "Hello!"), held},
        // Members no rule names.
        {"extra member", nothing, set("draft", true), same},
        {"interface message member", nothing, set("message", Json::parse(R"({"direction":"received"})")), same},
    };
    for (const auto& row : rows) {
        // Built anew for each row, so that no edit carries over into the next one.
        auto entry = full_entry();
        // The order of the next three steps gives the table its meaning: edit the entry, store it
        // with its fingerprint, then edit the JSON. With the first edit moved after storing, the
        // element would not contain the change.
        row.edit_entry(entry);
        auto stored = stored_element(entry);
        row.edit_stored(stored);
        const auto loaded = normalize_loaded_entry(stored);
        if (!row.loaded) {
            EXPECT_EQ(loaded, std::nullopt) << row.name;
            // Refusal is only half of the contract: the same element must also yield a replacement
            // entry that carries the fixed error and does not drain by itself. This runs for every
            // held row, so it also covers members of the wrong type.
            const auto blocked = blocked_loaded_entry(stored, "session-key", 0);
            EXPECT_EQ(blocked.error, std::string(kUnverifiedEntryError)) << row.name;
            EXPECT_FALSE(blocked.auto_drain) << row.name;
            // Without a loaded function there is nothing to call below; invoking the empty
            // optional would be undefined.
            continue;
        }
        // Starts from the entry as edited before storing, so a row states only what loading
        // changes. For the 40-word preview that is the cut to its first 24 words, "a" to "x".
        auto expected = entry;
        (*row.loaded)(expected);
        EXPECT_EQ(loaded, expected) << row.name;
    }
}

TEST(OutboxLoading, HeldEntryKeepsWhatCanBeRecovered) {
    auto entry = full_entry();
    auto stored = stored_element(entry);
    // A blank id counts as none, and the replacement is built from the index passed in: index 0
    // gives "corrupt-outbox-entry-0".
    stored["queueId"] = " ";
    // Recovery trims the operation id to "op-1", so an id that is merely padded is kept instead of
    // being replaced.
    stored["operationId"] = " op-1 ";
    // The user's text must survive with its blanks. Only the preview derived from it collapses
    // them, to "keep these words".
    stored["userText"] = "  keep   these words ";
    // With no prompt text stored, the recovered user text is used for both, blanks included.
    stored.erase("promptText");
    // Must lose against the session key given by the caller: the expected entry has "s-row".
    stored["sessionId"] = "stored-session";
    // An unreadable status falls back to the default one rather than preventing recovery.
    stored["status"] = "bogus";

    // Read before the call, so that it is a lower bound for the times the call sets.
    const auto before = runtime::now_epoch_ms();
    const auto blocked = blocked_loaded_entry(stored, "s-row", 0);
    // Starts from the defaults, so whatever is not assigned below must be gone from the held
    // entry. This includes the thread, attachments, acceptance, handoff and origin, although the
    // element stores them in readable form.
    auto expected = WorkspaceChatOutboxEntry{};
    expected.queue_id = "corrupt-outbox-entry-0";
    expected.operation_id = "op-1";
    expected.session_id = "s-row";
    expected.user_text = "  keep   these words ";
    expected.prompt_text = "  keep   these words ";
    expected.auto_drain = false;
    expected.error = std::string(kUnverifiedEntryError);
    expected.message_preview = "keep these words";
    // The held entry gets new times instead of the stored ones. They cannot be known in advance,
    // so they are copied here to let the comparison cover the other fields, and are checked by
    // their bounds afterwards.
    expected.created_at = blocked.created_at;
    expected.updated_at = blocked.updated_at;
    EXPECT_EQ(blocked, expected);
    EXPECT_GE(blocked.created_at, before);
    // Not an equality check, because the clock may advance between the two times.
    EXPECT_GE(blocked.updated_at, blocked.created_at);
}

TEST(OutboxLoading, ElementThatIsNotAnObjectGetsFallbackIds) {
    // A JSON string, so there is no member to recover and every value below must come from the
    // arguments or the defaults.
    const Json element = "just text";
    EXPECT_EQ(normalize_loaded_entry(element), std::nullopt);
    // The index 3 appears in both fallback ids, which keeps the ids of several damaged elements in
    // one list apart.
    const auto blocked = blocked_loaded_entry(element, "s-row", 3);
    EXPECT_EQ(blocked.queue_id, "corrupt-outbox-entry-3");
    EXPECT_EQ(blocked.operation_id, "corrupt-operation-3");
    EXPECT_EQ(blocked.session_id, "s-row");
    EXPECT_EQ(blocked.user_text, "");
    EXPECT_EQ(blocked.prompt_text, "");
    // Empty user text gives no preview at all, not an empty one.
    EXPECT_EQ(blocked.message_preview, std::nullopt);
    EXPECT_EQ(blocked.status, records::WorkspaceChatOutboxStatus::Queued);
    EXPECT_EQ(blocked.send_mode, WorkspaceChatOutboxSendMode::Queue);
    EXPECT_EQ(blocked.source, WorkspaceChatOutboxSource::Queue);
    EXPECT_TRUE(blocked.attachments.empty());
    // Each optional counts as true when it holds a value, so a single record that appears out of
    // nowhere makes the whole condition fail.
    EXPECT_FALSE(blocked.thread_id || blocked.selection_snapshot || blocked.access_mode || blocked.accepted ||
                 blocked.handoff || blocked.session_message || blocked.hold_reason);
}

// Fingerprint documents (for the reader of this test):
// covered_entry:
//   {"queueId":"q-1","operationId":"op-1","sessionId":"s-1","threadId":null,"userText":"Hello",
//    "promptText":"Hello","attachments":[{"path":"/tmp/a.png","name":"a.png","kind":"image",
//    "mimeType":"image/png","sizeBytes":42},{"path":"/tmp/b.txt","name":"b.txt","kind":"file"}],
//    "selectionSnapshot":{"model":"gpt-5","reasoningEffort":"high"},"speedMode":"fast",
//    "accessMode":"full-auto","rollbackBeforeSend":true,"sendMode":"queue","source":"queue",
//    "createdAt":1700000000000}
// steering: {..."threadId":"th-1",...,"attachments":[],"selectionSnapshot":null,"speedMode":"standard",
//    "accessMode":null,"rollbackBeforeSend":false,"sendMode":"steer-running","expectedActiveRunId":"run-7",
//    "source":"queue","createdAt":-5}
TEST(OutboxFingerprints, GoldenPayloadFingerprints) {
    // The document treats absent values in two ways: a missing thread, snapshot or access mode is
    // written as null, while a missing MIME type, size or expected run leaves its key out.
    // Swapping one for the other changes the digest, and entries already stored would then be held
    // on loading.
    const auto covered = testing::covered_entry();
    EXPECT_EQ(persisted_entry_fingerprint(covered),
              "c0cf2a8eab21a55e50bd2ed2350b10b6f39d14f4ba39e4ec02c97b0f04f13b83");

    // Complements the covered entry: it has a thread and an expected run but no attachments,
    // snapshot or access mode, so the null forms and the optional key are pinned as well.
    auto steering = testing::queued_entry("q-1", "op-1");
    steering.thread_id = "th-1";
    steering.send_mode = WorkspaceChatOutboxSendMode::SteerRunning;
    steering.expected_active_run_id = "run-7";
    // A negative time enters the document as it is, as -5, without being raised to zero.
    steering.created_at = -5;
    EXPECT_EQ(persisted_entry_fingerprint(steering),
              "b68018a6f45a78a85dd10e820b7a2432fe9b817f5a49230de058ba2a1cb7f5a9");

    auto escaped = covered;
    // Mixes characters that have a short escape, control characters that need the hex form, and
    // characters that are written raw (slash, DEL, non-ASCII), so a change in the escaping of one
    // of them shows up in the digest.
    escaped.user_text = "Line1\nTab\there \"quoted\" back\\slash /path \u00e9 \u65e5\u672c \x01\x1f\x7f\b\f\r";
    escaped.prompt_text = "";
    EXPECT_EQ(persisted_entry_fingerprint(escaped),
              "ed45cef938a4c6de15c3dd8853c4725af15b71ba456aaf3ef124f525a09743ea");

    // Delivery state is outside the fingerprint.
    auto delivered = covered;
    // These members change while an entry is being delivered. If one of them were covered, each
    // change would need a new fingerprint; as it is, the loading row that only changes updatedAt
    // still verifies.
    delivered.status = records::WorkspaceChatOutboxStatus::Sending;
    delivered.auto_drain = false;
    delivered.updated_at = 1;
    delivered.error = "e";
    delivered.session_message = testing::sample_origin();
    EXPECT_EQ(persisted_entry_fingerprint(delivered), persisted_entry_fingerprint(covered));
}

TEST(OutboxFingerprints, GoldenHandoffFingerprint) {
    // {"operationId":"op-1","queueId":"q-1","sessionId":"s-1","sourceRunId":"run-1",
    //  "sourceThreadId":"thread-1","sourceTurnId":"turn-1"}
    const auto entry = testing::covered_entry();
    // One digest for two routes: from the typed entry, used when a handoff is built, and from the
    // stored JSON. Both must produce the same document, or a handoff that was just written would
    // fail its check on loading.
    const std::string golden = "0cc9df66161e5f2293a0495e5ef3585a3333197abe6a6830952c693919a0f1e5";
    EXPECT_EQ(handoff_fingerprint_for_entry(entry, "run-1", "thread-1", "turn-1"), golden);
    EXPECT_EQ(handoff_fingerprint("run-1", "thread-1", "turn-1", stored_element(entry)), golden);

    // On load the entry's ids count exactly as stored.
    auto stored = stored_element(entry);
    // With the blank trimmed, the id would be "q-1" again and the digest would match. The ids are
    // hashed exactly as stored, unlike in recovery, where the operation id is trimmed.
    stored["queueId"] = " q-1";
    EXPECT_NE(handoff_fingerprint("run-1", "thread-1", "turn-1", stored), golden);
}

} // namespace
} // namespace tovalo::chat::outbox::model::persisted
