// What the observers put on a run's live timeline: approval rows and the
// entries of agent communications, each through the live emission of the
// chat runs. The test build can take them instead, in the order queued.
#pragma once

#include "chat/approvals/models.hpp"
#include "chat/contracts/timeline_entry.hpp"
#include "platform/async/task_fwd.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::agents::codex::turns::observations::live_rows {

struct ObservedApprovalRow {
    std::string session_id;
    std::string run_id;
    std::optional<std::string> thread_id;
    chat::approvals::models::ChatApprovalEvent event;
    bool own_thread = false;
};

struct ObservedCommunicationEntries {
    std::string session_id;
    std::string run_id;
    std::string thread_id;
    std::optional<std::string> canonical_thread_id;
    std::vector<chat::contracts::ChatTimelineEntry> entries;
};

// Starts the row's emission in a detached task and returns at once.
void queue_approval_row(std::shared_ptr<platform::shell::AppHandle> app, ObservedApprovalRow row);
// Emits the entries of one communication; nothing fails towards the caller.
platform::async::Task<void> emit_communication_entries(std::shared_ptr<platform::shell::AppHandle> app,
                                                       ObservedCommunicationEntries entries);

#ifdef TOVALO_TEST_SEAMS
// While one lives, the observers' rows are kept here instead of emitted.
class ScopedObservationRowsForTests {
public:
    ScopedObservationRowsForTests();
    ~ScopedObservationRowsForTests();
    ScopedObservationRowsForTests(const ScopedObservationRowsForTests&) = delete;
    ScopedObservationRowsForTests& operator=(const ScopedObservationRowsForTests&) = delete;

    std::vector<ObservedApprovalRow> approval_rows() const;
    std::vector<ObservedCommunicationEntries> communications() const;

    struct Kept {
        std::mutex mutex;
        std::vector<ObservedApprovalRow> approvals;
        std::vector<ObservedCommunicationEntries> communications;
    };

private:
    std::shared_ptr<Kept> kept_;
};
#endif

} // namespace tovalo::agents::codex::turns::observations::live_rows
