/*
 * Writes approval responses to the app-server under a time limit, so that a stalled write cannot
 * hold up its caller without end; the plain writer only forwards to the server.
 */
#include "agents/codex/app_server/actor/approvals/cleanup.hpp"

#include "agents/codex/app_server/transport/process.hpp"
#include "platform/async/runtime.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tovalo::agents::codex::app_server::actor::approvals {

ApprovalResponseWriter::~ApprovalResponseWriter() = default;

platform::async::Task<Result<void>> AppServerResponseWriter::write_message(nlohmann::json message) {
    co_return co_await server_.write_message(std::move(message));
}

namespace cleanup {

platform::async::Task<Result<void>> write_approval_response(ApprovalResponseWriter& writer, nlohmann::json message) {
    auto written = co_await platform::async::timeout(kApprovalWriteTimeout, writer.write_message(std::move(message)));
    // Two results are nested: the outer one is empty when time ran out, the inner one is the
    // write's own success or error, passed on unchanged.
    if (!written) {
        co_return Err(AppError::external_service_error(fmt::format(
            "Timed out writing codex app-server approval response after {} seconds", kApprovalWriteTimeout.count())));
    }
    co_return std::move(*written);
}

} // namespace cleanup

} // namespace tovalo::agents::codex::app_server::actor::approvals
