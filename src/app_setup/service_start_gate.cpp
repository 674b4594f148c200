#include "app_setup/service_start_gate.hpp"

#include "platform/async/channel.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tovalo::app_setup {

namespace async = platform::async;

namespace {

constexpr std::string_view kGateLogTarget = "app::app_setup";

enum class ServiceGateState {
    Open,
    // The shutdown waits for the starts under way.
    Closing,
    // No start is under way and none begins: the shutdown stops what was started.
    Closed,
    // The shutdown went on while starts were under way: each stops its own service.
    ClosedWithoutWaiting,
};

// The state, the starts under way and the wait's signal change together under
// one lock, so that a start ending just as the wait gives up is either waited
// for or told to stop its service, never neither.
struct ServiceGate {
    std::mutex mutex;
    ServiceGateState state = ServiceGateState::Open;
    std::size_t under_way = 0;
    // Dropped when the last start under way ends while the shutdown waits.
    std::optional<async::Sender<int>> last_start_ended;
};

ServiceGate& service_gate() {
    // Leaked on purpose: starts may end after static destructors ran.
    static ServiceGate* const g = new ServiceGate;
    return *g;
}

bool enter_gate() {
    auto& g = service_gate();
    std::lock_guard lock(g.mutex);
    if (g.state != ServiceGateState::Open) return false;
    ++g.under_way;
    return true;
}

// True when the shutdown did not wait for this start: its service is the starter's to stop.
bool leave_gate() {
    auto& g = service_gate();
    std::optional<async::Sender<int>> ended;
    bool late = false;
    {
        std::lock_guard lock(g.mutex);
        --g.under_way;
        late = g.state == ServiceGateState::ClosedWithoutWaiting;
        if (g.under_way == 0 && g.state == ServiceGateState::Closing) ended = std::move(g.last_start_ended);
    }
    return late;
}

// Leaves the gate also when the starting task is cancelled or fails.
class StartUnderWay {
public:
    StartUnderWay() = default;
    StartUnderWay(const StartUnderWay&) = delete;
    StartUnderWay& operator=(const StartUnderWay&) = delete;
    ~StartUnderWay() {
        if (!left_) (void)leave_gate();
    }
    bool leave_now() {
        left_ = true;
        return leave_gate();
    }

private:
    bool left_ = false;
};

async::Task<void> until_last_start_ended(std::shared_ptr<async::Receiver<int>> ended) {
    while (co_await ended->recv()) {
    }
}

} // namespace

async::Task<bool> start_through_gate(std::string what, ServiceStep start, ServiceStep stop_if_late) {
    if (!enter_gate()) {
        LOG_INFO(kGateLogTarget, "Not starting {}: the program is leaving", what);
        co_return false;
    }
    bool late = false;
    {
        StartUnderWay under_way;
        co_await start();
        late = under_way.leave_now();
    }
    if (late) {
        LOG_WARN(kGateLogTarget, "Stopping {}: it started after the shutdown had stopped the services", what);
        if (stop_if_late) co_await stop_if_late();
    }
    co_return true;
}

async::Task<void> close_service_start_gate(async::Duration bound) {
    auto& g = service_gate();
    std::shared_ptr<async::Receiver<int>> ended;
    {
        std::lock_guard lock(g.mutex);
        if (g.state != ServiceGateState::Open) co_return;
        if (g.under_way == 0) {
            g.state = ServiceGateState::Closed;
            co_return;
        }
        auto ends = async::channel<int>(1);
        g.last_start_ended.emplace(std::move(ends.first));
        ended = std::make_shared<async::Receiver<int>>(std::move(ends.second));
        g.state = ServiceGateState::Closing;
    }
    LOG_INFO(kGateLogTarget, "Waiting for the service starts under way before stopping the services");
    (void)co_await async::timeout(bound, until_last_start_ended(ended));
    std::size_t left = 0;
    {
        std::lock_guard lock(g.mutex);
        left = g.under_way;
        g.state = left == 0 ? ServiceGateState::Closed : ServiceGateState::ClosedWithoutWaiting;
        g.last_start_ended.reset();
    }
    if (left != 0) {
        LOG_WARN(kGateLogTarget, "{} service start(s) still under way after {} s; each stops its service when it ends", left,
                 std::chrono::duration_cast<std::chrono::seconds>(bound).count());
    }
}

bool service_start_gate_closed() {
    auto& g = service_gate();
    std::lock_guard lock(g.mutex);
    return g.state != ServiceGateState::Open;
}

#ifdef TOVALO_TEST_SEAMS
bool service_start_gate_waiting_for_tests() {
    auto& g = service_gate();
    std::lock_guard lock(g.mutex);
    return g.state == ServiceGateState::Closing;
}

void reset_service_start_gate_for_tests() {
    auto& g = service_gate();
    std::lock_guard lock(g.mutex);
    g.state = ServiceGateState::Open;
    g.last_start_ended.reset();
}
#endif

} // namespace tovalo::app_setup
