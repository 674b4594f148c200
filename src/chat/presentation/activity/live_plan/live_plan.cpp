#include "chat/presentation/activity/live_plan/live_plan.hpp"

#include "utils/text/unicode.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <vector>

namespace tovalo::chat::presentation::activity::live_plan {

std::string format_live_plan_for_detail_view(const contracts::ChatLivePlan& plan) {
    std::vector<std::string> lines;
    const std::string_view explanation = utils::text::trim(plan.explanation);
    if (!explanation.empty()) {
        lines.emplace_back(explanation);
        lines.emplace_back();
    }
    for (std::size_t i = 0; i < plan.steps.size(); ++i) {
        lines.push_back(fmt::format("{}. [{}] {}", i + 1, contracts::to_string(plan.steps[i].status), plan.steps[i].step));
    }
    return fmt::format("{}", fmt::join(lines, "\n"));
}

} // namespace tovalo::chat::presentation::activity::live_plan
