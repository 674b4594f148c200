// The link preview commands of the page: a page as text, an image as a data
// URL, and a classified description of any link.
#pragma once

namespace tovalo::ipc {
class CommandRegistry;
}

namespace tovalo::commands::web_page {

void register_web_page_commands(ipc::CommandRegistry& registry);

} // namespace tovalo::commands::web_page
