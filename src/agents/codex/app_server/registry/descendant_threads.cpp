#include "agents/codex/app_server/registry/descendant_threads.hpp"

#include <mutex>

namespace tovalo::agents::codex::app_server::registry {

namespace {

std::mutex g_mutex;
DescendantThreadObserver g_observer;

} // namespace

void observe_descendant_thread_activity(const auth::owned_runtime::CodexRuntimePair& runtime,
                                        const types::notifications::CodexAppServerNotification& notification) {
    DescendantThreadObserver observer;
    {
        std::lock_guard lock(g_mutex);
        observer = g_observer;
    }
    if (observer) observer(runtime, notification);
}

DescendantThreadObserver set_descendant_thread_observer(DescendantThreadObserver observer) {
    std::lock_guard lock(g_mutex);
    return std::exchange(g_observer, std::move(observer));
}

} // namespace tovalo::agents::codex::app_server::registry
