// Command output locators: validation, the detail pane and row that offer an
// output, and the merge steps that choose among outputs.
#include "chat/presentation/content/command_output/merging/merge_steps.hpp"
#include "chat/presentation/content/command_output/output_rows.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tovalo::chat::presentation::content::command_output {
namespace {

// Fills in path and name and leaves the other five fields empty, which is enough for the index
// test at the end.
presentation::models::blocks::ChatPresentationFileReference file_ref(std::string path, std::string name) {
    return {std::move(path), std::move(name), std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
}

using contracts::ChatTimelineCommandOutput;
using contracts::CommandOutputArtifactDescriptor;
using models::ChatPresentationCommandOutput;
using models::ChatPresentationCommandOutputArtifact;
using models::ChatPresentationProtocolCommandOutput;
using output_rows::CommandOutputContractError;
using platform::json::Json;
using presentation::models::blocks::ChatPresentationActivity;
using presentation::models::blocks::ChatPresentationActivityBlock;
using presentation::models::blocks::ChatPresentationActivityKind;
using presentation::models::blocks::ChatPresentationBlock;
using presentation::models::blocks::ChatPresentationDetailView;
using presentation::models::blocks::ChatPresentationMessageBlock;
using Output = ChatTimelineCommandOutput;

// The default id equals the "cmd-1" that protocol(), artifact() and command_list() write into
// their records, so the identity check passes. Another id makes an otherwise good record fail it.
// The numbers reappear in the locator as byte length 42 and generation 3.
CommandOutputArtifactDescriptor descriptor(std::string command_id = "cmd-1") {
    return {"run-1", std::move(command_id), 42, 3, true, false};
}

// The leading 0 is the exit code, and the inner list ends up as thread, turn, item, ordinal 5,
// byte length 42 and a complete capture in the JSON expected below.
Output protocol(std::string command = "ls -la") {
    return {Output::Protocol{0, "cmd-1", std::move(command), {"th", "tu", "it", 5, 42, true}}};
}

// The descriptor and the failure flag are independent. A failed store counts as an error only when
// no descriptor is given.
Output artifact(std::optional<CommandOutputArtifactDescriptor> d, bool store_failed = false, std::string command = "ls -la") {
    return {Output::Artifact{std::nullopt, "cmd-1", std::move(command), std::move(d), store_failed}};
}

Output command_list(std::vector<std::string> lines, std::optional<CommandOutputArtifactDescriptor> d) {
    return {Output::CommandList{"cmd-1", std::move(lines), std::move(d)}};
}

// Several cases carry two errors at once to fix the order: a blank command is reported before a
// failed store, and a foreign artifact before a differing expected command.
TEST(ValidateCommandOutput, ChecksInOrder) {
    struct Case {
        const char* name;
        Output output;
        // nullopt means the caller names no command to compare with; a nullopt error below means
        // the output is valid.
        std::optional<std::string> expected;
        std::optional<CommandOutputContractError> error;
    };
    // Only the expected side is trimmed: "  ls -la\n" matches the recorded "ls -la", while a
    // recorded "ls -la " does not match "ls -la". A blank expected command counts as none. Ids are
    // compared by case, so "CMD-1" is not "cmd-1".
    const Case cases[] = {
        {"valid protocol output", protocol(), std::nullopt, std::nullopt},
        {"blank command", protocol("   "), std::nullopt, CommandOutputContractError::EmptyCommand},
        {"blank command before a missing source", artifact(std::nullopt, true, " "), std::nullopt,
         CommandOutputContractError::EmptyCommand},
        {"store failed", artifact(std::nullopt, true), std::nullopt, CommandOutputContractError::LocalArtifactUnavailable},
        {"no artifact", artifact(std::nullopt), std::nullopt, CommandOutputContractError::MissingSource},
        {"command list without artifact", command_list({"a"}, std::nullopt), std::nullopt, CommandOutputContractError::MissingSource},
        {"empty command list", command_list({}, descriptor()), std::nullopt, CommandOutputContractError::EmptyCommand},
        {"artifact of another command", artifact(descriptor("CMD-1")), std::nullopt,
         CommandOutputContractError::ArtifactIdentityMismatch},
        {"store failed with an artifact", artifact(descriptor(), true), std::nullopt, std::nullopt},
        {"expected with spaces", protocol(), "  ls -la\n", std::nullopt},
        {"expected blank", protocol(), "   ", std::nullopt},
        {"other expected", protocol(), "ls", CommandOutputContractError::ShellCommandMismatch},
        {"trailing space in the command", protocol("ls -la "), "ls -la", CommandOutputContractError::ShellCommandMismatch},
        {"identity before the expected command", artifact(descriptor("x")), "other",
         CommandOutputContractError::ArtifactIdentityMismatch},
        {"command list lines", command_list({"a", "b"}, descriptor()), "a\nb", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(output_rows::validate_command_output(c.output, c.expected), c.error) << c.name;
    }
    // Lines are joined by a newline with none after the last. The text does not depend on an
    // artifact being there.
    EXPECT_EQ(command_list({"a", "b"}, std::nullopt).command_text(), "a\nb");
}

// A missing exit code leaves its key out instead of writing null, and the source held by the
// locator decides whether protocolOutput or artifact is written.
TEST(CommandOutputLocator, OneSourceAndNoAbsentExitCode) {
    const ChatPresentationCommandOutput on_protocol{"c", "ls", std::nullopt,
                                                    ChatPresentationProtocolCommandOutput{"th", "tu", "it", 1, 2, false}};
    const std::string text = to_json_text(on_protocol);
    // Comparing raw text fixes the key order too, which a comparison of parsed values need not
    // notice.
    EXPECT_EQ(text, R"({"commandId":"c","command":"ls","protocolOutput":{"threadId":"th","turnId":"tu","itemId":"it",)"
                    R"("updatedAtOrdinal":1,"byteLength":2,"capturedComplete":false}})");
    // Text and value are produced by separate calls, so parsing one and comparing it with the
    // other keeps the two in step.
    EXPECT_EQ(to_json_value(on_protocol), Json::parse(text));
    // An exit code of -1 is real data and must be written, so it can't double as a marker for
    // "none".
    const ChatPresentationCommandOutput on_artifact{"c", "ls", -1, ChatPresentationCommandOutputArtifact{"run", 2, 3, true, true}};
    EXPECT_EQ(to_json_text(on_artifact), R"({"commandId":"c","command":"ls","exitCode":-1,"artifact":{"runId":"run",)"
                                         R"("byteLength":2,"generation":3,"complete":true,"sourceIncomplete":true}})");
}

// The detail holds a locator and an empty content: it says where the output can be found and
// carries none of its text.
TEST(CommandOutputMetadataDetail, LocatorByForm) {
    auto detail = output_rows::command_output_metadata_detail(protocol());
    ASSERT_TRUE(detail);
    EXPECT_EQ(to_json_text(*detail),
              R"({"title":"Command output","content":"","format":"plaintext","commandOutput":{"commandId":"cmd-1",)"
              R"("command":"ls -la","exitCode":0,"protocolOutput":{"threadId":"th","turnId":"tu","itemId":"it",)"
              R"("updatedAtOrdinal":5,"byteLength":42,"capturedComplete":true}}})");

    detail = output_rows::command_output_metadata_detail(command_list({"a", "b"}, descriptor()));
    ASSERT_TRUE(detail);
    // The two lines become one command text, the exit code stays empty, and the descriptor's run,
    // size, generation and flags move into the artifact. Its command id is not repeated there,
    // since the locator already has it.
    EXPECT_EQ(detail->command_output,
              (ChatPresentationCommandOutput{"cmd-1", "a\nb", std::nullopt,
                                             ChatPresentationCommandOutputArtifact{"run-1", 42, 3, true, false}}));
}

TEST(CommandOutputMetadataDetail, InvalidOutputLogsItsReason) {
    // Capturing has to begin before the call under test, or its log line would not be in the text
    // taken afterwards.
    platform::log::capture_start();
    // No descriptor and no failed store gives MissingSource, which turns into an empty result plus
    // a log line rather than an exception.
    EXPECT_FALSE(output_rows::command_output_metadata_detail(artifact(std::nullopt)));
    const std::string log = platform::log::capture_take();
    EXPECT_NE(log.find("Command output contract error: reason=MissingSource, command_id=cmd-1"), std::string::npos) << log;
    EXPECT_NE(log.find("app::chat::presentation::content::command_output"), std::string::npos) << log;
}

TEST(CommandOutputActivityPresentation, OnlyForAnOfferedOutput) {
    const auto out = protocol();
    // The request points at the record and does not own it, so `out` must outlive each use of the
    // request, including the last one in this test.
    output_rows::CommandOutputRowRequest request{"call_1", ChatPresentationActivityKind::CommandOutput, "ls -la", &out, false};
    const auto row = output_rows::command_output_activity_presentation(request);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->kind, ChatPresentationActivityKind::CommandOutput);
    // The command goes into shell_command and the title stays empty; code that shows the row can't
    // count on a title.
    EXPECT_EQ(row->title, "");
    EXPECT_EQ(row->shell_command, "ls -la");
    EXPECT_EQ(row->tool_call_id, "call_1");
    EXPECT_FALSE(row->status);
    EXPECT_FALSE(row->display.signal);
    EXPECT_TRUE(row->file_references.empty());
    ASSERT_TRUE(row->command_output());

    struct Case {
        const char* name;
        output_rows::CommandOutputRowRequest request;
    };
    const auto other = protocol("pwd");
    // Apart from the call id, each request differs from the accepted one in a single condition, so
    // a refusal can be traced to that condition.
    const Case refused[] = {
        {"another kind", {"c", ChatPresentationActivityKind::Command, "ls -la", &out, false}},
        {"no expected command", {"c", ChatPresentationActivityKind::CommandOutput, std::nullopt, &out, false}},
        {"no record", {"c", ChatPresentationActivityKind::CommandOutput, "ls -la", nullptr, false}},
        {"another command", {"c", ChatPresentationActivityKind::CommandOutput, "ls -la", &other, false}},
    };
    for (const auto& c : refused) EXPECT_FALSE(output_rows::command_output_activity_presentation(c.request)) << c.name;

    // The same request without an expected command was refused above; the flag alone turns it into
    // an accepted one.
    request.expected_command.reset();
    request.allow_without_expected_command = true;
    EXPECT_TRUE(output_rows::command_output_activity_presentation(request));
}

// Wraps an activity with the timestamp that the merge steps compare.
ChatPresentationBlock activity_block(ChatPresentationActivity activity, std::int64_t timestamp) {
    ChatPresentationActivityBlock block;
    block.activity = std::move(activity);
    block.timestamp = timestamp;
    return {block};
}

// Without an artifact the locator gets a default protocol source, so the activity still counts as
// having an output to offer.
ChatPresentationActivity output_activity(std::optional<ChatPresentationCommandOutputArtifact> artifact) {
    ChatPresentationActivity a;
    a.kind = ChatPresentationActivityKind::CommandOutput;
    // The detail needs a view in it before the arrow access below may be used.
    a.detail = ChatPresentationDetailView{};
    if (artifact) {
        a.detail->command_output = ChatPresentationCommandOutput{"c", "ls", std::nullopt, *artifact};
    } else {
        a.detail->command_output = ChatPresentationCommandOutput{"c", "ls", std::nullopt, ChatPresentationProtocolCommandOutput{}};
    }
    return a;
}

// Outputs that have no locator or carry a contract error are left out, and the latest timestamp
// among the remaining listed blocks is the result.
TEST(MergeSteps, LatestSuppressedOutputTimestamp) {
    ChatPresentationMessageBlock message;
    message.timestamp = 5;
    ChatPresentationActivity bare_output;
    bare_output.kind = ChatPresentationActivityKind::CommandOutput;
    ChatPresentationActivity command;
    command.kind = ChatPresentationActivityKind::Command;
    auto marked = output_activity(std::nullopt);
    // The locator stays in place, so the error alone is what excludes this block.
    marked.command_output_contract_error = CommandOutputContractError::EmptyCommand;
    const std::vector<ChatPresentationBlock> blocks{{message},
                                                    activity_block(bare_output, 50),
                                                    activity_block(command, 7),
                                                    activity_block(marked, 60),
                                                    activity_block(output_activity(std::nullopt), 6)};
    const std::vector<std::size_t> all{0, 1, 2, 3, 4};
    // 50 (no locator) and 60 (contract error) are passed over; of 5, 7 and 6 the latest is 7.
    EXPECT_EQ(merging::latest_suppressed_output_timestamp(blocks, all), 7);
    EXPECT_EQ(merging::latest_suppressed_output_timestamp(blocks, std::vector<std::size_t>{0, 4}), 6);
    // When every listed block is passed over the result is empty, not 0, which could be mistaken
    // for a time.
    EXPECT_EQ(merging::latest_suppressed_output_timestamp(blocks, std::vector<std::size_t>{1, 3}), std::nullopt);
    EXPECT_EQ(merging::latest_suppressed_output_timestamp(blocks, std::vector<std::size_t>{}), std::nullopt);
}

// The result is an index into `blocks`, not a position in the list of candidates.
TEST(MergeSteps, PreferredOutputIndex) {
    const ChatPresentationCommandOutputArtifact gen1{"r", 1, 1, false, false};
    const std::vector<ChatPresentationBlock> blocks{
        activity_block(output_activity(std::nullopt), 100),
        activity_block(output_activity(gen1), 1),
        activity_block(output_activity(gen1), 1),
        activity_block(output_activity(ChatPresentationCommandOutputArtifact{"r", 0, 1, true, false}), 1),
        activity_block(output_activity(ChatPresentationCommandOutputArtifact{"r", 1, 1, false, false}), 2),
    };
    // An artifact beats a protocol output even though the latter is far later, 100 against 1.
    EXPECT_EQ(merging::preferred_output_index(blocks, std::vector<std::size_t>{0, 1}), 1u);
    // Blocks 1 and 2 are equal, so the one listed last wins; swapping the list in the next line
    // swaps the answer. The order of candidates therefore matters to callers.
    EXPECT_EQ(merging::preferred_output_index(blocks, std::vector<std::size_t>{1, 2}), 2u);
    EXPECT_EQ(merging::preferred_output_index(blocks, std::vector<std::size_t>{2, 1}), 1u);
    // With equal artifacts the later timestamp, 2 against 1, decides before list position does, so
    // 4 wins although 2 is listed last.
    EXPECT_EQ(merging::preferred_output_index(blocks, std::vector<std::size_t>{1, 4, 2}), 4u);
    // Being marked complete does not lift block 3, with 0 bytes, above block 1, which is
    // incomplete with 1 byte.
    EXPECT_EQ(merging::preferred_output_index(blocks, std::vector<std::size_t>{3, 1}), 1u);
    EXPECT_EQ(merging::preferred_output_index(blocks, std::vector<std::size_t>{}), std::nullopt);
}

TEST(MergeSteps, FileReferenceIndexKeepsTheLastPosition) {
    const std::vector<presentation::models::blocks::ChatPresentationFileReference> references{
        file_ref("a", "a"), file_ref("b", "b"), file_ref("a", "a")};
    // "a" stands at 0 and 2; the later position replaces the earlier, leaving two entries for
    // three references.
    const auto index = merging::file_reference_index(references);
    EXPECT_EQ(index.at("a"), 2u);
    EXPECT_EQ(index.at("b"), 1u);
    EXPECT_EQ(index.size(), 2u);
}

} // namespace
} // namespace tovalo::chat::presentation::content::command_output
