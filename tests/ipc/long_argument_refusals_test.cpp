// Every command of the table, called through the program's dispatcher with a
// 64 KiB value in each argument it reads: a refusal quotes outside input cut
// to the cap of error texts, so that it never comes back as a 64 KiB answer.
// The arguments are found as the bodies read them (ScopedArgumentReadsForTests),
// and the fields of records from the refusals that name them.
#include "commands/media/audio/native_recording/backend.hpp"
#include "commands/project/sessions/session_commands_fixture.hpp"
#include "error/app_error.hpp"
#include "ipc/command_context.hpp"
#include "ipc/command_table.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "support/fake_audio_host.hpp"
#include "support/fake_secret_store.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <regex>
#include <set>

namespace tovalo::ipc {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using platform::shell::IpcJsonBody;
using platform::shell::IpcRawBody;

// Two or three quoted values with their escapes, and the fixed words of a refusal.
constexpr std::size_t kRefusalBound = 8 * error::kQuotedInputLimit + 1024;

json long_argument_for(ArgumentReader reader, const std::string& text) {
    switch (reader) {
    case ArgumentReader::Boolean:
    case ArgumentReader::OptionalBoolean: return false;
    case ArgumentReader::I64:
    case ArgumentReader::U64: return 1;
    case ArgumentReader::F64: return 1.5;
    case ArgumentReader::StringArray: return json::array({text});
    case ArgumentReader::Bytes: return json::array({1, 2, 3});
    case ArgumentReader::String:
    case ArgumentReader::OptionalString:
    case ArgumentReader::Value: return text;
    }
    return text;
}

// The message of a refusal: a plain string, or the "message" of an error object.
std::string refusal_message(const std::string& answer) {
    const json parsed = json::parse(answer, nullptr, false);
    if (parsed.is_string()) return parsed.get<std::string>();
    if (parsed.is_object() && parsed.contains("message") && parsed["message"].is_string()) return parsed["message"];
    return {};
}

// From a refusal that names an argument and what it lacks, the argument
// completed one step: a record's missing field, a record or a list where a
// text was given, a variant the refusal lists. False when it names nothing new.
bool complete_from_refusal(json& args, const std::string& message, const std::string& text) {
    static const std::regex named(R"(^invalid args `([^`]+)` for command `[^`]+`: (.*)$)");
    std::smatch m;
    if (!std::regex_match(message, m, named)) return false;
    const std::string key = m[1];
    const std::string reason = m[2];
    if (!args.contains(key)) return false;
    json& value = args[key];
    std::smatch field;
    if (std::regex_search(reason, field, std::regex("missing field `([^`]+)`")) && field[1] != key) {
        if (!value.is_object()) value = json::object();
        if (value.contains(field[1].str())) return false;
        value[field[1].str()] = text;
        return true;
    }
    if (!value.is_string()) return false;
    if (reason.find("expected a boolean") != std::string::npos || reason.find("expected a bool") != std::string::npos) {
        value = false;
        return true;
    }
    if (reason.find("expected i64") != std::string::npos || reason.find("expected u64") != std::string::npos ||
        reason.find("expected an integer") != std::string::npos || reason.find("expected a number") != std::string::npos) {
        value = 1;
        return true;
    }
    if (reason.find("expected a map") != std::string::npos || reason.find("expected struct") != std::string::npos ||
        reason.find("expected an object") != std::string::npos) {
        value = json::object();
        return true;
    }
    if (reason.find("expected a sequence") != std::string::npos || reason.find("expected an array") != std::string::npos) {
        value = json::array({text});
        return true;
    }
    std::smatch variant;
    if (reason.starts_with("unknown variant") &&
        std::regex_search(reason, variant, std::regex("expected (?:one of )?`([^`]+)`"))) {
        value = variant[1].str();
        return true;
    }
    return false;
}

class LongArgumentRefusals : public commands::project::sessions::testing_support::SessionCommandsTest {
protected:
    void SetUp() override {
        SessionCommandsTest::SetUp();
        if (HasFatalFailure()) return;
        // A session and its project that exist, for the calls that name them
        // so that the checks after them are reached.
        known_project_ = std::filesystem::canonical(dir_.path()) / "known-project";
        std::filesystem::create_directories(known_project_);
        world_.exec("INSERT INTO sessions (id, name, project_directory, project_root_directory, project_hash, "
                    "created_at, updated_at) VALUES ('known-session', 'n', $1, $1, 'h', 500, 1000)",
                    {known_project_.string()});
        // Listing and reading threads answer at once rather than after the wait for an unscripted reply.
        serve(agents::codex::history::testing_support::kProfileA,
              json::array({agents::codex::history::testing_support::rule(
                               "model/list", {{{"reply", commands::project::sessions::testing_support::codex_model_list()}}}),
                           agents::codex::history::testing_support::rule(
                               "thread/list", {{{"reply", {{"data", json::array()}, {"nextCursor", nullptr}}}}}),
                           agents::codex::history::testing_support::rule(
                               "thread/read", {{{"error", {{"code", -32600}, {"message", "no such thread"}}}}})}));
        // The recording commands never reach a real microphone.
        auto audio = std::make_shared<commands::media::audio::native_recording::NativeAudioBackend>();
        audio->host = std::make_shared<tovalo::testing::FakeAudioHost>();
        shell_->manage(audio);
    }

    // One call; a refusal longer than the bound fails the test with what was
    // sent. None when no answer came within `wait`.
    std::optional<std::string> refusal_within_bound(std::string_view command, platform::shell::IpcBody body,
                                                    platform::shell::IpcHeaders headers, const std::string& shown_args,
                                                    std::chrono::milliseconds wait = 60s) {
        auto answer = shell_->call("main", std::string(command), std::move(body), std::move(headers), wait);
        if (!answer) return std::nullopt;
        std::string refusal = answer->ok ? std::string() : answer->json;
        EXPECT_LE(refusal.size(), kRefusalBound)
            << command << " with " << shown_args << " refused with " << refusal.size() << " bytes: " << refusal.substr(0, 240)
            << " ... " << refusal.substr(refusal.size() - std::min<std::size_t>(refusal.size(), 160));
        return refusal;
    }

    // The value of an argument: the long text, or with `known` the session and
    // project that exist for the keys that name one.
    json argument_for(const ArgumentRead& read, const std::string& text, bool known) const {
        if (known && (read.reader == ArgumentReader::String || read.reader == ArgumentReader::OptionalString)) {
            if (read.key.ends_with("essionId")) return "known-session";
            if (read.key == "projectDirectory") return known_project_.string();
        }
        return long_argument_for(read.reader, text);
    }

    std::filesystem::path known_project_;
};

// The keys of `args` with a short form of their values, for a failure's text.
std::string shown_keys(const json& args) {
    std::string out;
    for (const auto& [key, value] : args.items()) out += key + "=" + value.dump().substr(0, 12) + " ";
    return out;
}

TEST_F(LongArgumentRefusals, NoCommandEchoesALongArgumentWhole) {
    const std::string word(64 * 1024, 'v');
    ScopedArgumentReadsForTests reads;
    std::set<std::string> read_any;
    // Commands that read no text and work on past any wait here: the
    // database's own maintenance (it closes the pool every other command
    // uses, and the reset restarts the program), adding a Claude account (it
    // waits for the sign-in) and the subscription details (they wait for each
    // profile's app-server, started for them alone).
    const std::set<std::string> skipped = {"repair_database_command", "reset_database_command", "claude_add_account",
                                           "read_codex_subscription_details_command"};
    for (const auto& info : command_table()) {
        const std::string name(info.name);
        if (info.kind == CommandKind::Inline || skipped.contains(name)) continue;
        SCOPED_TRACE(name);
        const auto reads_of_this = [&] {
            std::vector<ArgumentRead> own;
            for (auto& read : reads.take())
                if (read.command == name) own.push_back(std::move(read));
            return own;
        };
        // Without arguments first: a command that reads no text has no input to echo.
        (void)reads.take();
        const bool raw = name.ends_with("_raw_command");
        if (!raw) {
            const auto bare = refusal_within_bound(name, IpcJsonBody{"{}"}, {}, "no arguments");
            if (!bare) ADD_FAILURE() << name << " without arguments was not answered";
            const auto first_reads = reads_of_this();
            const bool reads_text = std::ranges::any_of(first_reads, [](const ArgumentRead& read) {
                return read.reader == ArgumentReader::String || read.reader == ArgumentReader::OptionalString ||
                       read.reader == ArgumentReader::StringArray || read.reader == ArgumentReader::Value;
            });
            if (!reads_text && (!bare || !refusal_message(*bare).starts_with("invalid args `"))) continue;
        }
        // A bare text, one that reads as an absolute path, so that path checks
        // let it through, and the path with a session and a project that exist.
        const std::string path = "/" + word + "/x";
        for (const auto& [text, known] : {std::pair{word, false}, std::pair{path, false}, std::pair{path, true}}) {
            if (raw) {
                platform::shell::IpcHeaders headers;
                for (const std::string header : {"x-file-path", "x-project-directory", "x-session-id", "x-file-name",
                                                 "x-mime-type"}) {
                    std::string value = text;
                    if (known && header == "x-session-id") value = "known-session";
                    if (known && header == "x-project-directory") value = known_project_.string();
                    headers.emplace_back(header, value);
                }
                EXPECT_TRUE(refusal_within_bound(name, IpcRawBody{{1, 2, 3}}, headers, "long headers"))
                    << name << " was not answered";
                continue;
            }
            json args = json::object();
            for (int round = 0; round < 24; ++round) {
                (void)reads.take();
                const auto refusal = refusal_within_bound(name, IpcJsonBody{args.dump()}, {}, shown_keys(args));
                if (!refusal) {
                    ADD_FAILURE() << name << " with " << shown_keys(args) << " was not answered";
                    break;
                }
                bool changed = false;
                for (const auto& read : reads_of_this()) {
                    if (args.contains(read.key)) continue;
                    args[read.key] = argument_for(read, text, known);
                    read_any.insert(name);
                    changed = true;
                }
                if (!refusal->empty()) changed = complete_from_refusal(args, refusal_message(*refusal), text) || changed;
                if (!changed) break;
            }
        }
    }
    // The probe found the arguments of the commands the refusals were seen in.
    for (const char* command : {"rename_session_command", "delete_session_command", "set_active_session_id_command",
                                "set_voice_transcription_settings_command", "codex_run_goal_command",
                                "codex_update_thread_settings_command", "update_session_chat_settings_command",
                                "start_video_analysis_run", "save_pasted_image_command", "delete_skill_command"})
        EXPECT_TRUE(read_any.contains(command)) << command;
}

// The refusals the probe above does not reach: one argument long and the
// others real, so that the checks after the first are reached.
TEST_F(LongArgumentRefusals, OneLongArgumentAmongRealOnesIsQuotedCapped) {
    const std::string word(64 * 1024, 'v');
    const std::string path = "/" + word + "/x.mp4";
    // The video analysis reads the file only once a Gemini key is stored.
    auto secrets = std::make_shared<tovalo::testing::FakeSecretStore>();
    secrets->put(platform::shell::kAppIdentifier, "gemini_api_key", "key");
    shell_->manage<platform::keyring::SecretStore>(secrets);
    ASSERT_EQ(shell_->try_state<platform::keyring::SecretStore>(), secrets);
    struct Case {
        std::string command;
        json args;
        std::string refusal_start;
    };
    const std::string project = known_project_.string();
    const std::vector<Case> cases = {
        {"set_active_session_id_command", {{"projectDirectory", path}, {"sessionId", "known-session"}},
         "Session 'known-session' belongs to project '"},
        {"set_active_session_id_command", {{"projectDirectory", project}, {"sessionId", word}}, "Session not found: "},
        {"start_video_analysis_run",
         {{"sessionId", "known-session"}, {"projectDirectory", project}, {"videoPath", path}, {"prompt", "describe"},
          {"durationMs", 1000}, {"framerate", 1.0}},
         "Failed to read video metadata '"},
        {"set_voice_transcription_settings_command",
         {{"provider", "openai"}, {"openaiModel", word}, {"geminiModel", "gemini-flash-latest"}},
         "Unsupported OpenAI transcription model: "},
        {"set_voice_transcription_settings_command",
         {{"provider", "gemini"}, {"openaiModel", "gpt-4o-transcribe"}, {"geminiModel", word}},
         "Unsupported Gemini transcription model: "},
    };
    platform::log::capture_start();
    for (const auto& c : cases) {
        const auto refusal = refusal_within_bound(c.command, IpcJsonBody{c.args.dump()}, {}, c.command);
        ASSERT_TRUE(refusal) << c.command << " was not answered";
        EXPECT_NE(refusal_message(*refusal).find(c.refusal_start), std::string::npos)
            << c.command << ": " << refusal->substr(0, 300);
    }
    // The log line names the video capped too.
    const std::string log = platform::log::capture_drain();
    const auto line_start = log.find("Analyzing video directly with Gemini: ");
    ASSERT_NE(line_start, std::string::npos) << log.substr(0, 2000);
    const auto line_end = log.find('\n', line_start);
    EXPECT_LE((line_end == std::string::npos ? log.size() : line_end) - line_start, kRefusalBound);
}

} // namespace
} // namespace tovalo::ipc
