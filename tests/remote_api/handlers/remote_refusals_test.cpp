// The remote API as a phone reaches it, every namespace through the entry the
// relay hands requests to, on the program's own dispatchers over one real
// database, with the scripted Codex app-server and Claude host: a folder the
// desktop does not know is one refusal whatever lies there, a listing of
// every folder's conversations shows those of known projects alone, and no
// refusal quotes a long field whole.
#include "commands/project/sessions/session_commands_fixture.hpp"
#include "error/app_error.hpp"
#include "remote_api/handlers/namespace_dispatchers.hpp"
#include "remote_api/handlers/program_dispatchers.hpp"
#include "remote_api/handlers/remote_call.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace tovalo::remote_api::handlers {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using namespace agents::codex::history::testing_support;

// Two or three quoted values with their escapes, and the fixed words of a refusal.
constexpr std::size_t kRefusalBound = 8 * error::kQuotedInputLimit + 1024;

const json kUnknownProject = {{"code", -32602}, {"message", "projectDirectory is not a known Tovalo project"}};

// Every method the four namespaces serve.
const std::vector<std::string> kMethods = {
    "session.get", "session.getActive", "session.list", "session.listRecent", "session.listProjects",
    "session.reorderProjects", "session.reorderProjectSessions", "session.create", "session.duplicate",
    "session.update", "session.delete", "session.recoverMissingWorkspaces", "session.getHistoryState",
    "session.syncHistoryState", "session.mergeHistoryState",
    "run.list", "run.get", "run.cancel", "run.delete", "run.chatLoad", "run.chatLoadPageBefore", "run.chatLoadThread",
    "run.chatLoadThreadPageBefore", "run.chatReconcileSessions", "run.chatExistingSessions",
    "run.chatPreviewExistingSession", "run.chatAgentThreads", "run.chatModelOptions", "run.chatContextUsage",
    "run.chatFetchWebPageMarkdownPreview", "run.chatOutboxLoad", "run.chatOutboxSubmit", "run.chatOutboxRemove",
    "run.chatOutboxReorder", "run.chatOutboxStopAndSendNow", "run.chatCommandOutputRead", "run.chatResolveApproval",
    "run.improveText", "run.explainerStart", "run.explainerCancel", "run.explainerList",
    "files.getHomeDirectory", "files.listDirectory", "files.listFolders", "files.listTree", "files.listDirectoryTree",
    "files.listWorkspaces", "files.listProjectSkills", "files.readContent", "files.readBinary", "files.getGitDiffDetail",
    "files.getGitFileDiffPatch", "files.saveChatAttachment", "files.beginChatAttachmentUpload",
    "files.appendChatAttachmentUploadChunk", "files.finishChatAttachmentUpload", "files.cancelChatAttachmentUpload",
    "files.getPreviewMetadata", "files.readMediaRendition", "files.prepareMediaStream", "files.readMediaRange",
    "files.openHtmlPreview", "files.readHtmlPreviewResource", "files.closeHtmlPreview",
    "system.ping", "system.appearanceTheme", "system.getReplyStyle", "system.updateReplyStyle",
    "system.getVoiceVocabulary", "system.updateVoiceVocabulary", "system.voiceTranscriptionContext",
    "system.agentUsageHistory", "system.codexUsageLimits", "system.claudeAccounts", "system.activateClaudeAccount",
    "system.codexAuthProfiles", "system.activateCodexAuthProfile",
};

class RemoteRefusals : public commands::project::sessions::testing_support::SessionCommandsTest {
protected:
    void SetUp() override {
        SessionCommandsTest::SetUp();
        if (HasFatalFailure()) return;
        shell_->manage(std::make_shared<NamespaceDispatchers>(program_namespace_dispatchers()));
        known_project_ = fs::canonical(dir_.path()) / "known-project";
        outside_ = fs::canonical(dir_.path()) / "outside";
        fs::create_directories(known_project_);
        fs::create_directories(outside_);
        world_.exec("INSERT INTO sessions (id, name, project_directory, project_root_directory, project_hash, "
                    "created_at, updated_at) VALUES ('known-session', 'n', $1, $1, 'h', 500, 1000)",
                    {known_project_.string()});
        // Listing and reading threads answer at once rather than after the wait for an unscripted reply.
        serve(kProfileA,
              json::array({rule("model/list", {{{"reply", commands::project::sessions::testing_support::codex_model_list()}}}),
                           rule("thread/list", {{{"reply", {{"data", json::array()}, {"nextCursor", nullptr}}}}}),
                           rule("thread/read", {{{"error", {{"code", -32600}, {"message", "no such thread"}}}}})}));
    }

    // The result, or {"code", "message"} of the error.
    json ask(const std::string& method, json params) {
        auto response = remote_api::testing::call_remote(shell_, user_, method, std::move(params), calls_);
        if (response.error) return json{{"code", response.error->code}, {"message", response.error->message}};
        return response.result.value_or(json());
    }

    fs::path known_project_;
    fs::path outside_;
    UserContext user_{"user-1", "device-1", {"rpc"}};
    int calls_ = 0;
};

TEST_F(RemoteRefusals, AFolderTheDesktopDoesNotKnowIsOneRefusalWhateverLiesThere) {
    // What a phone could tell apart otherwise: a key file from a missing one,
    // a folder it may not read from one it may.
    const fs::path keys = outside_ / ".ssh";
    fs::create_directories(keys / "private-keys-v1.d");
    std::ofstream(keys / "id_ed25519") << "key";
    fs::create_directories(outside_ / "locked");
    fs::permissions(outside_ / "locked", fs::perms::none);
    const std::vector<fs::path> folders = {keys / "id_ed25519", keys / "id_rsa", keys / "private-keys-v1.d",
                                           outside_ / "locked", outside_ / "locked" / "inner", keys / "id_ed25519" / ".."};
    struct Entry {
        std::string method;
        std::function<json(const std::string&)> params;
    };
    const std::vector<Entry> entries = {
        {"files.listTree", [](const std::string& d) { return json{{"projectDirectory", d}}; }},
        {"files.readContent", [](const std::string& d) { return json{{"projectDirectory", d}, {"path", "a.txt"}}; }},
        {"files.getGitDiffDetail", [](const std::string& d) { return json{{"projectDirectory", d}}; }},
        {"files.listProjectSkills", [](const std::string& d) { return json{{"projectDirectory", d}}; }},
        {"files.beginChatAttachmentUpload",
         [](const std::string& d) {
             return json{{"sessionId", "known-session"}, {"projectDirectory", d}, {"fileName", "a.txt"}, {"totalBytes", 3}};
         }},
        {"run.chatExistingSessions", [](const std::string& d) { return json{{"agent", "codex"}, {"projectDirectory", d}}; }},
        {"run.chatPreviewExistingSession",
         [](const std::string& d) {
             return json{{"agent", "codex"}, {"projectDirectory", d}, {"conversationId", "t"}, {"pageSize", 20}};
         }},
        // Which also lists the folder's Git worktrees.
        {"session.recoverMissingWorkspaces", [](const std::string& d) { return json{{"projectRootDirectory", d}}; }},
        {"session.create",
         [](const std::string& d) { return json{{"agent", "codex"}, {"projectDirectory", d}, {"projectRootDirectory", d}}; }},
    };
    for (const auto& entry : entries)
        for (const auto& folder : folders)
            EXPECT_EQ(ask(entry.method, entry.params(folder.string())), kUnknownProject) << entry.method << " " << folder;
    fs::permissions(outside_ / "locked", fs::perms::owner_all);

    // The known project itself is reached by its text, in any spelling of it.
    const auto tree = ask("files.listTree", {{"projectDirectory", known_project_.string() + "/./"}});
    EXPECT_FALSE(tree.contains("code")) << tree.dump();
}

TEST_F(RemoteRefusals, AListingOfEveryFolderShowsOnlyTheConversationsOfKnownProjects) {
    const auto thread = [](const std::string& id, const std::string& cwd) {
        return json{{"id", id}, {"cwd", cwd}, {"createdAt", 1}, {"updatedAt", 2}};
    };
    // Threads the command-line and editor clients started in folders the desktop never knew too.
    serve(kProfileA, json::array({rule("thread/list",
                                       {{{"reply",
                                          {{"data", json::array({thread("t-known", known_project_.string()),
                                                                 thread("t-cli", outside_.string()), thread("t-etc", "/etc"),
                                                                 thread("t-spelled", known_project_.string() + "/")})},
                                           {"nextCursor", "n1"}}}}})}));
    const auto listed = ask("run.chatExistingSessions", {{"agent", "codex"}});
    ASSERT_TRUE(listed.contains("sessions")) << listed.dump();
    std::vector<std::string> ids;
    for (const auto& conversation : listed["sessions"]) ids.push_back(conversation["conversationId"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"t-known", "t-spelled"}));
    EXPECT_EQ(listed["nextCursor"], "n1");
    const auto asked = requests(kProfileA, "thread/list");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_TRUE(asked[0]["cwd"].is_null()) << asked[0].dump();
}

// The expected fields a decoding refusal lists: "unknown field `x`, expected
// one of `a`, `b`" (or "`a` or `b`", or "`a`").
std::vector<std::string> listed_fields(const std::string& message) {
    std::vector<std::string> fields;
    const auto expected = message.find(", expected ");
    if (message.find("unknown field `") == std::string::npos || expected == std::string::npos) return fields;
    static const std::regex quoted("`([^`]+)`");
    const std::string rest = message.substr(expected);
    for (std::sregex_iterator it(rest.begin(), rest.end(), quoted), end; it != end; ++it) fields.push_back((*it)[1]);
    return fields;
}

// The value a type refusal asks for, or none when the refusal asks for none.
std::optional<json> value_asked_for(const std::string& message, const std::string& text) {
    std::smatch m;
    if (std::regex_search(message, m, std::regex("unknown variant `[^`]*`, expected (?:one of )?`([^`]+)`")))
        return json(m[1].str());
    if (message.find("invalid type: string") == std::string::npos) return std::nullopt;
    for (const char* number : {"expected u", "expected i", "expected f", "an integer", "a number"})
        if (message.find(number) != std::string::npos) return json(1);
    if (message.find("a boolean") != std::string::npos || message.find("a bool") != std::string::npos) return json(false);
    if (message.find("a sequence") != std::string::npos || message.find("an array") != std::string::npos)
        return json::array({text});
    if (message.find("struct") != std::string::npos || message.find("a map") != std::string::npos ||
        message.find("an object") != std::string::npos)
        return json::object();
    return std::nullopt;
}

TEST_F(RemoteRefusals, NoMethodEchoesALongFieldWhole) {
    const std::string word(64 * 1024, 'v');
    const auto within_bound = [&](const std::string& method, const json& params) {
        const json answer = ask(method, params);
        if (!answer.is_object() || !answer.contains("code") || !answer.contains("message")) return answer;
        const auto& message = answer.at("message").get_ref<const std::string&>();
        std::string shown;
        for (const auto& [key, value] : params.items()) shown += key + "=" + value.dump().substr(0, 12) + " ";
        EXPECT_LE(message.size(), kRefusalBound) << method << " with " << shown << "refused with " << message.size()
                                                 << " bytes: " << message.substr(0, 240);
        return answer;
    };
    const auto message_of = [](const json& answer) {
        return answer.is_object() && answer.contains("message") && answer["message"].is_string()
                   ? answer["message"].get<std::string>()
                   : std::string();
    };

    // A name no namespace serves.
    for (const std::string& name : {word, "run." + word, "session." + word, "files." + word, "system." + word,
                                    word + ".x", "run.x" + word})
        within_bound(name, json::object());

    std::set<std::string> probed;
    for (const auto& method : kMethods) {
        SCOPED_TRACE(method);
        // An unknown key of that length, and the names of the fields.
        within_bound(method, json{{word, 1}});
        const auto fields = listed_fields(message_of(ask(method, json{{"zzProbe", 1}})));
        // A bare text, one that reads as an absolute path, so that path checks
        // let it through, and the path with a session and a project that exist.
        const std::string path = "/" + word + "/x";
        for (const auto& [text, known] : {std::pair{word, false}, std::pair{path, false}, std::pair{path, true}}) {
            const auto value_for = [&, text = text, known = known](const std::string& key) -> json {
                if (known && key.ends_with("essionId")) return "known-session";
                if (known && (key == "projectDirectory" || key == "projectRootDirectory")) return known_project_.string();
                return text;
            };
            json params = json::object();
            for (const auto& field : fields) params[field] = value_for(field);
            for (int round = 0; round < 24; ++round) {
                const std::string message = message_of(within_bound(method, params));
                if (message.empty()) break;
                std::smatch missing;
                if (std::regex_search(message, missing, std::regex("missing field `([^`]+)`")) &&
                    !params.contains(missing[1].str())) {
                    params[missing[1].str()] = value_for(missing[1]);
                    continue;
                }
                const auto asked = value_asked_for(message, text);
                if (!asked) break;
                // The field that refusal is about: the first, in the order the
                // fields are read, whose change changes the refusal.
                bool changed = false;
                for (auto it = params.begin(); it != params.end(); ++it) {
                    if (!it->is_string() || *it == *asked) continue;
                    json trial = params;
                    trial[it.key()] = *asked;
                    if (message_of(ask(method, trial)) != message) {
                        *it = *asked;
                        changed = true;
                        break;
                    }
                }
                if (!changed) break;
            }
            if (!fields.empty()) probed.insert(method);
        }
    }
    // The probe found the fields of the methods the long echoes were seen in.
    for (const char* method : {"run.get", "session.list", "run.chatModelOptions", "system.agentUsageHistory", "run.cancel",
                               "run.delete", "run.chatOutboxStopAndSendNow"})
        EXPECT_TRUE(probed.contains(method)) << method;
}

} // namespace
} // namespace tovalo::remote_api::handlers
