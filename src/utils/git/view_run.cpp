#include "utils/git/view_run.hpp"

#include "platform/async/runtime.hpp"
#include "platform/process/async_child.hpp"
#include "platform/process/child.hpp"
#include "utils/git/stalls.hpp"

#include <fmt/format.h>

namespace tovalo::utils::git {

namespace process = platform::process;

platform::async::Task<Result<process::Output>> run_view(std::optional<std::string> repository,
                                                        process::Command command, process::Duration limit,
                                                        std::optional<std::string> input) {
    const std::string program = command.program().string();
    const auto started = stall_clock_now();
    auto ran = co_await platform::async::timeout(limit, process::output(std::move(command), std::move(input)));
    if (ran) co_return std::move(*ran);
    auto text = fmt::format("{} timed out after {}", program, process::describe_seconds(limit));
    if (repository)
        co_await platform::async::spawn_blocking(
            [repository = std::move(*repository), text, started] { record_stall(repository, text, started); });
    co_return Err(AppError::io_error(std::move(text)));
}

} // namespace tovalo::utils::git
