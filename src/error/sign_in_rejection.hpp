// Why the product server refused a sign-in; carried by AppError::sign_in_rejected
// and shown to the interface as "signInRejection".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace tovalo::error {

struct SignInRejection {
    struct AccountCreationLimit {
        std::uint32_t wait_minutes = 1; // never 0
        bool operator==(const AccountCreationLimit&) const = default;
    };
    struct EmailNotShared {
        std::optional<std::string> provider;
        bool operator==(const EmailNotShared&) const = default;
    };
    struct Unknown {
        bool operator==(const Unknown&) const = default;
    };

    std::variant<AccountCreationLimit, EmailNotShared, Unknown> value = Unknown{};

    bool operator==(const SignInRejection&) const = default;

    // "AccountCreationLimit { wait_minutes: 5 }", "EmailNotShared { provider: Some(\"x\") }",
    // "Unknown": the form that appears inside "Sign-in rejected: {}".
    std::string debug_string() const;
};

} // namespace tovalo::error
