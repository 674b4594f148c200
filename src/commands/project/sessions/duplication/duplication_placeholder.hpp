// Stands in for session duplication until it is built.
#pragma once

#include "commands/project/sessions/duplication/duplication.hpp"

namespace tovalo::commands::project::sessions::duplication {

class PlaceholderSessionDuplication final : public SessionDuplication {
public:
    platform::async::Task<Result<runtime::Session>> duplicate_session_command(
        std::shared_ptr<platform::shell::AppHandle> app, std::string source_session_id,
        std::optional<std::string> name) override;
};

} // namespace tovalo::commands::project::sessions::duplication
