/*
 * Turns an error's kind, detail and optional sign-in rejection into its code, display text and log
 * text. Names, codes and labels come from a table expanded from the header's variant list, so the
 * enum and the table share one order. Text is repaired to valid UTF-8 when the error is built,
 * which lets the formatting functions copy it through. Helpers for quoting and capping outside
 * input sit alongside.
 */
#include "error/app_error.hpp"

#include "error/utf8.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tovalo::error {

namespace {

struct VariantInfo {
    std::string_view name;
    std::string_view code;
    std::string_view label;
};

// Indexed by the numeric value of ErrorKind, so both must expand from the same list.
constexpr VariantInfo kVariants[] = {
#define TOVALO_X(variant, factory, code, label) {#variant, code, label},
    TOVALO_APP_ERROR_VARIANTS(TOVALO_X)
#undef TOVALO_X
};
// Adding or removing a variant without updating kErrorKindCount stops the build here.
static_assert(std::size(kVariants) == kErrorKindCount);

const VariantInfo& info(ErrorKind kind) { return kVariants[static_cast<std::size_t>(kind)]; }

// The provider inside EmailNotShared escapes only quotes and backslashes.
std::string quote_provider(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

} // namespace

std::string SignInRejection::debug_string() const {
    if (const auto* limit = std::get_if<AccountCreationLimit>(&value)) {
        return "AccountCreationLimit { wait_minutes: " + std::to_string(limit->wait_minutes) + " }";
    }
    if (const auto* email = std::get_if<EmailNotShared>(&value)) {
        std::string provider = email->provider ? "Some(" + quote_provider(*email->provider) + ")" : "None";
        return "EmailNotShared { provider: " + provider + " }";
    }
    return "Unknown";
}

// Every factory passes through this constructor, so no detail skips the UTF-8 repair.
AppError::AppError(ErrorKind kind, std::string detail)
    : kind_(kind), detail_(from_utf8_lossy(std::move(detail))) {}

// Only the provider carries outside text; the other alternatives pass through unchanged.
SignInRejection AppError::valid_utf8(SignInRejection rejection) {
    if (auto* email = std::get_if<SignInRejection::EmailNotShared>(&rejection.value); email && email->provider) {
        email->provider = from_utf8_lossy(std::move(*email->provider));
    }
    return rejection;
}

// The generic category reads the number as a POSIX errno value.
AppError AppError::from_errno(int err) { return from_io(std::error_code(err, std::generic_category())); }

std::string_view AppError::code() const { return info(kind_).code; }

std::string_view AppError::variant_name() const { return info(kind_).name; }

std::string AppError::to_string() const {
    switch (kind_) {
    case ErrorKind::NoServerRegion:
        return "No server region is selected. Choose a server region first.";
    case ErrorKind::CodexAppServerThreadNotFound:
        return "Codex app-server thread was not found";
    case ErrorKind::SignInRejected:
        // The public constructor can create this kind without a rejection; the default-constructed
        // one then stands in.
        return "Sign-in rejected: " + rejection_.value_or(SignInRejection{}).debug_string();
    default: {
        const auto label = info(kind_).label;
        std::string out;
        // The 2 covers the ": " separator, as in "Not found: x".
        out.reserve(label.size() + 2 + detail_.size());
        out.append(label).append(": ").append(detail_);
        return out;
    }
    }
}

std::string AppError::debug_string() const {
    switch (kind_) {
    case ErrorKind::NoServerRegion:
    case ErrorKind::CodexAppServerThreadNotFound:
        return std::string(variant_name());
    case ErrorKind::SignInRejected:
        return "SignInRejected(" + rejection_.value_or(SignInRejection{}).debug_string() + ")";
    default:
        return std::string(variant_name()) + "(" + debug_quote(detail_) + ")";
    }
}

void must_failed(const char* expr, const AppError& error) {
    std::fprintf(stderr, "MUST(%s) failed: %s\n", expr, error.to_string().c_str());
    std::abort();
}

std::string debug_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    // Unsigned matters: as signed chars, UTF-8 bytes from 0x80 up would be negative, fall below
    // 0x20 and be escaped as control characters.
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char buf[12];
                std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                out += buf;
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
    }
    out.push_back('"');
    return out;
}

// Text of exactly 200 bytes is returned whole. The ellipsis comes on top of the limit, so a cut
// result can reach 203 bytes in UTF-8.
std::string cap_input(std::string_view text) {
    if (text.size() <= kQuotedInputLimit) return std::string(text);
    // If a two-byte character occupies bytes 199 and 200, text[200] is a continuation byte, so the
    // cut moves to 199 and drops the character whole.
    std::size_t cut = kQuotedInputLimit;
    // Step back to the lead byte of the character the cut would split.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    std::string out(text.substr(0, cut));
    out += "\u2026";
    return out;
}

// Capping comes first so that the cut can't split an escape sequence; escaping may then lengthen
// the result beyond the limit.
std::string quote_input(std::string_view text) {
    return debug_quote(cap_input(text));
}

} // namespace tovalo::error
