// The video analysis as the page calls it: the program's dispatcher on a fake
// shell with a real database, a scripted secret store, the scripted Gemini API
// behind the video client's test origin, the fake product server behind the
// server proxy client, clips made by the real ffmpeg, and the temp folder of
// the chunk directories inside the test's own folder.
#pragma once

#include "api_clients/server_proxy_slot.hpp"
#include "app/program.hpp"
#include "auth/token_refresh.hpp"
#include "commands/media/video_analysis/gemini_endpoint.hpp"
#include "db_utils/session_repository.hpp"
#include "db_utils/settings_repository.hpp"
#include "fakes/fake_gemini/fake_gemini_api.hpp"
#include "fakes/fake_product_server/fake_product_server.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/net/http_client.hpp"
#include "platform/process/child.hpp"
#include "support/db_test.hpp"
#include "support/fake_secret_store.hpp"
#include "support/fake_shell.hpp"
#include "support/ipc_answers.hpp"
#include "support/scoped_env.hpp"
#include "utils/binaries/bundled.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tovalo::commands::media::video_analysis::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using tovalo::testing::FakeGeminiApi;
using tovalo::testing::FakeProductServer;
using tovalo::testing::Reply;

inline fs::path bundled_tool(std::string_view name) {
    auto p = utils::binaries::resolve_bundled_binary_path(name);
    EXPECT_TRUE(p) << name << " is not linked beside the test executable";
    return p.value_or(fs::path(name));
}

// A clip of `seconds` at `fps` frames per second with a key frame every
// second (so that a copy cut can end every second), at a low bit rate.
inline fs::path make_clip(const fs::path& dir, std::string_view name, int seconds = 3, int fps = 10) {
    auto out = dir / name;
    auto r = platform::process::run(
        platform::process::Command(bundled_tool("ffmpeg"))
            .args({"-v", "error", "-y", "-f", "lavfi", "-i",
                   fmt::format("testsrc=duration={}:size=64x64:rate={}", seconds, fps), "-c:v", "libx264", "-g",
                   std::to_string(fps), "-b:v", "50k", "-pix_fmt", "yuv420p", out.string()}),
        60s);
    EXPECT_TRUE(r && r->status.success()) << (r ? r->stderr_bytes : r.error().to_string());
    return out;
}

// The task's value on the shared runtime; a task that does not end in time
// fails the test (the exception is reported) instead of reading nothing. The
// limit only guards against a hang: encoding a 19 MB video inline takes the
// sanitized build a minute and more on a loaded machine.
template <class T>
T on_global(platform::async::Task<T> task, std::chrono::milliseconds limit = std::chrono::minutes(5)) {
    auto done = platform::async::block_on(platform::async::Runtime::global(), std::move(task), limit);
    if (!done) throw std::runtime_error("the task did not end in time");
    return std::move(*done);
}

// A file of `size` bytes that takes no disk space.
inline fs::path sparse_file(const fs::path& path, std::uint64_t size) {
    { std::ofstream(path, std::ios::binary); }
    fs::resize_file(path, size);
    return path;
}

// A generateContent answer with its own token counts.
inline Reply gemini_text(std::string_view text, int prompt = 0, int completion = 0, int total = 0) {
    const json part = {{"text", text}};
    const json candidate = {{"content", {{"role", "model"}, {"parts", json::array({part})}}}, {"finishReason", "STOP"}};
    const json body = {{"candidates", json::array({candidate})},
                       {"usageMetadata",
                        {{"promptTokenCount", prompt}, {"candidatesTokenCount", completion}, {"totalTokenCount", total}}}};
    return Reply::ok(body.dump(), "application/json");
}

// The server proxy client with a token that needs no refresh and the one
// header the fake checks nothing of.
class PromptServerClient final : public api_clients::ServerProxyClient {
public:
    using ServerProxyClient::ServerProxyClient;
    platform::async::Task<Result<std::string>> get_auth_token(std::shared_ptr<platform::shell::AppHandle>) const override {
        co_return std::string("token-1");
    }
    Result<void> with_auth_headers(platform::net::HttpRequest& request, std::string_view token) const override;
};

class FreshTokens final : public auth::TokenRefresh {
public:
    platform::async::Task<Result<void>> refresh_with_dedup(std::shared_ptr<platform::shell::AppHandle>) override {
        co_return Result<void>{};
    }
    platform::async::Task<Result<void>> ensure_fresh_token(std::shared_ptr<platform::shell::AppHandle>,
                                                           std::chrono::seconds) override {
        co_return Result<void>{};
    }
};

using tovalo::testing::default_prompt_json;
using tovalo::testing::default_prompt_path;

// A shell whose IPC calls go through the program's dispatcher, with the
// repositories of `pool` and a token that never needs a refresh.
inline std::shared_ptr<tovalo::testing::FakeShell> dispatching_shell(const fs::path& root,
                                                                     const std::shared_ptr<platform::sql::Pool>& pool) {
    auto shell = tovalo::testing::FakeShell::create(root);
    shell->add_window("main");
    platform::shell::ShellHandlers handlers;
    handlers.on_ipc_call = ipc::Dispatcher::handler(app::build_dispatcher());
    shell->install_handlers(std::move(handlers));
    shell->manage<db_utils::SettingsRepository>(std::make_shared<db_utils::SettingsRepository>(pool));
    shell->manage<db_utils::SessionRepository>(std::make_shared<db_utils::SessionRepository>(pool));
    shell->manage<auth::TokenRefresh>(std::make_shared<FreshTokens>());
    return shell;
}

// The server proxy client of `shell` in `slot`, signed in to `server`.
inline void select_prompt_server(const FakeProductServer& server, const std::shared_ptr<tovalo::testing::FakeShell>& shell,
                                 const std::shared_ptr<api_clients::ServerProxyClientSlot>& slot) {
    auto http = platform::net::HttpClient::create(platform::net::HttpClient::Options{10s, 10s});
    ASSERT_TRUE(http);
    slot->set(std::make_shared<PromptServerClient>(server.origin(), *http, shell, nullptr));
    shell->manage(slot);
}

// Chunks of one second for every recording longer than one second.
struct OneSecondChunks {
    tovalo::testing::ScopedEnv threshold{"VIDEO_LONG_THRESHOLD_SECS", "1"};
    tovalo::testing::ScopedEnv min_secs{"VIDEO_ANALYSIS_MIN_CHUNK_SECS", "1"};
    tovalo::testing::ScopedEnv max_secs{"VIDEO_ANALYSIS_MAX_CHUNK_SECS", "1"};
};

class VideoCommandTest : public tovalo::testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        fs::create_directories(temp_root_);
        shell_ = dispatching_shell(dir_.path(), pool_);
        shell_->manage<platform::keyring::SecretStore>(store_);
        (void)platform::log::capture_drain();
    }
    void TearDown() override { (void)platform::log::capture_take(); }

    // The Gemini API of this test, answering by `script`.
    FakeGeminiApi& gemini(FakeGeminiApi::Script script) {
        origin_.reset();
        gemini_ = std::make_unique<FakeGeminiApi>(std::move(script));
        origin_ = std::make_unique<ScopedVideoGeminiOriginForTests>(gemini_->origin());
        return *gemini_;
    }
    // The product server behind a signed-in server proxy client.
    void select_server() { select_prompt_server(server_, shell_, slot_); }
    void put_gemini_key(std::string value = "gemini-key") { store_->put("app.tovalo.preview", "gemini_api_key", std::move(value)); }

    platform::shell::IpcAnswer call(std::string command, const json& args, std::chrono::milliseconds wait = 60000ms) {
        auto answer = shell_->call("main", std::move(command), platform::shell::IpcJsonBody{args.dump()}, {}, wait);
        EXPECT_TRUE(answer) << "no answer";
        return answer.value_or(platform::shell::IpcAnswer{});
    }
    static nlohmann::json json_of(const platform::shell::IpcAnswer& answer) { return tovalo::testing::answer_json(answer); }
    static std::string message_of(const platform::shell::IpcAnswer& answer) { return tovalo::testing::answer_error_message(answer); }
    // Every chunk directory left in the application's temp folder.
    std::vector<fs::path> chunk_dirs() const {
        std::vector<fs::path> out;
        std::error_code ec;
        for (const auto& root : {temp_root_}) {
            for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
                if (it->path().filename().string().starts_with("video_chunks_direct_")) out.push_back(it->path());
            }
        }
        return out;
    }

    static json run_args(std::string video_path, std::string prompt = "What broke?", std::int64_t duration_ms = 0,
                         double framerate = 10.0) {
        return {{"sessionId", "s1"},           {"projectDirectory", "/p"}, {"videoPath", std::move(video_path)},
                {"prompt", std::move(prompt)}, {"durationMs", duration_ms}, {"framerate", framerate}};
    }

    fs::path temp_root_ = dir_.path() / "tmp";
    tovalo::testing::ScopedEnv tmpdir_{"TMPDIR", temp_root_.c_str()};
    std::shared_ptr<tovalo::testing::FakeShell> shell_;
    std::shared_ptr<tovalo::testing::FakeSecretStore> store_ = std::make_shared<tovalo::testing::FakeSecretStore>();
    std::shared_ptr<api_clients::ServerProxyClientSlot> slot_ = std::make_shared<api_clients::ServerProxyClientSlot>();
    FakeProductServer server_;
    std::unique_ptr<FakeGeminiApi> gemini_;
    std::unique_ptr<ScopedVideoGeminiOriginForTests> origin_;
};

inline Result<void> PromptServerClient::with_auth_headers(platform::net::HttpRequest& request,
                                                          std::string_view token) const {
    request.secret_header("Authorization", fmt::format("Bearer {}", token));
    return {};
}

} // namespace tovalo::commands::media::video_analysis::testing
