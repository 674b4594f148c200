// The leak check of the test build against the probe (leak_probe/main.cpp):
// memory our code forgets is reported with our frame in its stack even when
// it was allocated under GLib's main loop or inside OpenSSL, or through the
// calls that the libraries' own leaks are made through, and what GTK,
// GLib, fontconfig, Pango and OpenSSL keep for the whole process is not.
#include "platform/process/child.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::testing {
namespace {

namespace process = platform::process;

// AddressSanitizer ends a process whose leak check found leaks with status 1,
// as it ends one with any other report; the report's heading tells them apart.
constexpr int kLeaksFoundStatus = 1;
constexpr std::string_view kLeakHeading = "ERROR: LeakSanitizer: detected memory leaks";

// One reported leak: its heading line and the frames of its allocation stack.
struct ReportedLeak {
    std::string heading;
    std::vector<std::string> frames;
};

std::vector<ReportedLeak> reported_leaks(const std::string& report) {
    std::vector<ReportedLeak> leaks;
    bool in_stack = false;
    std::size_t start = 0;
    while (start < report.size()) {
        std::size_t end = report.find('\n', start);
        if (end == std::string::npos) end = report.size();
        const std::string_view line(report.data() + start, end - start);
        start = end + 1;
        if (line.starts_with("Direct leak of") || line.starts_with("Indirect leak of")) {
            leaks.push_back({std::string(line), {}});
            in_stack = true;
        } else if (in_stack && line.find_first_not_of(' ') != std::string_view::npos &&
                   line.substr(line.find_first_not_of(' ')).starts_with("#")) {
            leaks.back().frames.emplace_back(line);
        } else {
            in_stack = false;
        }
    }
    return leaks;
}

bool any_frame_has(const ReportedLeak& leak, std::string_view text) {
    for (const auto& frame : leak.frames) {
        if (frame.find(text) != std::string::npos) return true;
    }
    return false;
}

std::string describe(const ReportedLeak& leak) {
    std::string out = leak.heading + "\n";
    for (const auto& frame : leak.frames) out += frame + "\n";
    return out;
}

struct ProbeCase {
    std::string mode;
    // Leaks the probe makes on purpose: each must be reported with this
    // frame of ours, under this library's frames. Empty: no report at all.
    std::vector<std::string> expected_headings;
    std::string our_frame;
    std::string library;
};

void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.mode; }

class LeakReportTest : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(LeakReportTest, OursAreReportedAndTheLibrariesStateIsNot) {
    const ProbeCase& c = GetParam();
    // GLib's memory from malloc, as the GTK entries take it: a GObject from
    // GLib's slice allocator stays referenced from its blocks, never reported.
    auto output = process::run(process::Command(TOVALO_LEAK_PROBE).arg(c.mode).env("G_SLICE", "always-malloc"),
                               std::chrono::seconds(120));
    ASSERT_TRUE(output) << output.error().to_string();
    const std::string& report = output->stderr_bytes;
    const auto leaks = reported_leaks(report);

    if (c.expected_headings.empty()) {
        EXPECT_EQ(output->status.code, 0) << output->status.to_string() << "\n" << report;
        EXPECT_EQ(report.find(kLeakHeading), std::string::npos) << report;
        EXPECT_TRUE(leaks.empty()) << report;
        return;
    }
    EXPECT_EQ(output->status.code, kLeaksFoundStatus) << output->status.to_string() << "\n" << report;
    EXPECT_NE(report.find(kLeakHeading), std::string::npos) << report;
    ASSERT_FALSE(leaks.empty()) << report;
    // Every leak reported is one of the probe's: nothing the libraries keep
    // for the process slipped past the suppressions.
    for (const auto& leak : leaks) {
        EXPECT_TRUE(any_frame_has(leak, c.our_frame)) << describe(leak);
        EXPECT_TRUE(any_frame_has(leak, c.library)) << describe(leak);
    }
    for (const auto& heading : c.expected_headings) {
        bool found = false;
        for (const auto& leak : leaks) found = found || leak.heading.starts_with(heading);
        EXPECT_TRUE(found) << heading << " not reported in\n" << report;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Probe, LeakReportTest,
    ::testing::Values(
        // A window drawn and closed, GLib's loop, hashes on two threads.
        ProbeCase{"start", {}, "", ""},
        // g_malloc and new inside our idle callback, called by GLib's loop.
        ProbeCase{"idle",
                  {"Direct leak of 4099 byte(s) in 1 object(s)", "Direct leak of 4111 byte(s) in 1 object(s)"},
                  "in tovalo::leak_probe::(anonymous namespace)::forget_on_idle",
                  "libglib-2.0.so"},
        // A hash context and the state OpenSSL hangs on it, never freed.
        ProbeCase{"digest", {"Direct leak of"}, "in tovalo::leak_probe::(anonymous namespace)::forget_digest_context",
                  "libcrypto.so"},
        // A GObject made in our idle callback and never unreferenced.
        ProbeCase{"object", {"Direct leak of"}, "in tovalo::leak_probe::(anonymous namespace)::forget_object_on_idle",
                  "libgobject-2.0.so"},
        // What the calls under which GTK's and its libraries' own leaks are
        // made give our code, forgotten: a path of g_build_filename, the
        // current time of g_date_time_new_now_utc, a layout measured with
        // pango_layout_get_size (the layout and its lines point to each
        // other, so all of it is an indirect leak).
        ProbeCase{"path", {"Direct leak of"}, "in tovalo::leak_probe::(anonymous namespace)::forget_path_on_idle",
                  "in g_build_filename"},
        ProbeCase{"date", {"Direct leak of"}, "in tovalo::leak_probe::(anonymous namespace)::forget_date_on_idle",
                  "in g_date_time_new_now_utc"},
        ProbeCase{"layout", {"Indirect leak of"},
                  "in tovalo::leak_probe::(anonymous namespace)::forget_layout_on_idle", "libpango-1.0.so"}),
    [](const auto& info) { return info.param.mode; });

} // namespace
} // namespace tovalo::testing
