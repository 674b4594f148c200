// The display facts of rows that show a shell command: formatted command,
// embedded code ranges, and the status and signal from the exit code or the
// row's unsent mark.
#include "chat/presentation/syntax/shell/command_text/refresh.hpp"

#include "chat/presentation/syntax/shell/embedded_ranges/embedded_ranges.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tovalo::chat::presentation::syntax::shell::command_text {
namespace {

using contracts::ChatUnsentMark;
using models::blocks::ChatPresentationActivity;
using models::blocks::ChatPresentationActivityKind;
using models::blocks::ChatPresentationActivityStatus;
using models::blocks::ChatPresentationDetailView;

// Builds activity rows by hand, runs refresh_shell_command_presentation on them and checks the
// fields it derives. The command text drives the formatted command and two range lists, one for
// the command as given and one for its display form. Status and signal are a separate matter: they
// change only for command and command output rows, first by exit code, then by the unsent mark.
// The last test covers keep_unsent_row_facts, which carries facts from an absorbed row to the row
// that stays. The shared command holds Python code, so its range lists are never empty.
constexpr std::string_view kPythonCommand = "python3 -c 'print(1)'";

// Leaves everything but kind and command at its default, so a test starts with no status, no exit
// code and no unsent mark unless it sets them.
ChatPresentationActivity command_row(std::optional<std::string> command,
                                     ChatPresentationActivityKind kind = ChatPresentationActivityKind::Command) {
    ChatPresentationActivity row;
    row.kind = kind;
    row.shell_command = std::move(command);
    return row;
}

// Replaces the whole detail, so call it before setting anything else there. A null code stands for
// output without an exit code, which is different from a row with no detail at all.
void set_exit_code(ChatPresentationActivity& row, std::optional<std::int64_t> code) {
    row.detail = ChatPresentationDetailView{};
    row.detail->command_output = content::command_output::models::ChatPresentationCommandOutput{
        "cmd-1", std::string(kPythonCommand), code, content::command_output::models::ChatPresentationProtocolCommandOutput{}};
}

TEST(RefreshShellCommandPresentation, WithoutCommandEverythingDisplayedGoes) {
    auto row = command_row(std::string(kPythonCommand));
    // The first refresh fills the range lists, so the second has something to clear. The formatted
    // command is set by hand because this short command gets none of its own.
    refresh_shell_command_presentation(row);
    ASSERT_FALSE(row.shell_command_embedded_ranges.empty());
    row.formatted_shell_command = "stale";
    row.shell_command.reset();
    row.status = ChatPresentationActivityStatus::Failed;
    row.display.signal = "Exit 1";
    refresh_shell_command_presentation(row);
    EXPECT_FALSE(row.formatted_shell_command);
    EXPECT_TRUE(row.shell_command_embedded_ranges.empty());
    EXPECT_TRUE(row.formatted_shell_command_embedded_ranges.empty());
    // With no command the refresh still leaves status and signal alone; only what was derived from
    // the command text goes.
    EXPECT_EQ(row.status, ChatPresentationActivityStatus::Failed);
    EXPECT_EQ(row.display.signal, "Exit 1");
}

TEST(RefreshShellCommandPresentation, UnchangedOneLineCommandHasBothRangeListsButNoFormattedCommand) {
    auto row = command_row(std::string(kPythonCommand));
    refresh_shell_command_presentation(row);
    // A formatted command is stored only when the display form differs from the command. The
    // display range list is filled either way, here with the same ranges.
    EXPECT_FALSE(row.formatted_shell_command);
    EXPECT_EQ(row.shell_command_embedded_ranges, embedded_ranges::shell_embedded_code_ranges(kPythonCommand));
    EXPECT_FALSE(row.shell_command_embedded_ranges.empty());
    EXPECT_EQ(row.formatted_shell_command_embedded_ranges, row.shell_command_embedded_ranges);
}

TEST(RefreshShellCommandPresentation, LongCommandIsFormattedWithRangesOfItsOwnText) {
    // The command is 85 characters long, over the 80 that the formatter leaves on one line. Each
    // of the two breaks puts five characters where one blank stood, so the Python code starts at
    // 76 in the command and at 84 in the formatted text. Ranges of one text would mark the wrong
    // characters in the other, which is why each list is computed from its own.
    const std::string command = "cd build && cmake --build . --target everything-we-have-here && " + std::string(kPythonCommand);
    auto row = command_row(command);
    refresh_shell_command_presentation(row);
    const std::string expected =
        "cd build \\\n  && cmake --build . --target everything-we-have-here \\\n  && " + std::string(kPythonCommand);
    EXPECT_EQ(row.formatted_shell_command, expected);
    EXPECT_EQ(row.shell_command_embedded_ranges, embedded_ranges::shell_embedded_code_ranges(command));
    EXPECT_EQ(row.formatted_shell_command_embedded_ranges, embedded_ranges::shell_embedded_code_ranges(expected));
    EXPECT_NE(row.formatted_shell_command_embedded_ranges, row.shell_command_embedded_ranges);
}

TEST(RefreshShellCommandPresentation, DisplayFormShortensTheWorkingDirectoryAndKeepsSeveralLines) {
    auto row = command_row("cat /work/p/a.txt");
    // Shortening the path is enough for a formatted command to be stored, although this one is far
    // too short to be broken over lines.
    row.working_directory = "/work/p";
    refresh_shell_command_presentation(row);
    EXPECT_EQ(row.formatted_shell_command, "cat a.txt");

    // The first line is 95 characters long and has a chain operator, so on its own it would be
    // broken. The line breaks already in the command prevent that, which also keeps the heredoc
    // body as it was.
    const std::string several = "cat <<'EOF' && " + std::string(80, 'y') + "\nbody && more\nEOF";
    auto multi = command_row(several);
    refresh_shell_command_presentation(multi);
    EXPECT_FALSE(multi.formatted_shell_command);  // its display form is itself, unformatted
}

TEST(RefreshShellCommandPresentation, ExitCodeDecidesStatusAndSignal) {
    auto ok = command_row(std::string(kPythonCommand));
    ok.status = ChatPresentationActivityStatus::Failed;
    ok.display.signal = "Interrupted";
    set_exit_code(ok, 0);
    refresh_shell_command_presentation(ok);
    EXPECT_EQ(ok.status, ChatPresentationActivityStatus::Completed);
    // Exit code 0 corrects the status but writes no signal, so an earlier one stays. A nonzero
    // code sets both.
    EXPECT_EQ(ok.display.signal, "Interrupted");

    auto failed = command_row(std::string(kPythonCommand), ChatPresentationActivityKind::CommandOutput);
    set_exit_code(failed, 2);
    failed.unsent_mark = ChatUnsentMark::output_not_saved();  // the exit code comes first
    refresh_shell_command_presentation(failed);
    EXPECT_EQ(failed.status, ChatPresentationActivityStatus::Failed);
    EXPECT_EQ(failed.display.signal, "Exit 2");
}

TEST(RefreshShellCommandPresentation, UnsentMarkGivesTheSignal) {
    struct Case {
        ChatUnsentMark mark;
        std::optional<ChatPresentationActivityStatus> status;
        const char* signal;
    };
    const auto running = ChatPresentationActivityStatus::InProgress;
    // Milliseconds are rounded up to whole seconds, and minutes are used only when those seconds
    // divide evenly by 60. So 59'001 becomes 60 s and shows as 1 min, while 61'000 stays 61 s, and
    // zero stays in seconds. Only the interrupted mark changes the status; the others leave the
    // row in progress.
    const Case cases[] = {
        {ChatUnsentMark::interrupted(), ChatPresentationActivityStatus::Failed, "Interrupted"},
        {ChatUnsentMark::timed_out(90'000), running, "Timed out after 90 s"},
        {ChatUnsentMark::timed_out(120'000), running, "Timed out after 2 min"},
        {ChatUnsentMark::timed_out(59'001), running, "Timed out after 1 min"},
        {ChatUnsentMark::timed_out(0), running, "Timed out after 0 s"},
        {ChatUnsentMark::timed_out(61'000), running, "Timed out after 61 s"},
        {ChatUnsentMark::output_not_saved(), running, "Output not saved"},
    };
    for (const auto& c : cases) {
        auto row = command_row(std::string(kPythonCommand));
        row.status = running;
        // Without an exit code the mark decides; any code here would come first and hide it.
        set_exit_code(row, std::nullopt);
        row.unsent_mark = c.mark;
        refresh_shell_command_presentation(row);
        EXPECT_EQ(row.status, c.status) << c.signal;
        EXPECT_EQ(row.display.signal, c.signal);
    }
    // Neither exit code nor mark: an existing signal is kept and an unset status stays unset.
    auto plain = command_row(std::string(kPythonCommand));
    plain.display.signal = "kept";
    refresh_shell_command_presentation(plain);
    EXPECT_EQ(plain.display.signal, "kept");
    EXPECT_FALSE(plain.status);
}

TEST(RefreshShellCommandPresentation, OtherKindsGetRangesButKeepStatusAndSignal) {
    for (const auto kind : {ChatPresentationActivityKind::Tool, ChatPresentationActivityKind::Reasoning}) {
        auto row = command_row(std::string(kPythonCommand), kind);
        row.status = ChatPresentationActivityStatus::InProgress;
        row.display.signal = "Running";
        // The mark and the exit code below would each change a command row, so unchanged values
        // here show that the kind is checked before either is used.
        row.unsent_mark = ChatUnsentMark::interrupted();
        set_exit_code(row, 3);
        refresh_shell_command_presentation(row);
        EXPECT_FALSE(row.shell_command_embedded_ranges.empty());
        EXPECT_EQ(row.status, ChatPresentationActivityStatus::InProgress);
        EXPECT_EQ(row.display.signal, "Running");
    }
}

TEST(KeepUnsentRowFacts, FillsOnlyWhatTheKeptRowLacks) {
    ChatPresentationActivity kept;
    ChatPresentationActivity absorbed;
    absorbed.working_directory = "/w";
    absorbed.duration_ms = 40;
    absorbed.unsent_mark = ChatUnsentMark::timed_out(5'000);
    // Only the working directory, the duration and the unsent mark are carried over. The title
    // stands for the facts that must stay behind, even when the kept row has none.
    absorbed.title = "not taken";
    keep_unsent_row_facts(kept, absorbed);
    EXPECT_EQ(kept.working_directory, "/w");
    EXPECT_EQ(kept.duration_ms, 40);
    EXPECT_EQ(kept.unsent_mark, ChatUnsentMark::timed_out(5'000));
    EXPECT_EQ(kept.title, "");

    // The same absorbed row is used again, but this row has all three facts already, so nothing
    // may be overwritten.
    ChatPresentationActivity own;
    own.working_directory = "/own";
    own.duration_ms = 1;
    own.unsent_mark = ChatUnsentMark::interrupted();
    keep_unsent_row_facts(own, absorbed);
    EXPECT_EQ(own.working_directory, "/own");
    EXPECT_EQ(own.duration_ms, 1);
    EXPECT_EQ(own.unsent_mark, ChatUnsentMark::interrupted());
}

} // namespace
} // namespace tovalo::chat::presentation::syntax::shell::command_text
