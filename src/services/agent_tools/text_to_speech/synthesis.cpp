/*
 * Produces a WAV file in the cache directory from a speech request. synthesize_speech_file loads
 * the API key, splits the text, has the parts spoken with bounded parallelism, joins their PCM in
 * text order and writes the result under a name made from the title. Each part is retried by
 * itself, but one that still fails ends the whole request. The folder and file are touched only
 * after all the audio is there.
 */
#include "services/agent_tools/text_to_speech/synthesis.hpp"

#include "api_clients/gemini_client/gemini_client.hpp"
#include "platform/async/bounded.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "secure_storage/secure_storage.hpp"
#include "services/agent_tools/text_to_speech/tool.hpp"
#include "services/agent_tools/text_to_speech/wav.hpp"
#include "utils/ids/uuid.hpp"
#include "utils/text/characters.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <system_error>

namespace tovalo::services::agent_tools::text_to_speech::synthesis {

namespace {

using api_clients::gemini_client::GeminiClient;

constexpr std::string_view kLogTarget = "app::services::agent_tools::text_to_speech::synthesis";
// Counts characters, not bytes, and covers the slug alone, without the random digits and the
// extension.
constexpr std::size_t kSlugChars = 72;
constexpr std::size_t kTitleWords = 8;

#ifdef TOVALO_TEST_SEAMS
// Guards test_origin, which is shared by all threads; take it around each read or write of the
// origin.
std::mutex& origin_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::optional<std::string>& test_origin() {
    static std::optional<std::string> origin;
    return origin;
}

platform::async::Task<void> no_pause() { co_return; }
#endif

// Each request owns copies of everything it uses: run_bounded detaches it.
platform::async::Task<Result<SynthesizedSpeechChunk>> synthesize_chunk_with_retries(
    std::shared_ptr<const GeminiClient> client, std::string api_key, std::string voice,
    std::optional<std::string> instructions, chunking::SpeechTextChunk chunk, std::size_t parts) {
    // The chunk index counts from 0 and the prompt from 1. One prompt serves each attempt, so a
    // retry asks for exactly the same speech.
    const std::string prompt = build_prompt(chunk.text, instructions, chunk.index + 1, parts);
    std::optional<AppError> last;
    for (int attempt = 1; attempt <= kAttemptsPerPart; ++attempt) {
        auto audio = co_await client->synthesize_speech(api_key, kSpeechModel, prompt, voice);
        if (audio) co_return SynthesizedSpeechChunk{std::move(*audio), chunk.index};
        last = std::move(audio.error());
        // The wait grows with the attempt, 350 ms after the first failure and 700 ms after the
        // second. The last failure returns without waiting.
        if (attempt < kAttemptsPerPart) co_await platform::async::sleep(std::chrono::milliseconds(350 * attempt));
    }
    // The dereference needs at least one attempt to have run, so kAttemptsPerPart must not be
    // below 1.
    co_return Err(std::move(*last));
}

std::string first_words(std::string_view text, std::size_t count) {
    std::string joined;
    std::size_t words = 0;
    std::size_t start = 0;
    const auto chars = utils::text::decode_lossy(text);
    bool in_word = false;
    // Runs one step past the last character, where the end counts as white space, so that a word
    // touching the end of the text is closed too. With a count of 2, "Hello   big world" gives
    // "Hello big".
    for (std::size_t i = 0; i <= chars.size() && words < count; ++i) {
        const bool space = i == chars.size() || utils::text::is_unicode_whitespace(chars[i].cp);
        if (!space && !in_word) {
            in_word = true;
            start = chars[i].offset;
        } else if (space && in_word) {
            in_word = false;
            const std::size_t end = i == chars.size() ? text.size() : chars[i].offset;
            if (!joined.empty()) joined.push_back(' ');
            joined.append(text.substr(start, end - start));
            ++words;
        }
    }
    return joined;
}

// Drops characters that are neither letters nor numbers from both ends.
std::string_view strip_non_alphanumeric(std::string_view text) {
    // Works on decoded characters so that a multi-byte quotation mark is dropped whole. Inner
    // punctuation stays: "(Hello, world!)" becomes "Hello, world". The result is a view into
    // `text`.
    const auto chars = utils::text::decode_lossy(text);
    std::size_t first = 0;
    while (first < chars.size() && !utils::text::is_letter_or_number(chars[first].cp)) ++first;
    // Without this return, a text with no letter or number would index past the end of `chars`
    // below.
    if (first == chars.size()) return {};
    std::size_t last = chars.size();
    while (last > first && !utils::text::is_letter_or_number(chars[last - 1].cp)) --last;
    const std::size_t begin = chars[first].offset;
    const std::size_t end = chars[last - 1].offset + chars[last - 1].length;
    return text.substr(begin, end - begin);
}

} // namespace

#ifdef TOVALO_TEST_SEAMS
ScopedSpeechGeminiOriginForTests::ScopedSpeechGeminiOriginForTests(std::string origin) {
    std::lock_guard lock(origin_mutex());
    test_origin() = std::move(origin);
}

// Clears the origin instead of restoring an earlier one, so these scopes must not be nested.
ScopedSpeechGeminiOriginForTests::~ScopedSpeechGeminiOriginForTests() {
    std::lock_guard lock(origin_mutex());
    test_origin().reset();
}
#endif

Result<std::shared_ptr<GeminiClient>> speech_gemini_client() {
#ifdef TOVALO_TEST_SEAMS
    std::optional<std::string> origin;
    {
        // Copies the origin out so that the lock is not held while the client is created.
        std::lock_guard lock(origin_mutex());
        origin = test_origin();
    }
    if (origin) return GeminiClient::create_with_origin_for_tests(*origin, no_pause);
#endif
    return GeminiClient::create();
}

std::string build_prompt(std::string_view text, const std::optional<std::string>& instructions,
                         std::size_t part_number, std::size_t parts) {
    std::string prompt =
        "Synthesize speech from the transcript below. Do not read this instruction aloud. Read only the text under "
        "TRANSCRIPT.\n\n";
    if (instructions) {
        const auto notes = utils::text::trim(*instructions);
        if (!notes.empty()) prompt += fmt::format("### DIRECTOR'S NOTES\n{}\n\n", notes);
    }
    // A single part gets no continuity notes, as there is no other part to match.
    if (parts > 1)
        prompt += fmt::format("### CONTINUITY\nThis is part {} of {}. Keep the same voice, pacing, emotion, accent, "
                              "and recording tone across all parts. Do not say the part number aloud.\n\n",
                              part_number, parts);
    // The transcript comes last because the opening instruction tells the model to read only what
    // stands under this heading.
    prompt += "### TRANSCRIPT\n";
    prompt += utils::text::trim(text);
    return prompt;
}

platform::async::Task<Result<std::vector<SynthesizedSpeechChunk>>> synthesize_chunks(
    std::shared_ptr<const GeminiClient> client, std::string api_key, std::string voice,
    std::optional<std::string> instructions, std::vector<chunking::SpeechTextChunk> chunks) {
    const std::size_t parts = chunks.size();
    // The lambda refers to this coroutine's parameters, which stay alive while it is suspended
    // here; calling it copies them into the new request's own parameters.
    auto finished = co_await platform::async::run_bounded(parts, kPartsInFlight, [&](std::size_t i) {
        return synthesize_chunk_with_retries(client, api_key, voice, instructions, chunks[i], parts);
    });
    std::vector<SynthesizedSpeechChunk> done;
    done.reserve(parts);
    for (auto& one : finished) {
        // Two layers are opened: an empty value means the request ended without a result, and the
        // Result inside it holds either the audio or the error of the last attempt.
        if (!one.value) co_return Err(AppError::internal_error("A speech part request stopped unexpectedly"));
        if (!*one.value) co_return Err(std::move(one.value->error()));
        done.push_back(std::move(**one.value));
    }
    // Restores the order of the text by chunk index, so stitching does not depend on the order in
    // which results are handed back.
    std::stable_sort(done.begin(), done.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
    co_return done;
}

std::vector<std::uint8_t> stitch_chunk_audio(const std::vector<SynthesizedSpeechChunk>& chunks) {
    std::size_t total = 0;
    for (const auto& chunk : chunks) total += chunk.pcm.size();
    // Counts one gap fewer than parts: three parts of 100 bytes reserve 300 plus two gaps. The
    // test for empty keeps the unsigned size() - 1 from wrapping around.
    if (!chunks.empty()) total += (chunks.size() - 1) * kSilenceBytes;
    std::vector<std::uint8_t> joined;
    joined.reserve(total);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        if (i > 0) joined.insert(joined.end(), kSilenceBytes, std::uint8_t{0});
        joined.insert(joined.end(), chunks[i].pcm.begin(), chunks[i].pcm.end());
    }
    return joined;
}

std::string speech_title(const SpeechToolRequest& request) {
    // A given title is only trimmed. The word limit and the stripping below apply to titles
    // derived from the text.
    if (request.title) return std::string(utils::text::trim(*request.title));
    const std::string words = first_words(request.text, kTitleWords);
    std::string title(utils::text::trim(strip_non_alphanumeric(words)));
    // Reached with an empty title when the first words hold no letter or number, as in "?! ...".
    return title.empty() ? std::string("Speech") : title;
}

std::string speech_output_file_name(std::string_view title) {
    std::string slug;
    std::size_t slug_chars = 0;
    bool ends_in_separator = false;
    for (const auto& c : utils::text::decode_lossy(title)) {
        // Tested before each character and counted on the lower-cased text, so a character whose
        // lower case is longer can carry the slug slightly past the limit.
        if (slug_chars >= kSlugChars) break;
        if (utils::text::is_letter_or_number(c.cp)) {
            const std::string lower = utils::text::to_lower(title.substr(c.offset, c.length));
            slug += lower;
            slug_chars += utils::text::char_count(lower);
            ends_in_separator = false;
        } else if (utils::text::is_unicode_whitespace(c.cp) || c.cp == U'-' || c.cp == U'.' || c.cp == U'_') {
            if (!slug.empty() && !ends_in_separator) {
                slug.push_back('-');
                ++slug_chars;
                ends_in_separator = true;
            }
        }
    }
    const auto first = slug.find_first_not_of('-');
    // Removes a hyphen left at the end, as when "Hello." has become "hello-".
    slug = first == std::string::npos ? std::string() : slug.substr(first, slug.find_last_not_of('-') - first + 1);
    if (slug.empty()) slug = "speech";
    std::string digits = utils::ids::new_v4_uuid();
    std::erase(digits, '-');
    // Eight random digits keep two files with the same title apart, as in
    // "my-talk-part-2-1a2b3c4d.wav".
    return fmt::format("{}-{}.wav", slug, digits.substr(0, 8));
}

Result<std::filesystem::path> speech_output_path(std::string_view title) {
    const auto app = platform::shell::global_app_handle();
    if (!app) return Err(AppError::external_service_error("Tovalo app handle is not available for speech synthesis"));
    const auto& cache = app->directories().cache;
    if (cache.empty())
        return Err(AppError::file_system_error("Failed to resolve app cache directory: no cache directory is known"));
    const auto folder = cache / kOutputFolder;
    std::error_code ec;
    // An existing folder is not an error here. Only the folder is created; the file itself is left
    // to the caller.
    std::filesystem::create_directories(folder, ec);
    if (ec)
        return Err(AppError::file_system_error(
            fmt::format("Failed to create speech output directory '{}': {}", folder.string(), ec.message())));
    return folder / speech_output_file_name(title);
}

platform::async::Task<Result<SynthesisResult>> synthesize_speech_file(SpeechToolRequest request, CallContext context) {
    const auto app = platform::shell::global_app_handle();
    if (!app)
        co_return Err(AppError::external_service_error("Tovalo app handle is not available for speech synthesis"));
    // The secret store blocks its caller.
    auto stored = co_await platform::async::spawn_blocking([app] {
        auto store = secure_storage::registered_store(*app);
        return secure_storage::load_secret(store.get(), "gemini_api_key");
    });
    if (!stored) co_return Err(std::move(stored.error()));
    auto key = usable_key(*stored);
    if (!key) co_return Err(AppError::config_error("Add a Gemini API key in Settings > API Keys."));

    auto chunks = chunking::split_text_for_speech(request.text);
    // Counted now because `chunks` is moved away below, and both the log line and the result need
    // the number.
    const std::size_t parts = chunks.size();
    auto client = speech_gemini_client();
    if (!client) co_return Err(std::move(client.error()));
    auto spoken = co_await synthesize_chunks(*client, *key, request.voice, request.instructions, std::move(chunks));
    if (!spoken) co_return Err(std::move(spoken.error()));
    auto file = wav::wav_from_pcm(stitch_chunk_audio(*spoken));
    if (!file) co_return Err(std::move(file.error()));

    std::string title = speech_title(request);
    // Asked for only after synthesis has succeeded, so a failed request creates no folder.
    auto path = speech_output_path(title);
    if (!path) co_return Err(std::move(path.error()));
    // Must be read before the closure below takes the bytes. The path, in contrast, is copied into
    // it, because the log and the result still use it.
    const std::uint64_t size = file->size();
    auto written = co_await platform::async::spawn_blocking([path = *path, bytes = std::move(*file)]() -> Result<void> {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (out) out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // Pushes buffered bytes out so that a full disk shows in the test below. An error met
        // later, when the destructor closes the stream, would go unnoticed.
        if (out) out.flush();
        if (!out)
            return Err(AppError::file_system_error(fmt::format("Failed to write synthesized speech '{}': {}",
                                                               path.string(),
                                                               std::error_code(errno, std::generic_category()).message())));
        return {};
    });
    if (!written) co_return Err(std::move(written.error()));

    LOG_INFO(kLogTarget,
             "Generated Gemini speech synthesis file session_id={} run_id={} project_directory={} title={} voice={} "
             "path={} chunks={} parallelism={}",
             context.session_id, context.run_id.value_or(""), context.project_directory.value_or(""), title,
             request.voice, path->string(), parts, kPartsInFlight);
    co_return SynthesisResult{std::move(*path), std::move(title), parts, size};
}

} // namespace tovalo::services::agent_tools::text_to_speech::synthesis
