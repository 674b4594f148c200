// The page's commands for HTML previews and the two published themes.
#pragma once

namespace tovalo::ipc {
class CommandRegistry;
}

namespace tovalo::commands::filesystem::html_preview {

// "open_html_preview_command", "close_html_preview_command",
// "publish_document_theme_command" and "publish_app_theme_command".
void register_html_preview_commands(ipc::CommandRegistry& registry);

} // namespace tovalo::commands::filesystem::html_preview
