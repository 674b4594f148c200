// Not a test of the suite (ctest never runs it; the build makes it only when
// asked): what a phone's read of a file in a project costs through the remote
// API's entry (the project's admission and the path's one resolution with
// it), by the time of many calls. TOVALO_BENCH_CALLS (1000 when unset) sets
// how many calls each kind makes. Under `strace -c -f`, run once with it at 0
// and once at some count: the difference of the two totals over the calls
// made is a call's own system calls.
#include "remote_api/handlers/files/files_fixture.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace tovalo::remote_api::handlers::files::testing {
namespace {

using PhoneRead = FilesNamespaceTest;

int calls_asked() {
    const char* text = std::getenv("TOVALO_BENCH_CALLS");
    return text ? std::atoi(text) : 1000;
}

TEST_F(PhoneRead, OfAFileInTheProject) {
    write_file(project_ / "src" / "main.txt", "a line\n");
    write_file(project_ / "media" / "clip.mp4", std::string(4096, 'x'));
    // Some of the credential folders a desktop's home holds, which the
    // places a phone may not read are made of.
    for (const char* folder : {".ssh", ".aws", ".config/gcloud", ".claude", ".codex"})
        fs::create_directories(home_ / folder);
    const std::string project = project_.string();
    const struct {
        const char* what;
        std::string method;
        json params;
        const char* answered;
    } kinds[] = {
        {"readContent", "files.readContent", {{"projectDirectory", project}, {"path", "src/main.txt"}}, "content"},
        {"readContent, shared folders allowed", "files.readContent",
         {{"projectDirectory", project}, {"path", "src/main.txt"}, {"allowExternalFile", true}}, "content"},
        {"readBinary", "files.readBinary", {{"projectDirectory", project}, {"path", "media/clip.mp4"}, {"offset", 0}},
         "dataBase64"},
    };
    using Clock = std::chrono::steady_clock;
    const int calls = calls_asked();
    for (const auto& kind : kinds) {
        ASSERT_TRUE(ask(kind.method, kind.params).contains(kind.answered)) << kind.what;
        const auto asked = Clock::now();
        for (int call = 0; call < calls; ++call) {
            const json answer = ask(kind.method, kind.params);
            ASSERT_TRUE(answer.contains(kind.answered)) << kind.what << ": " << answer;
        }
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - asked).count();
        if (calls > 0)
            std::printf("%s: %d calls, %.3f ms a call\n", kind.what, calls, static_cast<double>(us) / calls / 1000.0);
    }
}

} // namespace
} // namespace tovalo::remote_api::handlers::files::testing
