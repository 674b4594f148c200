// Drawing a scene's SVG into one video frame. The drawing libraries stay in
// render.cpp; the tree is opaque here.
#pragma once

#include "services/agent_tools/explainer_video/scenes/xml.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace tovalo::services::agent_tools::explainer_video::scenes {

inline constexpr int kFrameWidth = 1920;
inline constexpr int kFrameHeight = 1080;
inline constexpr std::size_t kFrameBytes = std::size_t{kFrameWidth} * kFrameHeight * 4;

// RGBA, rows top to bottom, opaque.
using Frame = std::vector<std::uint8_t>;

// A parsed SVG document and the size it declares (width and height, else its
// view box, else 100 by 100).
class SvgTree {
public:
    struct Impl;
    explicit SvgTree(std::unique_ptr<Impl> impl);
    ~SvgTree();
    SvgTree(SvgTree&&) noexcept;
    SvgTree& operator=(SvgTree&&) noexcept;

    double width() const;
    double height() const;
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// Parses with the embedded font as the only font and no outside resources.
TextResult<SvgTree> parse_tree(std::string_view svg);

// 1920 by 1080 pixels on the dark background, the document stretched to fill it.
TextResult<Frame> render_svg(std::string_view svg);

// The family name of the one font scenes are drawn with.
inline constexpr std::string_view kSceneFontFamily = "Inter Variable";

} // namespace tovalo::services::agent_tools::explainer_video::scenes
