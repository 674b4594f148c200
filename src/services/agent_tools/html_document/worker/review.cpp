/*
 * Judges the review that a worker submits for its draft and records it only if it holds up. The
 * arguments are parsed and checked against each other first; a claim of a visual check is then
 * compared with the page widths that screenshots of the same draft delivered. A refusal returns
 * text for the worker and leaves the state as it was.
 */
#include "services/agent_tools/html_document/worker/tools.hpp"

#include "platform/json/json.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

namespace tovalo::services::agent_tools::html_document::worker {

namespace {

namespace pj = platform::json;
using chat::contracts::ChatWorkerReview;
using chat::contracts::ChatWorkerVisual;

constexpr std::array<std::string_view, 3> kFinishFields{"visualReview", "checks", "limitations"};
// Both limits are inclusive: a 720 px window counts as narrow and a 1024 px one as desktop, while
// 800 px counts as neither.
constexpr std::uint64_t kNarrowWindow = 720;
constexpr std::uint64_t kDesktopWindow = 1024;

// An absent key reads as an empty list, so `finish` can test with `empty()` whether the worker
// gave entries.
Result<std::vector<std::string>> optional_text_list(const pj::ObjectReader& reader, std::string_view key) {
    const nlohmann::json* value = reader.find(key);
    if (!value) return std::vector<std::string>{};
    return pj::read_array(*value, pj::read_string);
}

Result<ChatWorkerReview> read_finish_arguments(const nlohmann::json& arguments) {
    const auto reader = TRY(pj::ObjectReader::open_record(arguments, "struct FinishArguments", kFinishFields, 1));
    TRY(reader.refuse_unknown(kFinishFields));
    ChatWorkerReview review;
    review.visual = TRY(reader.field("visualReview", chat::contracts::read_chat_worker_visual));
    review.checks = TRY(optional_text_list(reader, "checks"));
    review.limitations = TRY(optional_text_list(reader, "limitations"));
    return review;
}

// False for an empty list, so `finish` has to refuse a missing entry separately. An entry of
// spaces counts as blank.
bool has_blank(const std::vector<std::string>& entries) {
    return std::ranges::any_of(entries, [](const std::string& entry) { return utils::text::trim(entry).empty(); });
}

} // namespace

std::expected<void, std::string> ReviewState::finish(std::uint64_t draft, const nlohmann::json& arguments) {
    auto review = read_finish_arguments(arguments);
    if (!review) return std::unexpected(fmt::format("Invalid review result: {}", review.error().detail()));
    if (review->visual == ChatWorkerVisual::Unavailable && review->limitations.empty()) {
        return std::unexpected(std::string("visualReview=unavailable requires at least one limitation."));
    }
    if (review->visual == ChatWorkerVisual::Checked && review->checks.empty()) {
        return std::unexpected(std::string("visualReview=checked requires at least one check."));
    }
    if (has_blank(review->checks)) return std::unexpected(std::string("checks entries must be non-empty text."));
    if (has_blank(review->limitations)) return std::unexpected(std::string("limitations entries must be non-empty text."));
    if (draft == 0) return std::unexpected(std::string("Save HTML before finishing the document review."));

    if (review->visual == ChatWorkerVisual::Checked) {
        // Holds only measured shots of this draft. Windows of 390 and 1280 px pass; 390 and 900 px
        // are refused because no desktop width is among them.
        const auto measured = widths(draft);
        std::vector<std::uint64_t> windows;
        for (const auto& widths : measured) windows.push_back(widths.window);
        const bool narrow = std::ranges::any_of(windows, [](std::uint64_t w) { return w <= kNarrowWindow; });
        const bool desktop = std::ranges::any_of(windows, [](std::uint64_t w) { return w >= kDesktopWindow; });
        if (!narrow || !desktop) {
            return std::unexpected(fmt::format(
                "visualReview=checked needs screenshots of the latest draft at two widths. Measured widths of draft "
                "{}: [{}]. {}",
                draft, fmt::join(windows, ", "), kReviewRequired));
        }
        // One overflowing width is enough to refuse, even if the draft fits its other windows.
        // Measurements stay with their draft number, so a corrected page has to be saved and
        // measured again.
        for (const auto& widths : measured) {
            if (auto overflow = widths.overflow_message()) return std::unexpected(std::move(*overflow));
        }
    }
    // Reached only after the checks above, so a refused call keeps an earlier recorded review.
    recorded_review = std::move(*review);
    return {};
}

} // namespace tovalo::services::agent_tools::html_document::worker
