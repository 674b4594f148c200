// Relay requests from mobile clients, from the frame to the one response.
//
// The receiver hands every "rpc.request" to handle_relay_rpc_request, which
// announces it, drops one without a client to answer, and starts one task for
// it (tracked by the client, so that a transport's end aborts it) inside the
// request's "relay_rpc_dispatch" span. The task waits for a permit of the
// method's class, binds the request to the desktop's signed-in user, runs the
// remote API under a time limit with the permit held for its work (a Git
// view puts it down while it waits for its repository's lane or its git, and
// takes one again to go on), and answers. Every
// failure is an error response to the same client and id; only an aborted
// task (the transport went) sends nothing.
//
// The two classes are process-wide: 2 permits for the 20 heavy methods, 8 for
// every other name, granted in arrival order.
#pragma once

#include "platform/async/sync.hpp"
#include "platform/async/task_fwd.hpp"
#include "remote_api/types.hpp"
#include "runtime/tracing.hpp"
#include "services/device_link_client/core/types.hpp"
#include "services/device_link_client/lifecycle/timings.hpp"
#include "services/device_link_client/relay/ws_sender.hpp"
#include "services/device_link_client/relay_client.hpp"

#include <array>
#include <expected>
#include <memory>
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::services::device_link_client::relay::server_message_handler::snapshot_and_rpc {

// How an error frame of the relay is taken, by its code.
enum class ServerErrorKind { EventRejected, ResumeInvalid, Incompatible, Other };

// The code trimmed, then compared exactly: "eventPayloadTooLarge",
// "invalidResume", "protocolUpdateRequired" and
// "invalidRelayProtocolVersion"; anything else (empty too) is Other.
ServerErrorKind classify_server_error(std::string_view code);

inline constexpr std::size_t kHeavyRelayRpcPermits = 2;
inline constexpr std::size_t kLightRelayRpcPermits = 8;

// The methods of the heavy class, compared exactly (case and all).
inline constexpr std::array<std::string_view, 20> kHeavyRelayRpcMethods = {
    "run.chatLoad",
    "run.chatLoadThread",
    "run.chatLoadPageBefore",
    "run.chatLoadThreadPageBefore",
    "run.chatReconcileSessions",
    "run.chatPreviewExistingSession",
    "run.chatFetchWebPageMarkdownPreview",
    "run.improveText",
    "files.readBinary",
    "files.readMediaRange",
    "files.readMediaRendition",
    "files.prepareMediaStream",
    "files.getPreviewMetadata",
    "files.getGitDiffDetail",
    "files.getGitFileDiffPatch",
    "files.saveChatAttachment",
    "files.beginChatAttachmentUpload",
    "files.appendChatAttachmentUploadChunk",
    "files.finishChatAttachmentUpload",
    "files.cancelChatAttachmentUpload",
};

// RELAY_HEAVY_RPC_SEMAPHORE for the heavy methods, RELAY_LIGHT_RPC_SEMAPHORE
// for every other name; both made on first use and kept for the process.
platform::async::Semaphore& relay_rpc_semaphore_for_method(std::string_view method);

enum class PermitRefusal {
    // No permit within the bound.
    Busy,
    // The semaphore was closed (it never is).
    Closed,
};

platform::async::Task<std::expected<platform::async::Permit, PermitRefusal>> acquire_relay_rpc_permit(
    std::string method, platform::async::Duration bound);

// The longer limit for "run.chatLoad" and "run.chatLoadThread" (exactly),
// the shorter one for every other method.
platform::async::Duration relay_rpc_dispatch_limit(std::string_view method, const lifecycle::RelayRpcTimings& timings);

// What a request's task needs of its client besides the request.
struct RelayRpcRunner {
    lifecycle::RelayRpcTimings timings;
    RemoteCommandDispatch dispatch;
    // Asked once a permit is had: a transport that is ending aborts its
    // requests one by one, and the permit of one aborted first may reach
    // another before its own abort does.
    std::weak_ptr<const RelayDeviceLinkClient> client;
};

// Announces the request ("relay-request-received" {"method"}), then, unless
// its "clientId" is blank (dropped unanswered), starts and tracks its task;
// the task takes its first step only once tracked, so that a client that is
// shutting down answers nothing.
// False (a request acknowledges no registration); NETWORK_ERROR "Device link
// client state is unavailable" without a relay client in the application's
// state. Never waits.
Result<bool> handle_relay_rpc_request(const std::shared_ptr<platform::shell::AppHandle>& app,
                                      core::types::RpcRequestPayload payload,
                                      const ws_sender::DeviceLinkControlSender& control_sender);

// The request's task. An exception that escapes its steps is logged and, when
// no response went out yet, answered with -32603 "Desktop request failed.";
// the permit is free again by then.
platform::async::Task<void> run_relay_rpc_request(std::shared_ptr<platform::shell::AppHandle> app,
                                                  ws_sender::DeviceLinkControlSender control_sender,
                                                  core::types::RpcRequestPayload payload,
                                                  remote_api::RpcRequest request, runtime::Span span,
                                                  RelayRpcRunner runner);

} // namespace tovalo::services::device_link_client::relay::server_message_handler::snapshot_and_rpc
