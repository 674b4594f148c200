// The registry's view of the child threads each app-server hosts, fed with
// every notification the actor parses. Until the registry keeps that table,
// the placeholder observer does nothing.
#pragma once

#include "agents/codex/app_server/types/notifications.hpp"
#include "agents/codex/auth/owned_runtime.hpp"

#include <functional>

namespace tovalo::agents::codex::app_server::registry {

using DescendantThreadObserver = std::function<void(const auth::owned_runtime::CodexRuntimePair&,
                                                    const types::notifications::CodexAppServerNotification&)>;

void observe_descendant_thread_activity(const auth::owned_runtime::CodexRuntimePair& runtime,
                                        const types::notifications::CodexAppServerNotification& notification);
// Makes `observer` the process-wide one (empty: the placeholder); returns the
// one it replaces.
DescendantThreadObserver set_descendant_thread_observer(DescendantThreadObserver observer);

} // namespace tovalo::agents::codex::app_server::registry
