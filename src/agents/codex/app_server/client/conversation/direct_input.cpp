// The root of a thread's family, where direct input for any of its threads goes.
#include "agents/codex/app_server/client.hpp"
#include "agents/codex/app_server/json_members.hpp"
#include "platform/async/runtime.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <set>

namespace tovalo::agents::codex::app_server {

namespace {
// Limits how deep a thread family may be: a chain of 16 threads, root included, still resolves,
// while a chain of 17 ends in the depth error.
constexpr int kMaxAncestryReads = 16;
}

platform::async::Task<Result<std::string>> CodexAppServerClient::root_thread_id_for_direct_input(
    std::string thread_id) {
    std::string current = thread_id;
    std::set<std::string> visited;
    for (int read = 0; read < kMaxAncestryReads; ++read) {
        // Tested before the read, so a loop from A to B and back to A fails on the third pass,
        // after two reads.
        if (!visited.insert(current).second) {
            co_return Err(AppError::validation_error(
                fmt::format("Codex thread ancestry contains a cycle at '{}'", current)));
        }
        auto thread = co_await read_thread(current, false);
        if (!thread) co_return Err(std::move(thread).error());
        const std::string* parent = json_members::string_member(*thread, "parentThreadId");
        const auto trimmed = parent ? utils::text::trim(*parent) : std::string_view();
        // A blank parent counts as none, which makes current the root.
        if (trimmed.empty()) co_return current;
        // Copied because trimmed views text inside thread, which is destroyed when this pass ends.
        current = std::string(trimmed);
    }
    co_return Err(AppError::external_service_error(
        fmt::format("Codex thread ancestry exceeded the supported depth for '{}'", thread_id)));
}

} // namespace tovalo::agents::codex::app_server
