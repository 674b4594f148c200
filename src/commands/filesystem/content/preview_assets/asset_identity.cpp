/*
 * Gives a preview source an identity made of its path and the SHA-256 of its bytes, and derives
 * from it the file name a preview is cached under. Hashing reads the metadata before and after the
 * bytes and refuses the result when the two differ. The coroutine entry point moves that blocking
 * work to a worker, so its result carries two layers of failure. The identity's name method then
 * hashes path, content digest and profile name together, so a change in one of them leads to
 * another name.
 */
#include "commands/filesystem/content/preview_assets/asset_identity.hpp"

#include "commands/filesystem/content/preview_assets/test_hooks.hpp"
#include "commands/filesystem/content/preview_profiles/blocking_worker.hpp"
#include "platform/text/utf8.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace tovalo::commands::filesystem::content::preview_assets {
namespace {

struct DigestDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestDeleter>;

// Aborts when OpenSSL cannot supply a SHA-256 context, so callers use the returned context without
// a check.
DigestContext new_sha256() {
    DigestContext context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) std::abort();
    return context;
}

std::array<std::uint8_t, 32> finish(DigestContext& context) {
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest.data(), &length);
    return digest;
}

// The cast comes before the multiplication because a 64-bit second count times a billion can
// exceed 64 bits. For example, 2 s and 5 ns give 2000000005; a negative second count gives none.
std::optional<unsigned __int128> nanoseconds(const statx_timestamp& t) {
    if (t.tv_sec < 0) return std::nullopt;
    return static_cast<unsigned __int128>(t.tv_sec) * 1'000'000'000u + t.tv_nsec;
}

} // namespace

namespace asset_identity {

// The high half of a byte comes first, so 0xAF becomes "af" and a 32-byte digest becomes 64
// characters.
std::string hex_digest(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 0x0f]);
    }
    return text;
}

} // namespace asset_identity

std::string SourceVersion::asset_name(const preview_profiles::PreviewProfile& profile,
                                      const std::filesystem::path& source_path) const {
    auto context = new_sha256();
    // The identity's own path is hashed; `source_path` serves just for the extension further down.
    const auto path_text = platform::text::from_utf8_lossy(path.string());
    const auto name = preview_profiles::profile_name(profile);
    // A Linux path holds no zero byte, so this one marks where the path ends. The digest after it
    // has a fixed length and needs no mark before the profile name.
    const std::uint8_t separator = 0;
    EVP_DigestUpdate(context.get(), path_text.data(), path_text.size());
    EVP_DigestUpdate(context.get(), &separator, 1);
    EVP_DigestUpdate(context.get(), digest.data(), digest.size());
    EVP_DigestUpdate(context.get(), name.data(), name.size());
    const auto named = finish(context);
    auto file_name = asset_identity::hex_digest(named);
    using namespace preview_profiles;
    if (std::holds_alternative<OriginalProfile>(profile) || std::holds_alternative<AnimatedOriginalProfile>(profile)) {
        if (auto extension = sanitized_preview_extension(source_path)) file_name += "." + *extension;
    } else if (std::holds_alternative<JpegProfile>(profile)) {
        file_name += ".jpg";
    } else if (std::holds_alternative<PngProfile>(profile)) {
        file_name += ".png";
    }
    return file_name;
}

AppError source_error(const std::filesystem::path& path, std::string_view cause) {
    return AppError::file_system_error(fmt::format("Failed to inspect preview source {}: {}", path.string(), cause));
}

Result<SourceMetadata> source_metadata(const std::filesystem::path& path) {
    struct statx st {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &st) != 0)
        return Err(source_error(path, std::strerror(errno)));
    SourceMetadata metadata;
    metadata.len = st.stx_size;
    // The mask tells which times the file system really supplied. A time missing from both reads
    // compares equal, so it does not count as a change.
    if (st.stx_mask & STATX_MTIME) metadata.modified = nanoseconds(st.stx_mtime);
    if (st.stx_mask & STATX_BTIME) metadata.created = nanoseconds(st.stx_btime);
    return metadata;
}

Result<SourceVersion> source_version_from_file(const std::filesystem::path& path) {
    // Both metadata reads go by path rather than by descriptor, so a different file moved to the
    // path during the hashing can be noticed as well.
    const auto before = TRY(source_metadata(path));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Err(source_error(path, std::strerror(errno)));
    auto context = new_sha256();
    std::vector<std::uint8_t> buffer(65'536);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first because close may overwrite errno.
            const int err = errno;
            ::close(fd);
            return Err(source_error(path, std::strerror(err)));
        }
        if (n == 0) break;
        EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
#ifdef TOVALO_TEST_SEAMS
    // Runs between the hashing and the second metadata read, which lets a test alter the source
    // exactly where the comparison below must notice it.
    if (const auto& hook = preview_asset_test_hooks().after_hashing) hook(path);
#endif
    const auto after = TRY(source_metadata(path));
    if (after != before)
        return Err(AppError::file_system_error(
            fmt::format("Preview source changed while its content identity was read: {}", path.string())));
    return SourceVersion{path, finish(context)};
}

namespace {
// Plain function: a lambda written inside a coroutine body frees its captures twice under g++ 12.
platform::async::Task<std::expected<Result<SourceVersion>, std::string>> hash_on_pool(std::filesystem::path path) {
    return preview_profiles::run_blocking_worker([path = std::move(path)] { return source_version_from_file(path); });
}
} // namespace

platform::async::Task<Result<SourceVersion>> source_version(std::filesystem::path path) {
    auto outcome = co_await hash_on_pool(std::move(path));
    // The outer failure means that the worker itself failed; an error from reading or comparing
    // the source travels in the inner result and is passed on unchanged.
    if (!outcome)
        co_return Err(AppError::processing(fmt::format("Preview source hashing worker failed: {}", outcome.error())));
    co_return std::move(*outcome);
}

} // namespace tovalo::commands::filesystem::content::preview_assets
