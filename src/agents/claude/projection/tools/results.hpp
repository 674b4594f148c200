// Readers of Claude tool results: the text of a result's content, error
// texts, the Read tool's numbered listing and line range, run times and the
// exit code a shell result reports.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tovalo::agents::claude::projection::tools::results {

struct ReadLines {
    std::uint32_t start = 0;
    std::uint32_t count = 0;
    std::uint32_t total = 0;

    bool operator==(const ReadLines&) const = default;
};

// A text as it is; an array one line per item; anything else the empty text.
// Also what a command output row's output reads as.
std::string result_text(const nlohmann::json& content);
// Trimmed, without a surrounding "<tool_use_error>" element.
std::string error_text(std::string_view text);
std::optional<ReadLines> read_lines(const nlohmann::json& record);
std::optional<std::int64_t> run_time_ms(const nlohmann::json& record);
// The file text behind a numbered Read listing, with its first line number;
// none when a line is not numbered.
std::optional<std::pair<std::string, std::uint32_t>> read_file_text(std::string_view text);
// The label of image `number` of a result: the read file's name for a
// "Read" call, else "Image.{extension}" from the attachment's name; the
// second image on get " (2)" and so on.
std::string image_label(std::optional<std::string_view> read_path, std::string_view attachment_name,
                        std::size_t number);
// The code of a first line "Exit code {n}".
std::optional<std::int64_t> reported_exit_code(std::string_view text);

} // namespace tovalo::agents::claude::projection::tools::results
