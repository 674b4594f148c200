#include "chat/runs/registry/active_runs.hpp"

#include "chat/runs/registry/active_runs_placeholder.hpp"

#include <mutex>
#include <utility>

namespace tovalo::chat::runs::registry {

namespace {

struct Installed {
    std::mutex mutex;
    std::shared_ptr<ActiveChatRunRegistry> registry = std::make_shared<PlaceholderActiveChatRunRegistry>();
};

Installed& installed() {
    static Installed slot;
    return slot;
}

std::shared_ptr<ActiveChatRunRegistry> current() {
    auto& slot = installed();
    std::lock_guard lock(slot.mutex);
    return slot.registry;
}

} // namespace

ActiveChatRunRegistry::~ActiveChatRunRegistry() = default;

std::vector<contracts::ChatActiveRun> list_active_chat_runs() { return current()->list_active_chat_runs(); }

std::optional<std::string> active_chat_run_id(std::string_view session_id) {
    return current()->active_chat_run_id(session_id);
}

std::shared_ptr<ActiveChatRunRegistry> install_active_chat_run_registry(
    std::shared_ptr<ActiveChatRunRegistry> registry) {
    if (!registry) registry = std::make_shared<PlaceholderActiveChatRunRegistry>();
    auto& slot = installed();
    std::lock_guard lock(slot.mutex);
    return std::exchange(slot.registry, std::move(registry));
}

} // namespace tovalo::chat::runs::registry
