/*
 * Brings a shell row's display facts in line with the facts it already carries, changing the row
 * in place. The raw command is shortened for display and laid out over lines; the raw and the
 * laid-out text are then scanned for embedded code separately, and on command rows the status and
 * signal are settled last. Merging unsent facts from another row touches none of these derived
 * fields, so a refresh has to follow it.
 */
#include "chat/presentation/syntax/shell/command_text/refresh.hpp"

#include "chat/presentation/content/files/path_resolver/display_path.hpp"
#include "chat/presentation/syntax/shell/command_text/display_command.hpp"
#include "chat/presentation/syntax/shell/command_text/shell_formatter.hpp"
#include "chat/presentation/syntax/shell/embedded_ranges/embedded_ranges.hpp"

#include <fmt/format.h>

namespace tovalo::chat::presentation::syntax::shell::command_text {

namespace {

using models::blocks::ChatPresentationActivity;
using models::blocks::ChatPresentationActivityKind;
using models::blocks::ChatPresentationActivityStatus;

// An exit code outranks the unsent mark: once one is known the mark is not looked at, so an
// interrupted command that still reported 0 shows as Completed.
void refresh_status_and_signal(ChatPresentationActivity& activity) {
    if (activity.kind != ChatPresentationActivityKind::Command &&
        activity.kind != ChatPresentationActivityKind::CommandOutput) {
        return;
    }
    const auto* output = activity.command_output();
    if (output && output->exit_code) {
        if (*output->exit_code == 0) {
            activity.status = ChatPresentationActivityStatus::Completed;
        } else {
            activity.status = ChatPresentationActivityStatus::Failed;
            activity.display.signal = fmt::format("Exit {}", *output->exit_code);
        }
        return;
    }
    if (!activity.unsent_mark) return;
    using Kind = contracts::ChatUnsentMark::Kind;
    switch (activity.unsent_mark->kind) {
    case Kind::Interrupted:
        activity.status = ChatPresentationActivityStatus::Failed;
        activity.display.signal = "Interrupted";
        break;
    // A timeout sets the signal only; the status stays as the row had it, unlike an interruption,
    // which forces Failed.
    case Kind::TimedOut:
        activity.display.signal = fmt::format("Timed out after {}", timeout_duration_text(activity.unsent_mark->timeout_ms));
        break;
    case Kind::OutputNotSaved: activity.display.signal = "Output not saved"; break;
    }
}

} // namespace

std::string timeout_duration_text(std::uint64_t milliseconds) {
    // Rounding up through the remainder cannot overflow, as adding 999 first could for huge
    // values. 1500 gives 2 s, 59001 gives 60 and so "1 min", 0 gives "0 s".
    const std::uint64_t seconds = milliseconds / 1000 + (milliseconds % 1000 != 0 ? 1 : 0);
    if (seconds >= 60 && seconds % 60 == 0) return fmt::format("{} min", seconds / 60);
    return fmt::format("{} s", seconds);
}

void refresh_shell_command_presentation(ChatPresentationActivity& activity) {
    if (!activity.shell_command) {
        activity.formatted_shell_command.reset();
        activity.formatted_shell_command_embedded_ranges.clear();
        activity.shell_command_embedded_ranges.clear();
        return;
    }
    const std::string& command = *activity.shell_command;
    const std::string display =
        display_shell_command(command, activity.working_directory, content::files::path_resolver::home_directory());
    std::string formatted = format_shell_command(display);
    if (display.find('\n') == std::string::npos && formatted.ends_with('\n')) formatted.pop_back();

    // Offsets are valid only in the text they were found in, and shortening or line breaks move
    // them, so the two forms need a scan each.
    activity.shell_command_embedded_ranges = embedded_ranges::shell_embedded_code_ranges(command);
    activity.formatted_shell_command_embedded_ranges = embedded_ranges::shell_embedded_code_ranges(formatted);
    // The comparison is with the raw command, not `display`, so a command that was merely
    // shortened keeps its formatted form. The move must stay after the scan above, which still
    // reads `formatted`.
    if (formatted == command) {
        activity.formatted_shell_command.reset();
    } else {
        activity.formatted_shell_command = std::move(formatted);
    }
    refresh_status_and_signal(activity);
}

void keep_unsent_row_facts(ChatPresentationActivity& kept, const ChatPresentationActivity& absorbed) {
    // The working directory feeds the shortened command, so filling it in here can change what the
    // next refresh produces.
    if (!kept.working_directory) kept.working_directory = absorbed.working_directory;
    if (!kept.duration_ms) kept.duration_ms = absorbed.duration_ms;
    if (!kept.unsent_mark) kept.unsent_mark = absorbed.unsent_mark;
}

} // namespace tovalo::chat::presentation::syntax::shell::command_text
