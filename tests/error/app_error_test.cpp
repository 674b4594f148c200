/*
 * Fixes the texts, codes and debug forms of the application error, and how errors travel through
 * Result and TRY. An error is built from a kind and a detail, by a named maker or the plain
 * constructor; to_string puts the kind's label before the detail. Later tests cover the cleaning
 * of invalid UTF-8 and the capping of quoted input, both of which shape the text that ends up in a
 * message.
 */
#include "error/app_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace tovalo {
namespace {

TEST(AppError, DisplayTextsAndCodes) {
    struct Case {
        AppError error;
        std::string_view code;
        std::string_view text;
    };
    // Kinds without a detail print a fixed sentence, while an empty detail still leaves the label,
    // as in "Not found: ". A rejection prints its fields in a debug style, so a quote inside the
    // provider comes out escaped.
    const Case cases[] = {
        {AppError::not_found_error("x"), "NOT_FOUND_ERROR", "Not found: x"},
        {AppError::not_found_error(""), "NOT_FOUND_ERROR", "Not found: "},
        {AppError::no_server_region(), "NO_SERVER_REGION", "No server region is selected. Choose a server region first."},
        {AppError::codex_app_server_thread_not_found(), "CODEX_APP_SERVER_THREAD_NOT_FOUND",
         "Codex app-server thread was not found"},
        {AppError::credit_insufficient("d"), "CREDIT_INSUFFICIENT", "Insufficient credits: d"},
        {AppError::billing_expired("d"), "CUSTOMER_BILLING_EXPIRED", "Customer billing expired: d"},
        {AppError::billing_cancelled("d"), "CUSTOMER_BILLING_CANCELLED", "Customer billing cancelled: d"},
        {AppError::billing_conflict("d"), "CUSTOMER_BILLING_CONFLICT", "Customer billing conflict: d"},
        {AppError::invalid_path("p"), "INVALID_PATH_ERROR", "Invalid path: p"},
        {AppError::processing("p"), "PROCESSING_ERROR", "Processing error: p"},
        {AppError::open_router_error("p"), "OPENROUTER_ERROR", "OpenRouter API error: p"},
        {AppError::http_error("p"), "HTTP_ERROR", "HTTP client error: p"},
        {AppError::sign_in_rejected(error::SignInRejection{error::SignInRejection::AccountCreationLimit{5}}),
         "SIGN_IN_REJECTED", "Sign-in rejected: AccountCreationLimit { wait_minutes: 5 }"},
        {AppError::sign_in_rejected(error::SignInRejection{error::SignInRejection::EmailNotShared{"a\"b"}}),
         "SIGN_IN_REJECTED", "Sign-in rejected: EmailNotShared { provider: Some(\"a\\\"b\") }"},
        {AppError::sign_in_rejected(error::SignInRejection{error::SignInRejection::EmailNotShared{}}),
         "SIGN_IN_REJECTED", "Sign-in rejected: EmailNotShared { provider: None }"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.code(), c.code);
        EXPECT_EQ(c.error.to_string(), c.text);
    }
}

TEST(AppError, CodesAndLabelsAreDistinct) {
    std::set<std::string> codes;
    std::set<std::string> labels;
    // Walks the kinds by number, so it needs their values to run from 0 without gaps up to
    // kErrorKindCount.
    for (std::size_t i = 0; i < error::kErrorKindCount; ++i) {
        // The empty detail leaves just the label or fixed sentence, so two kinds that share one
        // collide in the set and insert reports false.
        AppError e(static_cast<ErrorKind>(i), "");
        EXPECT_TRUE(codes.insert(std::string(e.code())).second) << e.code();
        EXPECT_TRUE(labels.insert(e.to_string()).second) << e.to_string();
    }
}

TEST(AppError, DetailIsInsertedUnchanged) {
    // Nothing is trimmed or escaped: the space of the label and the two of the detail give three
    // in a row, and the line break stays.
    EXPECT_EQ(AppError::validation_error("  a: \"b\"\n").to_string(), "Validation error:   a: \"b\"\n");
}

TEST(AppError, DebugRendering) {
    // Unlike to_string, the debug form quotes and escapes the detail; a kind without one prints
    // its bare name.
    EXPECT_EQ(AppError::io_error("a\"b").debug_string(), "IoError(\"a\\\"b\")");
    EXPECT_EQ(AppError::no_server_region().debug_string(), "NoServerRegion");
}

TEST(AppError, IoConversionKeepsTheSystemText) {
    const AppError e = AppError::from_errno(ENOENT);
    EXPECT_EQ(e.code(), "IO_ERROR");
    // The expected text is asked from the standard library, since its wording can differ between
    // systems.
    EXPECT_EQ(e.to_string(), "IO error: " + std::error_code(ENOENT, std::generic_category()).message());
}

Result<int> half(int v) {
    if (v % 2) return Err(AppError::validation_error("odd"));
    return v / 2;
}

Result<int> quarter(int v) {
    // TRY yields the value on success and otherwise returns the error from this function at once,
    // so the second call is not reached.
    const int h = TRY(half(v));
    return TRY(half(h));
}

TEST(AppError, TryPropagatesTheFirstError) {
    EXPECT_EQ(quarter(8).value(), 2);
    // 6 halves to 3, and the second call fails because 3 is odd; 8 goes through 4 to 2.
    EXPECT_EQ(quarter(6).error().to_string(), "Validation error: odd");
}

} // namespace
} // namespace tovalo

namespace tovalo {
namespace {

// Raw bytes from a library (a damaged database's names, say) become U+FFFD
// where the error is made, so every error text is valid UTF-8.
TEST(AppError, TextsAreMadeValidUtf8) {
    // Two stray bytes give two replacement characters, but a three-byte character cut after its
    // second byte gives one. Valid text passes unchanged.
    struct Case {
        std::string detail;
        std::string expected;
    } cases[] = {
        {"no such table: \xff\xfe", "no such table: \xEF\xBF\xBD\xEF\xBF\xBD"},
        {"cut \xE6\xBC", "cut \xEF\xBF\xBD"},
        {"caf\xC3\xA9 ok", "caf\xC3\xA9 ok"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AppError::sql_error(c.detail).detail(), c.expected);
        // The plain constructor must clean its detail as the named maker does.
        EXPECT_EQ(AppError(ErrorKind::IoError, c.detail).to_string(), "IO error: " + c.expected);
    }
    // The provider sits inside a structured rejection rather than a plain detail, and it has to be
    // cleaned as well.
    const auto rejection = AppError::sign_in_rejected(
        error::SignInRejection{error::SignInRejection::EmailNotShared{std::string("x\x80y")}});
    EXPECT_EQ(rejection.to_string(), "Sign-in rejected: EmailNotShared { provider: Some(\"x\xEF\xBF\xBDy\") }");
}

TEST(AppError, QuotedInputIsCapped) {
    EXPECT_EQ(error::quote_input("short"), "\"short\"");
    const std::string capped = error::cap_input(std::string(5000, 'x'));
    EXPECT_EQ(capped, std::string(error::kQuotedInputLimit, 'x') + "\u2026");
    // The cut does not split a character.
    const std::string wide = std::string(error::kQuotedInputLimit - 1, 'x') + "\xC3\xA9" + "tail";
    // The two-byte character would start on the last allowed byte and end one past it, so it is
    // dropped whole and the result is one byte shorter than the limit before the ellipsis.
    EXPECT_EQ(error::cap_input(wide), std::string(error::kQuotedInputLimit - 1, 'x') + "\u2026");
    // The cap applies before escaping: each kept quote doubles to two bytes, the outer quotes add
    // 2 and the ellipsis 3.
    EXPECT_EQ(error::quote_input(std::string(300, '"')).size(), 2 + 2 * error::kQuotedInputLimit + 3);
}

} // namespace
} // namespace tovalo
