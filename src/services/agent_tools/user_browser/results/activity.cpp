/*
 * Writes the text reports for console and network logs, dialogs, emulation and downloads, along
 * with the notices of new tabs, started downloads and an open dialog. The full reports share one
 * shape: a headline and summary lines, then a section of details, all joined into one string.
 * Single entries are formatted by line helpers, and the one for downloads serves both the
 * downloads report and the page notices. Missing fields are replaced by fixed words or left out,
 * so an incomplete result still gives a report.
 */
#include "services/agent_tools/user_browser/results/activity.hpp"

#include "services/agent_tools/user_browser/results/conventions.hpp"
#include "services/agent_tools/user_browser/results/inventory.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

namespace tovalo::services::agent_tools::user_browser::results::activity {

namespace {

// The order in which the parts of a network entry are printed.
constexpr std::array<std::string_view, 5> kNetworkKeys = {"method", "status", "statusText", "error", "url"};

std::string source_location(const Json& source) {
    auto url = trimmed(source, "url");
    if (!url) return {};
    std::string location(*url);
    if (auto line = unsigned_number(source, "line")) location += fmt::format(":{}", *line);
    if (auto column = unsigned_number(source, "column")) location += fmt::format(":{}", *column);
    std::string function;
    if (auto name = trimmed(source, "functionName")) function = fmt::format("{} ", *name);
    return fmt::format(" at {}{}", function, activity::quoted(location));
}

// Keeps a missing value visible as "null", so the fixed pattern around it stays readable.
std::string json_form_or_null(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    return value ? json_form(*value) : "null";
}

} // namespace

// The text is cut before it is turned into a JSON string, so the cut cannot split an escape or
// drop the closing quote.
std::string quoted(std::string_view text) { return json_string(cut_with_ellipsis(text, kQuotedChars)); }

// Entries of kind "network" are built from their own list of keys; all others, including those
// without a kind, show their text and source. Missing numbers and levels become 0 and "info".
std::string log_line(const Json& entry) {
    const auto kind = trimmed(entry, "kind").value_or("log");
    std::string line = fmt::format("- #{} {} {} {}:", unsigned_number(entry, "seq").value_or(0),
                                   trimmed(entry, "time").value_or(""), kind, trimmed(entry, "level").value_or("info"));
    if (kind != "network") {
        if (auto message = text(entry, "text")) line += fmt::format(" {}", activity::quoted(*message));
        const Json* frame = member(entry, "frame");
        // The source is read from the frame if there is one, otherwise from the entry's own
        // fields.
        line += source_location(frame ? *frame : entry);
        return line;
    }
    for (auto key : kNetworkKeys) {
        const Json* value = member(entry, key);
        // Null is treated like a missing key, so an error of null adds nothing to the line.
        if (!value || value->is_null()) continue;
        line += ' ';
        line += value->is_string() ? activity::quoted(value->get_ref<const std::string&>()) : json_form(*value);
    }
    if (is_true(entry, "canceled")) line += " (canceled)";
    return line;
}

std::string format_logs_result(const Json& result) {
    const Json* entries = member(result, "entries");
    // Anything but an array is treated as missing, which keeps the size and index uses below
    // valid.
    if (entries && !entries->is_array()) entries = nullptr;
    const std::size_t total = entries ? entries->size() : 0;
    const std::size_t shown = std::min(total, kShownLogEntries);

    Lines lines{"Browser `logs` completed.", fmt::format("- Watching: {}", yes_no(is_true(result, "watching")))};
    std::optional<std::uint64_t> last_seq;
    // The sequence number of the last entry shown is where the next call has to continue. If 5
    // entries came and the limit were 3, it would be that of the third. The test for shown > 0
    // keeps shown - 1 from wrapping around.
    if (shown > 0) last_seq = unsigned_number((*entries)[shown - 1], "seq");
    if (last_seq && shown < total) {
        lines.push_back(fmt::format("- Entries: the first {} of {}, oldest first. Call logs with since={} for the rest.",
                                    shown, total, *last_seq));
    } else {
        lines.push_back(fmt::format("- Entries: {}, oldest first.", total));
    }
    if (auto next = unsigned_number(result, "nextSince")) {
        lines.push_back(fmt::format("- nextSince: {}. Pass it as since to get only newer entries.", *next));
    }
    // A count of zero gets no line.
    if (auto dropped = unsigned_number(result, "droppedCount"); dropped && *dropped > 0) {
        lines.push_back(
            fmt::format("- Dropped: {} older entries, because a tab keeps only its newest entries.", *dropped));
    }
    if (auto note = trimmed(result, "note")) lines.push_back(fmt::format("- Note: {}", *note));
    append_warnings(lines, result);

    // Tab lines come before the log entries in the same section.
    Lines extra = tab_lines(result);
    for (std::size_t i = 0; i < shown; ++i) extra.push_back(log_line((*entries)[i]));
    append_section(lines, std::move(extra));
    return join_lines(lines);
}

std::string format_dialog_result(const Json& result) {
    // A static null gives the reference below something that outlives the expression when there is
    // no dialog; the reads then fall back to "dialog" and an empty message.
    static const Json kNull;
    const Json* dialog = member(result, "dialog");
    const Json& shown = dialog ? *dialog : kNull;
    Lines lines{"Browser `dialog` completed.",
                fmt::format("- Handled: {} the JavaScript {} {}", trimmed(result, "handled").value_or("closed"),
                            trimmed(shown, "type").value_or("dialog"), activity::quoted(text(shown, "message").value_or("")))};
    append_section(lines, tab_lines(result));
    return join_lines(lines);
}

std::string format_emulate_result(const Json& result) {
    static const Json kNull;
    const Json* found = member(result, "emulation");
    const Json& emulation = found ? *found : kNull;
    std::string viewport_text = "none";
    // Only an object replaces "none", so a null viewport reads as no emulated viewport. A
    // phone-like one reads "390x844 (scale 3, mobile yes)", and a missing mobile flag counts as
    // false.
    if (const Json* viewport = member(emulation, "viewport"); viewport && viewport->is_object()) {
        viewport_text = fmt::format("{}x{} (scale {}, mobile {})", json_form_or_null(*viewport, "width"),
                                    json_form_or_null(*viewport, "height"),
                                    json_form_or_null(*viewport, "deviceScaleFactor"),
                                    yes_no(is_true(*viewport, "mobile")));
    }
    Lines lines{"Browser `emulate` completed.",
                fmt::format("- Emulation: colorScheme {}, reducedMotion {}, viewport {}",
                            trimmed(emulation, "colorScheme").value_or("none"),
                            trimmed(emulation, "reducedMotion").value_or("none"), viewport_text),
                fmt::format("- Debugger held: {}", yes_no(is_true(result, "debuggerHeld")))};
    if (auto note = trimmed(result, "note")) lines.push_back(fmt::format("- Note: {}", *note));
    append_section(lines, tab_lines(result));
    return join_lines(lines);
}

// Only "complete" and "interrupted" are told apart; any other state, or none, reads as in
// progress.
std::string download_line(const Json& download) {
    const auto state = trimmed(download, "state").value_or("");
    std::string status;
    if (state == "complete") {
        auto path = trimmed(download, "path");
        status = path ? fmt::format("complete, saved to {}", *path) : "complete";
    } else if (state == "interrupted") {
        status = fmt::format("interrupted ({})", trimmed(download, "error").value_or("no reason"));
    } else {
        // The sizes are read as signed numbers, so a total of -1 can be recognised. Progress is
        // given only for a total above zero: 512 and 2048 read "512 of 2048 bytes", while a total
        // of 0 or -1 leaves plain "in progress".
        const auto received = signed_number(download, "bytesReceived");
        const auto total = signed_number(download, "totalBytes");
        status = received && total && *total > 0 ? fmt::format("in progress, {} of {} bytes", *received, *total)
                                                 : "in progress";
    }
    std::string from;
    if (auto url = trimmed(download, "url")) from = fmt::format(" from {}", *url);
    return fmt::format("- Download #{} {}: {}{}", signed_number(download, "id").value_or(0),
                       trimmed(download, "filename").value_or("file"), status, from);
}

std::string format_downloads_result(const Json& result) {
    Lines lines{"Browser `downloads` completed."};
    Lines listed;
    // A single download takes precedence over a list, and only it gets the Finished line, which
    // tells the agent to repeat the call if the wait ended first.
    if (const Json* download = member(result, "download")) {
        lines.push_back(is_true(result, "finished")
                            ? std::string("- Finished: yes")
                            : std::string("- Finished: no. The wait ended first; call downloads with the same id again."));
        listed.push_back(download_line(*download));
    } else if (const Json* downloads = non_empty_array(result, "downloads")) {
        for (const auto& d : *downloads) listed.push_back(download_line(d));
    } else {
        lines.emplace_back("- No download was started by an agent tab.");
    }
    append_section(lines, std::move(listed));
    return join_lines(lines);
}

// Returns lines and not a finished text, so the caller can place them in its own report. Counts
// and advice are gathered apart from the details, which keeps both summary lines together ahead of
// the tabs and downloads they refer to.
Lines page_event_lines(const Json& result) {
    Lines summary;
    Lines details;
    if (const Json* tabs = non_empty_array(result, "newTabs")) {
        summary.push_back(fmt::format("- New tabs opened: {}. Act in a new tab with its tabId; close cleans them up.",
                                      tabs->size()));
        for (const auto& tab : *tabs) details.push_back(fmt::format("- New {}", inventory::format_tab_one_line(tab)));
    }
    if (const Json* downloads = non_empty_array(result, "downloads")) {
        summary.push_back(fmt::format(
            "- Downloads started: {}. Call action=downloads with id to wait for the saved file.", downloads->size()));
        for (const auto& download : *downloads) details.push_back(download_line(download));
    }
    append_section(summary, std::move(details));
    return summary;
}

// Gives nothing unless the dialog is an object, so a null dialog is not announced as open. A
// confirm asking "Leave?" starts the sentence with: JavaScript confirm is open: "Leave?".
std::optional<std::string> open_dialog_line(const Json& result) {
    const Json* dialog = member(result, "dialog");
    if (!dialog || !dialog->is_object()) return std::nullopt;
    return fmt::format("JavaScript {} is open: {}. Call action=dialog with accept=true or accept=false.",
                       trimmed(*dialog, "type").value_or("dialog"), activity::quoted(text(*dialog, "message").value_or("")));
}

} // namespace tovalo::services::agent_tools::user_browser::results::activity
