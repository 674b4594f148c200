// Memory for one gumbo parse, and the parse that runs in it. Gumbo allocates
// from blocks that are released all at once, never piece by piece, so what
// the parse holds is what it took; past the budget the parse is abandoned:
// the allocator jumps back out of gumbo (plain C: nothing on the way has a
// destructor) and the caller learns that the text needed too much, instead of
// the process taking gigabytes (misnested formatting elements make the parser
// reopen every one of them around each new paragraph).
//
// Include only from files that parse with gumbo themselves.
#pragma once

#include <gumbo.h>

#include <csetjmp>
#include <cstddef>
#include <string_view>

namespace tovalo::platform::html {

class ParseArena {
public:
    explicit ParseArena(std::size_t budget) : budget_(budget) {}
    ~ParseArena();
    ParseArena(const ParseArena&) = delete;
    ParseArena& operator=(const ParseArena&) = delete;

    std::size_t budget() const { return budget_; }
    std::jmp_buf& exceeded() { return exceeded_; }

    // Null past the budget or when memory runs out.
    void* allocate(std::size_t size);

private:
    struct Block {
        Block* next;
    };
    static constexpr std::size_t kAlignment = alignof(std::max_align_t);
    static constexpr std::size_t kHeaderBytes = (sizeof(Block) + kAlignment - 1) / kAlignment * kAlignment;
    static constexpr std::size_t kBlockBytes = std::size_t{1} << 20;

    void* take(std::size_t size);
    Block* new_block(std::size_t usable);

    std::size_t budget_;
    std::size_t used_ = 0;
    Block* blocks_ = nullptr;
    std::byte* cursor_ = nullptr;
    std::size_t left_ = 0;
    std::jmp_buf exceeded_{};
};

// Parses `html` with `options` and the arena as gumbo's allocator; null when
// the arena's budget ran out. The tree lives in the arena: never hand it to
// gumbo_destroy_output.
const GumboOutput* parse_in_arena(ParseArena& arena, GumboOptions options, std::string_view html);

} // namespace tovalo::platform::html
