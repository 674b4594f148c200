// The page capture the user browser tool attaches to its result, read and
// bounded before the timeline shows it.
#pragma once

#include "chat/contracts/timeline.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace tovalo::chat::timeline::browser_markdown {

inline constexpr std::size_t kCapturedMarkdownMaxChars = 12000;
inline constexpr std::size_t kCapturedUrlMaxChars = 2048;

// The "capturedBrowserMarkdown" member of a tool result, else the one under
// "result". None without a capture, or when its Markdown or URL is missing or
// blank. The title is optional; `captured_at` becomes "capturedAt".
std::optional<contracts::CapturedBrowserMarkdown> captured_browser_markdown_from_value(const nlohmann::json& value,
                                                                                       std::int64_t captured_at);

} // namespace tovalo::chat::timeline::browser_markdown
