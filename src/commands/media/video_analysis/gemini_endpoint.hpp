// The Gemini client of the video analysis and the video context extraction:
// the public API, or, in the test build only, the origin a test installed.
#pragma once

#include "error/app_error.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace tovalo::api_clients::gemini_client {
class GeminiClient;
}
namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::commands::media::video_analysis {

// The user's own key, the secret "gemini_api_key", used as stored.
// KEYRING_ERROR `missing_message` when there is none; the store's error otherwise.
Result<std::string> load_gemini_api_key(const platform::shell::AppHandle& app, std::string_view missing_message);

// INTERNAL_ERROR "Failed to create HTTP client" when none can be built.
Result<std::shared_ptr<api_clients::gemini_client::GeminiClient>> video_gemini_client();

#ifdef TOVALO_TEST_SEAMS
// While alive, video analysis and extraction send to `origin`, and uploads
// wait for their file without pausing. Tests only; not nested.
class ScopedVideoGeminiOriginForTests {
public:
    explicit ScopedVideoGeminiOriginForTests(std::string origin);
    ~ScopedVideoGeminiOriginForTests();
    ScopedVideoGeminiOriginForTests(const ScopedVideoGeminiOriginForTests&) = delete;
    ScopedVideoGeminiOriginForTests& operator=(const ScopedVideoGeminiOriginForTests&) = delete;
};
#endif

} // namespace tovalo::commands::media::video_analysis
