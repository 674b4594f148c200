// The two commands through which the page stores a pasted image or video:
// the raw one (bytes as the request body, metadata in headers) and the JSON one.
#pragma once

namespace tovalo::ipc {
class CommandRegistry;
}

namespace tovalo::commands::media::images {

void register_pasted_image_commands(ipc::CommandRegistry& registry);

} // namespace tovalo::commands::media::images
