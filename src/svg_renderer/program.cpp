#include "svg_renderer/drawing.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>

namespace tovalo::svg_renderer {

namespace {

template <class T>
std::optional<T> parse_number(std::string_view text) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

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
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) return bytes;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
}

} // namespace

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

    auto drawn = render_svg(*svg, *bound, *quality, png ? DrawnFormat::Png : DrawnFormat::Jpeg);
    if (!drawn) return fail_with(drawn.error().unreadable ? kExitUnreadable : kExitFailed, drawn.error().message);

    std::ofstream out(args[4], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(drawn->data()), static_cast<std::streamsize>(drawn->size()));
    out.close();
    if (!out) return fail_with(kExitFailed, fmt::format("Failed to write preview output: {}", std::strerror(errno)));
    return 0;
}

} // namespace tovalo::svg_renderer
