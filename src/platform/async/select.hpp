// Waiting on several channels at once. Each call starts looking at a random
// source, so that a busy source cannot starve the others, and takes at most
// one message: a message is only ever taken by the source that is returned,
// so nothing is lost when another source wins or the wait is cancelled.
#pragma once

#include "platform/async/channel.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace tovalo::platform::async {

class SelectSource {
public:
    virtual ~SelectSource() = default;
    // Takes the next message, or notes the end, into the source; true when
    // the source has something to hand over.
    virtual bool try_take() = 0;
    virtual std::uint64_t on_change(std::function<void()> wake) = 0;
    virtual void remove_on_change(std::uint64_t id) = 0;
};

// A channel receiver as a source; after it was selected, `take()` gives the
// message, or nullopt when the channel has ended.
template <class T>
class ReceiverSource final : public SelectSource {
public:
    explicit ReceiverSource(Receiver<T>& receiver) : receiver_(receiver) {}
    bool try_take() override {
        if (taken_) return true;
        if (auto value = receiver_.try_recv()) {
            taken_.emplace(std::move(value));
            return true;
        }
        if (receiver_.finished()) {
            taken_.emplace(std::nullopt);
            return true;
        }
        return false;
    }
    std::uint64_t on_change(std::function<void()> wake) override { return receiver_.on_change(std::move(wake)); }
    void remove_on_change(std::uint64_t id) override { receiver_.remove_on_change(id); }
    std::optional<T> take() {
        auto out = std::move(*taken_);
        taken_.reset();
        return out;
    }

private:
    Receiver<T>& receiver_;
    std::optional<std::optional<T>> taken_;
};

// The index of a source with something to hand over; nullopt when `bound`
// passes first (no bound: waits as long as it takes).
Task<std::optional<std::size_t>> select(std::span<SelectSource* const> sources,
                                        std::optional<Duration> bound = std::nullopt);
// The same wait for a task that ranks its sources: whenever several have
// something, the first of them in `sources` is the one returned.
Task<std::optional<std::size_t>> select_in_order(std::span<SelectSource* const> sources,
                                                 std::optional<Duration> bound = std::nullopt);

} // namespace tovalo::platform::async
