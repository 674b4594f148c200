// The scripted part of the Tovalo extension, shared by the fakes that play it:
// the socket-level client (main.cpp beside this file) and the Chrome harness
// (tests/fakes/fake_chrome), which differ only in how a message reaches the
// bridge and how its reply comes back.
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace tovalo::testing::fake_extension {

struct Script {
    // The result per action; an action not listed gets
    // {"success": false, "error": "unscripted action"}. A string
    // "{openedUrl}" anywhere in a result becomes the "url" argument of the
    // last "open" command (empty before one), as a tab opened there reports.
    // An array instead of a result holds the results of successive commands
    // of that action; the last one answers every command after them.
    nlohmann::json results = nlohmann::json::object();
    int commands = 1;            // commands to answer before ending
    int polls = 100;             // long polls at most
    bool double_result = false;  // post every result twice
    bool unanswered = false;     // take every command and never post its result
    // Post each result only once the next poll has been answered, as an
    // extension that polls again while a command runs.
    bool hold_results = false;
};

// Takes `arg` when it is an option of the script (--script JSON, --commands N,
// --polls N, --double-result, --unanswered, --hold-results), its value from
// `value`.
inline bool take_script_option(const std::string& arg, const std::function<std::string()>& value, Script& script) {
    if (arg == "--script") script.results = nlohmann::json::parse(value());
    else if (arg == "--commands") script.commands = std::stoi(value());
    else if (arg == "--polls") script.polls = std::stoi(value());
    else if (arg == "--double-result") script.double_result = true;
    else if (arg == "--unanswered") script.unanswered = true;
    else if (arg == "--hold-results") script.hold_results = true;
    else return false;
    return true;
}

// One message to the bridge and its reply; nothing when the bridge closed
// without one. The transport adds whatever it must (the secret on the socket).
using Ask = std::function<std::optional<nlohmann::json>(const nlohmann::json& message)>;
using Say = std::function<void(const std::string& line)>;

// `value` with every string "{openedUrl}" replaced by `opened_url`.
inline nlohmann::json with_opened_url(nlohmann::json value, const std::string& opened_url) {
    if (value.is_string() && value.get_ref<const std::string&>() == "{openedUrl}") return opened_url;
    if (value.is_object() || value.is_array()) {
        for (auto& member : value) member = with_opened_url(std::move(member), opened_url);
    }
    return value;
}

// Long-polls with "tovalo.next" and answers each "tovalo.command" with a
// "tovalo.result" taken by action from the script, saying "command <action>"
// for each (with --unanswered it only takes them). 0 once `commands` were answered; 1 when a poll got no reply;
// 2 when the polls ran out first.
inline int run_extension_script(const Script& script, const Ask& ask, const Say& say) {
    using nlohmann::json;
    int answered = 0;
    std::string opened_url;
    std::map<std::string, std::size_t> calls_of;
    std::optional<json> held; // a result waiting for the next poll's answer
    const auto post = [&](const json& message) {
        ask(message);
        if (script.double_result) ask(message);
    };
    for (int poll = 0; poll < script.polls && answered < script.commands; ++poll) {
        auto reply = ask(json{{"type", "tovalo.next"}, {"client", "fake-extension"}});
        if (!reply) return 1;
        if (held) post(*std::exchange(held, std::nullopt));
        if (!reply->is_object() || !reply->contains("command") || (*reply)["command"].is_null()) continue;
        const json& command = (*reply)["command"];
        const std::string action = command.value("action", "");
        say("command " + action);
        if (script.unanswered) {
            ++answered;
            continue;
        }
        if (action == "open" && command.contains("arguments") && command["arguments"].is_object() &&
            command["arguments"].contains("url") && command["arguments"]["url"].is_string()) {
            opened_url = command["arguments"]["url"].get<std::string>();
        }
        json scripted = script.results.contains(action) ? script.results[action] : json();
        if (scripted.is_array()) {
            const std::size_t index = calls_of[action]++;
            scripted = scripted.empty() ? json() : scripted[std::min(index, scripted.size() - 1)];
        }
        json result = scripted.is_null() ? json{{"success", false}, {"error", "unscripted action"}}
                                         : with_opened_url(std::move(scripted), opened_url);
        json message{{"type", "tovalo.result"}, {"id", command.value("id", "")}, {"result", result}};
        if (script.hold_results) held = std::move(message);
        else post(message);
        ++answered;
    }
    if (held) post(*held);
    return answered == script.commands ? 0 : 2;
}

} // namespace tovalo::testing::fake_extension
