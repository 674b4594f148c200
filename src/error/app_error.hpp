// AppError: the one error type of the desktop program. Every fallible operation
// returns Result<T>; the error travels unchanged to a boundary (IPC, remote API,
// agent tools), which turns it into its wire form. Codes are stable and compared
// by clients; the display text is the error's message everywhere it is shown.
#pragma once

#include "error/sign_in_rejection.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tovalo::error {

// X(Variant, factory, "CODE", "Label") — the display text is "Label: {detail}".
// NoServerRegion and CodexAppServerThreadNotFound carry no detail and show a
// fixed sentence; SignInRejected carries a SignInRejection instead of a text.
#define TOVALO_APP_ERROR_VARIANTS(X)                                                          \
    X(IoError, io_error, "IO_ERROR", "IO error")                                               \
    X(JsonError, json_error, "JSON_ERROR", "JSON error")                                       \
    X(DatabaseError, database_error, "DATABASE_ERROR", "Database error")                       \
    X(OpenRouterError, open_router_error, "OPENROUTER_ERROR", "OpenRouter API error")          \
    X(ServerProxyError, server_proxy_error, "SERVER_PROXY_ERROR", "Server proxy error")        \
    X(HttpError, http_error, "HTTP_ERROR", "HTTP client error")                                \
    X(ShellError, shell_error, "SHELL_ERROR", "Desktop shell error")                           \
    X(KeyringError, keyring_error, "KEYRING_ERROR", "Keyring error")                           \
    X(ConfigError, config_error, "CONFIG_ERROR", "Configuration error")                        \
    X(NoServerRegion, no_server_region, "NO_SERVER_REGION", "")                                \
    X(JobError, job_error, "JOB_ERROR", "Job error")                                           \
    X(FileSystemError, file_system_error, "FILE_SYSTEM_ERROR", "File system error")            \
    X(GitError, git_error, "GIT_ERROR", "Git error")                                           \
    X(ValidationError, validation_error, "VALIDATION_ERROR", "Validation error")               \
    X(InvalidPath, invalid_path, "INVALID_PATH_ERROR", "Invalid path")                         \
    X(NotFoundError, not_found_error, "NOT_FOUND_ERROR", "Not found")                          \
    X(AuthError, auth_error, "AUTH_ERROR", "Authentication error")                             \
    X(SecurityError, security_error, "SECURITY_ERROR", "Security error")                       \
    X(InternalError, internal_error, "INTERNAL_ERROR", "Internal error")                       \
    X(FileLockError, file_lock_error, "FILE_LOCK_ERROR", "File lock error")                    \
    X(InitializationError, initialization_error, "INITIALIZATION_ERROR", "Initialization error") \
    X(ApplicationError, application_error, "APPLICATION_ERROR", "Application error")           \
    X(SerializationError, serialization_error, "SERIALIZATION_ERROR", "Serialization error")   \
    X(UpdaterError, updater_error, "UPDATER_ERROR", "Updater error")                           \
    X(SqlError, sql_error, "SQL_ERROR", "SQL error")                                           \
    X(AccessDenied, access_denied, "ACCESS_DENIED_ERROR", "Access denied")                     \
    X(BillingError, billing_error, "BILLING_ERROR", "Billing error")                           \
    X(InvalidArgument, invalid_argument, "INVALID_ARGUMENT_ERROR", "Invalid argument")         \
    X(NetworkError, network_error, "NETWORK_ERROR", "Network error")                           \
    X(CompatibilityError, compatibility_error, "COMPATIBILITY_ERROR", "Compatibility error")   \
    X(DeviceForgotten, device_forgotten, "DEVICE_FORGOTTEN", "Device forgotten")               \
    X(ExternalServiceError, external_service_error, "EXTERNAL_SERVICE_ERROR", "External service error") \
    X(CodexSourceError, codex_source_error, "CODEX_SOURCE_ERROR", "Codex source error")        \
    X(CodexAppServerTurnSteerRejected, codex_app_server_turn_steer_rejected,                   \
      "CODEX_APP_SERVER_TURN_STEER_REJECTED", "Codex app-server rejected turn steering")       \
    X(CodexAppServerThreadNotFound, codex_app_server_thread_not_found,                         \
      "CODEX_APP_SERVER_THREAD_NOT_FOUND", "")                                                 \
    X(InvalidResponse, invalid_response, "INVALID_RESPONSE_ERROR", "Invalid response")         \
    X(StorageError, storage_error, "STORAGE_ERROR", "Storage error")                           \
    X(TokenLimitExceededError, token_limit_exceeded_error, "TOKEN_LIMIT_EXCEEDED_ERROR", "Token limit exceeded") \
    X(PaymentFailed, payment_failed, "PAYMENT_FAILED", "Payment failed")                       \
    X(PaymentDeclined, payment_declined, "PAYMENT_DECLINED", "Payment declined")               \
    X(PaymentAuthenticationRequired, payment_authentication_required,                          \
      "PAYMENT_AUTHENTICATION_REQUIRED", "Payment authentication required")                    \
    X(BillingExpired, billing_expired, "CUSTOMER_BILLING_EXPIRED", "Customer billing expired") \
    X(BillingCancelled, billing_cancelled, "CUSTOMER_BILLING_CANCELLED", "Customer billing cancelled") \
    X(CreditInsufficient, credit_insufficient, "CREDIT_INSUFFICIENT", "Insufficient credits")  \
    X(CreditPurchaseRequired, credit_purchase_required, "CREDIT_PURCHASE_REQUIRED", "Credit purchase required") \
    X(PaymentMethodRequired, payment_method_required, "PAYMENT_METHOD_REQUIRED", "Payment method required") \
    X(BillingAddressRequired, billing_address_required, "BILLING_ADDRESS_REQUIRED", "Billing address required") \
    X(BillingConflict, billing_conflict, "CUSTOMER_BILLING_CONFLICT", "Customer billing conflict") \
    X(SpendingLimitExceeded, spending_limit_exceeded, "SPENDING_LIMIT_EXCEEDED", "Spending limit exceeded") \
    X(InvoiceError, invoice_error, "INVOICE_ERROR", "Invoice error")                           \
    X(StripeError, stripe_error, "STRIPE_ERROR", "Stripe error")                               \
    X(CheckoutError, checkout_error, "CHECKOUT_ERROR", "Checkout error")                       \
    X(PaymentRequired, payment_required, "PAYMENT_REQUIRED", "Payment required")               \
    X(PaymentError, payment_error, "PAYMENT_ERROR", "Payment error")                           \
    X(Unauthorized, unauthorized, "UNAUTHORIZED", "Unauthorized")                              \
    X(Forbidden, forbidden, "FORBIDDEN", "Forbidden")                                          \
    X(BadRequest, bad_request, "BAD_REQUEST", "Bad request")                                   \
    X(TooManyRequests, too_many_requests, "TOO_MANY_REQUESTS", "Too many requests")            \
    X(NotImplemented, not_implemented, "NOT_IMPLEMENTED", "Not implemented")                   \
    X(LockPoisoned, lock_poisoned, "LOCK_POISONED", "Lock poisoned")                           \
    X(TaskInitiationFailed, task_initiation_failed, "TASK_INITIATION_FAILED", "Task initiation failed") \
    X(TaskFinalizationFailed, task_finalization_failed, "TASK_FINALIZATION_FAILED", "Task finalization failed") \
    X(VideoAnalysisError, video_analysis_error, "VIDEO_ANALYSIS_ERROR", "Video analysis error") \
    X(StreamError, stream_error, "STREAM_ERROR", "Stream error")                               \
    X(Conflict, conflict, "CONFLICT", "Conflict")                                              \
    X(SignInRejected, sign_in_rejected, "SIGN_IN_REJECTED", "Sign-in rejected")                \
    X(Processing, processing, "PROCESSING_ERROR", "Processing error")

enum class ErrorKind : std::uint8_t {
#define TOVALO_X(variant, factory, code, label) variant,
    TOVALO_APP_ERROR_VARIANTS(TOVALO_X)
#undef TOVALO_X
};

inline constexpr std::size_t kErrorKindCount = 67;

class AppError {
public:
    // The detail is made valid UTF-8 here (U+FFFD for bad bytes): library
    // texts (SQLite's included) may carry raw bytes of a damaged file, and
    // every error text reaches JSON, logs and the page.
    AppError(ErrorKind kind, std::string detail);

    // One factory per variant, named after it: AppError::not_found_error("x").
#define TOVALO_X(variant, factory, code, label)                                                \
    static AppError factory(std::string detail) { return AppError(ErrorKind::variant, std::move(detail)); }
    TOVALO_APP_ERROR_VARIANTS(TOVALO_X)
#undef TOVALO_X
    // The payload-free and rejection-carrying variants have their own forms.
    static AppError no_server_region() { return AppError(ErrorKind::NoServerRegion, {}); }
    static AppError codex_app_server_thread_not_found() {
        return AppError(ErrorKind::CodexAppServerThreadNotFound, {});
    }
    static AppError sign_in_rejected(SignInRejection rejection) {
        AppError e(ErrorKind::SignInRejected, {});
        e.rejection_ = valid_utf8(std::move(rejection));
        return e;
    }

    // Conversions from library errors keep the library's own text as the detail.
    static AppError from_io(const std::error_code& ec) { return io_error(ec.message()); }
    static AppError from_errno(int err);

    ErrorKind kind() const { return kind_; }
    std::string_view code() const;
    std::string_view variant_name() const;
    // The detail text; empty for the payload-free variants and SignInRejected.
    const std::string& detail() const { return detail_; }
    const std::optional<SignInRejection>& sign_in_rejection() const { return rejection_; }

    std::string to_string() const;     // the display text
    std::string debug_string() const;  // for logs: NotFoundError("x")

    // The SQLite result code of the call whose failure this is: set where the
    // SQL layer makes the error, and kept by each error made to stand for it
    // one level up (caused_by). Code that decides on what SQLite met reads it
    // here; a text is for people and may be reworded.
    std::optional<int> sqlite_code() const { return sqlite_code_; }
    AppError with_sqlite_code(int code) && {
        sqlite_code_ = code;
        return std::move(*this);
    }
    // This error stands for `cause`, in the words of a caller that names its
    // step: what code reads of the cause stays readable.
    AppError caused_by(const AppError& cause) && {
        if (!sqlite_code_) sqlite_code_ = cause.sqlite_code_;
        return std::move(*this);
    }

    // Two errors are equal when they say the same: the SQLite code is for the
    // code that decides and, like the wire form, leaves it out.
    bool operator==(const AppError& other) const {
        return kind_ == other.kind_ && detail_ == other.detail_ && rejection_ == other.rejection_;
    }

private:
    static SignInRejection valid_utf8(SignInRejection rejection);
    ErrorKind kind_;
    std::string detail_;
    std::optional<SignInRejection> rejection_;
    std::optional<int> sqlite_code_;
};

// Debug quoting of a text, as in log lines: quotes, backslashes and control
// characters escaped, everything else as is.
std::string debug_quote(std::string_view text);

// Outside input quoted into an error text is cut to this many bytes (on a
// character boundary) and marked with an ellipsis: an 8 MiB argument must not
// become an 8 MiB error.
inline constexpr std::size_t kQuotedInputLimit = 200;
// The capped text itself, for texts that put input in their own quotes.
std::string cap_input(std::string_view text);
// debug_quote of the capped text.
std::string quote_input(std::string_view text);

} // namespace tovalo::error

namespace tovalo {

using error::AppError;
using error::ErrorKind;

template <class T = void>
using Result = std::expected<T, AppError>;

inline std::unexpected<AppError> Err(AppError e) { return std::unexpected<AppError>(std::move(e)); }

} // namespace tovalo

// TRY(expr): evaluates a Result; on failure returns its error from the enclosing
// function, otherwise yields the value. CO_TRY is the same inside coroutines.
#define TRY(expr)                                                                              \
    ({                                                                                         \
        auto&& tovalo_try_result_ = (expr);                                                    \
        if (!tovalo_try_result_) return ::std::unexpected(::std::move(tovalo_try_result_).error()); \
        ::std::move(tovalo_try_result_).value();                                               \
    })

#define CO_TRY(expr)                                                                           \
    ({                                                                                         \
        auto&& tovalo_try_result_ = (expr);                                                    \
        if (!tovalo_try_result_) co_return ::std::unexpected(::std::move(tovalo_try_result_).error()); \
        ::std::move(tovalo_try_result_).value();                                               \
    })

// MUST(expr): for calls that cannot fail by construction; aborts if they do.
#define MUST(expr)                                                                             \
    ({                                                                                         \
        auto&& tovalo_must_result_ = (expr);                                                   \
        if (!tovalo_must_result_) ::tovalo::error::must_failed(#expr, tovalo_must_result_.error()); \
        ::std::move(tovalo_must_result_).value();                                              \
    })

namespace tovalo::error {
[[noreturn]] void must_failed(const char* expr, const AppError& error);
}
