// One process-wide implementation of an interface that code without an
// application handle reaches (registries read by plain functions), with a
// default: the owner's own, or a placeholder while the owner is not built.
// Tests install scripted ones.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace tovalo::utils::seams {

template <class Interface, class Default>
class ProcessSlot {
public:
    std::shared_ptr<Interface> current() {
        std::lock_guard lock(mutex_);
        if (!installed_) installed_ = std::make_shared<Default>();
        return installed_;
    }

    // Null installs the default again; answers the one replaced.
    std::shared_ptr<Interface> install(std::shared_ptr<Interface> replacement) {
        if (!replacement) replacement = std::make_shared<Default>();
        std::lock_guard lock(mutex_);
        return std::exchange(installed_, std::move(replacement));
    }

private:
    std::mutex mutex_;
    std::shared_ptr<Interface> installed_;
};

} // namespace tovalo::utils::seams
