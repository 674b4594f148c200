// Builders of the tool record and the activity entry values that presentation
// tests hand to the row builders, so that each case states only the fields it
// is about: `tool("Read").action(1).file("/w/a.rs")`, then `call(...)` or
// `output(...)` for the entry around it.
#pragma once

#include "chat/contracts/timeline_entry.hpp"
#include "chat/contracts/timeline_tool.hpp"
#include "chat/presentation/activity/detail/activity_presentation.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace tovalo::testing::presentation {

using chat::contracts::ChatTimelineActivityKind;
using chat::contracts::ChatTimelineTool;
using chat::presentation::activity::detail::ActivityEntryValues;

// The home directory every entry built here shows paths against.
inline constexpr std::string_view kTestHome = "/home/tester";

// Collects changes to one tool record. Each setter edits the held record at once and returns the
// same builder, so calls can be chained in any order; setting a field twice keeps the last value,
// and a field never set keeps the record's default.
class ToolBuilder {
public:
    ToolBuilder() = default;
    explicit ToolBuilder(std::string name) { tool_.tool_name = std::move(name); }

    // Stores the explicit unnamed marker. This differs from starting with `tool()`, which leaves
    // the name at its default.
    ToolBuilder& unnamed() { return set([](ChatTimelineTool& t) { t.tool_name = chat::contracts::ChatToolUnnamed{}; }); }
    ToolBuilder& action(std::uint8_t kind) { return set([=](ChatTimelineTool& t) { t.action = kind; }); }
    ToolBuilder& category(chat::contracts::ChatToolCategory c) {
        return set([=](ChatTimelineTool& t) { t.category = c; });
    }
    ToolBuilder& status(chat::contracts::ChatToolOutputStatus s) {
        return set([=](ChatTimelineTool& t) { t.output_status = s; });
    }
    ToolBuilder& subject(chat::contracts::ChatToolSubject s) {
        // Captured by reference so that the argument can be moved into the record; a by-value
        // capture would be const inside the lambda, and the move would become a copy. The
        // reference cannot dangle, because `set` runs the lambda before returning.
        return set([&](ChatTimelineTool& t) { t.subject = std::move(s); });
    }
    // Separate from `subject`: each setter fills its own field and leaves the other untouched.
    ToolBuilder& subject_text(std::string text) {
        return set([&](ChatTimelineTool& t) { t.subject_text = std::move(text); });
    }
    ToolBuilder& description(std::string text) {
        return set([&](ChatTimelineTool& t) { t.command_description = std::move(text); });
    }
    ToolBuilder& file(std::string path) { return set([&](ChatTimelineTool& t) { t.file_path = std::move(path); }); }
    ToolBuilder& source(std::string path) {
        return set([&](ChatTimelineTool& t) { t.source_path = std::move(path); });
    }
    ToolBuilder& search_directory(std::string path) {
        return set([&](ChatTimelineTool& t) { t.search_directory = std::move(path); });
    }
    // The second number is a count, not an end line: `lines(10, 5)` stores start 10 and count 5.
    // Either may be `std::nullopt`, and the range is assigned even when both are.
    ToolBuilder& lines(std::optional<std::uint32_t> start, std::optional<std::uint32_t> count) {
        return set([=](ChatTimelineTool& t) { t.line_range = chat::contracts::ChatToolLineRange{start, count}; });
    }
    ToolBuilder& line_label() { return set([](ChatTimelineTool& t) { t.show_line_label = true; }); }
    ToolBuilder& attachment(chat::contracts::ChatTimelineAttachmentKind kind) {
        return set([=](ChatTimelineTool& t) { t.attachment_kind = kind; });
    }
    ToolBuilder& exchange(chat::contracts::ChatToolExchange e) {
        return set([&](ChatTimelineTool& t) { t.exchange = std::move(e); });
    }
    ToolBuilder& duration(std::uint64_t ms) { return set([=](ChatTimelineTool& t) { t.duration_ms = ms; }); }
    ToolBuilder& unsent(chat::contracts::ChatUnsentMark mark) {
        return set([=](ChatTimelineTool& t) { t.unsent_mark = mark; });
    }
    ToolBuilder& subagent_failure(chat::contracts::ChatSubagentOperation op) {
        return set([=](ChatTimelineTool& t) { t.failed_subagent_operation = op; });
    }

    // Returns a reference into the builder, so it must not outlive it. On a temporary chain such
    // as `tool("Read").value()`, it is valid until the end of the full expression.
    const ChatTimelineTool& value() const { return tool_; }
    // Returns a copy, so later changes to the builder do not reach it. Being implicit, it lets a
    // chain be passed straight to `call` or `output`, whose parameter is an optional tool record.
    operator ChatTimelineTool() const { return tool_; }  // NOLINT: builders read as values

private:
    // Every setter goes through here, which keeps the edit and the returned reference in one
    // place. The callable is run once, immediately, and is not stored.
    template <typename F>
    ToolBuilder& set(F&& change) {
        change(tool_);
        return *this;
    }

    ChatTimelineTool tool_;
};

inline ToolBuilder tool(std::string name) { return ToolBuilder(std::move(name)); }
// For cases where the name does not matter or is set to the unnamed marker afterwards.
inline ToolBuilder tool() { return ToolBuilder(); }

// An entry of the given kind around the tool, with the test home and no
// workspace; callers add what their case is about.
inline ActivityEntryValues entry(std::optional<ChatTimelineActivityKind> kind, std::optional<ChatTimelineTool> t,
                                 std::optional<std::string> text = std::nullopt) {
    ActivityEntryValues values;
    values.name = "Activity";
    values.activity_kind = kind;
    // `std::nullopt` is accepted as well, giving an entry with no tool record.
    values.tool = std::move(t);
    values.text = std::move(text);
    // Fixed to the test home so that expected paths do not depend on the machine: a case can use
    // `/home/tester/a.rs` and get the same result everywhere.
    values.home = std::string(kTestHome);
    return values;
}

// `call(tool("Read").action(1))` yields a tool-call entry whose record has the name "Read" and
// action 1, and whose text is absent. Passing `""` as the text gives a present, empty one instead.
inline ActivityEntryValues call(std::optional<ChatTimelineTool> t, std::optional<std::string> text = std::nullopt) {
    return entry(ChatTimelineActivityKind::ToolCall, std::move(t), std::move(text));
}

// Differs from `call` in the activity kind alone, so the same tool chain can be given to both to
// compare a call with its output.
inline ActivityEntryValues output(std::optional<ChatTimelineTool> t, std::optional<std::string> text = std::nullopt) {
    return entry(ChatTimelineActivityKind::ToolOutput, std::move(t), std::move(text));
}

} // namespace tovalo::testing::presentation
