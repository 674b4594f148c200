#include "commands/project/sessions/duplication/duplication.hpp"

#include "commands/project/sessions/duplication/duplication_placeholder.hpp"
#include "platform/async/runtime.hpp"
#include "utils/seams/process_slot.hpp"

namespace tovalo::commands::project::sessions::duplication {

SessionDuplication::~SessionDuplication() = default;

namespace {

using Slot = utils::seams::ProcessSlot<SessionDuplication, PlaceholderSessionDuplication>;

Slot& duplication_slot() {
    static Slot slot;
    return slot;
}

} // namespace

platform::async::Task<Result<runtime::Session>> PlaceholderSessionDuplication::duplicate_session_command(
    std::shared_ptr<platform::shell::AppHandle>, std::string, std::optional<std::string>) {
    co_return Err(AppError::not_implemented("Session duplication is not available yet."));
}

platform::async::Task<Result<runtime::Session>> duplicate_session_command(std::shared_ptr<platform::shell::AppHandle> app,
                                                                          std::string source_session_id,
                                                                          std::optional<std::string> name) {
    auto duplication = duplication_slot().current();
    co_return co_await duplication->duplicate_session_command(std::move(app), std::move(source_session_id),
                                                              std::move(name));
}

std::shared_ptr<SessionDuplication> install_session_duplication(std::shared_ptr<SessionDuplication> duplication) {
    return duplication_slot().install(std::move(duplication));
}

} // namespace tovalo::commands::project::sessions::duplication
