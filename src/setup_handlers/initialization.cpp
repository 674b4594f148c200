/*
 * Turns a restart message from the main window's page into a graceful restart: one listener on the
 * shell checks the sender, parses the payload and hands the request id on. A message that fails a
 * check is dropped without a reply from here, and only a bad payload is logged.
 */
#include "setup_handlers/initialization.hpp"

#include "platform/log/log.hpp"
#include "platform/shell/shell.hpp"
#include "setup_handlers/destructive_reset.hpp"
#include "setup_handlers/events.hpp"
#include "utils/text/unicode.hpp"

namespace tovalo::setup_handlers::initialization {

namespace {
constexpr std::string_view kLogTarget = "app::setup_handlers::initialization";
} // namespace

void register_graceful_restart_listener(const std::shared_ptr<platform::shell::Shell>& shell) {
    // Weak: the shell owns its listeners, and the listener must not keep it alive.
    std::weak_ptr<platform::shell::Shell> weak = shell;
    shell->listen_with_source(std::string(kGracefulRestartRequestedEvent),
                              [weak](std::string_view source, std::string_view payload) {
                                  // Any other window could otherwise restart the program.
                                  if (source != platform::shell::kMainWindowLabel) return;
                                  // The strong pointer lasts until the callback returns, so the
                                  // shell cannot be destroyed while the request is handed on.
                                  auto shell = weak.lock();
                                  if (!shell) return;
                                  auto request_id = read_graceful_restart_request(payload);
                                  if (!request_id) {
                                      LOG_WARN(kLogTarget, "Ignoring malformed graceful restart request");
                                      return;
                                  }
                                  // Trimming only tests for a blank id: "  " is refused, while "
                                  // a1 " passes on with its spaces unchanged.
                                  if (utils::text::trim(*request_id).empty()) {
                                      LOG_WARN(kLogTarget, "Ignoring graceful restart request without a request ID");
                                      return;
                                  }
                                  request_graceful_restart(shell, std::move(*request_id));
                              });
}

} // namespace tovalo::setup_handlers::initialization
