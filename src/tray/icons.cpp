// The three tray images: one figure (a ring around a dot, the link between
// desktop and phone) in the accent teal, a neutral grey and an alarm red.
// Drawn once into static buffers; 32x32, 8-bit RGBA.
#include "tray/tray_controller.hpp"

#include <array>
#include <cmath>

namespace tovalo::tray {

namespace {

constexpr int kSize = 32;
using Pixels = std::array<std::uint8_t, kSize * kSize * 4>;

struct Colour {
    std::uint8_t r, g, b;
};

// Coverage of the figure at one pixel, from 4x4 samples: the ring between
// radii 11 and 14.5 and the dot of radius 6.
double coverage(int x, int y) {
    int inside = 0;
    for (int sy = 0; sy < 4; ++sy) {
        for (int sx = 0; sx < 4; ++sx) {
            const double dx = x + (sx + 0.5) / 4.0 - kSize / 2.0;
            const double dy = y + (sy + 0.5) / 4.0 - kSize / 2.0;
            const double d = std::sqrt(dx * dx + dy * dy);
            if ((d >= 11.0 && d <= 14.5) || d <= 6.0) ++inside;
        }
    }
    return inside / 16.0;
}

Pixels draw(Colour colour) {
    Pixels pixels{};
    for (int y = 0; y < kSize; ++y) {
        for (int x = 0; x < kSize; ++x) {
            auto* p = &pixels[(y * kSize + x) * 4];
            const auto alpha = static_cast<std::uint8_t>(std::lround(coverage(x, y) * 255));
            if (alpha == 0) continue;
            p[0] = colour.r;
            p[1] = colour.g;
            p[2] = colour.b;
            p[3] = alpha;
        }
    }
    return pixels;
}

} // namespace

platform::shell::TrayImage icon_for(TrayConnectionStatus status) {
    static const Pixels connected = draw({0x14, 0xB8, 0xA6});
    static const Pixels disconnected = draw({0x8A, 0x8F, 0x98});
    static const Pixels error = draw({0xE5, 0x48, 0x4D});
    const Pixels* pixels = &disconnected;
    if (status == TrayConnectionStatus::Connected) pixels = &connected;
    if (status == TrayConnectionStatus::Error) pixels = &error;
    return {kSize, kSize, std::span<const std::uint8_t>(*pixels)};
}

} // namespace tovalo::tray
