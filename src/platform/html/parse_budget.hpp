// What one HTML parse may cost, from the size of its text alone: memory and
// CPU time both linear in the text, whatever its markup. parse_arena.hpp
// holds the parse to them; a piece of work made of several parses and the
// work around them (parse_document) holds all of it to one such budget
// through a BudgetAccount.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace tovalo::platform::html {

// Memory: ordinary pages take about 20 bytes of tree per byte of text, the
// densest markup about 90; misnested formatting elements, which the parser
// reopens around each new paragraph, take thousands.
inline constexpr std::size_t kParseBytesPerByte = 128;
inline constexpr std::size_t kParseAllowance = 16 * 1'048'576;
// CPU time: the densest ordinary markup takes under 300 ns a byte (in the
// sanitized build too: the parser itself is not instrumented; plain text
// about 90, a paragraph every four bytes about 270), so a page gets seven
// times that and half a second besides: 4.7 s for a page of 2 MiB. Markup
// made to make the parser walk its stack for every tag or character took
// minutes before.
inline constexpr std::chrono::nanoseconds kParseCpuPerByte{2'000};
inline constexpr std::chrono::milliseconds kParseCpuAllowance{500};

struct ParseBudget {
    std::size_t memory = 0;
    std::chrono::nanoseconds cpu{0};
};

std::size_t parse_memory_budget(std::size_t text_bytes);
std::chrono::nanoseconds parse_cpu_budget(std::size_t text_bytes);
// Both of the above.
ParseBudget parse_budget(std::size_t text_bytes);

enum class ParseStop {
    Finished, // the parse gave its tree
    Memory,   // it needed more memory than its budget
    Time,     // it needed more CPU time than its budget
    NoTimer,  // no timer could be set to bound it, so it was not run
    ParserFault, // gumbo failed one of its own assertions on it (parser_fault.hpp)
};

// One budget spent by the steps of one piece of work in turn, on the thread
// that made the account: what one step spends, the next no longer has, so
// that the whole costs what one parse of its text may. CPU time counts from
// the account's making; memory is what the steps hold at once (each gives
// back what it frees).
class BudgetAccount {
public:
    explicit BudgetAccount(ParseBudget budget);

    // The whole budget, which a refusal names.
    const ParseBudget& budget() const { return budget_; }

    // Takes `bytes` of memory; false, taking nothing, past the budget.
    bool take(std::size_t bytes);
    void give_back(std::size_t bytes);

    // The CPU time this thread has left of the budget (zero once spent),
    // from its own clock: a system call, for a step to ask now and then.
    std::chrono::nanoseconds cpu_left() const;
    bool out_of_time() const { return cpu_left() == std::chrono::nanoseconds::zero(); }

private:
    ParseBudget budget_;
    std::size_t held_ = 0;
    std::chrono::nanoseconds started_;
};

// The reason a parse gave no tree, as a clause: "parsing it needs more than
// 16 MiB of memory", "parsing it needs more than 0.25 s of CPU time",
// "the HTML parser fails on it".
std::string describe_parse_stop(ParseStop stop, const ParseBudget& budget);

} // namespace tovalo::platform::html
