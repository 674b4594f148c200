// One process-wide implementation of an interface that code without an
// application handle reaches (registries read by plain functions), with a
// placeholder until the owner installs its own. Tests install scripted ones.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace tovalo::utils::seams {

template <class Interface, class Placeholder>
class ProcessSlot {
public:
    std::shared_ptr<Interface> current() {
        std::lock_guard lock(mutex_);
        if (!installed_) installed_ = std::make_shared<Placeholder>();
        return installed_;
    }

    // Null installs the placeholder again; answers the one replaced.
    std::shared_ptr<Interface> install(std::shared_ptr<Interface> replacement) {
        if (!replacement) replacement = std::make_shared<Placeholder>();
        std::lock_guard lock(mutex_);
        return std::exchange(installed_, std::move(replacement));
    }

private:
    std::mutex mutex_;
    std::shared_ptr<Interface> installed_;
};

} // namespace tovalo::utils::seams
