#include "platform/net/body_decoder.hpp"

#include "platform/text/ascii.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <array>
#include <vector>

namespace tovalo::platform::net {

namespace {

enum class Coding { Gzip, Deflate };

// Decoded bytes are handed over in pieces of this size at most.
constexpr std::size_t kDecodedPieceBytes = 64 * 1024;

// The first two bytes of every gzip member.
constexpr unsigned char kGzipMagic[2] = {0x1f, 0x8b};

std::string_view trimmed_coding(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// A zlib stream starts with a header whose method is deflate and whose two
// bytes, read as one big-endian number, are a multiple of 31.
bool starts_zlib_header(unsigned char first, unsigned char second) {
    return (first & 0x0f) == 8 && ((static_cast<unsigned>(first) << 8) | second) % 31 == 0;
}

} // namespace

struct BodyDecoder::Stream {
    Coding coding = Coding::Gzip;
    z_stream z{};
    bool initialised = false;
    bool ended = false;
    std::uint64_t compressed = 0;
    // A deflate body's first byte, held until the second tells zlib-wrapped
    // from raw; or, after a gzip member, the first byte of what follows it,
    // held until the second tells whether another member starts.
    std::string pending;

    ~Stream() {
        if (initialised) inflateEnd(&z);
    }

    std::string_view name() const { return coding == Coding::Gzip ? "gzip" : "deflate"; }

    AppError corrupt(const char* detail) const {
        return AppError::http_error(fmt::format("Invalid response body: the {} stream is corrupt ({})", name(),
                                                detail ? detail : "unreadable data"));
    }

    Result<void> start(int window_bits) {
        if (inflateInit2(&z, window_bits) != Z_OK)
            return Err(AppError::http_error(fmt::format("Failed to start decoding the {} body", name())));
        initialised = true;
        return {};
    }

    Result<void> inflate_bytes(std::string_view bytes, const Output& output) {
        std::array<unsigned char, kDecodedPieceBytes> out{};
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
        z.avail_in = static_cast<uInt>(bytes.size());
        for (;;) {
            if (ended) {
                if (z.avail_in == 0) return {};
                // A gzip body may hold several members, one after another
                // (RFC 1952); a byte that could start one waits for the next.
                if (coding == Coding::Gzip && z.avail_in == 1 && z.next_in[0] == kGzipMagic[0]) {
                    pending.assign(1, static_cast<char>(z.next_in[0]));
                    z.avail_in = 0;
                    return {};
                }
                if (coding != Coding::Gzip || z.next_in[0] != kGzipMagic[0] || z.next_in[1] != kGzipMagic[1])
                    return Err(AppError::http_error(
                        fmt::format("Invalid response body: bytes follow the end of its {} stream", name())));
                if (inflateReset(&z) != Z_OK) return Err(corrupt(z.msg));
                ended = false;
            }
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            const int code = inflate(&z, Z_NO_FLUSH);
            const std::size_t produced = out.size() - z.avail_out;
            if (code == Z_STREAM_END) ended = true;
            else if (code == Z_NEED_DICT) return Err(corrupt("it needs a preset dictionary"));
            else if (code != Z_OK && code != Z_BUF_ERROR) return Err(corrupt(z.msg));
            if (produced > 0) TRY(output(std::string_view(reinterpret_cast<const char*>(out.data()), produced)));
            // A full piece may leave more output inside zlib: ask again.
            if (ended || produced == out.size()) continue;
            if (z.avail_in == 0 || code == Z_BUF_ERROR) return {};
        }
    }
};

BodyDecoder::BodyDecoder(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {}
BodyDecoder::BodyDecoder(BodyDecoder&&) noexcept = default;
BodyDecoder& BodyDecoder::operator=(BodyDecoder&&) noexcept = default;
BodyDecoder::~BodyDecoder() = default;

Result<std::optional<BodyDecoder>> BodyDecoder::for_content_encoding(std::optional<std::string_view> header) {
    if (!header) return std::optional<BodyDecoder>{};
    std::vector<std::string_view> codings;
    std::string_view rest = *header;
    for (;;) {
        const auto comma = rest.find(',');
        const auto coding = trimmed_coding(rest.substr(0, comma));
        if (!coding.empty() && !text::ascii_iequals(coding, "identity")) codings.push_back(coding);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (codings.empty()) return std::optional<BodyDecoder>{};
    const auto unsupported = [&] {
        return Err(AppError::http_error(fmt::format("Unsupported Content-Encoding {}: only gzip and deflate are read",
                                                    error::quote_input(*header))));
    };
    if (codings.size() != 1) return unsupported();
    auto stream = std::make_unique<Stream>();
    if (text::ascii_iequals(codings[0], "gzip") || text::ascii_iequals(codings[0], "x-gzip")) {
        stream->coding = Coding::Gzip;
        // 16 over the window size: a gzip wrapper only, its CRC-32 and length checked.
        TRY(stream->start(MAX_WBITS + 16));
    } else if (text::ascii_iequals(codings[0], "deflate")) {
        stream->coding = Coding::Deflate;
    } else {
        return unsupported();
    }
    return std::optional<BodyDecoder>(BodyDecoder(std::move(stream)));
}

std::string_view BodyDecoder::coding() const { return stream_->name(); }

Result<void> BodyDecoder::feed(std::string_view bytes, const Output& output) {
    Stream& s = *stream_;
    if (bytes.empty()) return {};
    s.compressed += bytes.size();
    if (!s.initialised) {
        // Deflate: "deflate" names the zlib format, but servers also send the
        // raw stream; its first two bytes tell which.
        s.pending.append(bytes);
        if (s.pending.size() < 2) return {};
        const bool wrapped = starts_zlib_header(static_cast<unsigned char>(s.pending[0]),
                                                static_cast<unsigned char>(s.pending[1]));
        TRY(s.start(wrapped ? MAX_WBITS : -MAX_WBITS));
        const std::string held = std::move(s.pending);
        s.pending.clear();
        return s.inflate_bytes(held, output);
    }
    if (!s.pending.empty()) {
        std::string held = std::move(s.pending);
        s.pending.clear();
        held.append(bytes);
        return s.inflate_bytes(held, output);
    }
    return s.inflate_bytes(bytes, output);
}

Result<void> BodyDecoder::finish() const {
    const Stream& s = *stream_;
    if ((s.ended && s.pending.empty()) || s.compressed == 0) return {};
    return Err(AppError::http_error(fmt::format(
        "Incomplete response: the body ended inside its {} stream, after {} compressed bytes", s.name(), s.compressed)));
}

} // namespace tovalo::platform::net
