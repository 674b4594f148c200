/*
 * Maps an AppError to a sentence for the user and to a severity level. Both functions switch on
 * the error's kind, but only format_user_error looks at the detail text. Depending on the kind, it
 * picks a sentence by keywords, returns a fixed sentence, or puts a label before the detail. No
 * state is kept between calls, so the result depends only on the error passed in.
 */
#include "utils/content/errors.hpp"

#include <initializer_list>
#include <utility>

namespace tovalo::utils::content {

namespace {

// Owns nothing: the keyword list and the sentence are views into the braced list at the call. That
// list lives until the by_keywords call has finished, so a rule must not be stored beyond it.
struct KeywordRule {
    std::initializer_list<std::string_view> keywords;
    std::string_view sentence;
};

// Plain substring test, case-sensitive: "locked" is found in "database is locked" but not in
// "Locked". An empty detail matches none of the keywords used here.
bool contains_any(std::string_view detail, std::initializer_list<std::string_view> keywords) {
    for (auto k : keywords) {
        if (detail.find(k) != std::string_view::npos) return true;
    }
    return false;
}

// Joins the two as "Git error: detail". An empty detail still leaves the colon and space.
std::string with_detail(std::string_view label, const std::string& detail) {
    return std::string(label) + ": " + detail;
}

// The first rule whose keyword occurs in the detail decides; else the label.
std::string by_keywords(const std::string& detail, std::initializer_list<KeywordRule> rules, std::string_view label) {
    // Order matters when a detail holds keywords of several rules, so put the more specific rule
    // first. A matching rule returns its sentence alone and the detail is dropped; only the
    // fallback shows it.
    for (const auto& rule : rules) {
        if (contains_any(detail, rule.keywords)) return std::string(rule.sentence);
    }
    return with_detail(label, detail);
}

} // namespace

// The detail is matched as it stands, so rewording an error message where it is raised can change
// which sentence the user gets.
std::string format_user_error(const AppError& error) {
    const std::string& d = error.detail();
    switch (error.kind()) {
    case ErrorKind::DatabaseError:
    case ErrorKind::SqlError:
        // "database is locked" gives the busy sentence; "disk I/O error" matches no rule and
        // becomes "Database error: disk I/O error".
        return by_keywords(d,
                           {{{"FOREIGN KEY"}, "Database integrity error. Please refresh and try again."},
                            {{"locked"}, "Database is temporarily busy. Please try again in a moment."}},
                           "Database error");
    case ErrorKind::OpenRouterError:
        // The rate-limit rule comes first, so "429: insufficient quota" gives the rate-limit
        // sentence and not the billing one.
        return by_keywords(d,
                           {{{"rate limit", "429"}, "AI service rate limit reached. Please try again in a moment."},
                            {{"401", "unauthorized"},
                             "AI service authentication failed. Please check your API key configuration."},
                            {{"insufficient", "quota"}, "AI service quota exceeded. Please check your billing status."}},
                           "AI service error");
    case ErrorKind::ServerProxyError:
        // Connectivity is tested before sign-in: a detail with both "connection" and "401" tells
        // the user to check the internet connection.
        return by_keywords(
            d,
            {{{"connection", "timeout"}, "Unable to connect to server. Please check your internet connection."},
             {{"unauthorized", "401"}, "Authentication failed. Please log in again."}},
            "Server communication error");
    case ErrorKind::KeyringError:
        // The first keyword is a whole phrase, so it must stay identical to the detail raised for
        // a missing Gemini key. With any other wording the text falls through to the later rule or
        // the label.
        return by_keywords(d,
                           {{{"Gemini API key is not configured"},
                             "Gemini video analysis is not configured yet. Save your Gemini API key in Settings."},
                            {{"access denied", "permission"},
                             "Unable to access secure storage. Please check your system permissions."}},
                           "Secure storage error");
    case ErrorKind::ConfigError:
        return by_keywords(d, {{{"missing"}, "Configuration is incomplete. Please check your settings."}},
                           "Configuration error");
    case ErrorKind::JobError:
        return by_keywords(d,
                           {{{"timeout"}, "Operation timed out. Please try again or try a smaller task."},
                            {{"cancelled"}, "Operation was cancelled."}},
                           "Task processing error");
    case ErrorKind::FileSystemError:
        // "No such file or directory" holds none of these keywords and comes out as "File system
        // error: No such file or directory".
        return by_keywords(
            d,
            {{{"permission", "access denied"}, "File access denied. Please check file permissions."},
             {{"not found"}, "File or directory not found."},
             {{"disk full", "no space"}, "Insufficient disk space. Please free up some space and try again."}},
            "File system error");
    case ErrorKind::AuthError:
        // A detail such as "invalid token: expired" takes the first rule and reports an expired
        // session.
        return by_keywords(d,
                           {{{"expired"}, "Your session has expired. Please log in again."},
                            {{"invalid token"}, "Authentication failed. Please log in again."}},
                           "Authentication error");
    case ErrorKind::BillingError:
        return by_keywords(
            d,
            {{{"insufficient", "limit"}, "Usage limit reached. Please upgrade your plan or wait for your limit to reset."},
             {{"payment"}, "Payment issue detected. Please check your billing information."}},
            "Billing error");
    case ErrorKind::NetworkError:
        // Here the word "connection" alone is not enough, unlike for server proxy errors:
        // "connection reset" becomes "Network error: connection reset".
        return by_keywords(
            d,
            {{{"timeout"}, "Network request timed out. Please check your connection and try again."},
             {{"connection refused"}, "Unable to connect to the service. Please try again later."}},
            "Network error");
    case ErrorKind::StreamError:
        return by_keywords(
            d,
            {{{"connection", "timeout"}, "Stream connection error. Please check your internet connection and try again."}},
            "Stream error");
    case ErrorKind::Processing:
        // These branches keep the detail in the message, which by_keywords would drop on a match.
        // FFmpeg is tested before "chunk", so "FFmpeg failed on chunk 3" also gets the
        // installation hint.
        if (contains_any(d, {"FFmpeg", "ffprobe"})) {
            return "Video processing error: " + d + ". Please ensure FFmpeg is properly installed.";
        }
        if (contains_any(d, {"chunk"})) return "Video processing error: " + d;
        return with_detail("Processing error", d);

    // From here to LockPoisoned the sentence is fixed and the detail is not shown. A caller that
    // needs the detail has to take it from the error itself.
    case ErrorKind::JsonError:
    case ErrorKind::SerializationError: return "Data processing error. Please try again.";
    case ErrorKind::FileLockError: return "File is in use by another process. Please try again in a moment.";
    case ErrorKind::DeviceForgotten:
        return "This computer was removed from mobile access. Re-enable mobile access on this computer to connect again.";
    case ErrorKind::InvalidResponse: return "Received invalid response from service. Please try again.";
    case ErrorKind::PaymentFailed:
        return "Payment could not be processed. Please check your payment method and try again.";
    case ErrorKind::PaymentDeclined:
        return "Your payment was declined. Please check your payment method or contact your bank.";
    case ErrorKind::PaymentAuthenticationRequired:
        return "Payment authentication required. Please complete the payment verification process.";
    case ErrorKind::BillingExpired: return "Your billing has expired. Please add credits to continue using services.";
    case ErrorKind::BillingCancelled:
        return "Your billing has been cancelled. Please reactivate to restore full access.";
    case ErrorKind::CreditInsufficient: return "Insufficient credits. Please purchase more credits to continue.";
    case ErrorKind::CreditPurchaseRequired:
        return "Credit purchase required. Please purchase credits to use this feature.";
    case ErrorKind::PaymentMethodRequired:
        return "Payment method required. Please add a valid payment method to continue.";
    case ErrorKind::BillingAddressRequired: return "Billing address required. Please complete your billing information.";
    case ErrorKind::BillingConflict: return "Billing conflict detected. Please contact support for assistance.";
    case ErrorKind::SpendingLimitExceeded:
        return "You've reached your spending limit. Services will be restricted until your next billing period.";
    case ErrorKind::InvoiceError: return "Invoice processing error. Please contact support for assistance.";
    case ErrorKind::StripeError:
        return "Payment service error. Please try again or contact support if the issue persists.";
    case ErrorKind::CheckoutError: return "Checkout error. Please try again or use a different payment method.";
    case ErrorKind::PaymentRequired: return "Payment required. Please complete your payment to continue.";
    case ErrorKind::PaymentError: return "Payment processing error. Please try again or contact support.";
    case ErrorKind::Unauthorized: return "Authentication required. Please log in again.";
    case ErrorKind::Forbidden: return "Access denied. You don't have permission to perform this action.";
    case ErrorKind::BadRequest: return "Invalid request. Please check your input and try again.";
    case ErrorKind::TooManyRequests: return "Too many requests. Please wait a moment before trying again.";
    case ErrorKind::NotImplemented: return "This feature is not yet implemented. Please contact support.";
    case ErrorKind::LockPoisoned: return "System resource lock error. Please try again.";

    // The kinds in this group show their detail unchanged after a label, so whatever text the
    // error was raised with reaches the user.
    case ErrorKind::IoError: return with_detail("I/O error", d);
    case ErrorKind::HttpError: return with_detail("HTTP error", d);
    case ErrorKind::ShellError:
    case ErrorKind::ApplicationError: return with_detail("Application error", d);
    case ErrorKind::GitError: return with_detail("Git error", d);
    case ErrorKind::ValidationError:
    case ErrorKind::InvalidArgument: return with_detail("Invalid input", d);
    case ErrorKind::InvalidPath: return with_detail("Invalid file path", d);
    case ErrorKind::NotFoundError: return with_detail("Not found", d);
    case ErrorKind::SecurityError: return with_detail("Security error", d);
    case ErrorKind::InternalError: return with_detail("Internal error", d);
    case ErrorKind::InitializationError: return with_detail("Initialization error", d);
    case ErrorKind::UpdaterError: return with_detail("Update error", d);
    case ErrorKind::AccessDenied: return with_detail("Access denied", d);
    case ErrorKind::CompatibilityError: return with_detail("Compatibility error", d);
    case ErrorKind::ExternalServiceError: return with_detail("External service error", d);
    case ErrorKind::CodexSourceError: return with_detail("Codex source error", d);
    case ErrorKind::StorageError: return with_detail("Storage error", d);
    case ErrorKind::TokenLimitExceededError: return with_detail("Token limit exceeded", d);
    case ErrorKind::TaskInitiationFailed: return with_detail("Task initiation failed", d);
    case ErrorKind::TaskFinalizationFailed: return with_detail("Task finalization failed", d);
    case ErrorKind::VideoAnalysisError: return with_detail("Video analysis error", d);
    case ErrorKind::Conflict: return with_detail("Conflict", d);

    // These kinds use the error's own text, with no label added here.
    case ErrorKind::NoServerRegion:
    case ErrorKind::CodexAppServerTurnSteerRejected:
    case ErrorKind::CodexAppServerThreadNotFound:
    case ErrorKind::SignInRejected: return error.to_string();
    }
    // The switch has no default, so a compiler that checks enum switches can point out a new
    // ErrorKind without a case. Until it gets one, its own text is returned here.
    return error.to_string();
}

// Only the kind counts, so two errors of the same kind get the same level whatever their details
// say. The views point to string literals and stay valid after the error is gone.
std::string_view error_severity(const AppError& error) {
    switch (error.kind()) {
    case ErrorKind::DatabaseError:
    case ErrorKind::InternalError:
    case ErrorKind::InitializationError:
    case ErrorKind::SqlError:
    case ErrorKind::LockPoisoned: return "CRITICAL";
    case ErrorKind::AuthError:
    case ErrorKind::SecurityError:
    case ErrorKind::AccessDenied:
    case ErrorKind::Unauthorized:
    case ErrorKind::Forbidden: return "SECURITY";
    case ErrorKind::BillingError:
    case ErrorKind::PaymentFailed:
    case ErrorKind::PaymentDeclined:
    case ErrorKind::StripeError: return "BILLING";
    // Takes each kind not named above, including a newly added one, without a compiler warning.
    // BillingExpired and PaymentRequired, for example, are filed as "ERROR".
    default: return "ERROR";
    }
}

} // namespace tovalo::utils::content
