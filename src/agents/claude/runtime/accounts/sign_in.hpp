// Signing a Claude account home in and out, and its sign-in status, through
// the packaged `claude` command-line tool. One sign-in runs at a time in the
// whole process: it lives in the slot LOGIN, where the interface finds its
// link and hands in the code the Claude page shows.
#pragma once

#include "agents/claude/runtime/accounts/accounts.hpp"
#include "agents/claude/runtime/paths.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"
#include "platform/process/command.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::agents::claude::runtime::accounts::sign_in {

// The sign-in status of one home as the tool reports it. The organisation
// stays inside the program: it never reaches the interface's record.
struct ClaudeSignIn {
    bool logged_in = false;
    std::optional<std::string> auth_method;
    std::optional<std::string> subscription_type;
    std::optional<std::string> email;
    std::optional<std::string> org_id;
    std::optional<std::string> org_name;

    bool operator==(const ClaudeSignIn&) const = default;
};

// The tool's whole standard output: one object, white space around it only,
// no member twice, a boolean "loggedIn"; other members may be text or null.
Result<ClaudeSignIn> read_sign_in(std::string_view stdout_text);
// {"loggedIn", "authMethod", "subscriptionType", "email"} in this order, nulls
// written; never the organisation.
std::string to_json_text(const ClaudeSignIn& status);
nlohmann::json to_json_value(const ClaudeSignIn& status);

// How long the tool may take.
struct ToolLimits {
    platform::async::Duration status = std::chrono::seconds(15);
    platform::async::Duration logout = std::chrono::seconds(15);
    platform::async::Duration login = std::chrono::seconds(600);
};

// The tool for `home`, without arguments yet: no variable of an enclosing
// Claude session, "CLAUDE_CONFIG_DIR" set to an added account's folder,
// standard input from the null device, killed when its handle goes.
platform::process::Command claude(const paths::ClaudePaths& paths, const ClaudeHome& home);

// "auth status --json". The exit status is not looked at.
platform::async::Task<Result<ClaudeSignIn>> status(paths::ClaudePaths paths, ClaudeHome home, ToolLimits limits = {});
// "auth logout".
platform::async::Task<Result<void>> logout(paths::ClaudePaths paths, ClaudeHome home, ToolLimits limits = {});
// "auth login --claudeai": registers the one sign-in of the process, publishes
// its link once the tool prints it, and returns when the tool has ended, the
// sign-in was canceled or the limit passed. LOGIN is empty again on every way
// out.
platform::async::Task<Result<void>> login(paths::ClaudePaths paths, ClaudeHome home, ToolLimits limits = {});

// The running sign-in's link once found; nothing otherwise.
std::optional<std::string> login_link();
// Makes the running sign-in stop; nothing happens without one.
void cancel_login();
// The pasted code, trimmed; VALIDATION_ERROR when it is empty or cannot be
// a whole code.
Result<std::string> login_code(std::string_view pasted);
// Writes the checked code and one line feed to the waiting tool.
platform::async::Task<Result<void>> submit_login_code(std::string pasted);

// The first "https://" link of `text` that a white-space or control character
// ends; nothing while the link may still go on.
std::optional<std::string> sign_in_link(std::string_view text);
// EXTERNAL_SERVICE_ERROR with `text`.
AppError auth_error(std::string text);

#ifdef TOVALO_TEST_SEAMS
// Empties LOGIN, so that each test starts as at launch.
void reset_login_for_tests();
#endif

} // namespace tovalo::agents::claude::runtime::accounts::sign_in
