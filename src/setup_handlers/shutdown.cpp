#include "setup_handlers/shutdown.hpp"

namespace tovalo::setup_handlers::shutdown {

void handle_close_requested(const std::shared_ptr<platform::shell::Window>& /*window*/,
                            platform::shell::CloseRequest& /*request*/) {}

void handle_exit_requested(const std::shared_ptr<platform::shell::Shell>& /*shell*/,
                           platform::shell::ExitRequest& /*request*/) {}

} // namespace tovalo::setup_handlers::shutdown
