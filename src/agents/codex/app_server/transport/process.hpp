// One running Codex app-server child: started, introduced, read from and
// written to line by line, and stopped. Owned by one task at a time: the
// start sequence, then the actor.
#pragma once

#include "agents/codex/app_server/transport/line_splitter.hpp"
#include "agents/codex/app_server/transport/orphans.hpp"
#include "agents/codex/auth/owned_runtime.hpp"
#include "error/app_error.hpp"
#include "platform/async/runtime.hpp"

#include <nlohmann/json_fwd.hpp>

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::platform::process {
class AsyncChild;
}

namespace tovalo::agents::codex::app_server::transport::stderr_drain {
struct StderrTail;
}

namespace tovalo::agents::codex::app_server::transport::process {

inline constexpr std::chrono::seconds kHandshakeTimeout{30};
inline constexpr std::chrono::seconds kShutdownGrace{2};
inline constexpr std::chrono::seconds kActorWriteTimeout{5};
inline constexpr std::size_t kPendingNotificationLimit = 4096;
// One message of the app-server is read whole before it is parsed; this bounds
// what a child that never ends its line can make us hold.
inline constexpr std::size_t kStdoutLineBytes = 64 * 1024 * 1024;
// How long the report of a closed output waits for the error stream to end,
// and how soon the child must have begun to exit for it to wait at all.
inline constexpr std::chrono::milliseconds kStderrEndWait{2000};
inline constexpr std::chrono::milliseconds kStderrExitGrace{50};

// Request ids of every app-server and client of the process: unique, never reused.
std::uint64_t next_request_id();

// The required protocol extensions, in the order the error names them.
const std::vector<std::string_view>& required_protocol_extensions();
Result<void> validate_required_protocol_extensions(const nlohmann::json& result);

std::filesystem::path pid_file_path(const auth::owned_runtime::AppOwnedCodexRuntime& runtime);

class CodexAppServer {
public:
    // Starts and initialises the app-server of `runtime`. Its limits follow
    // the clock of `rt` (null: the shared runtime), on whose executor the
    // child's pipes live.
    static platform::async::Task<Result<std::unique_ptr<CodexAppServer>>> spawn_with_runtime(
        auth::owned_runtime::AppOwnedCodexRuntime runtime, platform::async::Runtime* rt = nullptr);
    // Gives the child 2 s to end, then kills it; the child is reaped. Never fails.
    static platform::async::Task<void> shutdown(std::unique_ptr<CodexAppServer> server);
    // The same stop for an owner that keeps the server object alive itself.
    platform::async::Task<void> stop_child();
    // SIGKILL through the child's pidfd, callable from any thread while the
    // owner is busy; does nothing once the child has been reaped.
    std::function<void()> kill_switch() const;

    ~CodexAppServer();
    CodexAppServer(const CodexAppServer&) = delete;
    CodexAppServer& operator=(const CodexAppServer&) = delete;

    platform::async::Task<Result<void>> write_message(nlohmann::json value);
    // The next message; waits without limit. Cancelling it mid-line loses nothing.
    platform::async::Task<Result<nlohmann::json>> read_message();
    platform::async::Task<Result<void>> notify(std::string method, nlohmann::json params);
    // The direct request, used only before an actor owns the server.
    platform::async::Task<Result<nlohmann::json>> request(std::string method, nlohmann::json params);
    // Declines approvals and refuses other server requests, within the actor's
    // write limit; false when `message` is not a server request.
    platform::async::Task<Result<bool>> handle_server_request_if_needed(nlohmann::json message);
    void push_pending_notification(nlohmann::json message);
    // Handed to the actor once, in arrival order.
    std::vector<nlohmann::json> take_pending_notifications();
    std::size_t pending_notification_count() const;

    std::string stderr_tail_text() const;
    pid_t id() const;
    // True once a write was abandoned after part of its line had reached the
    // pipe: the child's input no longer sits on a line boundary, for good.
    bool input_torn() const { return input_torn_; }

private:
    CodexAppServer(std::unique_ptr<platform::process::AsyncChild> child, orphans::PidFileRecord pid_record,
                   std::shared_ptr<stderr_drain::StderrTail> tail, platform::async::Runtime& rt);
    platform::async::Task<Result<void>> handshake();
    platform::async::Task<Result<void>> write_line(std::string line);
    // Waits, briefly, for the error stream's last lines.
    platform::async::Task<void> stderr_ended();
    friend platform::async::Task<Result<void>> write_app_server_message(CodexAppServer& server,
                                                                       nlohmann::json message);

    std::unique_ptr<platform::process::AsyncChild> child_;
    orphans::PidFileRecord pid_record_;
    std::shared_ptr<stderr_drain::StderrTail> tail_;
    platform::async::Runtime* rt_;
    std::array<char, 8192> read_buffer_{};
    // One byte over the limit, so that a line cut at the limit is known as too long.
    lines::LineSplitter lines_{kStdoutLineBytes + 1};
    bool stdout_closed_ = false;
    // Each early notification keeps the kind found once on arrival: a full
    // queue looks for one to evict on every push.
    struct PendingNotification;
    std::vector<PendingNotification> pending_;
    std::size_t pending_non_terminal_ = 0;
    bool input_torn_ = false;
};

// A write of the actor: at most 5 s, else "Timed out writing to codex
// app-server after 5 seconds" (see CodexAppServer::input_torn).
platform::async::Task<Result<void>> write_app_server_message(CodexAppServer& server, nlohmann::json message);

// {"id","method","params"}; "params" only when not null.
nlohmann::json client_request_message(std::uint64_t id, std::string_view method, const nlohmann::json& params);

} // namespace tovalo::agents::codex::app_server::transport::process
