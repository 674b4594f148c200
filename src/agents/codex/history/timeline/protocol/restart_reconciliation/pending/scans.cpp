/*
 * Keeps three maps from thread to keys: still pending, already asked for, and found. Callers
 * compute a request with extend, scan, hand the answer to record, and then read proofs_for.
 */
#include "agents/codex/history/timeline/protocol/restart_reconciliation/pending/scans.hpp"

namespace tovalo::agents::codex::history::timeline::protocol::restart_reconciliation::pending::scans {

PendingIdentityKeys PendingCanonicalScans::extend(const std::string& thread_id,
                                                  const PendingIdentityKeys& wanted) const {
    PendingIdentityKeys request = wanted;
    // With pending {a, b, c}, wanted {a} requests all three; once recorded, wanted {b, d} requests
    // only {d}.
    if (auto it = pending_.find(thread_id); it != pending_.end()) request.insert(it->second.begin(), it->second.end());
    if (auto it = scanned_.find(thread_id); it != scanned_.end()) {
        for (const auto& key : it->second) request.erase(key);
    }
    return request;
}

void PendingCanonicalScans::record(const std::string& thread_id, const PendingIdentityKeys& requested,
                                   const PendingIdentityKeys& found) {
    // Keys that were not found are stored too, so a miss is not asked for again.
    scanned_[thread_id].insert(requested.begin(), requested.end());
    auto& known = found_[thread_id];
    for (const auto& key : found) {
        // Only what was asked for counts as proven.
        if (requested.contains(key)) known.insert(key);
    }
    // Correct only for a request built by extend, which already merged the pending keys; with a
    // narrower one they would be lost.
    pending_.erase(thread_id);
}

PendingProofSet PendingCanonicalScans::proofs_for(const PendingIdentityMap& identities) const {
    PendingProofSet out;
    for (const auto& [thread_id, keys] : identities) {
        const auto found = found_.find(thread_id);
        for (const auto& key : keys) {
            if (found != found_.end() && found->second.contains(key)) {
                out.proofs.emplace(thread_id, key);
            } else {
                // A thread without a recorded answer counts as unproven too.
                out.all_proven = false;
            }
        }
    }
    return out;
}

} // namespace tovalo::agents::codex::history::timeline::protocol::restart_reconciliation::pending::scans
