/*
 * Works out memory and CPU limits that grow linearly with the text size, and keeps the running
 * tally when several steps share them. An account reads the thread's CPU clock when it is made,
 * and later readings are measured against that start.
 */
#include "platform/html/parse_budget.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include <time.h>

namespace tovalo::platform::html {

std::size_t parse_memory_budget(std::size_t text_bytes) {
    // Compared by division before multiplying, since the unsigned product would wrap to a tiny
    // budget; such sizes get the largest value instead. A text of 1 MiB gets 128 + 16 = 144 MiB.
    if (text_bytes > (std::numeric_limits<std::size_t>::max() - kParseAllowance) / kParseBytesPerByte) {
        return std::numeric_limits<std::size_t>::max();
    }
    return text_bytes * kParseBytesPerByte + kParseAllowance;
}

std::chrono::nanoseconds parse_cpu_budget(std::size_t text_bytes) {
    using Rep = std::chrono::nanoseconds::rep;
    const Rep allowance = std::chrono::nanoseconds(kParseCpuAllowance).count();
    const Rep per_byte = kParseCpuPerByte.count();
    const Rep most = std::numeric_limits<Rep>::max();
    // Signed overflow would be undefined, so this test must precede the multiplication and the
    // cast to Rep. A million bytes give 2 s + 0.5 s = 2.5 s.
    if (text_bytes > static_cast<std::size_t>((most - allowance) / per_byte)) return std::chrono::nanoseconds(most);
    return std::chrono::nanoseconds(static_cast<Rep>(text_bytes) * per_byte + allowance);
}

ParseBudget parse_budget(std::size_t text_bytes) {
    return ParseBudget{parse_memory_budget(text_bytes), parse_cpu_budget(text_bytes)};
}

namespace {

std::chrono::nanoseconds thread_cpu_now() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

} // namespace

BudgetAccount::BudgetAccount(ParseBudget budget) : budget_(budget), started_(thread_cpu_now()) {}

bool BudgetAccount::take(std::size_t bytes) {
    // Compares with what remains, because held_ + bytes could wrap; the first test keeps the
    // subtraction from wrapping.
    if (held_ > budget_.memory || bytes > budget_.memory - held_) return false;
    held_ += bytes;
    return true;
}

// Clamped so that giving back more than is held ends at zero.
void BudgetAccount::give_back(std::size_t bytes) { held_ -= std::min(bytes, held_); }

std::chrono::nanoseconds BudgetAccount::cpu_left() const {
    const auto spent = thread_cpu_now() - started_;
    return spent >= budget_.cpu ? std::chrono::nanoseconds::zero() : budget_.cpu - spent;
}

std::string describe_parse_stop(ParseStop stop, const ParseBudget& budget) {
    switch (stop) {
    case ParseStop::Finished: return "it was parsed";
    case ParseStop::Memory:
        return fmt::format("parsing it needs more than {} MiB of memory", budget.memory / 1'048'576);
    case ParseStop::Time:
        return fmt::format("parsing it needs more than {:.2f} s of CPU time",
                           std::chrono::duration<double>(budget.cpu).count());
    case ParseStop::NoTimer: return "no timer could be set to bound its parse";
    case ParseStop::ParserFault: return "the HTML parser fails on it";
    }
    return "it was not parsed";
}

} // namespace tovalo::platform::html
