#include "platform/keyring/secret_store.hpp"

#include <fmt/format.h>

namespace tovalo::platform::keyring {

SecretStore::~SecretStore() = default;

std::string StoreError::debug_form() const {
    switch (kind) {
    case Kind::NoEntry: return "NoEntry";
    case Kind::BadName: return fmt::format("BadName({:?})", message);
    case Kind::Failure: break;
    }
    return fmt::format("Failure({:?})", message);
}

} // namespace tovalo::platform::keyring
