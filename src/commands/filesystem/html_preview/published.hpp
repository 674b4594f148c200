// A value the interface publishes and readers on any thread copy: empty until
// the first publish, replaced whole by each later one, never cleared. Each
// store has its own lock, held only for the replacement or the read.
#pragma once

#include <mutex>
#include <optional>
#include <shared_mutex>

namespace tovalo::commands::filesystem::html_preview {

template <class T>
class Published {
public:
    void replace(T value) {
        std::unique_lock guard(lock_);
        value_ = std::move(value);
    }
    // `read(const std::optional<T>&)` under the shared lock.
    template <class F>
    auto read(F&& read) const {
        std::shared_lock guard(lock_);
        return read(value_);
    }
#ifdef TOVALO_TEST_SEAMS
    // Back to "nothing published", as at the start of the process.
    void clear_for_tests() {
        std::unique_lock guard(lock_);
        value_.reset();
    }
#endif

private:
    mutable std::shared_mutex lock_;
    std::optional<T> value_;
};

} // namespace tovalo::commands::filesystem::html_preview
