/*
 * Checks how an AppError becomes a sentence for the user and a severity word. The sentence depends
 * on the kind of error first and, for some kinds, on keywords in its message; without a match the
 * message is shown after a prefix for its kind. The severity is checked separately.
 */
#include "utils/content/errors.hpp"

#include <gtest/gtest.h>

namespace tovalo::utils::content {
namespace {

// Several messages hold two keywords to fix the order of the tests. "FOREIGN KEY constraint
// failed; locked" gives the integrity text, so that test comes before the one for "locked", and
// lower-case "foreign key" matches neither and is shown as it is. In the same way "not found"
// decides for "Permission denied, not found". Some kinds, such as the JSON and forbidden errors,
// drop the message altogether.
TEST(FormatUserError, KeywordTestsRunInOrderAndAreCaseSensitive) {
    struct Case {
        AppError error;
        std::string expected;
    };
    const Case cases[] = {
        {AppError::database_error("database is locked"), "Database is temporarily busy. Please try again in a moment."},
        {AppError::database_error("FOREIGN KEY constraint failed; locked"),
         "Database integrity error. Please refresh and try again."},
        {AppError::database_error("foreign key"), "Database error: foreign key"},
        {AppError::sql_error("x"), "Database error: x"},
        {AppError::file_system_error("Permission denied, not found"), "File or directory not found."},
        {AppError::file_system_error("Permission denied"), "File system error: Permission denied"},
        {AppError::open_router_error("429 quota"), "AI service rate limit reached. Please try again in a moment."},
        {AppError::billing_error("limit"), "Usage limit reached. Please upgrade your plan or wait for your limit to reset."},
        {AppError::billing_error("Payment"), "Billing error: Payment"},
        {AppError::processing("ffprobe exited"),
         "Video processing error: ffprobe exited. Please ensure FFmpeg is properly installed."},
        {AppError::processing("chunk 3"), "Video processing error: chunk 3"},
        {AppError::processing("x"), "Processing error: x"},
        {AppError::keyring_error("Gemini API key is not configured"),
         "Gemini video analysis is not configured yet. Save your Gemini API key in Settings."},
        {AppError::job_error("cancelled"), "Operation was cancelled."},
        {AppError::json_error("anything"), "Data processing error. Please try again."},
        {AppError::serialization_error("anything"), "Data processing error. Please try again."},
        {AppError::io_error("gone"), "I/O error: gone"},
        {AppError::http_error("x"), "HTTP error: x"},
        {AppError::invalid_argument("x"), "Invalid input: x"},
        {AppError::validation_error("x"), "Invalid input: x"},
        {AppError::updater_error("x"), "Update error: x"},
        {AppError::server_proxy_error("x"), "Server communication error: x"},
        {AppError::no_server_region(), "No server region is selected. Choose a server region first."},
        {AppError::codex_app_server_turn_steer_rejected("busy"), "Codex app-server rejected turn steering: busy"},
        {AppError::forbidden("x"), "Access denied. You don't have permission to perform this action."},
    };
    // Different kinds can share one text, as the two "Invalid input: x" cases do, so a failure
    // also prints the error itself.
    for (const auto& c : cases) {
        EXPECT_EQ(format_user_error(c.error), c.expected) << c.error.debug_string();
    }
}

// All messages are the same here, so the level can come only from the kind. I/O and processing
// errors share the general level ERROR.
TEST(FormatUserError, SeverityLevels) {
    EXPECT_EQ(error_severity(AppError::lock_poisoned("x")), "CRITICAL");
    EXPECT_EQ(error_severity(AppError::forbidden("x")), "SECURITY");
    EXPECT_EQ(error_severity(AppError::stripe_error("x")), "BILLING");
    EXPECT_EQ(error_severity(AppError::io_error("x")), "ERROR");
    EXPECT_EQ(error_severity(AppError::processing("x")), "ERROR");
}

} // namespace
} // namespace tovalo::utils::content
