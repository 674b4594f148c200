// The timed write of every approval response, through a writer the actor's
// app-server provides (tests script their own).
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>

namespace tovalo::agents::codex::app_server::transport::process {
class CodexAppServer;
}

namespace tovalo::agents::codex::app_server::actor::approvals {

inline constexpr std::chrono::seconds kApprovalWriteTimeout{5};

class ApprovalResponseWriter {
public:
    virtual ~ApprovalResponseWriter();
    virtual platform::async::Task<Result<void>> write_message(nlohmann::json message) = 0;
};

// Writes one line to the app-server child.
class AppServerResponseWriter final : public ApprovalResponseWriter {
public:
    explicit AppServerResponseWriter(transport::process::CodexAppServer& server) : server_(server) {}
    platform::async::Task<Result<void>> write_message(nlohmann::json message) override;

private:
    transport::process::CodexAppServer& server_;
};

namespace cleanup {
// At most 5 s: "Timed out writing codex app-server approval response after 5
// seconds"; other write errors unchanged.
platform::async::Task<Result<void>> write_approval_response(ApprovalResponseWriter& writer, nlohmann::json message);
} // namespace cleanup

} // namespace tovalo::agents::codex::app_server::actor::approvals
