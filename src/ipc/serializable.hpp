// SerializableError: the JSON form in which an AppError reaches the web
// interface. Making one from an AppError also records the error as one
// `error_logs` row, written in the background once start-up has stored the
// application handle and registered the error log repository.
//
// It sits beside the dispatcher that answers with it, above the database
// layer that holds the rows (src/error includes nothing above itself), and
// keeps the namespace of the error whose form it is.
#pragma once

#include "error/app_error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tovalo::error {

struct SerializableError {
    std::string code;
    std::string message;
    std::optional<std::string> details;
    std::optional<SignInRejection> sign_in_rejection;
};

// Consumes the error; queues its error-log row without waiting for it.
SerializableError to_serializable(AppError error);

// {"code", "details", "message"[, "signInRejection"]}: keys sorted, "details"
// always present (null when absent), "signInRejection" only when set.
nlohmann::json to_json_value(const SerializableError& error);
// The JSON form of an AppError: that of the SerializableError made from a copy
// (which queues a row, as every serialisation for a client does).
nlohmann::json to_json_value(const AppError& error);

nlohmann::json to_json_value(const SignInRejection& rejection);
// null gives none; "reason" selects the variant (any unknown text: Unknown).
Result<std::optional<SignInRejection>> read_sign_in_rejection(const nlohmann::json& value);
// From text: a repeated key anywhere refuses the rejection.
Result<std::optional<SignInRejection>> read_sign_in_rejection_text(std::string_view text);

} // namespace tovalo::error
