/*
 * Builds the activity row for a command's output, carrying a locator instead of the output text.
 * An output is first checked against its contract, then turned into a locator, wrapped in a detail
 * view and placed in an activity. A failure at any step yields no row, and a contract error is
 * also logged.
 */
#include "chat/presentation/content/command_output/output_rows.hpp"

#include "platform/log/log.hpp"
#include "utils/text/unicode.hpp"

#include <utility>

namespace tovalo::chat::presentation::content::command_output::output_rows {

namespace {

using models::ChatPresentationCommandOutput;
using models::ChatPresentationProtocolCommandOutput;
using presentation::models::blocks::ChatPresentationActivity;
using presentation::models::blocks::ChatPresentationActivityKind;
using presentation::models::blocks::ChatPresentationDetailFormat;
using presentation::models::blocks::ChatPresentationDetailView;
using Output = contracts::ChatTimelineCommandOutput;

constexpr std::string_view kLogTarget = "app::chat::presentation::content::command_output::output_rows";

void warn_contract_error(CommandOutputContractError error, const Output& output) {
    LOG_WARN(kLogTarget, "Command output contract error: reason={}, command_id={}",
             presentation::models::blocks::debug_name(error), output.command_id());
}

// A protocol output carries its own descriptor and always gives a locator. The other two forms
// depend on a stored artifact and give none without it. A command list has no single exit code to
// pass on, so it is left empty.
std::optional<ChatPresentationCommandOutput> locator(const Output& output) {
    if (const auto* protocol = std::get_if<Output::Protocol>(&output.form)) {
        return ChatPresentationCommandOutput{protocol->command_id, protocol->command, protocol->exit_code,
                                             ChatPresentationProtocolCommandOutput::from(protocol->output)};
    }
    if (const auto* artifact = std::get_if<Output::Artifact>(&output.form)) {
        return presentation_for_source(artifact->command_id, artifact->command, artifact->exit_code, output.artifact());
    }
    const auto& list = std::get<Output::CommandList>(output.form);
    return presentation_for_source(list.command_id, output.command_text(), std::nullopt, output.artifact());
}

} // namespace

// Returns the first error found, so the order of the checks decides which reason is reported:
// blank command, then source, then artifact identity, then the expected command.
std::optional<CommandOutputContractError> validate_command_output(const Output& output,
                                                                  const std::optional<std::string>& expected_command) {
    const std::string command = output.command_text();
    if (utils::text::is_blank(command)) return CommandOutputContractError::EmptyCommand;
    const auto* artifact = output.artifact();
    const bool protocol = std::holds_alternative<Output::Protocol>(output.form);
    if (!artifact) {
        const auto* artifact_form = std::get_if<Output::Artifact>(&output.form);
        // A failed local store is reported ahead of the general missing source, which would hide
        // the more exact reason. A protocol output passes without an artifact because it is a
        // source in itself.
        if (artifact_form && artifact_form->local_store_failed) return CommandOutputContractError::LocalArtifactUnavailable;
        if (!protocol) return CommandOutputContractError::MissingSource;
    } else if (artifact->command_id != output.command_id()) {
        return CommandOutputContractError::ArtifactIdentityMismatch;
    }
    // A missing or blank expectation checks nothing. Otherwise the expectation is trimmed before
    // the comparison, so " ls " matches the command "ls".
    if (expected_command && !utils::text::is_blank(*expected_command) &&
        utils::text::trim(*expected_command) != command) {
        return CommandOutputContractError::ShellCommandMismatch;
    }
    return std::nullopt;
}

// A null artifact means there is nowhere to read the output from, so there is no locator either.
std::optional<ChatPresentationCommandOutput> presentation_for_source(std::string command_id, std::string command,
                                                                     std::optional<std::int64_t> exit_code,
                                                                     const contracts::CommandOutputArtifactDescriptor* artifact) {
    if (!artifact) return std::nullopt;
    return ChatPresentationCommandOutput{
        std::move(command_id), std::move(command), exit_code,
        models::ChatPresentationCommandOutputArtifact{artifact->run_id, artifact->byte_length, artifact->generation,
                                                      artifact->complete, artifact->source_incomplete}};
}

std::optional<ChatPresentationDetailView> command_output_metadata_detail(const Output& output) {
    // No expected command is known here, so a mismatch cannot be reported; a caller that has one
    // must check it beforehand.
    if (const auto error = validate_command_output(output, std::nullopt)) {
        warn_contract_error(*error, output);
        return std::nullopt;
    }
    auto located = locator(output);
    if (!located) return std::nullopt;
    ChatPresentationDetailView detail;
    detail.title = "Command output";
    detail.format = ChatPresentationDetailFormat::Plaintext;
    detail.command_output = std::move(located);
    return detail;
}

// A wrong kind, a missing expected command that the request does not allow, or a missing output
// gives none silently. Only an output that breaks the contract is logged.
std::optional<ChatPresentationActivity> command_output_activity_presentation(const CommandOutputRowRequest& request) {
    if (request.activity_kind != ChatPresentationActivityKind::CommandOutput) return std::nullopt;
    if (!request.expected_command && !request.allow_without_expected_command) return std::nullopt;
    if (!request.output) return std::nullopt;
    if (const auto error = validate_command_output(*request.output, request.expected_command)) {
        warn_contract_error(*error, *request.output);
        return std::nullopt;
    }
    // This validates the output again, but without the expectation. Having passed the stricter
    // check above, it does not log a second warning.
    auto detail = command_output_metadata_detail(*request.output);
    if (!detail || !detail->command_output) return std::nullopt;
    ChatPresentationActivity activity;
    activity.kind = ChatPresentationActivityKind::CommandOutput;
    activity.display.mode = presentation::models::blocks::ChatPresentationActivityDisplayMode::Default;
    activity.display.summary_style = presentation::models::blocks::ChatPresentationTextStyle::Plaintext;
    // Copied before the detail is moved on the next line; afterwards the command would be read
    // from a moved-from object.
    activity.shell_command = detail->command_output->command;
    activity.detail = std::move(detail);
    activity.tool_call_id = request.tool_call_id;
    return activity;
}

} // namespace tovalo::chat::presentation::content::command_output::output_rows
