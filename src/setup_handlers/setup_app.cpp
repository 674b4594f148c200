#include "setup_handlers/setup_app.hpp"

namespace tovalo::setup_handlers {

Result<void> setup_app(const std::shared_ptr<platform::shell::Shell>& shell) {
    platform::shell::set_global_app_handle(shell);
    return {};
}

} // namespace tovalo::setup_handlers
