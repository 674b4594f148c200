/*
 * Runs one drawing as a command: checks the arguments, reads the SVG to its end, calls render_svg
 * and writes the result to the output path. Each failure goes through fail_with, which pairs the
 * message with an exit status. limit_address_space is a separate step that must come before any
 * thread starts.
 */
#include "svg_renderer/drawing.hpp"

#include <fmt/format.h>

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

namespace tovalo::svg_renderer {

namespace {

// The whole text must be a number that fits T: "12px", an empty text, "-1" for an unsigned type
// and 256 for the 8-bit quality all give nullopt.
template <class T>
std::optional<T> parse_number(std::string_view text) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Adds no newline, since the caller of the program takes standard error as the message itself.
int fail_with(int status, std::string_view message) {
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fflush(stderr);
    return status;
}

std::optional<std::string> read_standard_input() {
    std::string bytes;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        // A signal may interrupt the read before any byte came; that is no failure.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        // End of input. An empty document is returned as an empty string, not as nullopt.
        if (got == 0) return bytes;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
}

// The address space the process holds now: VmSize of /proc/self/status.
std::optional<std::uint64_t> address_space_in_use() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (!line.starts_with("VmSize:")) continue;
        std::size_t at = line.find_first_of("0123456789");
        if (at == std::string::npos) return std::nullopt;
        std::size_t end = line.find_first_not_of("0123456789", at);
        const auto kib = parse_number<std::uint64_t>(std::string_view(line).substr(at, end - at));
        if (!kib) return std::nullopt;
        // The kernel reports the figure in units of 1024 bytes: 2048 becomes 2097152.
        return *kib * 1024;
    }
    return std::nullopt;
}

} // namespace

bool limit_address_space(std::uint64_t budget) {
    // Before anything starts a thread: a thread's malloc arena reserves 64
    // MiB of address space, librsvg's thread pool one thread a core.
    (void)::mallopt(M_ARENA_MAX, 2);
    (void)::setenv("RAYON_NUM_THREADS", "2", 0);
    const auto in_use = address_space_in_use();
    if (!in_use) return false;
    // With 200 MiB held and a budget of 1 GiB the limit is 1224 MiB.
    const rlim_t limit = static_cast<rlim_t>(*in_use + budget);
    const rlimit bound{limit, limit};
    return ::setrlimit(RLIMIT_AS, &bound) == 0;
}

int run_svg_renderer(const std::vector<std::string>& args) {
    if (args.size() != 5)
        return fail_with(kExitUsage, "usage: tovalo-svg-renderer {bound} {jpeg quality value} {png|jpeg} {output}");
    const auto bound = parse_number<std::uint32_t>(args[1]);
    const auto quality = parse_number<std::uint8_t>(args[2]);
    const bool png = args[3] == "png";
    if (!bound || *bound == 0 || !quality || (!png && args[3] != "jpeg"))
        return fail_with(kExitUsage, "usage: tovalo-svg-renderer {bound} {jpeg quality value} {png|jpeg} {output}");
    const auto svg = read_standard_input();
    if (!svg) return fail_with(kExitFailed, fmt::format("Failed to read the SVG image: {}", std::strerror(errno)));

    // Drawn before the output is opened, so a failed drawing leaves an existing file there
    // untouched.
    auto drawn = render_svg(*svg, *bound, *quality, png ? DrawnFormat::Png : DrawnFormat::Jpeg);
    if (!drawn) return fail_with(drawn.error().unreadable ? kExitUnreadable : kExitFailed, drawn.error().message);

    std::ofstream out(args[4], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(drawn->data()), static_cast<std::streamsize>(drawn->size()));
    // Closing flushes the buffer, so a full disk may show only now; the test below also catches a
    // failed open.
    out.close();
    if (!out) return fail_with(kExitFailed, fmt::format("Failed to write preview output: {}", std::strerror(errno)));
    return 0;
}

} // namespace tovalo::svg_renderer
