/*
 * Supplies the API key and the client for the video commands. In a build with the test seams, a
 * process-wide origin guarded by a mutex can redirect clients created while it is set; otherwise
 * the regular client is built.
 */
#include "commands/media/video_analysis/gemini_endpoint.hpp"

#include "api_clients/gemini_client/gemini_client.hpp"
#include "platform/async/runtime.hpp"
#include "platform/keyring/secret_store.hpp"
#include "platform/shell/app_handle.hpp"
#include "secure_storage/secure_storage.hpp"

#include <mutex>
#include <optional>

namespace tovalo::commands::media::video_analysis {

#ifdef TOVALO_TEST_SEAMS
namespace {

std::mutex& video_gemini_origin_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Touch the returned reference only while holding the mutex above.
std::optional<std::string>& video_gemini_origin() {
    static std::optional<std::string> origin;
    return origin;
}

platform::async::Task<void> video_gemini_no_pause() { co_return; }

} // namespace

ScopedVideoGeminiOriginForTests::ScopedVideoGeminiOriginForTests(std::string origin) {
    std::lock_guard lock(video_gemini_origin_mutex());
    video_gemini_origin() = std::move(origin);
}

// Resets to no origin rather than to the previous value, which is why two of these objects must
// not overlap.
ScopedVideoGeminiOriginForTests::~ScopedVideoGeminiOriginForTests() {
    std::lock_guard lock(video_gemini_origin_mutex());
    video_gemini_origin().reset();
}
#endif

Result<std::string> load_gemini_api_key(const platform::shell::AppHandle& app, std::string_view missing_message) {
    auto store = app.try_state<platform::keyring::SecretStore>();
    auto key = TRY(secure_storage::load_secret(store.get(), "gemini_api_key"));
    // An absent key is a successful lookup with an empty optional, so it gets the caller's message
    // here, while a store failure has already returned.
    if (!key) return Err(AppError::keyring_error(std::string(missing_message)));
    return std::move(*key);
}

Result<std::shared_ptr<api_clients::gemini_client::GeminiClient>> video_gemini_client() {
#ifdef TOVALO_TEST_SEAMS
    // The origin is copied inside the inner block, so the lock is released before the client is
    // built.
    std::optional<std::string> origin;
    {
        std::lock_guard lock(video_gemini_origin_mutex());
        origin = video_gemini_origin();
    }
    if (origin)
        return api_clients::gemini_client::GeminiClient::create_with_origin_for_tests(*origin, video_gemini_no_pause);
#endif
    return api_clients::gemini_client::GeminiClient::create();
}

} // namespace tovalo::commands::media::video_analysis
