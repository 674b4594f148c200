/*
 * Builds the timeline block for one permission request, filling two parts from the same data: an
 * activity with the row's wording, and an approval record with the request's details. The request
 * arrives by value and is used up on the way: fields needed in both parts are copied into the
 * block or activity first, then moved into the approval. Paths pass through the shared display
 * roots, and a broad access rule becomes one line of text through the local helpers.
 */
#include "chat/presentation/timeline/approvals/approval_rows.hpp"

#include "chat/presentation/content/files/path_resolver/display_path.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tovalo::chat::presentation::timeline::approvals {

using chat::approvals::models::ChatApprovalBroadAccess;
using chat::approvals::models::ChatApprovalRequest;
using models::blocks::ChatPresentationActivity;
using models::blocks::ChatPresentationActivityDisplayMode;
using models::blocks::ChatPresentationActivityKind;
using models::blocks::ChatPresentationTextStyle;
using models::timeline_blocks::ChatTimelineActivityBlock;
using models::timeline_blocks::ChatTimelineApproval;
using models::timeline_blocks::ChatTimelineBlockOrigin;
using models::timeline_blocks::TurnMetadata;

namespace {

// Compact JSON; bytes that are not UTF-8 become U+FFFD instead of failing.
std::string json_text(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The words and the host go through JSON, so they come out quoted and escaped: words "git" and
// "push" give `Command prefix ["git","push"]`. Any alternative other than a command prefix is
// taken to be a network host, and std::get throws std::bad_variant_access if it is not, so a new
// alternative needs its own branch before that line.
std::string broad_access_text(const ChatApprovalBroadAccess& rule) {
    if (const auto* prefix = std::get_if<ChatApprovalBroadAccess::CommandPrefix>(&rule.value)) {
        return fmt::format("Command prefix {}", json_text(prefix->words));
    }
    const auto& host = std::get<ChatApprovalBroadAccess::NetworkHost>(rule.value);
    return fmt::format("Network host {}", json_text(host.host));
}

} // namespace

ChatTimelineActivityBlock approval_timeline_block(std::string run_id, ChatApprovalRequest request,
                                                  ChatTimelineApprovalStatus status,
                                                  const std::optional<std::string>& project_root) {
    namespace path_resolver = content::files::path_resolver;
    const path_resolver::DisplayPathRoots roots{project_root, path_resolver::home_directory()};

    ChatTimelineActivityBlock block;
    // The id is asked for while the request is still whole; the moves into the approval below
    // empty its id fields.
    block.id = request.block_id();
    block.origin = ChatTimelineBlockOrigin::Live;
    block.run_id = std::move(run_id);
    block.timestamp = request.started_at_ms;
    // The turn id is copied here because the approval takes the original further down.
    block.turn_metadata = TurnMetadata{request.turn_id, std::nullopt, std::nullopt};

    ChatPresentationActivity activity;
    // Only Pending has its own title; every other status reads as a decision, and the exact one is
    // kept in the approval's status.
    activity.title = status == ChatTimelineApprovalStatus::Pending ? "Permission required" : "Permission decision";
    activity.kind = ChatPresentationActivityKind::Event;
    // The reason and the network host are copies for the same cause: the approval moves both out
    // later, so this part has to stay ahead of it.
    activity.subtitle = request.reason;
    activity.display.signal = request.network_host;
    activity.display.mode = ChatPresentationActivityDisplayMode::Default;
    activity.display.summary_style = ChatPresentationTextStyle::Plaintext;

    ChatTimelineApproval approval;
    approval.request_id = std::move(request.request_id);
    approval.thread_id = std::move(request.thread_id);
    approval.turn_id = std::move(request.turn_id);
    approval.item_id = std::move(request.item_id);
    approval.kind = request.kind;
    approval.status = status;
    approval.command = std::move(request.command);
    if (request.cwd) {
        // A result of "." stands for the project folder itself and leaves the field unset. The
        // grant root below has no such test, so it is set whenever the request names one.
        std::string shown = path_resolver::display_path(*request.cwd, roots);
        if (shown != ".") approval.cwd = std::move(shown);
    }
    approval.environment_id = std::move(request.environment_id);
    approval.reason = std::move(request.reason);
    if (request.grant_root) approval.grant_root = path_resolver::display_path(*request.grant_root, roots);
    approval.network_host = std::move(request.network_host);
    approval.network_protocol = std::move(request.network_protocol);
    approval.permissions = std::move(request.permissions);
    if (request.broad_access_rule) approval.broad_access_rule = broad_access_text(*request.broad_access_rule);
    // Decisions are stored by their wire names, in the order in which the request offers them.
    for (const auto decision : request.available_decisions) {
        approval.available_decisions.emplace_back(chat::approvals::models::wire_name(decision));
    }

    block.approval = std::move(approval);
    block.activity = std::move(activity);
    block.source_order = contracts::TimelineSourceOrder::next_live();
    return block;
}

} // namespace tovalo::chat::presentation::timeline::approvals
