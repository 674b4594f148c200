/*
 * Classifies the tools of timeline entries in place by tool name, activity kind and body text.
 * Each entry with an activity has its tool record taken out, given a mark and a kind where the
 * name allows, and put back unless it holds nothing. The two follow separate rules: a mark already
 * present is kept, while the kind is worked out anew on every pass. A plan mark also makes the
 * body be read as a JSON plan, and a body that cannot be read leaves the tool without a live plan.
 */
#include "agents/codex/rows/tool_marks.hpp"

#include "chat/presentation/models/text/text.hpp"
#include "platform/json/json.hpp"
#include "platform/text/ascii.hpp"
#include "utils/text/unicode.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace tovalo::agents::codex::rows::tool_marks {

using chat::contracts::ChatLivePlan;
using chat::contracts::ChatLivePlanStep;
using chat::contracts::ChatLivePlanStepStatus;
using chat::contracts::ChatTimelineActivityKind;
using chat::contracts::ChatTimelineTool;
using chat::contracts::CodexToolKind;
using chat::contracts::CodexToolMark;
namespace json = platform::json;

namespace {

constexpr std::array<std::string_view, 2> kUpdatePlanPayloadFields{"explanation", "plan"};
constexpr std::array<std::string_view, 2> kUpdatePlanStepFields{"step", "status"};

// Tool names are lower-cased before the comparison, so they must be written in lower case here.
// The array size must match the number of rows: a larger one would add rows with an empty name,
// which a blank tool name would match.
constexpr std::array<std::pair<std::string_view, CodexToolKind>, 12> kCodexToolKinds{{
    {"exec_command", CodexToolKind::Command},
    {"shell_command", CodexToolKind::Command},
    {"apply_patch", CodexToolKind::ApplyPatch},
    {"write_stdin", CodexToolKind::WriteStdin},
    {"update_plan", CodexToolKind::UpdatePlan},
    {"view_image", CodexToolKind::ViewImage},
    {"request_user_input", CodexToolKind::RequestUserInput},
    {"spawn_agent", CodexToolKind::SpawnAgent},
    {"wait_agent", CodexToolKind::WaitAgent},
    {"close_agent", CodexToolKind::CloseAgent},
    {"resume_agent", CodexToolKind::ResumeAgent},
    {"send_input", CodexToolKind::SendInput},
}};

std::string ascii_lowered(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), platform::text::ascii_lower);
    return out;
}

// Both fields stay optional here; live_plan_step decides later whether a step without usable text
// is dropped.
Result<UpdatePlanStep> read_update_plan_step(const json::Json& value) {
    auto reader = TRY(json::ObjectReader::open_record(value, "struct UpdatePlanStep", kUpdatePlanStepFields, 2));
    UpdatePlanStep step;
    step.step = TRY(reader.optional_string("step"));
    step.status = TRY(reader.optional_string("status"));
    return step;
}

// The mark a named call gets when it has none: in progress, write_stdin and
// apply_patch are typed input and a patch; otherwise a name that speaks of
// update_plan (spaces and hyphens read as "_") is a plan, and the two command
// tools are commands.
std::optional<CodexToolMark> mark_for_name(std::string_view name, bool in_progress) {
    // When not in progress, write_stdin and apply_patch match nothing further down and get no
    // mark, while "Update-Plan" becomes "update_plan" and is a plan in either state.
    const std::string lowered = ascii_lowered(name);
    if (in_progress && lowered == "write_stdin") return CodexToolMark::StdinInput;
    if (in_progress && lowered == "apply_patch") return CodexToolMark::Patch;
    std::string normalized = lowered;
    std::ranges::replace_if(normalized, [](char c) { return c == ' ' || c == '-'; }, '_');
    if (normalized.find("update_plan") != std::string::npos) return CodexToolMark::Plan;
    if (lowered == "exec_command" || lowered == "shell_command") return CodexToolMark::Command;
    return std::nullopt;
}

// Keystrokes that show nothing (an interrupt, end of input, a bare Enter)
// poll or control the running command rather than type into it.
CodexToolMark stdin_mark_for_body(const std::optional<std::string>& body) {
    if (!body) return CodexToolMark::StdinInput;
    const auto value = json::parse(utils::text::trim(*body));
    if (!value) return CodexToolMark::StdinInput;
    // This views into the parsed value and must not outlive it. It stays empty when the JSON is no
    // object or has no text under "chars", which counts as control, whereas a body that is not
    // JSON counts as input.
    std::string_view chars;
    if (value->is_object()) {
        const auto member = value->find("chars");
        if (member != value->end() && member->is_string()) chars = member->get_ref<const std::string&>();
    }
    if (chars.empty()) return CodexToolMark::StdinControl;
    if (chars.size() == 1) {
        const char c = chars.front();
        return c == '\x03' || c == '\x04' || c == '\n' || c == '\r' ? CodexToolMark::StdinControl
                                                                     : CodexToolMark::StdinInput;
    }
    // "\r\n" is the one longer text that counts as control; "\n\n" or "ls\n" is input.
    return chars == "\r\n" ? CodexToolMark::StdinControl : CodexToolMark::StdinInput;
}

// Drops any prefix up to the last dot, so "functions.Exec_Command" is looked up as "exec_command"
// and gives Command.
std::optional<CodexToolKind> kind_for_name(std::string_view name) {
    const auto dot = name.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? name : name.substr(dot + 1);
    const std::string lowered = ascii_lowered(utils::text::trim(last));
    for (const auto& [tool, kind] : kCodexToolKinds) {
        if (tool == lowered) return kind;
    }
    return std::nullopt;
}

void mark_tool(ChatTimelineTool& tool, bool in_progress, const std::optional<std::string>& body) {
    const auto* name = std::get_if<std::string>(&tool.tool_name);
    // Only a mark made here is refined by the body; a StdinInput that was already set stays.
    if (name != nullptr && !tool.codex_mark) {
        tool.codex_mark = mark_for_name(*name, in_progress);
        if (tool.codex_mark == CodexToolMark::StdinInput) tool.codex_mark = stdin_mark_for_body(body);
    }
    tool.codex_kind = name != nullptr ? kind_for_name(*name) : std::nullopt;
    // A plan mark that was set earlier also lands here, so the live plan is rebuilt from the
    // current body on each pass.
    if (tool.codex_mark == CodexToolMark::Plan) update_plan_snapshot(tool, body);
}

} // namespace

Result<UpdatePlanPayload> read_update_plan_payload(const nlohmann::json& value) {
    auto reader = TRY(json::ObjectReader::open_record(value, "struct UpdatePlanPayload", kUpdatePlanPayloadFields, 2));
    UpdatePlanPayload payload;
    // Missing members take their defaults, but null does not stand for missing here.
    if (const auto* explanation = reader.find("explanation")) payload.explanation = TRY(json::read_string(*explanation));
    if (const auto* plan = reader.find("plan")) payload.plan = TRY(json::read_array(*plan, read_update_plan_step));
    return payload;
}

std::optional<ChatLivePlanStep> live_plan_step(const UpdatePlanStep& step) {
    if (!step.step) return std::nullopt;
    const std::string_view text = utils::text::trim(*step.step);
    if (text.empty()) return std::nullopt;
    const std::string_view status = step.status ? utils::text::trim(*step.status) : std::string_view();
    // Status words match exactly, so "done", "Completed" or a missing status gives Pending.
    const ChatLivePlanStepStatus live_status = status == "completed"     ? ChatLivePlanStepStatus::Completed
                                               : status == "in_progress" ? ChatLivePlanStepStatus::InProgress
                                                                         : ChatLivePlanStepStatus::Pending;
    return ChatLivePlanStep{std::string(text), live_status};
}

void update_plan_snapshot(ChatTimelineTool& tool, const std::optional<std::string>& body) {
    // Cleared first so that every early return below leaves no plan from an earlier body.
    tool.live_plan = std::nullopt;
    if (!body) return;
    const auto canonical = chat::presentation::models::text::canonicalize_presentation_text(*body);
    if (!canonical) return;
    const auto payload = json::read_text(utils::text::trim(*canonical), read_update_plan_payload);
    if (!payload) return;
    ChatLivePlan plan;
    for (const auto& step : payload->plan) {
        if (auto live = live_plan_step(step)) plan.steps.push_back(std::move(*live));
    }
    // An explanation alone makes no live plan; at least one step with text is needed.
    if (plan.steps.empty()) return;
    plan.explanation = payload->explanation;
    tool.live_plan = std::move(plan);
}

void mark_codex_timeline_entries(std::span<chat::contracts::ChatTimelineEntry> entries) {
    for (auto& entry : entries) {
        if (!entry.activity) continue;
        auto& activity = *entry.activity;
        // When there was a tool, the optional still holds a moved-from one after this, so both
        // branches below must assign it.
        ChatTimelineTool tool = activity.tool ? std::move(*activity.tool) : ChatTimelineTool{};
        mark_tool(tool, activity.activity_kind == ChatTimelineActivityKind::ToolCall, activity.output_text);
        // A record that holds nothing is dropped, so that marking adds no empty tool to an activity.
        if (tool == ChatTimelineTool{}) {
            activity.tool = std::nullopt;
        } else {
            activity.tool = std::move(tool);
        }
    }
}

} // namespace tovalo::agents::codex::rows::tool_marks
