/*
 * Runs the blocking private write on the runtime's blocking pool and resumes the caller with its
 * result, moving the arguments into the job so that it borrows nothing.
 */
#include "platform/fs/private_file_async.hpp"

#include "platform/async/runtime.hpp"
#include "platform/fs/private_file.hpp"

namespace tovalo::platform::fs {

namespace async = platform::async;

async::Task<Result<void>> write_private_file_async(std::filesystem::path path, std::vector<std::uint8_t> bytes) {
    // Named callables: GCC 12 mishandles lambda temporaries inside co_await.
    auto work = [path = std::move(path), bytes = std::move(bytes)] { return write_private_file(path, bytes); };
    auto result = co_await async::spawn_blocking(std::move(work));
    co_return result;
}

async::Task<Result<void>> write_private_file_async(std::filesystem::path path, std::string text) {
    // The captured string outlives the call, so the view that write_private_file takes of it stays
    // valid.
    auto work = [path = std::move(path), text = std::move(text)] { return write_private_file(path, text); };
    auto result = co_await async::spawn_blocking(std::move(work));
    co_return result;
}

} // namespace tovalo::platform::fs
