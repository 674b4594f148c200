// What a client asks of its app-server's actor: one command per operation,
// each with the one-shot slot its sender waits on, if any.
#pragma once

#include "agents/codex/app_server/actor/pending.hpp"
#include "agents/codex/app_server/approvals/resolution.hpp"
#include "chat/approvals/models.hpp"
#include "platform/async/channel.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tovalo::agents::codex::app_server::client {

using actor::pending::CodexAppServerTurnStart;
using chat::approvals::models::ChatApprovalRequest;
using notification_routing::delivery::NotificationSender;

inline constexpr std::size_t kCommandCapacity = 256;

struct AbandonTurn {
    std::string thread_id;
    std::string turn_id;
    std::uint64_t request_id = 0;
};
struct ForgetTurnRoute {
    std::string thread_id;
    std::string turn_id;
};
struct Request {
    std::string method;
    platform::async::Duration timeout{};
    nlohmann::json params;
    std::uint64_t request_id = 0;
    platform::async::OneshotSender<Result<nlohmann::json>> reply;
};
struct ClaimApproval {
    ChatApprovalRequest request;
    platform::async::OneshotSender<Result<bool>> reply;
};
struct DeclineApprovals {
    std::vector<ChatApprovalRequest> requests;
    platform::async::OneshotSender<Result<void>> reply;
};
struct ResolveApproval {
    CodexAppServerApprovalResolution resolution;
    platform::async::OneshotSender<Result<void>> reply;
};
struct ResumeTurn {
    std::string thread_id;
    std::optional<std::string> expected_turn_id;
    nlohmann::json params;
    NotificationSender reader;
    std::uint64_t request_id = 0;
    platform::async::OneshotSender<Result<std::optional<nlohmann::json>>> reply;
    // Without an expected turn: no turn older than this one is chosen.
    std::optional<std::string> not_before_turn_id = std::nullopt;
};
struct StartTurn {
    std::string thread_id;
    nlohmann::json params;
    NotificationSender reader;
    std::uint64_t request_id = 0;
    platform::async::OneshotSender<Result<CodexAppServerTurnStart>> reply;
};
// Answered once the child has been shut down.
struct Shutdown {
    platform::async::OneshotSender<std::monostate> reply;
};

using CodexAppServerCommand = std::variant<AbandonTurn, ForgetTurnRoute, Request, ClaimApproval, DeclineApprovals,
                                           ResolveApproval, ResumeTurn, StartTurn, Shutdown>;

} // namespace tovalo::agents::codex::app_server::client
