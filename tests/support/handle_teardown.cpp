#include "support/handle_teardown.hpp"

#include "platform/shell/app_handle.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace tovalo::testing {

namespace {

// What a handle was made during: a test, a suite's set-up, or neither.
struct Maker {
    const ::testing::TestInfo* test = nullptr;
    const ::testing::TestSuite* suite = nullptr;
};

struct Tracked {
    std::mutex mutex;
    std::unordered_map<platform::shell::AppHandle*, Maker> handles;
};

Tracked& tracked() {
    static Tracked* all = new Tracked; // outlives every handle, whatever the order of exit
    return *all;
}

template <class Pred>
void clear_handles(Pred made_there) {
    std::vector<std::shared_ptr<platform::shell::AppHandle>> ending;
    {
        auto& all = tracked();
        std::lock_guard lock(all.mutex);
        for (auto it = all.handles.begin(); it != all.handles.end();) {
            if (!made_there(it->second)) {
                ++it;
                continue;
            }
            // A handle no shared pointer owns (or one already being freed)
            // holds no cycle.
            if (auto owned = it->first->weak_from_this().lock()) ending.push_back(std::move(owned));
            it = all.handles.erase(it);
        }
    }
    // Outside the lock: the handles' services may free handles in turn.
    for (auto& handle : ending) handle->clear_state();
}

class HandleTeardown final : public ::testing::EmptyTestEventListener {
public:
    void OnTestEnd(const ::testing::TestInfo& test) override {
        clear_handles([&](const Maker& maker) { return maker.test == &test; });
    }
    void OnTestSuiteEnd(const ::testing::TestSuite& suite) override {
        clear_handles([&](const Maker& maker) { return !maker.test && maker.suite == &suite; });
    }
    void OnTestProgramEnd(const ::testing::UnitTest&) override {
        clear_handles([](const Maker&) { return true; });
    }
};

const bool kListening = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new HandleTeardown);
    return true;
}();

} // namespace

void track_handle_for_teardown(platform::shell::AppHandle* handle) {
    (void)kListening;
    auto* unit = ::testing::UnitTest::GetInstance();
    Maker maker{unit->current_test_info(), unit->current_test_suite()};
    auto& all = tracked();
    std::lock_guard lock(all.mutex);
    all.handles.insert_or_assign(handle, maker);
}

void untrack_handle_for_teardown(platform::shell::AppHandle* handle) {
    auto& all = tracked();
    std::lock_guard lock(all.mutex);
    all.handles.erase(handle);
}

} // namespace tovalo::testing
