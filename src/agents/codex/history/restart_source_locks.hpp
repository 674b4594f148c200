// The history source boundary of a session as the writers that change a
// session's saved-history sources name it: one lock per base session, kept
// by the restart overlay repair bookkeeping.
#pragma once

#include "agents/codex/history/timeline/protocol/restart_reconciliation.hpp"

namespace tovalo::agents::codex::history {

using timeline::protocol::restart_reconciliation::lock_restart_history_source_mutation_for_session;
using timeline::protocol::restart_reconciliation::RestartHistorySourceGuard;

} // namespace tovalo::agents::codex::history
