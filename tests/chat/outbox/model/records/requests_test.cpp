// Reading the outbox requests, turning a submission into an entry, and the
// written results.
#include "chat/outbox/entry_fixtures.hpp"
#include "chat/outbox/model/records/requests.hpp"
#include "platform/json/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovalo::chat::outbox::model::records {
namespace {

using platform::json::Json;

// Feeds JSON in object and array form to the submit and stop-and-send-now readers, turns accepted
// submissions into entries, and compares the exact text of written results. The two refusal tables
// start from a valid request built by a helper and change one thing per case, so a refusal can be
// traced to that change. The entry tests also get their request through the submit reader and then
// overwrite fields, so a broken reader makes them fail as well. The result tests write the same
// value as text and as a Json value and require the two to agree.
Json minimal_submit() {
    return Json::parse(R"({"queueId":"q-1","operationId":"op-1","sessionId":"s-1","userText":"Hi","promptText":"Hi",)"
                       R"("createdAt":10,"updatedAt":20,"intent":"automatic","sendMode":"queue"})");
}

// The sixteen values of the array form, in declared order.
Json submit_array() {
    // Position alone tells these values apart, so an absent optional value still needs a null in
    // its place. The source is last, at index 15. Speed "fast" and source "composer" differ from
    // the defaults, Standard and Queue, so a value the reader skipped would show up in the checks.
    return Json::parse(R"(["q-1","op-1","s-1",null,"Hi","Hi",[],null,"fast",null,10,20,"enqueue","queue",null,"composer"])");
}

// The minimal object leaves out attachments, speedMode and source as well as the optional texts.
// The first three fall back to an empty list, Standard and Queue, and the others become nullopt.
TEST(OutboxSubmitRequestReader, DefaultsForTheOptionalKeys) {
    const auto request = read_workspace_chat_outbox_submit_request(minimal_submit());
    ASSERT_TRUE(request.has_value()) << request.error().to_string();
    EXPECT_TRUE(request->attachments.empty());
    EXPECT_EQ(request->speed_mode, WorkspaceChatSpeedMode::Standard);
    EXPECT_EQ(request->source, WorkspaceChatOutboxSource::Queue);
    EXPECT_EQ(request->thread_id, std::nullopt);
    EXPECT_EQ(request->access_mode, std::nullopt);
    EXPECT_EQ(request->expected_chat_settings, std::nullopt);
    EXPECT_EQ(request->created_at, 10);
    EXPECT_EQ(request->updated_at, 20);
}

// The reader has to say what it refused. For a missing, unknown or wrongly typed key the error
// detail must contain the key, and for an unknown enum word it must contain the word itself, such
// as "replace".
TEST(OutboxSubmitRequestReader, RefusedFormsNameTheKeyOrValue) {
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        // Text that must occur somewhere in the error detail. The rest of the message is left
        // open.
        const char* named;
    };
    // Three groups of rules meet here. Attachments, speedMode and source may be left out but may
    // not be null. Keys the request does not know are refused. Times must be written as integers,
    // so 10.0 fails even though its value is whole. Enum words are matched with their case, so
    // "Queue" is not "queue".
    const std::vector<Case> cases = {
        {"attachments null", [](Json& r) { r["attachments"] = nullptr; }, "attachments"},
        {"speedMode null", [](Json& r) { r["speedMode"] = nullptr; }, "speedMode"},
        {"source null", [](Json& r) { r["source"] = nullptr; }, "source"},
        {"no intent", [](Json& r) { r.erase("intent"); }, "intent"},
        {"no sendMode", [](Json& r) { r.erase("sendMode"); }, "sendMode"},
        {"no createdAt", [](Json& r) { r.erase("createdAt"); }, "createdAt"},
        {"no updatedAt", [](Json& r) { r.erase("updatedAt"); }, "updatedAt"},
        {"no queueId", [](Json& r) { r.erase("queueId"); }, "queueId"},
        {"one extra key", [](Json& r) { r["appSessionId"] = "s-1"; }, "appSessionId"},
        {"queueId null", [](Json& r) { r["queueId"] = nullptr; }, "queueId"},
        {"userText a number", [](Json& r) { r["userText"] = 5; }, "userText"},
        {"threadId a number", [](Json& r) { r["threadId"] = 5; }, "threadId"},
        {"createdAt a fraction", [](Json& r) { r["createdAt"] = 1.5; }, "createdAt"},
        {"createdAt zero fraction", [](Json& r) { r["createdAt"] = Json::parse("10.0"); }, "createdAt"},
        {"updatedAt text", [](Json& r) { r["updatedAt"] = "20"; }, "updatedAt"},
        {"unknown intent", [](Json& r) { r["intent"] = "replace"; }, "replace"},
        {"send mode in capitals", [](Json& r) { r["sendMode"] = "Queue"; }, "Queue"},
        {"attachment without kind", [](Json& r) { r["attachments"] = Json::parse(R"([{"path":"a","name":"a"}])"); },
         "kind"},
    };
    for (const auto& c : cases) {
        // Each case edits its own new object, so a key erased by one case is present again for the
        // next.
        auto json = minimal_submit();
        c.change(json);
        const auto request = read_workspace_chat_outbox_submit_request(json);
        // This has to be an ASSERT, because the next statement reads error(), which an accepted
        // request does not have.
        ASSERT_FALSE(request.has_value()) << c.name;
        EXPECT_NE(request.error().detail().find(c.named), std::string::npos)
            << c.name << ": " << request.error().detail();
    }
}

// For these four keys null counts the same as leaving the key out. That differs from attachments,
// speedMode and source, where null is refused.
TEST(OutboxSubmitRequestReader, NullMeansAbsentForTheOptionalTexts) {
    auto json = minimal_submit();
    // All four are set to null in one request, so a single key that refused null would fail the
    // whole read.
    for (const char* key : {"threadId", "expectedChatSettings", "accessMode", "expectedActiveRunId"}) json[key] = nullptr;
    const auto request = read_workspace_chat_outbox_submit_request(json);
    ASSERT_TRUE(request.has_value()) << request.error().to_string();
    EXPECT_EQ(request->thread_id, std::nullopt);
    EXPECT_EQ(request->expected_active_run_id, std::nullopt);
}

// An attachment is read more loosely than the request around it: the unknown key "preview" is
// ignored here, while an unknown key of the request itself is an error.
TEST(OutboxSubmitRequestReader, AttachmentKeepsItsFieldsAndIgnoresExtraKeys) {
    auto json = minimal_submit();
    // The three attachments cover an object with its optional keys left out, an array with all
    // five values, and an object with explicit nulls. Missing and null both end as an empty
    // mimeType and sizeBytes.
    json["attachments"] = Json::parse(R"([{"path":"/a.pdf","name":"a.pdf","kind":"document","preview":"x"},)"
                                      R"(["/b.png","b.png","image","image/png",7],)"
                                      R"({"path":"/c","name":"c","kind":"file","mimeType":null,"sizeBytes":null}])");
    const auto request = read_workspace_chat_outbox_submit_request(json);
    ASSERT_TRUE(request.has_value()) << request.error().to_string();
    EXPECT_EQ(request->attachments,
              (std::vector<WorkspaceChatOutboxAttachment>{{"/a.pdf", "a.pdf", "document", {}, {}},
                                                          {"/b.png", "b.png", "image", "image/png", 7},
                                                          {"/c", "c", "file", {}, {}}}));
    // The array form of an attachment needs all five values. Four are refused although only the
    // size is missing, which the object form may leave out.
    json["attachments"] = Json::parse(R"([["/b.png","b.png","image","image/png"]])");
    EXPECT_FALSE(read_workspace_chat_outbox_submit_request(json).has_value());
}

// The array form has sixteen places, and only the last one, the source, may be left off. Fifteen
// values therefore read with source Queue, while fourteen and seventeen are refused.
TEST(OutboxSubmitRequestReader, ArrayFormWithAndWithoutSource) {
    const auto full = read_workspace_chat_outbox_submit_request(submit_array());
    ASSERT_TRUE(full.has_value()) << full.error().to_string();
    EXPECT_EQ(full->source, WorkspaceChatOutboxSource::Composer);
    EXPECT_EQ(full->intent, WorkspaceChatOutboxSubmitIntent::Enqueue);
    EXPECT_EQ(full->speed_mode, WorkspaceChatSpeedMode::Fast);

    auto fifteen = submit_array();
    fifteen.erase(15);
    const auto without_source = read_workspace_chat_outbox_submit_request(fifteen);
    ASSERT_TRUE(without_source.has_value()) << without_source.error().to_string();
    EXPECT_EQ(without_source->source, WorkspaceChatOutboxSource::Queue);

    auto fourteen = fifteen;
    // This drops index 14, which holds null in the array. Its place is still required, so the read
    // fails even though no actual value was lost.
    fourteen.erase(14);
    EXPECT_FALSE(read_workspace_chat_outbox_submit_request(fourteen).has_value());
    auto seventeen = submit_array();
    seventeen.push_back("queue");
    const auto longer = read_workspace_chat_outbox_submit_request(seventeen);
    ASSERT_FALSE(longer.has_value());
    // The message carries the length that was received, 17, and not the length that was expected.
    EXPECT_NE(longer.error().detail().find("invalid length 17"), std::string::npos) << longer.error().detail();
}

// The six values all differ, so two swapped fields would fail the comparison with the expected
// request. In the array form of this request sessionId comes first, whereas the submit array
// starts with queueId.
Json stop_request() {
    return Json::parse(R"({"sessionId":"s-1","queueId":"q-1","operationId":"op-1","expectedRunId":"r",)"
                       R"("expectedThreadId":"t","expectedTurnId":"u"})");
}

// Both forms must give the same request, and all six texts are needed: null, a missing key, a
// number or an unknown key is refused with the key named, and an array of five values is refused
// too.
TEST(OutboxStopAndSendNowRequestReader, SixRequiredTexts) {
    const auto request = read_workspace_chat_outbox_stop_and_send_now_request(stop_request());
    ASSERT_TRUE(request.has_value()) << request.error().to_string();
    EXPECT_EQ(*request, (WorkspaceChatOutboxStopAndSendNowRequest{"s-1", "q-1", "op-1", "r", "t", "u"}));
    const auto array = read_workspace_chat_outbox_stop_and_send_now_request(
        Json::parse(R"(["s-1","q-1","op-1","r","t","u"])"));
    ASSERT_TRUE(array.has_value()) << array.error().to_string();
    EXPECT_EQ(*array, *request);

    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        const char* named;
    };
    const std::vector<Case> refused = {
        {"null expectedTurnId", [](Json& r) { r["expectedTurnId"] = nullptr; }, "expectedTurnId"},
        {"missing expectedRunId", [](Json& r) { r.erase("expectedRunId"); }, "expectedRunId"},
        {"one extra key", [](Json& r) { r["force"] = true; }, "force"},
        {"a number", [](Json& r) { r["queueId"] = 1; }, "queueId"},
    };
    for (const auto& c : refused) {
        auto json = stop_request();
        c.change(json);
        const auto result = read_workspace_chat_outbox_stop_and_send_now_request(json);
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_NE(result.error().detail().find(c.named), std::string::npos) << result.error().detail();
    }
    EXPECT_FALSE(read_workspace_chat_outbox_stop_and_send_now_request(Json::parse(R"(["s","q","o","r","t"])")));
}

// Source and thread are written straight into the request after reading. The tests can thus pair
// any source with any thread text, blank ones included, and see what into_entry makes of it.
WorkspaceChatOutboxSubmitRequest request_with(WorkspaceChatOutboxSource source, std::optional<std::string> thread) {
    auto request = MUST(read_workspace_chat_outbox_submit_request(minimal_submit()));
    request.source = source;
    request.thread_id = std::move(thread);
    return request;
}

// A queue submission keeps its thread id trimmed, so " th-1\t" becomes "th-1" and three spaces
// become no thread at all. A composer submission loses its thread id even when it is a good one.
TEST(OutboxSubmitRequestIntoEntry, ThreadIdFollowsTheSource) {
    struct Case {
        WorkspaceChatOutboxSource source;
        std::optional<std::string> thread;
        std::optional<std::string> entry_thread;
    };
    const auto queue = WorkspaceChatOutboxSource::Queue;
    const auto composer = WorkspaceChatOutboxSource::Composer;
    const std::vector<Case> cases = {
        {queue, " th-1\t", "th-1"},
        {queue, "   ", std::nullopt},
        {queue, std::nullopt, std::nullopt},
        {composer, "th-1", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto entry = request_with(c.source, c.thread).into_entry(std::nullopt);
        EXPECT_EQ(entry.thread_id, c.entry_thread) << c.thread.value_or("(none)");
    }
}

// Separates what into_entry copies as it is, what it cleans, and what it fills in itself. The
// queue id keeps its spaces, while a blank expected run id becomes absent.
TEST(OutboxSubmitRequestIntoEntry, CarriesTheRequestAndNothingOfTheIntent) {
    auto request = request_with(WorkspaceChatOutboxSource::Queue, std::nullopt);
    request.queue_id = " q-1 ";
    request.expected_active_run_id = "  ";
    // Times are carried over without clamping, so a negative creation time reaches the entry as
    // -100.
    request.created_at = -100;
    request.updated_at = 4102444800000;
    request.speed_mode = WorkspaceChatSpeedMode::Fast;
    request.access_mode = WorkspaceChatAccessMode::ReadOnly;
    request.send_mode = WorkspaceChatOutboxSendMode::InterruptRunning;
    request.expected_chat_settings = ::tovalo::runtime::SessionChatSettings{"m", "e", "read-only", 3};
    const ::tovalo::runtime::SessionChatSettingsPair snapshot{"gpt-5", "high"};
    // The conversion works on a copy, because the loop further down starts from the same request
    // three more times.
    const auto entry = WorkspaceChatOutboxSubmitRequest(request).into_entry(snapshot);
    EXPECT_EQ(entry.queue_id, " q-1 ");  // trimmed later, by the list
    EXPECT_EQ(entry.expected_active_run_id, std::nullopt);
    EXPECT_EQ(entry.created_at, -100);
    EXPECT_EQ(entry.updated_at, 4102444800000);
    EXPECT_EQ(entry.selection_snapshot, snapshot);
    EXPECT_EQ(entry.speed_mode, WorkspaceChatSpeedMode::Fast);
    EXPECT_EQ(entry.access_mode, WorkspaceChatAccessMode::ReadOnly);
    EXPECT_EQ(entry.send_mode, WorkspaceChatOutboxSendMode::InterruptRunning);
    // The request has no say in this group. A new entry starts as queued, with no preview and no
    // session message yet.
    EXPECT_EQ(entry.status, WorkspaceChatOutboxStatus::Queued);
    EXPECT_TRUE(entry.auto_drain);
    EXPECT_FALSE(entry.message_preview.has_value());
    EXPECT_FALSE(entry.session_message.has_value());

    // The intent leaves one trace in the written entry: ReplaceLatest adds the key
    // rollbackBeforeSend. For Automatic and Enqueue the key is left out altogether and not written
    // as false.
    for (auto [intent, rollback] : {std::pair{WorkspaceChatOutboxSubmitIntent::ReplaceLatest, true},
                                    std::pair{WorkspaceChatOutboxSubmitIntent::Automatic, false},
                                    std::pair{WorkspaceChatOutboxSubmitIntent::Enqueue, false}}) {
        auto with_intent = request;
        with_intent.intent = intent;
        const auto written = to_json_value(std::move(with_intent).into_entry(std::nullopt));
        EXPECT_EQ(written.contains("rollbackBeforeSend"), rollback) << wire_name(intent);
    }
}

// Comparing text fixes the order of the keys and shows which ones are left out. Parsing that text
// again and comparing it with to_json_value ties the two ways of writing together, so a change to
// one must be made in the other.
TEST(OutboxResults, WrittenWithTheirKeysInOrder) {
    WorkspaceChatOutboxCommandResult result{{testing::queued_entry("q-1")}, WorkspaceChatOutboxOutcome::Loaded, {}};
    // The entry's own text is taken from the writer and pasted into the expected strings, so this
    // test fixes only the keys of the result around it.
    const auto entry_text = to_json_text(result.entries[0]);
    EXPECT_EQ(to_json_text(result), R"({"entries":[)" + entry_text + R"(],"outcome":"loaded"})");
    EXPECT_EQ(Json::parse(to_json_text(result)), to_json_value(result));

    contracts::ChatSendResult sent;
    sent.status = contracts::ChatSendStatus::Sent;
    sent.operation_id = "op-1";
    // The result is moved in and assigned back. The entries and the outcome must survive this, as
    // the whole text is compared afterwards.
    result = std::move(result).with_accepted_operation(sent);
    EXPECT_EQ(to_json_text(result),
              R"({"entries":[)" + entry_text + R"(],"outcome":"loaded","acceptedOperation":{"status":"sent","operationId":"op-1"}})");
    EXPECT_EQ(Json::parse(to_json_text(result)), to_json_value(result));
    // Passing nullopt removes the operation set before, and the key disappears instead of turning
    // into null.
    result = std::move(result).with_accepted_operation(std::nullopt);
    EXPECT_FALSE(to_json_value(result).contains("acceptedOperation"));

    // An empty list is still written, as [], so a reader finds the entries key in both kinds of
    // result.
    const WorkspaceChatOutboxSubmitResult submitted{{}, {"q-1", "op-1"}};
    EXPECT_EQ(to_json_text(submitted), R"({"entries":[],"receipt":{"queueId":"q-1","operationId":"op-1"}})");
    EXPECT_EQ(Json::parse(to_json_text(submitted)), to_json_value(submitted));
}

} // namespace
} // namespace tovalo::chat::outbox::model::records
