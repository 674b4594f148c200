#include "agents/codex/command_output/store.hpp"

#include "agents/codex/command_output/store_placeholder.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"

namespace tovalo::agents::codex::command_output {

using platform::async::Task;

CommandOutputStore::~CommandOutputStore() = default;

Task<Result<CommandOutputRangeResult>> PlaceholderCommandOutputStore::read_range_owned(CommandOutputRangeRequest) {
    co_return Err(AppError::not_implemented(std::string(kCommandOutputStoreUnavailable)));
}

Task<Result<CommandOutputRangeResult>> read_command_output_range(std::shared_ptr<platform::shell::AppHandle> app,
                                                                 CommandOutputRangeRequest request) {
    std::shared_ptr<CommandOutputStore> store = app->try_state<CommandOutputStore>();
    if (!store) {
        static const auto placeholder = std::make_shared<PlaceholderCommandOutputStore>();
        store = placeholder;
    }
    auto range = co_await store->read_range_owned(std::move(request));
    co_return range;
}

} // namespace tovalo::agents::codex::command_output
