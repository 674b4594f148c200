// The live Claude runs of the process, by app session id. Each run record is
// shared: the table, the run's own task and every caller that looked it up
// hold the same one, so the write-once message id and the abort and ended
// signals reach them all.
#pragma once

#include "agents/claude/run/steer.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/watch.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tovalo::agents::claude::runtime::process {
class ClaudeHost;
}

namespace tovalo::agents::claude::run {

// Set once; later writes are ignored.
class WriteOnceText {
public:
    bool set(std::string value);
    std::optional<std::string> get() const;

private:
    mutable std::mutex mutex_;
    std::optional<std::string> value_;
};

struct ActiveRun {
    std::string run_id;
    std::string native_session_id;
    std::string account_id;
    std::string model;
    std::string effort;  // "default" means none
    std::shared_ptr<runtime::process::ClaudeHost> host;
    platform::async::Sender<Steer> steers;
    platform::async::WatchSender<bool> abort;
    platform::async::WatchReceiver<bool> ended;
    // The Claude message id of the run's own message: the run's turn id.
    WriteOnceText message_id;
};

// What the start of a run makes: the shared record, and the ends that belong
// to the run's task (the turn reads `steers` and watches `abort`; the task
// sets `ended` once its clean-up is done).
struct ActiveRunParts {
    std::shared_ptr<ActiveRun> run;
    platform::async::Receiver<Steer> steers;
    platform::async::WatchReceiver<bool> abort;
    platform::async::WatchSender<bool> ended;
};

struct ActiveRunFields {
    std::string run_id;
    std::string native_session_id;
    std::string account_id;
    std::string model;
    std::string effort;
    std::shared_ptr<runtime::process::ClaudeHost> host;
};

ActiveRunParts make_active_run(ActiveRunFields fields);

class ActiveRuns {
public:
    void insert(std::string app_session_id, std::shared_ptr<ActiveRun> run);
    // Inserts only when the session has no entry: one check and insert under
    // the table's lock, so two starts of one session never both register.
    bool try_insert(std::string app_session_id, std::shared_ptr<ActiveRun> run);
    bool erase(const std::string& app_session_id);
    // Removes the session's entry only while it still holds that run.
    bool erase_run(const std::string& app_session_id, const std::string& run_id);
    std::shared_ptr<ActiveRun> find(const std::string& app_session_id) const;
    // The first run, in the table's order, with this Claude session and run id.
    std::shared_ptr<ActiveRun> find_by_run(const std::string& native_session_id, const std::string& run_id) const;
    bool any(const std::function<bool(const ActiveRun&)>& matches) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<ActiveRun>> runs_;
};

// The process-wide table.
ActiveRuns& RUNS();

} // namespace tovalo::agents::claude::run
