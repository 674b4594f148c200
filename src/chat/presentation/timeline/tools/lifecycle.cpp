/*
 * Joins the separate call and output rows of one tool call into a single row. A first pass over
 * the blocks indexes the positions of calls and outputs by trimmed call id; a second pass rebuilds
 * the list, merging a pair at the call's position and dropping the output. The merge starts from a
 * copy of the call and then follows one of two policies, one for recognized app tools and one for
 * other tools. Only ids with exactly one call and one output are paired, so ambiguous ids keep
 * their rows.
 */
#include "chat/presentation/timeline/tools/lifecycle.hpp"

#include "chat/presentation/content/app_tools/known_tools/call_presentations.hpp"
#include "chat/presentation/timeline/tools/exchange.hpp"
#include "utils/text/unicode.hpp"

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>

namespace tovalo::chat::presentation::timeline::tools::lifecycle {

namespace {

using content::app_tools::AppTool;
using models::blocks::ChatPresentationActivity;
using models::blocks::ChatPresentationActivityBlock;
using models::blocks::ChatPresentationActivityKind;
using models::blocks::ChatPresentationActivityLifecycle;
using models::blocks::ChatPresentationActivityStatus;
using models::blocks::ChatPresentationBlock;
using models::blocks::ChatPresentationDetailFormat;
using models::blocks::ChatPresentationFileReference;

bool tool_lifecycle_non_blank(const std::optional<std::string>& text) {
    return text && !utils::text::is_blank(*text);
}

// The trimmed call id of a "tool" row with a lifecycle, none otherwise.
std::optional<std::string_view> tool_lifecycle_call_id(const ChatPresentationActivity& activity) {
    if (activity.kind != ChatPresentationActivityKind::Tool || !activity.lifecycle || !activity.tool_call_id) {
        return std::nullopt;
    }
    const std::string_view id = utils::text::trim(*activity.tool_call_id);
    if (id.empty()) return std::nullopt;
    // The view points into the activity's own tool_call_id, so it must not be used once that
    // activity is moved from or changed.
    return id;
}

// Keeps the existing references in place and appends the unseen ones in their order. Inserting as
// it goes also drops repeats within the incoming list.
void append_new_paths(std::vector<ChatPresentationFileReference>& into,
                      const std::vector<ChatPresentationFileReference>& incoming) {
    std::unordered_set<std::string> paths;
    for (const auto& reference : into) paths.insert(reference.path);
    for (const auto& reference : incoming) {
        if (paths.insert(reference.path).second) into.push_back(reference);
    }
}

void combine_as_app_tool(ChatPresentationActivity& result, AppTool tool, const ChatPresentationActivity& call,
                         const ChatPresentationActivity& output) {
    result.app_tool = tool;
    // An app tool output without a status is taken as completed; the generic merge instead copies
    // the missing status as it is.
    result.status = output.status.value_or(ChatPresentationActivityStatus::Completed);
    // For this tool the output's references replace those copied from the call; for the others
    // they are added to them.
    if (tool == AppTool::CreateExplainerVideo) {
        result.file_references = output.file_references;
        result.explainer_video = output.explainer_video;
    } else {
        append_new_paths(result.file_references, output.file_references);
    }
    // An output titled with the tool's generic wording says less than the call's title.
    const auto generic =
        content::app_tools::known_tools::call_presentations::call_presentation(tool, nullptr, std::nullopt);
    result.title = output.title == generic.title ? call.title : output.title;
    // The output's wording comes first here, the reverse of the generic merge, where the call's
    // subtitle is preferred.
    result.subtitle = tool_lifecycle_non_blank(output.subtitle) ? output.subtitle : call.subtitle;
    result.body = tool_lifecycle_non_blank(output.body) ? output.body : call.body;
    result.display.signal = output.display.signal;
    // A completed notification keeps the detail of its call; with any other status the output's
    // detail takes over.
    const bool keep_call_detail =
        tool == AppTool::SendMobileNotification && result.status == ChatPresentationActivityStatus::Completed;
    if (output.detail && !keep_call_detail) result.detail = output.detail;
    if (output.message) result.message = output.message;
}

// Expects result to be a copy of call already, so a field not assigned here keeps the call's
// value. Details are joined only if both have text and the output's is not self-contained. A blank
// output leaves the call's detail alone, and a blank call detail gives way to the output's.
void combine_generically(ChatPresentationActivity& result, const ChatPresentationActivity& call,
                         const ChatPresentationActivity& output) {
    if (output.detail) {
        const auto& out = *output.detail;
        if (!call.detail || out.self_contained) {
            result.detail = out;
        } else if (utils::text::is_blank(call.detail->content)) {
            result.detail = out;
        } else if (!utils::text::is_blank(out.content)) {
            auto detail = out;
            detail.title = call.detail->title;
            detail.path_label = call.detail->path_label ? call.detail->path_label : out.path_label;
            // The joined text has headings around both parts, so the format of either part no
            // longer fits the whole.
            detail.format = ChatPresentationDetailFormat::Plaintext;
            detail.content = exchange::request_and_result_text(
                call.detail->content, out.content, output.status == ChatPresentationActivityStatus::Failed);
            // Marks the text as already holding its request, so a later merge that gets it as
            // output takes it whole instead of putting it under another "Result" heading.
            detail.self_contained = true;
            result.detail = std::move(detail);
        }
    }
    if (tool_lifecycle_non_blank(output.body)) result.body = output.body;
    result.subtitle = tool_lifecycle_non_blank(call.subtitle) ? call.subtitle : output.subtitle;
    append_new_paths(result.file_references, output.file_references);
    result.display.signal = output.display.signal;
    result.status = output.status;
    // These last three fields only fill gaps: a value the call already has is kept.
    if (!result.working_directory) result.working_directory = output.working_directory;
    if (!result.duration_ms) result.duration_ms = output.duration_ms;
    if (!result.unsent_mark) result.unsent_mark = output.unsent_mark;
}

} // namespace

ChatPresentationActivity merge_tool_call_activity_with_output(const ChatPresentationActivity& call,
                                                              const ChatPresentationActivity& output) {
    ChatPresentationActivity result = call;
    // The merged row counts as an output, so running the block merge again finds no call to pair
    // with it.
    result.lifecycle = ChatPresentationActivityLifecycle::Output;
    const std::optional<AppTool> chosen = call.app_tool ? call.app_tool : output.app_tool;
    // One side naming an app tool is enough. If both name one and they differ, the generic merge
    // is used, and the result keeps the call's app tool from the copy.
    if (chosen && (!output.app_tool || output.app_tool == chosen)) {
        combine_as_app_tool(result, *chosen, call, output);
    } else {
        combine_generically(result, call, output);
    }
    return result;
}

// Accepts the two rows in either order and always hands the call over first. Rows with different
// ids, two calls or two outputs give none.
std::optional<ChatPresentationActivity> merge_tool_lifecycle_activities(const ChatPresentationActivity& a,
                                                                        const ChatPresentationActivity& b) {
    const auto a_id = tool_lifecycle_call_id(a);
    const auto b_id = tool_lifecycle_call_id(b);
    if (!a_id || !b_id || *a_id != *b_id) return std::nullopt;
    if (*a.lifecycle == ChatPresentationActivityLifecycle::Output && *b.lifecycle == ChatPresentationActivityLifecycle::Call) {
        return merge_tool_call_activity_with_output(b, a);
    }
    if (*a.lifecycle == ChatPresentationActivityLifecycle::Call && *b.lifecycle == ChatPresentationActivityLifecycle::Output) {
        return merge_tool_call_activity_with_output(a, b);
    }
    return std::nullopt;
}

std::vector<ChatPresentationBlock> merge_tool_lifecycle_blocks(std::vector<ChatPresentationBlock> blocks) {
    std::unordered_map<std::string, std::vector<std::size_t>> calls;
    std::unordered_map<std::string, std::vector<std::size_t>> outputs;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const auto* activity_block = std::get_if<ChatPresentationActivityBlock>(&blocks[i].value);
        if (!activity_block) continue;
        const auto id = tool_lifecycle_call_id(activity_block->activity);
        if (!id) continue;
        auto& index = *activity_block->activity.lifecycle == ChatPresentationActivityLifecycle::Call ? calls : outputs;
        // The id is copied into the map key because the view depends on a block that the second
        // pass may move away.
        index[std::string(*id)].push_back(i);
    }
    // Without at least one call and one output no pair can exist, so the blocks go back untouched.
    if (calls.empty() || outputs.empty()) return blocks;

    // The output position of each id with exactly one call and one output.
    auto single_pair_output = [&](std::string_view id) -> std::optional<std::size_t> {
        const auto call = calls.find(std::string(id));
        const auto output = outputs.find(std::string(id));
        if (call == calls.end() || output == outputs.end()) return std::nullopt;
        // With a repeated id there is no telling which output belongs to which call, so those rows
        // stay separate.
        if (call->second.size() != 1 || output->second.size() != 1) return std::nullopt;
        return output->second.front();
    };

    std::vector<ChatPresentationBlock> result;
    result.reserve(blocks.size());
    for (auto& block : blocks) {
        auto* activity_block = std::get_if<ChatPresentationActivityBlock>(&block.value);
        const auto id = activity_block ? tool_lifecycle_call_id(activity_block->activity) : std::nullopt;
        // Looked up before the block is moved, since id still points into it.
        const auto output_position = id ? single_pair_output(*id) : std::nullopt;
        if (!output_position) {
            result.push_back(std::move(block));
            continue;
        }
        // The output's content appears in the call's row, so [call, text, output] becomes [merged,
        // text] and [output, text, call] becomes [text, merged].
        if (*activity_block->activity.lifecycle == ChatPresentationActivityLifecycle::Output) continue;
        // The output sits later or earlier in `blocks`; it has not been moved
        // from, since outputs of paired ids are never appended.
        const auto& output_block = std::get<ChatPresentationActivityBlock>(blocks[*output_position].value);
        if (auto merged = merge_tool_lifecycle_activities(activity_block->activity, output_block.activity)) {
            // Only the activity is replaced; the block keeps the call's id, source order and
            // timestamp.
            activity_block->activity = std::move(*merged);
        }
        result.push_back(std::move(block));
    }
    return result;
}

} // namespace tovalo::chat::presentation::timeline::tools::lifecycle
