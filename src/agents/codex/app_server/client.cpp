#include "agents/codex/app_server/client.hpp"

namespace tovalo::agents::codex::app_server {

CodexAppServerClient::~CodexAppServerClient() = default;

} // namespace tovalo::agents::codex::app_server
