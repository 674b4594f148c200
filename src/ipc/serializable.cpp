/*
 * Turns an AppError into the JSON that reports it, and reads sign-in rejections back from JSON.
 * Every conversion of an AppError goes through to_serializable, which also posts one log row.
 * Writing a SerializableError posts nothing, so code that needs the JSON twice should convert once
 * and keep the result.
 */
#include "ipc/serializable.hpp"

#include "db_utils/error_log_writer.hpp"
#include "platform/async/runtime.hpp"
#include "platform/json/json.hpp"

#include <boost/asio/post.hpp>

namespace tovalo::error {

namespace json = platform::json;

namespace {

// Takes its strings by value and moves them into the posted closure, which may run after the
// caller's error is gone.
void queue_error_row(std::string code, std::string message) {
    // The row names the thread and the moment of the report, not those of
    // the blocking-pool thread that writes it later.
    std::string metadata = json::dump(db_utils::base_error_metadata());
    // Detached: the failing command never waits for the database. On the
    // pool of the runtime the command runs on, whose end then waits for it.
    boost::asio::post(platform::async::Runtime::or_global(nullptr).blocking_pool(),
                      [code = std::move(code), message = std::move(message), metadata = std::move(metadata)] {
                          db_utils::write_error_row("ERROR", code, message, std::string("Backend"), metadata);
                      });
}

} // namespace

SerializableError to_serializable(AppError error) {
    SerializableError out;
    out.code = std::string(error.code());
    out.message = error.to_string();
    // Passes copies, since out still has to return both strings.
    queue_error_row(out.code, out.message);
    if (error.kind() == ErrorKind::SignInRejected) {
        // A rejected sign-in whose error carries no rejection gets a default one, so its JSON
        // still has the "signInRejection" key.
        out.sign_in_rejection = error.sign_in_rejection().value_or(SignInRejection{});
    }
    return out;
}

nlohmann::json to_json_value(const SerializableError& error) {
    nlohmann::json out = nlohmann::json::object();
    out["code"] = error.code;
    out["message"] = error.message;
    out["details"] = error.details ? nlohmann::json(*error.details) : nlohmann::json(nullptr);
    if (error.sign_in_rejection) out["signInRejection"] = to_json_value(*error.sign_in_rejection);
    return out;
}

nlohmann::json to_json_value(const AppError& error) { return to_json_value(to_serializable(error)); }

nlohmann::json to_json_value(const SignInRejection& rejection) {
    return std::visit(
        [](const auto& v) -> nlohmann::json {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, SignInRejection::AccountCreationLimit>) {
                return {{"reason", "account_creation_limit"}, {"wait_minutes", v.wait_minutes}};
            } else if constexpr (std::is_same_v<V, SignInRejection::EmailNotShared>) {
                return {{"reason", "email_not_shared"},
                        {"provider", v.provider ? nlohmann::json(*v.provider) : nlohmann::json(nullptr)}};
            } else {
                // The text of an unrecognised reason is not kept: {"reason": "other"} is read as
                // Unknown and written back as {"reason": "unknown"}.
                return {{"reason", "unknown"}};
            }
        },
        rejection.value);
}

Result<std::optional<SignInRejection>> read_sign_in_rejection(const nlohmann::json& value) {
    if (value.is_null()) return std::optional<SignInRejection>{};
    auto reader = TRY(json::ObjectReader::open(value, "SignInRejection"));
    const std::string reason = TRY(reader.string("reason"));
    if (reason == "account_creation_limit") {
        const std::uint32_t wait = TRY(reader.u32("wait_minutes"));
        // Zero is refused instead of being read as no wait; 1 is the smallest value accepted.
        if (wait == 0) {
            return Err(AppError::json_error("invalid value: integer `0`, expected a non-zero u32"));
        }
        return std::optional<SignInRejection>{SignInRejection{SignInRejection::AccountCreationLimit{wait}}};
    }
    if (reason == "email_not_shared") {
        auto provider = TRY(reader.optional_string("provider"));
        return std::optional<SignInRejection>{SignInRejection{SignInRejection::EmailNotShared{std::move(provider)}}};
    }
    // Reached only when "reason" was read but matches neither name above; a failed read has
    // already returned its error. Other fields are not looked at.
    return std::optional<SignInRejection>{SignInRejection{SignInRejection::Unknown{}}};
}

// Text that does not parse is an error, while the JSON text null parses and gives no rejection.
Result<std::optional<SignInRejection>> read_sign_in_rejection_text(std::string_view text) {
    const auto value = TRY(json::parse(text));
    return read_sign_in_rejection(value);
}

} // namespace tovalo::error
