// The scripted part of the Tovalo extension, shared by the fakes that play it:
// the socket-level client (main.cpp beside this file) and the Chrome harness
// (tests/fakes/fake_chrome), which differ only in how a message reaches the
// bridge and how its reply comes back.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>

namespace tovalo::testing::fake_extension {

struct Script {
    // The result per action; an action not listed gets
    // {"success": false, "error": "unscripted action"}.
    nlohmann::json results = nlohmann::json::object();
    int commands = 1;            // commands to answer before ending
    int polls = 100;             // long polls at most
    bool double_result = false;  // post every result twice
    bool unanswered = false;     // take every command and never post its result
};

// Takes `arg` when it is an option of the script (--script JSON, --commands N,
// --polls N, --double-result, --unanswered), its value from `value`.
inline bool take_script_option(const std::string& arg, const std::function<std::string()>& value, Script& script) {
    if (arg == "--script") script.results = nlohmann::json::parse(value());
    else if (arg == "--commands") script.commands = std::stoi(value());
    else if (arg == "--polls") script.polls = std::stoi(value());
    else if (arg == "--double-result") script.double_result = true;
    else if (arg == "--unanswered") script.unanswered = true;
    else return false;
    return true;
}

// One message to the bridge and its reply; nothing when the bridge closed
// without one. The transport adds whatever it must (the secret on the socket).
using Ask = std::function<std::optional<nlohmann::json>(const nlohmann::json& message)>;
using Say = std::function<void(const std::string& line)>;

// Long-polls with "tovalo.next" and answers each "tovalo.command" with a
// "tovalo.result" taken by action from the script, saying "command <action>"
// for each (with --unanswered it only takes them). 0 once `commands` were answered; 1 when a poll got no reply;
// 2 when the polls ran out first.
inline int run_extension_script(const Script& script, const Ask& ask, const Say& say) {
    using nlohmann::json;
    int answered = 0;
    for (int poll = 0; poll < script.polls && answered < script.commands; ++poll) {
        auto reply = ask(json{{"type", "tovalo.next"}, {"client", "fake-extension"}});
        if (!reply) return 1;
        if (!reply->is_object() || !reply->contains("command") || (*reply)["command"].is_null()) continue;
        const json& command = (*reply)["command"];
        const std::string action = command.value("action", "");
        say("command " + action);
        if (script.unanswered) {
            ++answered;
            continue;
        }
        json result = script.results.contains(action) ? script.results[action]
                                                      : json{{"success", false}, {"error", "unscripted action"}};
        const json post{{"type", "tovalo.result"}, {"id", command.value("id", "")}, {"result", result}};
        ask(post);
        if (script.double_result) ask(post);
        ++answered;
    }
    return answered == script.commands ? 0 : 2;
}

} // namespace tovalo::testing::fake_extension
