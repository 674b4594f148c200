// Both writers of every chat contract record: the direct text keeps the
// declared key order, the JSON value sorts its keys, and both omit alike.
#include "chat/contracts/attachment_kind.hpp"
#include "chat/contracts/command_output.hpp"
#include "chat/contracts/runs.hpp"
#include "chat/contracts/timeline.hpp"
#include "chat/contracts/tool.hpp"
#include "chat/contracts/usage_limits.hpp"
#include "platform/json/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tovalo::chat::contracts {
namespace {

using platform::json::dump;

// One row with both outputs already made. Because only strings are kept, records of unrelated
// types fit in the same array. The outputs are owned, while the expected texts are views of string
// literals.
struct Golden {
    std::string_view name;
    std::string text;    // direct writer
    std::string sorted;  // JSON value writer, dumped
    std::string_view expected_text;
    std::string_view expected_sorted;
};

// Runs both writers at once while the row is being built, so the record may be a temporary and the
// loop at the end only compares. A type needs both a text and a value writer to be used here.
template <class T>
Golden golden(std::string_view name, const T& record, std::string_view text, std::string_view sorted) {
    return {name, to_json_text(record), dump(to_json_value(record)), text, sorted};
}

// The empty last list is limitations; it must still appear as [] in the expected texts.
ChatWorkerReview review() { return {ChatWorkerVisual::Checked, {"layout"}, {}}; }

// Used alone in one row and nested inside a range in another, so both rows must show the same
// source object.
CommandOutputReadSource artifact_source() { return {ArtifactOutputSource{"run-1", "cmd-2", 2}}; }

TEST(ChatContractWriters, GoldenStrings) {
    // The completion time stands before the acceptance time in this record, and the different
    // numbers 30 and 20 would reveal a swap.
    ChatSendResult full{ChatSendStatus::Sent, "op", 30, 20, "run", "thread", "turn"};
    // Used tokens and window size are set but the percentage is not. The expected text has no
    // percentage key, so the writer must not work out 10 percent from 10 of 100.
    ChatRuntime runtime;
    runtime.context_used_tokens = 10;
    runtime.context_window_tokens = 100;
    runtime.context_updated_at = "2026-01-02T03:04:05.678Z";
    // A reset time of 0 is a present value and is written, while the empty second limit and the
    // two empty last members leave no key. The 12.5 checks that a fraction survives both writers.
    runtime.usage_limits = ChatUsageLimits{ChatUsageRateLimit{12.5, 300, 0}, std::nullopt,
                                           ChatUsageCredits{true, false, "5"}, "plus", std::nullopt, std::nullopt};
    // The draft number 0 and the empty screenshot list are still written; the absent phase, size
    // and review are not.
    ChatHtmlDocument document{runtime::ChatAgent::Claude, std::nullopt, 1, 0, std::nullopt, {}, std::nullopt};
    // The sideways flag is not given here: measured works it out from 722 - 720 = 2, and the
    // expected text then holds scrollsSideways as true.
    ChatHtmlDocument reviewing{runtime::ChatAgent::Codex, ChatHtmlDocumentPhase::Reviewing, 2, 1, 512,
                               {ChatHtmlDocumentScreenshot::measured(720, 722)}, review()};
    // Phase and review are the two absent members, which leaves exactly six keys.
    ChatExplainerVideo video{runtime::ChatAgent::Codex, std::nullopt, 1, 3, 9000, 10, 270, std::nullopt};
    // The second option has no description and is written with its label alone. The rows below
    // also show that multiSelect appears only when true, and then even without options, while an
    // empty option list is dropped.
    ChatAgentQuestion question{"Which?", {{"A", "first"}, {"B", std::nullopt}}, true, "A"};
    ChatFileChange change;
    change.path = "a.txt";
    change.kind.type = ChatFileChangeKind::Type::Update;
    // The new path belongs to the kind, so it is written inside the kind object as movePath and
    // not beside path. An update without it is written with its type alone.
    change.kind.move_path = std::string("b.txt");
    change.diff = "@@";
    change.initial_modified_line_number = 7;
    // Each row gives the declared order first and the sorted order second: the full send result
    // starts with status in one and acceptedAt in the other. Arrays keep their order in both, so
    // the source order reads [0,1,5,2] twice. Enumerations do not share one spelling: a patch
    // status is "in-progress" with a hyphen, but a plan step is "in_progress" with an underscore.
    // Empty strings count as present, so an empty explanation, diff or dataBase64 keeps its key.
    const Golden cases[] = {
        golden("send result, status only", ChatSendResult{ChatSendStatus::Sending, {}, {}, {}, {}, {}, {}}, R"({"status":"sending"})",
               R"({"status":"sending"})"),
        golden("send result, every key", full,
               R"({"status":"sent","operationId":"op","completedAt":30,"acceptedAt":20,"runId":"run","threadId":"thread","turnId":"turn"})",
               R"({"acceptedAt":20,"completedAt":30,"operationId":"op","runId":"run","status":"sent","threadId":"thread","turnId":"turn"})"),
        golden("empty runtime", ChatRuntime{}, "{}", "{}"),
        golden("runtime without a percentage", runtime,
               R"({"contextUsedTokens":10,"contextWindowTokens":100,"contextUpdatedAt":"2026-01-02T03:04:05.678Z","usageLimits":{"primary":{"usedPercent":12.5,"windowMinutes":300,"resetsAt":0},"credits":{"hasCredits":true,"unlimited":false,"balance":"5"},"planType":"plus"}})",
               R"({"contextUpdatedAt":"2026-01-02T03:04:05.678Z","contextUsedTokens":10,"contextWindowTokens":100,"usageLimits":{"credits":{"balance":"5","hasCredits":true,"unlimited":false},"planType":"plus","primary":{"resetsAt":0,"usedPercent":12.5,"windowMinutes":300}}})"),
        golden("credits without a balance", ChatUsageCredits{false, true, std::nullopt},
               R"({"hasCredits":false,"unlimited":true})", R"({"hasCredits":false,"unlimited":true})"),
        golden("active run", ChatActiveRun{"s", "r", 1, 2}, R"({"appSessionId":"s","runId":"r","startedAt":1,"updatedAt":2})",
               R"({"appSessionId":"s","runId":"r","startedAt":1,"updatedAt":2})"),
        golden("question, title only", ChatAgentQuestion{"Why?", {}, false, std::nullopt}, R"({"title":"Why?"})", R"({"title":"Why?"})"),
        golden("question, multi-select without options", ChatAgentQuestion{"Why?", {}, true, std::nullopt},
               R"({"title":"Why?","multiSelect":true})", R"({"multiSelect":true,"title":"Why?"})"),
        golden("question, every key", question,
               R"({"title":"Which?","options":[{"label":"A","description":"first"},{"label":"B"}],"multiSelect":true,"answer":"A"})",
               R"({"answer":"A","multiSelect":true,"options":[{"description":"first","label":"A"},{"label":"B"}],"title":"Which?"})"),
        golden("captured page, no title or time", CapturedBrowserMarkdown{"# x", "https://e.test/", std::nullopt, std::nullopt},
               R"({"markdown":"# x","url":"https://e.test/"})", R"({"markdown":"# x","url":"https://e.test/"})"),
        golden("update without a move", ChatFileChangeKind{ChatFileChangeKind::Type::Update, std::nullopt}, R"({"type":"update"})",
               R"({"type":"update"})"),
        golden("delete", ChatFileChangeKind{ChatFileChangeKind::Type::Delete, std::nullopt}, R"({"type":"delete"})", R"({"type":"delete"})"),
        golden("file change with a move", change,
               R"({"path":"a.txt","kind":{"type":"update","movePath":"b.txt"},"diff":"@@","initialModifiedLineNumber":7})",
               R"({"diff":"@@","initialModifiedLineNumber":7,"kind":{"movePath":"b.txt","type":"update"},"path":"a.txt"})"),
        golden("file change without a first line", ChatFileChange{"a", {ChatFileChangeKind::Type::Add, std::nullopt}, "", std::nullopt},
               R"({"path":"a","kind":{"type":"add"},"diff":""})", R"({"diff":"","kind":{"type":"add"},"path":"a"})"),
        golden("source order", TimelineSourceOrder::positioned(true, 5, 2), "[0,1,5,2]", "[0,1,5,2]"),
        golden("patch status", ChatPatchStatus::InProgress, R"("in-progress")", R"("in-progress")"),
        golden("marker kind", ChatTimelineActivityMarkerKind::ThreadRolledBack, R"("thread-rolled-back")",
               R"("thread-rolled-back")"),
        golden("delivery", ChatAgentMessageDelivery::Async, R"("async")", R"("async")"),
        golden("storage format", ChatStorageFormat::Native, R"("native")", R"("native")"),
        golden("attachment kind", ChatTimelineAttachmentKind::Video, R"("video")", R"("video")"),
        golden("attachment source", ChatTimelineAttachmentSource::ToolResult, R"("tool-result")", R"("tool-result")"),
        golden("plan without explanation", ChatLivePlan{"", {{"Build", ChatLivePlanStepStatus::InProgress}}},
               R"({"explanation":"","steps":[{"step":"Build","status":"in_progress"}]})",
               R"({"explanation":"","steps":[{"status":"in_progress","step":"Build"}]})"),
        golden("document before the first draft", document,
               R"({"engine":"claude","revision":1,"draft":0,"screenshots":[]})",
               R"({"draft":0,"engine":"claude","revision":1,"screenshots":[]})"),
        golden("document under review", reviewing,
               R"({"engine":"codex","phase":"reviewing","revision":2,"draft":1,"htmlBytes":512,"screenshots":[{"viewportWidth":720,"contentWidth":722,"scrollsSideways":true}],"review":{"visual":"checked","checks":["layout"],"limitations":[]}})",
               R"({"draft":1,"engine":"codex","htmlBytes":512,"phase":"reviewing","review":{"checks":["layout"],"limitations":[],"visual":"checked"},"revision":2,"screenshots":[{"contentWidth":722,"scrollsSideways":true,"viewportWidth":720}]})"),
        golden("explainer with its six keys", video,
               R"({"engine":"codex","revision":1,"scenes":3,"durationMs":9000,"framesRendered":10,"framesTotal":270})",
               R"({"durationMs":9000,"engine":"codex","framesRendered":10,"framesTotal":270,"revision":1,"scenes":3})"),
        golden("artifact read source", artifact_source(), R"({"kind":"artifact","runId":"run-1","commandId":"cmd-2","generation":2})",
               R"({"commandId":"cmd-2","generation":2,"kind":"artifact","runId":"run-1"})"),
        golden("protocol read source", CommandOutputReadSource{ProtocolOutputSource{"t", "u", "i", 4}},
               R"({"kind":"protocol","threadId":"t","turnId":"u","itemId":"i","updatedAtOrdinal":4})",
               R"({"itemId":"i","kind":"protocol","threadId":"t","turnId":"u","updatedAtOrdinal":4})"),
        golden("empty range", CommandOutputRangeResult{artifact_source(), 8, 8, 8, true, ""},
               R"({"source":{"kind":"artifact","runId":"run-1","commandId":"cmd-2","generation":2},"offset":8,"nextOffset":8,"availableBytes":8,"complete":true,"dataBase64":""})",
               R"({"availableBytes":8,"complete":true,"dataBase64":"","nextOffset":8,"offset":8,"source":{"commandId":"cmd-2","generation":2,"kind":"artifact","runId":"run-1"}})"),
    };
    for (const auto& c : cases) {
        // Both comparisons run even if the first fails, so a failure shows whether one writer or
        // both drifted from the contract.
        EXPECT_EQ(c.text, c.expected_text) << c.name;
        EXPECT_EQ(c.sorted, c.expected_sorted) << c.name;
    }
}

TEST(ChatContractWriters, DescriptorAndRangeBody) {
    // The last two flags differ, false for complete and true for sourceIncomplete, so a writer
    // that mixed them up would fail.
    EXPECT_EQ(dump(to_json_value(CommandOutputArtifactDescriptor{"r", "c", 10, 1, false, true})),
              R"({"byteLength":10,"commandId":"c","complete":false,"generation":1,"runId":"r","sourceIncomplete":true})");
    // A range that stops early: it starts at 0, continues at 3 and has 9 bytes available, so
    // complete is false. The empty range above is the opposite end, with all three numbers at 8
    // and complete true.
    CommandOutputRangeResult range{CommandOutputReadSource{ProtocolOutputSource{"t", "u", "i", 1}}, 0, 3, 9, false, "YWJj"};
    // The body is in declared key order, with the source and its kind first, so it must match the
    // direct text and not the sorted one.
    EXPECT_EQ(range.body(),
              R"({"source":{"kind":"protocol","threadId":"t","turnId":"u","itemId":"i","updatedAtOrdinal":1},"offset":0,"nextOffset":3,"availableBytes":9,"complete":false,"dataBase64":"YWJj"})");
}

// Inside the records above an absent member loses its key. Written on its own an empty optional
// has no key to drop, so the result is the JSON value null.
TEST(ChatContractWriters, AbsentMemberWritersGiveNull) {
    EXPECT_EQ(dump(to_json_value(std::optional<ChatPatchStatus>{})), "null");
    EXPECT_EQ(dump(to_json_value(std::optional<ChatAgentMessageDelivery>{})), "null");
    // A filled optional gives the same plain string as the bare enumeration value would, with
    // nothing wrapped around it.
    EXPECT_EQ(dump(to_json_value(std::optional<ChatTimelineActivityMarkerKind>{ChatTimelineActivityMarkerKind::TaskStarted})),
              R"("task-started")");
    EXPECT_EQ(dump(to_json_value(std::optional<CapturedBrowserMarkdown>{})), "null");
}

} // namespace
} // namespace tovalo::chat::contracts
