// The tool record of a timeline activity: what the history readers and the
// live recorder know of one tool call or tool output. Internal to the
// timeline: the presentation reads it and never writes it back.
#pragma once

#include "chat/contracts/attachment_kind.hpp"
#include "chat/contracts/tool.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace tovalo::chat::contracts {

// Why a command row has no output to offer, carried unchanged from the tool
// record onto the row and through the merges: the run was interrupted, timed
// out after `timeout_ms`, or its output was not saved.
struct ChatUnsentMark {
    enum class Kind : std::uint8_t { Interrupted, TimedOut, OutputNotSaved };
    Kind kind = Kind::Interrupted;
    std::uint64_t timeout_ms = 0;  // only for TimedOut

    static ChatUnsentMark interrupted() { return {Kind::Interrupted, 0}; }
    static ChatUnsentMark timed_out(std::uint64_t ms) { return {Kind::TimedOut, ms}; }
    static ChatUnsentMark output_not_saved() { return {Kind::OutputNotSaved, 0}; }

    bool operator==(const ChatUnsentMark&) const = default;
};

struct ChatToolResultNotSaved {
    bool operator==(const ChatToolResultNotSaved&) const = default;
};

struct ChatToolExchange {
    std::optional<std::string> arguments;
    std::optional<std::string> error;
    // Absent, not saved, or the result text.
    std::variant<std::monostate, ChatToolResultNotSaved, std::string> result;

    bool operator==(const ChatToolExchange&) const = default;
};

// What a tool call was about.
struct ChatToolSubject {
    struct SearchQuery {
        std::string query;
        bool operator==(const SearchQuery&) const = default;
    };
    struct FilePattern {
        std::string pattern;
        bool operator==(const FilePattern&) const = default;
    };
    struct Fetch {
        std::string url;
        std::optional<std::string> detail;
        bool operator==(const Fetch&) const = default;
    };
    struct Action {
        std::string action;
        bool operator==(const Action&) const = default;
    };
    struct Actions {
        std::string first;
        std::optional<std::string> url;
        std::uint64_t further = 0;  // how many more actions
        bool operator==(const Actions&) const = default;
    };
    struct OpenPage {
        std::string page;
        bool operator==(const OpenPage&) const = default;
    };
    struct FindText {
        std::string pattern;
        std::optional<std::string> location;
        bool operator==(const FindText&) const = default;
    };
    struct FindIn {
        std::string location;
        bool operator==(const FindIn&) const = default;
    };
    std::variant<SearchQuery, FilePattern, Fetch, Action, Actions, OpenPage, FindText, FindIn> value;

    bool operator==(const ChatToolSubject&) const = default;
};

struct ChatToolUnnamed {
    bool operator==(const ChatToolUnnamed&) const = default;
};

enum class ChatToolOutputStatus : std::uint8_t { Error, Declined, Success };

enum class ChatToolCategory : std::uint8_t { Command, Category1, Category2, Edit, WebSearch, Plan };

enum class ChatSubagentOperation : std::uint8_t { Start, SendInstructions, Resume, CheckStatus, Close, Interrupt };

// What the Codex projection knows of a call beyond its name: how the
// presentation is to treat it (a command, text typed into a running command, a
// keystroke that only polls or controls it, a patch, a plan update).
enum class CodexToolMark : std::uint8_t { Command, StdinInput, StdinControl, Patch, Plan };

// Which Codex tool a call named, from the last segment of its name.
enum class CodexToolKind : std::uint8_t {
    Command, ApplyPatch, WriteStdin, UpdatePlan, ViewImage, RequestUserInput, SpawnAgent, WaitAgent, CloseAgent,
    ResumeAgent, SendInput
};

struct ChatToolLineRange {
    std::optional<std::uint32_t> start;
    std::optional<std::uint32_t> count;

    bool operator==(const ChatToolLineRange&) const = default;
};

struct ChatTimelineTool {
    std::optional<std::uint64_t> duration_ms;
    std::optional<ChatUnsentMark> unsent_mark;
    std::optional<ChatLivePlan> live_plan;
    std::optional<std::string> subject_text;
    std::optional<std::string> url;
    std::optional<std::string> command_description;
    std::optional<std::string> file_path;
    std::optional<std::string> search_directory;
    std::optional<std::string> source_path;
    // Absent, unnamed, or a name.
    std::variant<std::monostate, ChatToolUnnamed, std::string> tool_name;
    std::optional<ChatToolExchange> exchange;
    std::optional<ChatExplainerVideo> explainer_video;
    std::optional<ChatToolSubject> subject;
    std::optional<ChatToolLineRange> line_range;
    bool verbatim_detail = false;
    bool json_arguments = false;
    bool show_line_label = false;
    ChatToolOutputStatus output_status = ChatToolOutputStatus::Success;
    std::optional<ChatTimelineAttachmentKind> attachment_kind;
    std::optional<ChatToolCategory> category;
    std::optional<ChatSubagentOperation> failed_subagent_operation;
    std::optional<std::uint8_t> action;  // one of the 60 action kinds, 0 to 59
    std::optional<CodexToolMark> codex_mark;
    std::optional<CodexToolKind> codex_kind;

    bool operator==(const ChatTimelineTool&) const = default;
};

} // namespace tovalo::chat::contracts
