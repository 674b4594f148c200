// Every method of the remote API, taken from the dispatcher's own table
// (remote_methods): each one that takes a path, wherever the path lies in its
// params, is asked every shape of path and link a phone may send toward a
// place beyond its reach (beside the project, in a credential folder, in a
// shared folder), and each that finds paths in a project or a session's
// folder is asked there too (a chat load's deleted texts are the links'
// names), while that place is a file, a folder, missing, unreadable, a FIFO
// and a socket in turn; every answer is the same, byte for byte, in every
// state. What the table says of a method's params is what the method reads,
// and a method the table says takes no path has no param that names one.
#include "files/files_fixture.hpp"

#include "commands/filesystem/html_preview/previews.hpp"
#include "remote_api/handlers/files/path_access.hpp"
#include "remote_api/handlers/program_dispatchers.hpp"
#include "remote_api/handlers/remote_methods.hpp"
#include "remote_api/router/request_policy.hpp"
#include "support/deletion_loaders.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <thread>

namespace tovalo::remote_api::handlers::files::testing {
namespace {

using params::ParamField;
using params::ParamRole;

constexpr std::string_view kShapesPreviewId = "9a1b7c3e-2f4d-4e8a-b6c5-0d9e8f7a6b5c";
// The session whose project is the one with the links.
constexpr std::string_view kSession = "phone-paths-session";

enum class Ground { File, Folder, Missing, Unreadable, Fifo, Socket };
constexpr Ground kGrounds[] = {Ground::File, Ground::Folder, Ground::Missing, Ground::Unreadable, Ground::Fifo,
                               Ground::Socket};

std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// Whether `fields`, or a record among them, hold one that names `role`.
bool holds(std::span<const ParamField> fields, ParamRole role) {
    return std::ranges::any_of(fields, [role](const ParamField& field) {
        return field.role == role || holds(field.fields, role);
    });
}

bool takes_path(const RemoteMethod& method) { return holds(method.params, ParamRole::Path); }

// It finds its paths in a project or in a session's folder.
bool finds_paths(const RemoteMethod& method) {
    return holds(method.params, ParamRole::Project) || holds(method.params, ParamRole::Session);
}

// `at` made into what `ground` names, its folder there already.
void lay(const fs::path& at, Ground ground) {
    std::error_code ignored;
    fs::permissions(at, fs::perms::owner_all, ignored);
    fs::remove_all(at, ignored);
    switch (ground) {
    case Ground::File: write_file(at, "secret\n"); break;
    case Ground::Folder: write_file(at / "x", "secret\n"); break;
    case Ground::Missing: break;
    case Ground::Unreadable:
        write_file(at / "x", "secret\n");
        fs::permissions(at, fs::perms::none);
        break;
    case Ground::Fifo: ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0) << at; break;
    case Ground::Socket: {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        ASSERT_LT(at.native().size(), sizeof address.sun_path) << at;
        std::memcpy(address.sun_path, at.c_str(), at.native().size());
        EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << at;
        ::close(fd);
        break;
    }
    }
}

// The fields of each method's own new ids in its answer: the one thing that
// differs from call to call of a method that stores something new.
const std::map<std::string, std::string, std::less<>> kNewIds{
    {"files.saveChatAttachment", "/path"},
    {"files.beginChatAttachmentUpload", "/uploadId"},
};

// `answer` with the method's own new id masked (a stored file's name).
json masked(std::string_view method, json answer) {
    const auto found = kNewIds.find(method);
    if (found == kNewIds.end()) return answer;
    const json::json_pointer at(found->second);
    if (!answer.contains(at) || !answer[at].is_string()) return answer;
    auto& id = answer[at];
    const fs::path named(id.get<std::string>());
    id = named.has_parent_path() ? (named.parent_path() / "new").string() : std::string("new");
    return answer;
}

class RemotePhonePaths : public FilesNamespaceTest {
protected:
    void SetUp() override {
        FilesNamespaceTest::SetUp();
        if (HasFatalFailure()) return;
        *dispatchers_ = program_namespace_dispatchers();
        tovalo::testing::serve_as_agents(*app_, loaders_);
        store_session(std::string(kSession), project_);
    }

    // The places beyond a phone's reach the shapes lead to, all laid alike.
    std::vector<fs::path> targets() const {
        return {outside_ / "t", home_ / ".ssh" / "t", dirs().local_data / "pasted-images" / "s1" / "t"};
    }

    // The project: a repository with a page, and links that stay the same
    // while what they lead to changes. The session's agent deleted every
    // link's name.
    void make_project() {
        write_file(project_ / "sub" / "deep.txt", "deep\n");
        write_file(project_ / "f.txt", "f\n");
        write_file(project_ / "page.html", "<p>page</p>");
        fs::create_directories(home_ / ".ssh" / "keys.d");
        fs::create_directories(dirs().local_data / "pasted-images" / "s1");
        const struct {
            fs::path name;
            fs::path target;
        } links[] = {
            {"abs", outside_ / "t"},
            {"rel", kOut},
            {"to-link", "rel"},
            {"ssh", home_ / ".ssh"},
            {"sub-link", "sub"},
            {"in-and-out", "sub/../" + std::string(kOut)},
            {"shared", dirs().local_data / "pasted-images" / "s1" / "t"},
            {"root", "/"},
            {"loop", "loop"},
            {"long", repeated("./", (4000 - kOut.size()) / 2) + std::string(kOut)},
            {"git-dir", ".git"},
        };
        for (const auto& l : links) fs::create_symlink(l.target, project_ / l.name);
        ASSERT_EQ(fs::read_symlink(project_ / "long").native().size(), 4000u);
        // 40 links, the kernel's limit, and one more, the last leading out.
        for (int i = 1; i <= 40; ++i)
            fs::create_symlink(i == 40 ? fs::path(kOut) : fs::path("c" + std::to_string(i + 1)),
                               project_ / ("c" + std::to_string(i)));
        for (int i = 1; i <= 41; ++i)
            fs::create_symlink(i == 41 ? fs::path(kOut) : fs::path("d" + std::to_string(i + 1)),
                               project_ / ("d" + std::to_string(i)));
        init_repository(project_);
        fs::create_symlink(outside_ / "t", project_ / ".git" / "out");
        commit_all(project_);
        loaders_->script(std::string(kSession), project_.string(), link_shapes());
    }

    // The shapes through the project's links, relative to the project.
    std::vector<std::string> link_shapes() const {
        return {"abs", "rel", "to-link", "ssh/t", "sub-link/../" + std::string(kOut), "in-and-out", "shared",
                "root" + (outside_ / "t").string(), "long", ".git/out", "git-dir/out", "c1", "d1", "loop"};
    }

    // Every shape of path a phone may send toward the targets: by its text
    // alone, through the project's links, and those again from the
    // project's own absolute path, which a method that takes only absolute
    // paths is asked.
    std::vector<std::string> shapes() const {
        const std::string out = (outside_ / "t").string();
        const std::string rel_out(kOut);
        std::vector<std::string> shapes{
            "~/.ssh/t", "~/.ssh/keys.d/../t", "~/../elsewhere/t", rel_out, "sub/../" + rel_out, "./" + rel_out, out,
            out + "/", "/" + out, (project_ / "sub" / ".." / rel_out).string(), (home_ / ".ssh" / "t").string(),
            std::string("sub/\0/", 6) + rel_out, "sub/" + repeated("./", 2500) + rel_out};
        for (const auto& shape : link_shapes()) {
            shapes.push_back(shape);
            shapes.push_back((project_ / shape).string());
        }
        return shapes;
    }

    // The value a call gives a param the test does not vary; none when the
    // test knows none (a new method's param, which fails the test).
    std::optional<json> fill(const ParamField& field) const {
        switch (field.role) {
        case ParamRole::Project: return json(project_.string());
        case ParamRole::ProjectName: return json(project_.string());
        case ParamRole::Session: return json(kSession);
        default: break;
        }
        static const std::map<std::string, json, std::less<>> known{
            {"previewId", std::string(kShapesPreviewId)},
            {"offset", 0},
            {"purpose", "thumbnail"},
            {"contentVersion", std::string(64, '0')},
            {"mimeType", "video/mp4"},
            {"targetPlatform", "ios"},
            {"sessionId", std::string(kSession)},
            {"sessionIds", json::array({std::string(kSession)})},
            {"appSessionIds", json::array({std::string(kSession)})},
            {"conversationId", std::string(kSession)},
            {"dataBase64", "aGk="},
            {"totalBytes", 2},
            {"agent", "codex"},
            {"pageSize", 50},
            {"threadId", "t-1"},
            {"beforeCursor", "c"},
            {"expectedBoundaryToken", "t"},
            {"subject", {{"kind", "changes"}}},
            {"queueId", "q-1"},
            {"operationId", "o-1"},
            {"userText", "hi"},
            {"promptText", "hi"},
            {"createdAt", 1},
            {"updatedAt", 1},
            {"intent", "automatic"},
            {"sendMode", "queue"},
            {"name", "t"},
            {"kind", "file"},
        };
        if (const auto found = known.find(field.name); found != known.end()) return found->second;
        return std::nullopt;
    }

    // A record of `fields`: `path` in each path param (when there is one),
    // every other param filled, the opt-in flags on (the widest reach a
    // phone may ask for); an optional record only where it holds a place.
    std::optional<json> record_of(std::string_view method, std::span<const ParamField> fields,
                                  const std::optional<std::string>& path) const {
        json record = json::object();
        for (const auto& field : fields) {
            const std::string name(field.name);
            std::optional<json> value;
            if (field.role == ParamRole::Path) {
                if (path) value = json(*path);
            } else if (field.role == ParamRole::Record) {
                const bool placed = holds(field.fields, ParamRole::Path) || holds(field.fields, ParamRole::Project) ||
                                    holds(field.fields, ParamRole::Session);
                if (placed || !field.optional) {
                    value = record_of(method, field.fields, path);
                    if (!value) return std::nullopt;
                }
            } else if (name.starts_with("allow")) {
                value = json(true);
            } else {
                value = fill(field);
            }
            if (!value) {
                if (field.optional) continue;
                ADD_FAILURE() << method << " takes " << name << ", which this test cannot fill";
                return std::nullopt;
            }
            record[name] = field.list ? json::array({std::move(*value)}) : std::move(*value);
        }
        return record;
    }

    // Every call the table leads to, as text, with its answer.
    std::vector<std::pair<std::string, std::string>> answers() {
        std::vector<std::pair<std::string, json>> calls;
        const auto asked = [&](const RemoteMethod& method, const std::optional<std::string>& path) {
            if (auto params = record_of(method.name, method.params, path))
                calls.emplace_back(std::string(method.name), std::move(*params));
        };
        // Shape by shape, every method: the calls of one method on the
        // project (a patch's, a session's workspace check) take their turns
        // in its repository's lane, and asked one after the other they would
        // leave the other askers waiting there instead of asking.
        for (const auto& method : remote_methods())
            if (!takes_path(method) && finds_paths(method)) asked(method, std::nullopt);
        const auto all_shapes = shapes();
        for (const auto& shape : all_shapes)
            for (const auto& method : remote_methods())
                if (takes_path(method)) asked(method, shape);
        // None of them changes what another answers: asked a few at a time,
        // as phones do.
        std::vector<std::pair<std::string, std::string>> out(calls.size());
        std::atomic<std::size_t> next = 0;
        std::vector<std::thread> askers;
        for (int i = 0; i < 4; ++i)
            askers.emplace_back([&] {
                for (std::size_t at; (at = next.fetch_add(1)) < calls.size();) {
                    const auto& [method, params] = calls[at];
                    const auto answer = masked(method, ask_from_any_thread(method, params));
                    out[at] = {method + " " + params.dump(), answer.dump()};
                }
            });
        for (auto& asker : askers) asker.join();
        for (const auto& [call, answer] : out) EXPECT_EQ(answer.find("secret"), std::string::npos) << call << answer;
        return out;
    }

    json ask_from_any_thread(const std::string& method, const json& params) {
        const auto n = std::to_string(asked_.fetch_add(1));
        std::optional<std::string> key;
        if (router::request_policy::is_mutating_method(method)) key = "shape-key-" + n;
        RpcRequest request{method, "shape-" + n, std::move(key), params};
        auto done = platform::async::block_on(
            platform::async::Runtime::global(),
            desktop_command_handler::dispatch_remote_command(std::move(request), app_, user_), 60s);
        if (!done) return json("the call did not end");
        if (done->error) return refusal(done->error->code, done->error->message);
        return done->result.value_or(json());
    }

    json open_page() {
        return ask("files.openHtmlPreview",
                   {{"previewId", kShapesPreviewId}, {"path", "page.html"}, {"projectDirectory", project_.string()}});
    }

    static constexpr std::string_view kOut = "../../../elsewhere/t";  // from the project's root
    std::shared_ptr<tovalo::testing::DeletionLoaders> loaders_ = std::make_shared<tovalo::testing::DeletionLoaders>();
    std::atomic<int> asked_ = 0;
};

TEST_F(RemotePhonePaths, EveryMethodAnswersAlikeWhateverLiesWhereAPathLeadsOut) {
    unprivileged([&] {
        commands::filesystem::html_preview::reset_html_previews_for_tests();
        make_project();
        if (HasFatalFailure()) return;
        ASSERT_EQ(open_page()["previewId"], kShapesPreviewId);
        for (const auto& target : targets()) lay(target, kGrounds[0]);
        const auto first = answers();
        for (const Ground ground : std::span(kGrounds).subspan(1)) {
            SCOPED_TRACE(static_cast<int>(ground));
            for (const auto& target : targets()) lay(target, ground);
            if (HasFatalFailure()) return;
            const auto now = answers();
            ASSERT_EQ(now.size(), first.size());
            for (std::size_t i = 0; i < now.size(); ++i) EXPECT_EQ(now[i].second, first[i].second) << now[i].first;
        }
        for (const auto& target : targets()) lay(target, Ground::Missing);
    });
}

// Every method of the table judges all a call asks by one set of exclusions
// and one reading of the known projects, made for that call, however many
// checks its steps make (the project's admission, a read's places, a Git
// scope, a listing's rows, a chat load's deleted texts, a session's root and
// workspace): a path inside the project, a folder, a link leading out and a
// text leading out alike.
TEST_F(RemotePhonePaths, EveryMethodMakesAtMostOneSetOfExclusionsAndKnownProjectsACall) {
    commands::filesystem::html_preview::reset_html_previews_for_tests();
    make_project();
    if (HasFatalFailure()) return;
    for (const auto& target : targets()) lay(target, Ground::File);
    ASSERT_EQ(open_page()["previewId"], kShapesPreviewId);
    const std::vector<std::optional<std::string>> paths{"f.txt", "sub", "page.html", "abs", "~/.ssh/t",
                                                        (project_ / "sub").string()};
    std::size_t asked = 0;
    for (const auto& method : remote_methods()) {
        if (!takes_path(method) && !finds_paths(method)) continue;
        for (const auto& path : takes_path(method) ? paths : std::vector<std::optional<std::string>>{std::nullopt}) {
            const auto params = record_of(method.name, method.params, path);
            if (!params) break;
            const auto before = remote_exclusions_built_for_tests();
            const auto known_before = known_projects_read_for_tests();
            const json answer = ask(std::string(method.name), *params);
            EXPECT_LE(remote_exclusions_built_for_tests() - before, 1u) << method.name << " " << params->dump() << " "
                                                                        << answer.dump().substr(0, 200);
            EXPECT_LE(known_projects_read_for_tests() - known_before, 1u)
                << method.name << " " << params->dump() << " " << answer.dump().substr(0, 200);
            ++asked;
        }
    }
    EXPECT_GT(asked, 0u);
    for (const auto& target : targets()) lay(target, Ground::Missing);
}

// A loop of links, and a chain one past the links the kernel follows in one
// lookup, are refused alike by every method of the files namespace, at once;
// a chain at the limit still reads where it leads.
TEST_F(RemotePhonePaths, ALoopAndAChainPastTheLimitOfLinksAnswerAsOne) {
    unprivileged([&] {
        write_file(project_ / "f.txt", "f\n");
        write_file(project_ / "page.html", "<p>page</p>");
        init_repository(project_);
        commit_all(project_);
        commands::filesystem::html_preview::reset_html_previews_for_tests();
        ASSERT_EQ(open_page()["previewId"], kShapesPreviewId);
        // In the home folder too, where a path relative to it is browsed.
        for (const fs::path& folder : {project_, home_}) {
            fs::create_symlink("loop", folder / "loop");
            fs::create_symlink("b", folder / "a");
            fs::create_symlink("a", folder / "b");
            for (int i = 1; i <= 41; ++i)
                fs::create_symlink(i == 41 ? fs::path("f.txt") : fs::path("d" + std::to_string(i + 1)),
                                   folder / ("d" + std::to_string(i)));
        }
        for (const auto& method : remote_methods()) {
            if (!method.name.starts_with("files.") || !takes_path(method)) continue;
            for (const std::string path : {"loop", "loop/x", "a", "a/x", "d1", "d1/x"}) {
                const auto params = record_of(method.name, method.params, path);
                if (!params) break;
                EXPECT_EQ(ask(std::string(method.name), *params), refusal(-32602, kOutside))
                    << method.name << " " << params->dump();
            }
        }
        // Forty links are followed.
        EXPECT_EQ(read_content("d2")["content"], "f\n");
    });
}

// The table's own account of what takes no path, through every record of
// every namespace: no param of such a method names one by its name, every
// path param is resolved as one, and every folder param is a path or a
// project.
TEST_F(RemotePhonePaths, AMethodWithoutAPathParamNamesNoPath) {
    std::size_t with_paths = 0;
    std::set<std::string_view> namespaces;
    const std::function<void(std::string_view, std::span<const ParamField>)> check =
        [&](std::string_view method, std::span<const ParamField> fields) {
            for (const auto& field : fields) {
                const std::string_view name = field.name;
                const bool named_as_path = name == "path" || name.ends_with("Path") || name.ends_with("Paths");
                const bool named_as_folder = name.ends_with("Directory") || name.ends_with("Directories");
                if (named_as_path) EXPECT_EQ(field.role, ParamRole::Path) << method << " " << name;
                if (named_as_folder)
                    EXPECT_TRUE(field.role == ParamRole::Path || field.role == ParamRole::Project ||
                                field.role == ParamRole::ProjectName)
                        << method << " " << name;
                EXPECT_EQ(field.role == ParamRole::Record, !field.fields.empty()) << method << " " << name;
                if (field.role == ParamRole::Path) ++with_paths;
                check(method, field.fields);
            }
        };
    for (const auto& method : remote_methods()) {
        namespaces.insert(method.name.substr(0, method.name.find('.')));
        check(method.name, method.params);
    }
    EXPECT_GT(with_paths, 0u);
    EXPECT_EQ(namespaces, (std::set<std::string_view>{"files", "run", "session", "system"}));
}

// What the table says a method reads is what it reads: a method whose
// reader refuses a field it does not know names, in its refusal, the very
// fields its row describes, at the top and in every record below.
TEST_F(RemotePhonePaths, EveryRowDescribesTheParamsItsMethodReads) {
    const auto listed = [](std::span<const ParamField> fields) {
        std::string list;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i > 0) list += fields.size() == 2 ? " or " : ", ";
            list += "`" + std::string(fields[i].name) + "`";
        }
        return fields.size() > 2 ? "one of " + list : list;
    };
    std::size_t refusing = 0;
    for (const auto& method : remote_methods()) {
        // The unknown field at each level of records, the records above it
        // holding only their way down to it.
        const std::function<void(std::span<const ParamField>, const std::function<json(json)>&)> probe =
            [&](std::span<const ParamField> fields, const std::function<json(json)>& wrap) {
                const auto answer = ask(std::string(method.name), wrap(json{{"zzUnknown", 1}}));
                const std::string message = answer.value("message", "");
                if (message.find("unknown field `zzUnknown`") != std::string::npos) {
                    ++refusing;
                    EXPECT_NE(message.find("unknown field `zzUnknown`, expected " + listed(fields)), std::string::npos)
                        << method.name << ": " << message;
                }
                for (const auto& field : fields) {
                    if (field.role != ParamRole::Record) continue;
                    probe(field.fields, [&, name = std::string(field.name), list = field.list](json inner) {
                        return wrap(json{{name, list ? json::array({std::move(inner)}) : std::move(inner)}});
                    });
                }
            };
        probe(method.params, [](json params) { return params; });
    }
    EXPECT_GT(refusing, 0u);
}

} // namespace
} // namespace tovalo::remote_api::handlers::files::testing
