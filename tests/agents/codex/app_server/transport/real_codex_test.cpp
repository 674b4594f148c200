// The start against the real Codex app-server that the install script puts in
// third_party/codex: the two ways a build that does not match it refuses to run.
#include "agents/codex/app_server/transport/process.hpp"
#include "agents/codex/app_server/transport/test_runtime.hpp"
#include "platform/async/runtime.hpp"
#include "support/missing_peer.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>

namespace tovalo::agents::codex::app_server::transport {
namespace {

namespace fs = std::filesystem;
using process::CodexAppServer;

// Each test runs the installed Codex binary through a small shell script placed where the sidecar
// lookup is pointed, then starts it with the same spawn code the program uses. The fixture finds
// the binary, lays out a temporary runtime and copies the code-mode host beside the script. A test
// must write the script before it spawns, and it passes only when the start fails with the
// expected error text.
constexpr auto kRealCodexBound = std::chrono::seconds(60);

// The platform package npm chose for this machine (linux-x64 or linux-arm64).
std::optional<fs::path> real_codex() {
    const fs::path scope = fs::path(TOVALO_REAL_CODEX_DIR) / "node_modules" / "@openai";
    std::error_code ec;
    // With the error code overload a missing folder gives an empty range, so an absent install
    // ends in nullopt instead of an exception.
    for (const auto& package : fs::directory_iterator(scope, ec)) {
        if (!package.path().filename().string().starts_with("codex-linux-")) continue;
        std::error_code triple_ec;
        for (const auto& triple : fs::directory_iterator(package.path() / "vendor", triple_ec)) {
            const fs::path codex = triple.path() / "bin" / "codex";
            if (fs::is_regular_file(codex)) return codex;
        }
    }
    return std::nullopt;
}

class RealCodexTest : public ::testing::Test {
protected:
    void SetUp() override {
        codex_ = real_codex();
        if (!codex_) {
            TOVALO_PEER_MISSING() << "the real Codex app-server is not installed in " << TOVALO_REAL_CODEX_DIR
                                  << " (scripts/install-deps.sh installs it)";
        }
        // Must come before the copy, since building the layout creates the bin folder that the
        // copy writes into.
        layout_.emplace(dir_.path());
        fs::copy_file(codex_->parent_path() / "codex-code-mode-host", layout_->bin / "codex-code-mode-host");
    }

    // The wrapper the desktop would find as its app-server: `codex app-server`
    // with either our command line or the arguments given here.
    void wrapper(std::string_view arguments) {
        const fs::path path = layout_->bin / "codex-app-server";
        // The stream is a temporary, so the script is flushed and closed by the end of this
        // statement, before anything can execute it. The exec replaces the shell, leaving Codex
        // itself on the pipes.
        std::ofstream(path) << "#!/bin/sh\nexec '" << codex_->string() << "' app-server " << arguments << "\n";
        fs::permissions(path, fs::perms::owner_all);
    }

    Result<std::unique_ptr<CodexAppServer>> spawn() {
        // Two results are nested here: the outer one is empty when the time bound passes, the
        // inner one is the start's own outcome. A timeout also returns an error, so the EXPECT
        // below keeps it from passing as a refusal.
        auto done = platform::async::block_on(rt_, CodexAppServer::spawn_with_runtime(layout_->runtime, &rt_), kRealCodexBound);
        EXPECT_TRUE(done.has_value()) << "the start did not end";
        if (!done) return Err(AppError::internal_error("the start did not end"));
        return std::move(*done);
    }

    // Members are destroyed in reverse order: the runtime goes first, then the layout resets the
    // global lookup overrides, and the folder goes last.
    testing::TempDir dir_;
    std::optional<fs::path> codex_;
    std::optional<TestRuntime> layout_;
    platform::async::Runtime rt_{platform::async::Runtime::Options{2, 2, nullptr}};
};

TEST_F(RealCodexTest, OurCommandLineIsRefusedAndTheStartReportsItsStderr) {
    // The quoted form forwards each argument whole, even one with spaces.
    wrapper("\"$@\"");
    auto server = spawn();
    ASSERT_FALSE(server.has_value());
    const std::string text = server.error().to_string();
    EXPECT_NE(text.find("codex app-server closed stdout; stderr tail:"), std::string::npos) << text;
    EXPECT_NE(text.find("unexpected argument '--session-source'"), std::string::npos) << text;
}

TEST_F(RealCodexTest, ItsHandshakeLacksOurProtocolExtensions) {
    wrapper("--listen stdio://");
    auto server = spawn();
    ASSERT_FALSE(server.has_value());
    std::string names;
    for (auto name : process::required_protocol_extensions()) names += (names.empty() ? "" : ", ") + std::string(name);
    // The expected message is built from this same list, so only the fixed count notices when an
    // entry is added or dropped.
    EXPECT_EQ(process::required_protocol_extensions().size(), 15u);
    EXPECT_EQ(server.error().to_string(),
              "External service error: Bundled codex app-server is incompatible with this Tovalo build; missing "
              "protocol extensions: " + names + ". Reinstall the matching Tovalo build.");
}

} // namespace
} // namespace tovalo::agents::codex::app_server::transport
