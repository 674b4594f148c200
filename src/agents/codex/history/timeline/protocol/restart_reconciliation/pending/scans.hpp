// The saved-history scans shared by every run and target of one pending
// stage: a thread is asked for all identities still pending in the session
// at once, and no identity is asked for twice.
#pragma once

#include "chat/runs/live_timeline/overlay/recording/settlement.hpp"

#include <functional>
#include <map>
#include <set>
#include <string>

namespace tovalo::agents::codex::history::timeline::protocol::restart_reconciliation::pending::scans {

using PendingIdentityKeys = std::set<std::string, std::less<>>;
// Canonical thread id to identity keys.
using PendingIdentityMap = std::map<std::string, PendingIdentityKeys, std::less<>>;
using PendingProofs = chat::runs::live_timeline::overlay::recording::settlement::CanonicalRowKeys;

struct PendingProofSet {
    PendingProofs proofs;
    // Every identity asked about is proven.
    bool all_proven = true;
};

class PendingCanonicalScans {
public:
    explicit PendingCanonicalScans(PendingIdentityMap pending) : pending_(std::move(pending)) {}

    // What to ask `thread_id` for: `wanted` and the thread's pending keys,
    // less what was asked for already.
    PendingIdentityKeys extend(const std::string& thread_id, const PendingIdentityKeys& wanted) const;
    // Records an answer: the request counts as asked, the found keys as found,
    // and the thread is no longer pending.
    void record(const std::string& thread_id, const PendingIdentityKeys& requested, const PendingIdentityKeys& found);
    PendingProofSet proofs_for(const PendingIdentityMap& identities) const;

    const PendingIdentityMap& pending() const { return pending_; }
    const PendingIdentityMap& scanned() const { return scanned_; }
    const PendingIdentityMap& found() const { return found_; }

private:
    PendingIdentityMap pending_;
    PendingIdentityMap scanned_;
    PendingIdentityMap found_;
};

} // namespace tovalo::agents::codex::history::timeline::protocol::restart_reconciliation::pending::scans
