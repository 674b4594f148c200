// Every method of the files namespace, taken from its dispatcher's own
// table: each one that takes a path is asked every shape of path and link a
// phone may send toward a place beyond its reach (beside the project, in a
// credential folder, in a shared folder), and each that finds paths in the
// project is asked too, while that place is a file, a folder, missing,
// unreadable, a FIFO and a socket in turn; every answer is the same, byte for
// byte, in every state. A method the table says takes no path has no param
// that names one.
#include "files_fixture.hpp"

#include "commands/filesystem/html_preview/previews.hpp"
#include "remote_api/handlers/files/dispatch_and_workspace.hpp"
#include "remote_api/router/request_policy.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

namespace tovalo::remote_api::handlers::files::testing {
namespace {

using params::ParamRole;

constexpr std::string_view kShapesPreviewId = "9a1b7c3e-2f4d-4e8a-b6c5-0d9e8f7a6b5c";

enum class Ground { File, Folder, Missing, Unreadable, Fifo, Socket };
constexpr Ground kGrounds[] = {Ground::File, Ground::Folder, Ground::Missing, Ground::Unreadable, Ground::Fifo,
                               Ground::Socket};

std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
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

class RemotePhonePaths : public FilesNamespaceTest {
protected:
    // The places beyond a phone's reach the shapes lead to, all laid alike.
    std::vector<fs::path> targets() const {
        return {outside_ / "t", home_ / ".ssh" / "t", dirs().local_data / "pasted-images" / "s1" / "t"};
    }

    // The project: a repository with a page, and links that stay the same
    // while what they lead to changes.
    void make_project() {
        write_file(project_ / "sub" / "deep.txt", "deep\n");
        write_file(project_ / "f.txt", "f\n");
        write_file(project_ / "page.html", "<p>page</p>");
        init_repository(project_);
        commit_all(project_);
        fs::create_directories(home_ / ".ssh" / "keys.d");
        fs::create_directories(dirs().local_data / "pasted-images" / "s1");
        const std::string out = "../../../elsewhere/t";  // from the project's root
        const struct {
            fs::path name;
            fs::path target;
        } links[] = {
            {"abs", outside_ / "t"},
            {"rel", out},
            {"to-link", "rel"},
            {"ssh", home_ / ".ssh"},
            {"sub-link", "sub"},
            {"in-and-out", "sub/../" + out},
            {"shared", dirs().local_data / "pasted-images" / "s1" / "t"},
            {"root", "/"},
            {"loop", "loop"},
            {"long", repeated("./", (4000 - out.size()) / 2) + out},
            {".git/out", outside_ / "t"},
            {"git-dir", ".git"},
        };
        for (const auto& l : links) fs::create_symlink(l.target, project_ / l.name);
        ASSERT_EQ(fs::read_symlink(project_ / "long").native().size(), 4000u);
        // 40 links, the kernel's limit, and one more, the last leading out.
        for (int i = 1; i <= 40; ++i)
            fs::create_symlink(i == 40 ? fs::path(out) : fs::path("c" + std::to_string(i + 1)), project_ / ("c" + std::to_string(i)));
        for (int i = 1; i <= 41; ++i)
            fs::create_symlink(i == 41 ? fs::path(out) : fs::path("d" + std::to_string(i + 1)), project_ / ("d" + std::to_string(i)));
    }

    // Every shape of path a phone may send toward the targets.
    std::vector<std::string> shapes() const {
        const std::string out = (outside_ / "t").string();
        const std::string rel_out = "../../../elsewhere/t";
        return {
            // By its text alone.
            "~/.ssh/t", "~/.ssh/keys.d/../t", "~/../elsewhere/t", rel_out, "sub/../" + rel_out, "./" + rel_out, out,
            out + "/", "/" + out, (project_ / "sub" / ".." / rel_out).string(), (home_ / ".ssh" / "t").string(),
            std::string("sub/\0/", 6) + rel_out, "sub/" + repeated("./", 2500) + rel_out,
            // Through the project's links.
            "abs", "rel", "to-link", "ssh/t", "sub-link/../" + rel_out, "in-and-out", "shared", "root" + out, "long",
            ".git/out", "git-dir/out", "c1", "d1", "loop"};
    }

    // The value a call gives a param the test does not vary; none when the
    // test knows none (a new method's param, which fails the test).
    std::optional<json> fill(const params::ParamField& field) const {
        if (field.role == ParamRole::Project) return json(project_.string());
        static const std::map<std::string, json, std::less<>> known{
            {"previewId", std::string(kShapesPreviewId)},
            {"offset", 0},
            {"purpose", "thumbnail"},
            {"contentVersion", std::string(64, '0')},
            {"mimeType", "video/mp4"},
            {"targetPlatform", "ios"},
        };
        if (const auto found = known.find(field.name); found != known.end()) return found->second;
        return std::nullopt;
    }

    // The params of `method` with `path` in its path param (when it has one),
    // every other param filled, the opt-in flags as `flags`.
    std::optional<json> params_of(const FilesMethod& method, const std::optional<std::string>& path, bool flags) {
        json params = json::object();
        for (const auto& field : method.params) {
            const std::string name(field.name);
            if (field.role == ParamRole::Path) {
                params[name] = *path;
            } else if (name.starts_with("allow")) {
                if (flags) params[name] = true;
            } else if (auto value = fill(field)) {
                params[name] = std::move(*value);
            } else if (!field.optional) {
                ADD_FAILURE() << method.name << " takes " << name << ", which this test cannot fill";
                return std::nullopt;
            }
        }
        return params;
    }

    // Every call the table leads to, as text, with its answer.
    std::vector<std::pair<std::string, std::string>> answers() {
        std::vector<std::pair<std::string, json>> calls;
        const auto asked = [&](const FilesMethod& method, const std::optional<std::string>& path) {
            // The opt-in flags on: the widest reach a phone may ask for.
            if (auto params = params_of(method, path, true)) calls.emplace_back(std::string(method.name), std::move(*params));
        };
        for (const auto& method : files_methods()) {
            const bool takes_path = std::ranges::any_of(method.params, [](const auto& f) { return f.role == ParamRole::Path; });
            const bool in_project = std::ranges::any_of(method.params, [](const auto& f) { return f.role == ParamRole::Project; });
            if (takes_path) {
                for (const auto& shape : shapes()) asked(method, shape);
            } else if (in_project && !router::request_policy::is_mutating_method(method.name)) {
                // It finds its paths in the project, where the links are.
                // (A mutating one stores a new file under a new name each time.)
                asked(method, std::nullopt);
            }
        }
        // None of them changes what another answers: asked a few at a time,
        // as phones do.
        std::vector<std::pair<std::string, std::string>> out(calls.size());
        std::atomic<std::size_t> next = 0;
        std::vector<std::thread> askers;
        for (int i = 0; i < 4; ++i)
            askers.emplace_back([&] {
                for (std::size_t at; (at = next.fetch_add(1)) < calls.size();) {
                    const auto& [method, params] = calls[at];
                    out[at] = {method + " " + params.dump(), ask_from_any_thread(method, params).dump()};
                }
            });
        for (auto& asker : askers) asker.join();
        for (const auto& [call, answer] : out) EXPECT_EQ(answer.find("secret"), std::string::npos) << call << answer;
        return out;
    }

    json ask_from_any_thread(const std::string& method, const json& params) {
        RpcRequest request{method, "shape-" + std::to_string(asked_.fetch_add(1)), std::nullopt, params};
        auto done = platform::async::block_on(
            platform::async::Runtime::global(),
            desktop_command_handler::dispatch_remote_command(std::move(request), app_, user_), 60s);
        if (!done) return json("the call did not end");
        if (done->error) return refusal(done->error->code, done->error->message);
        return done->result.value_or(json());
    }

    std::atomic<int> asked_ = 0;
};

TEST_F(RemotePhonePaths, EveryMethodAnswersAlikeWhateverLiesWhereAPathLeadsOut) {
    unprivileged([&] {
        commands::filesystem::html_preview::reset_html_previews_for_tests();
        make_project();
        if (HasFatalFailure()) return;
        ASSERT_EQ(ask("files.openHtmlPreview",
                      {{"previewId", kShapesPreviewId}, {"path", "page.html"}, {"projectDirectory", project_.string()}})["previewId"],
                  kShapesPreviewId);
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

// A loop of links, and a chain one past the links the kernel follows in one
// lookup, are refused alike by every method, at once; a chain at the limit
// still reads where it leads.
TEST_F(RemotePhonePaths, ALoopAndAChainPastTheLimitOfLinksAnswerAsOne) {
    unprivileged([&] {
        write_file(project_ / "f.txt", "f\n");
        write_file(project_ / "page.html", "<p>page</p>");
        init_repository(project_);
        commit_all(project_);
        commands::filesystem::html_preview::reset_html_previews_for_tests();
        ASSERT_EQ(ask("files.openHtmlPreview",
                      {{"previewId", kShapesPreviewId}, {"path", "page.html"}, {"projectDirectory", project_.string()}})["previewId"],
                  kShapesPreviewId);
        // In the home folder too, where a path relative to it is browsed.
        for (const fs::path& folder : {project_, home_}) {
            fs::create_symlink("loop", folder / "loop");
            fs::create_symlink("b", folder / "a");
            fs::create_symlink("a", folder / "b");
            for (int i = 1; i <= 41; ++i)
                fs::create_symlink(i == 41 ? fs::path("f.txt") : fs::path("d" + std::to_string(i + 1)),
                                   folder / ("d" + std::to_string(i)));
        }
        for (const auto& method : files_methods()) {
            if (!std::ranges::any_of(method.params, [](const auto& f) { return f.role == ParamRole::Path; })) continue;
            for (const std::string path : {"loop", "loop/x", "a", "a/x", "d1", "d1/x"}) {
                const auto params = params_of(method, path, false);
                if (!params) break;
                EXPECT_EQ(ask(std::string(method.name), *params), refusal(-32602, kOutside))
                    << method.name << " " << params->dump();
            }
        }
        // Forty links are followed.
        EXPECT_EQ(read_content("d2")["content"], "f\n");
    });
}

// The table's own account of what takes no path: no param of such a method
// names one by its name, and every path param is resolved as one.
TEST_F(RemotePhonePaths, AMethodWithoutAPathParamNamesNoPath) {
    std::size_t with_paths = 0;
    for (const auto& method : files_methods()) {
        for (const auto& field : method.params) {
            const std::string_view name = field.name;
            const bool named_as_path = name == "path" || name.ends_with("Path") || name.ends_with("Paths");
            const bool named_as_folder = name.ends_with("Directory") || name.ends_with("Directories");
            if (named_as_path) EXPECT_EQ(field.role, ParamRole::Path) << method.name << " " << name;
            if (named_as_folder) EXPECT_NE(field.role, ParamRole::Value) << method.name << " " << name;
            if (field.role == ParamRole::Path) ++with_paths;
        }
    }
    EXPECT_GT(with_paths, 0u);
}

} // namespace
} // namespace tovalo::remote_api::handlers::files::testing
