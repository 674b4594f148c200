#include "chat/presentation/timeline/patches/patch_blocks/deletion.hpp"

#include "chat/presentation/timeline/patches/patch_blocks/statistics.hpp"
#include "platform/log/log.hpp"
#include "platform/process/child.hpp"
#include "platform/process/command.hpp"
#include "platform/text/utf8.hpp"
#include "utils/git/view_command.hpp"
#include "utils/text/lines.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <unistd.h>

namespace tovalo::chat::presentation::timeline::patches::patch_blocks {

namespace process = platform::process;

namespace {

constexpr std::string_view kTarget = "chat::presentation::timeline::patches";

bool is_plain_relative(std::string_view path) {
    const std::filesystem::path p{std::string(path)};
    if (path.empty() || !p.is_relative()) return false;
    for (const auto& component : p) {
        if (component == "..") return false;
    }
    return true;
}

// What "git show" printed, or none when it failed or went past a bound.
std::optional<std::string> committed_content(const std::string& workspace, std::string_view path) {
    process::Command command =
        utils::git::view_command({{"show", fmt::format("HEAD:{}", path)}, std::filesystem::path(workspace), std::nullopt, {}});
    command.stdout_mode(process::Stdio::Pipe)
        .stderr_mode(process::Stdio::Null)
        .process_group(true)
        .kill_on_drop(true);
    auto spawned = process::Child::spawn(command);
    if (!spawned) return std::nullopt;
    process::Child child = std::move(*spawned);
    const auto out = child.take_stdout();
    const auto deadline = std::chrono::steady_clock::now() + kCommittedContentTimeLimit;
    const auto give_up = [&](std::string_view why) -> std::optional<std::string> {
        (void)child.terminate(std::chrono::milliseconds(200));
        LOG_DEBUG(kTarget, "git show of a deleted file: {}", why);
        return std::nullopt;
    };

    std::string content;
    char buffer[65536];
    while (true) {
        const auto remaining = deadline - std::chrono::steady_clock::now();
        if (remaining <= process::Duration::zero()) return give_up("no end within 10 seconds");
        const auto readable = process::poll_readable(out.get(), remaining);
        if (!readable) return give_up("reading its output failed");
        if (!*readable) continue;
        const ssize_t n = ::read(out.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return give_up("reading its output failed");
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
        if (content.size() > kCommittedContentMaxBytes) return give_up("more than 1 MiB of output");
    }
    const auto remaining = deadline - std::chrono::steady_clock::now();
    const auto status = child.wait_for(std::max(remaining, process::Duration::zero()));
    if (!status || !*status) return give_up("no end within 10 seconds");
    if (!(*status)->success()) return std::nullopt;
    return content;
}

} // namespace

contracts::ChatFileChange enrich_empty_delete_diff(contracts::ChatFileChange change,
                                                   const std::optional<std::string>& workspace) {
    if (change.kind.type != contracts::ChatFileChangeKind::Type::Delete) return change;
    if (count_change_stats(change.diff) != ChangeStats{}) return change;
    if (!workspace) return change;
    const std::string_view trimmed = utils::text::trim(*workspace);
    if (trimmed.empty() || !is_plain_relative(change.path)) return change;
    auto content = committed_content(std::string(trimmed), change.path);
    if (!content) return change;
    change.diff = build_delete_diff(change.path, platform::text::from_utf8_lossy(std::move(*content)));
    return change;
}

std::string build_delete_diff(std::string_view path, std::string_view content) {
    std::string diff = fmt::format("diff --git a/{0} b/{0}\ndeleted file mode 100644\n--- a/{0}\n+++ /dev/null", path);
    if (content.empty()) return diff;
    const auto lines = utils::text::split_lines(content);
    diff += fmt::format("\n@@ -1,{} +0,0 @@", std::max<std::size_t>(lines.size(), 1));
    for (std::string_view line : lines) {
        diff += "\n-";
        diff += line;
    }
    return diff;
}

} // namespace tovalo::chat::presentation::timeline::patches::patch_blocks
