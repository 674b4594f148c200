#include "platform/html/parse_arena.hpp"

#include <algorithm>
#include <cstdlib>

namespace tovalo::platform::html {

namespace {

void* allocate_in_parse_arena(void* userdata, std::size_t size) {
    auto* arena = static_cast<ParseArena*>(userdata);
    void* piece = arena->allocate(size);
    if (!piece) std::longjmp(arena->exceeded(), 1);
    return piece;
}

void release_in_parse_arena(void*, void*) {}

} // namespace

ParseArena::~ParseArena() {
    while (blocks_) {
        Block* next = blocks_->next;
        std::free(blocks_);
        blocks_ = next;
    }
}

void* ParseArena::allocate(std::size_t size) {
    size = (std::max<std::size_t>(size, 1) + kAlignment - 1) / kAlignment * kAlignment;
    if (size <= left_) return take(size);
    // A large piece gets a block of its own, so the current one stays in use.
    if (size > kBlockBytes / 4) {
        Block* block = new_block(size);
        return block ? reinterpret_cast<std::byte*>(block) + kHeaderBytes : nullptr;
    }
    Block* block = new_block(kBlockBytes - kHeaderBytes);
    if (!block) return nullptr;
    cursor_ = reinterpret_cast<std::byte*>(block) + kHeaderBytes;
    left_ = kBlockBytes - kHeaderBytes;
    return take(size);
}

void* ParseArena::take(std::size_t size) {
    void* piece = cursor_;
    cursor_ += size;
    left_ -= size;
    return piece;
}

ParseArena::Block* ParseArena::new_block(std::size_t usable) {
    const std::size_t bytes = usable + kHeaderBytes;
    if (bytes > budget_ - used_) return nullptr;
    auto* block = static_cast<Block*>(std::malloc(bytes));
    if (!block) return nullptr;
    used_ += bytes;
    block->next = blocks_;
    blocks_ = block;
    return block;
}

const GumboOutput* parse_in_arena(ParseArena& arena, GumboOptions options, std::string_view html) {
    options.allocator = allocate_in_parse_arena;
    options.deallocator = release_in_parse_arena;
    options.userdata = &arena;
    if (setjmp(arena.exceeded()) != 0) return nullptr;
    return gumbo_parse_with_options(&options, html.data(), html.size());
}

} // namespace tovalo::platform::html
