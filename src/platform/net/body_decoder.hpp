// The decoding of a compressed response body (Content-Encoding gzip or
// deflate), done here with zlib rather than by curl: curl hands over what a
// stream cut short decoded so far as if it were the whole body, and never
// reports a stream that did not reach its end or the check of its trailer.
// A body is whole only when its stream ended, its trailer matched and no byte
// follows it; a gzip body may be several whole members, one after another.
#pragma once

#include "error/app_error.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::platform::net {

// What a request offers in Accept-Encoding: the codings BodyDecoder reads.
inline constexpr std::string_view kAcceptedContentCodings = "gzip, deflate";

class BodyDecoder {
public:
    // Takes the decoded bytes, piece by piece; an error stops the decoding.
    using Output = std::function<Result<void>(std::string_view piece)>;

    // For the value of a response's Content-Encoding field (every line of
    // that name, joined with commas, as one list): none for an
    // absent, empty or "identity" coding; a decoder for "gzip", "x-gzip" and
    // "deflate" (zlib-wrapped, or raw as some servers send it). Any other
    // coding, or several stacked, is AppError::HttpError
    // "Unsupported Content-Encoding "{}": only gzip and deflate are read".
    static Result<std::optional<BodyDecoder>> for_content_encoding(std::optional<std::string_view> header);

    BodyDecoder(BodyDecoder&&) noexcept;
    BodyDecoder& operator=(BodyDecoder&&) noexcept;
    ~BodyDecoder();

    // Decodes the next bytes of the body. AppError::HttpError
    // "Invalid response body: the {coding} stream is corrupt ({zlib's text})",
    // or "Invalid response body: bytes follow the end of its {coding} stream".
    Result<void> feed(std::string_view bytes, const Output& output);
    // At the end of the body: AppError::HttpError "Incomplete response: the
    // body ended inside its {coding} stream, after {} compressed bytes" unless
    // the stream ended. A body of no bytes at all is an empty body.
    Result<void> finish() const;

    // "gzip" or "deflate", as the errors name it.
    std::string_view coding() const;

private:
    struct Stream;
    explicit BodyDecoder(std::unique_ptr<Stream> stream);
    std::unique_ptr<Stream> stream_;
};

} // namespace tovalo::platform::net
