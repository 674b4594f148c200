#include "platform/net/http_client.hpp"

#include "error/app_error.hpp"
#include "platform/async/runtime.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/net/body_decoder.hpp"
#include "platform/dl/libraries.hpp"
#include "platform/net/curl_url.hpp"
#include "platform/process/command.hpp"
#include "platform/text/ascii.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <system_error>
#include <iterator>
#include <mutex>

namespace tovalo::platform::net {

namespace {

constexpr long kMaxRedirects = 10;
constexpr std::string_view kLogTarget = "app::platform::net::http_client";

// Always credentials, whatever the request names as secret.
constexpr std::array<std::string_view, 3> kCredentialHeaders = {"Authorization", "Cookie", "Proxy-Authorization"};

struct EasyHandle {
    CURL* handle = curl_easy_init();
    curl_slist* headers = nullptr;
    ~EasyHandle() {
        curl_slist_free_all(headers);
        if (handle) curl_easy_cleanup(handle);
    }
};

// What one request sends; redirects change it from hop to hop.
struct Hop {
    std::string method;
    std::string url;
    Headers headers;
    std::optional<std::string> body;
    // The request's file body is sent on this hop.
    bool file_body = false;
};

// The state of one transfer, shared with curl's callbacks.
struct Transfer {
    std::size_t limit = 0;
    const BodySink* sink = nullptr; // null: the body is kept in `body`
    const HeadSink* head_sink = nullptr;
    const CancelFlag* cancel = nullptr;
    // The request's file body: where it starts, and what is left of it on this hop.
    const FileBody* file_body = nullptr;
    long file_start = 0;
    std::uint64_t file_left = 0;
    bool file_short = false;
    std::string url; // of this hop
    bool head_delivered = false;
    std::optional<AppError> head_error;
    std::string body;
    std::size_t received = 0; // decoded body bytes of this hop
    std::size_t received_on_wire = 0; // of this hop, before decoding
    std::size_t trailer_bytes = 0; // of this hop
    bool over_limit = false;
    std::optional<AppError> sink_error;
    // The final response's Content-Encoding, decoded here (see body_decoder.hpp).
    std::optional<BodyDecoder> decoder;
    std::optional<AppError> decode_error;

    Headers headers;
    long status = 0;
    // The blank line that ends a final (not 1xx) response head was seen.
    bool head_complete = false;
    // This hop's answer is a redirect to follow: its body is counted, not kept.
    bool discard_body = false;
    // This hop asks for the head alone: its answer has no body.
    bool head_only = false;

    void start_hop() {
        body.clear();
        received = 0;
        received_on_wire = 0;
        trailer_bytes = 0;
        decoder.reset();
        headers.clear();
        status = 0;
        head_complete = false;
        discard_body = false;
        head_delivered = false;
    }

    bool cancelled() const { return cancel && cancel->cancelled(); }

    // Hands the final head over once; false stops the transfer.
    bool deliver_head() {
        if (head_delivered || !head_sink) return true;
        head_delivered = true;
        if (auto r = (*head_sink)(ResponseHead{status, headers, url}); !r) {
            head_error = std::move(r.error());
            return false;
        }
        return true;
    }
};

bool is_tchar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), is_tchar); }

bool has_line_break_or_nul(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool has_control_char(std::string_view text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == '\x7f'; });
}

// The printable start of a caller's text, for an error that names it without
// carrying its control characters along.
std::string_view printable_prefix(std::string_view text) {
    auto bad = std::find_if(text.begin(), text.end(),
                            [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == '\x7f'; });
    return text.substr(0, static_cast<std::size_t>(bad - text.begin()));
}

// A URL as an error or a log line may show it: its printable start without
// the query or fragment (where API keys travel), the password of its user
// information replaced.
std::string shown_url(std::string_view url) {
    url = printable_prefix(url);
    std::string shown(url.substr(0, url.find_first_of("?#")));
    const auto scheme_end = shown.find("://");
    if (scheme_end == std::string::npos) return shown;
    const std::size_t authority = scheme_end + 3;
    const std::size_t authority_end = std::min(shown.find('/', authority), shown.size());
    const auto at = shown.rfind('@', authority_end);
    if (at == std::string::npos || at < authority) return shown;
    const auto colon = shown.find(':', authority);
    if (colon == std::string::npos || colon > at) return shown;
    shown.replace(colon + 1, at - colon - 1, "[redacted]");
    return shown;
}

// "64 MiB", "512 KiB", "1000 bytes".
std::string describe_bytes(std::size_t bytes) {
    constexpr std::size_t kib = 1024, mib = kib * 1024;
    if (bytes >= mib && bytes % mib == 0) return fmt::format("{} MiB", bytes / mib);
    if (bytes >= kib && bytes % kib == 0) return fmt::format("{} KiB", bytes / kib);
    return fmt::format("{} bytes", bytes);
}

bool is_credential(std::string_view name, const std::vector<std::string>& secret_headers) {
    for (auto credential : kCredentialHeaders)
        if (text::ascii_iequals(name, credential)) return true;
    for (const auto& secret : secret_headers)
        if (text::ascii_iequals(name, secret)) return true;
    return false;
}

bool is_followed_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Result<void> validate(const HttpRequest& request) {
    if (!is_token(request.method))
        return Err(AppError::http_error(fmt::format("Refused to send method \"{}\": a method must be an HTTP token",
                                                    printable_prefix(request.method))));
    if (has_control_char(request.url))
        return Err(AppError::http_error(
            fmt::format("Refused to send a request to {}: the URL holds a control character or NUL",
                        error::quote_input(shown_url(request.url)))));
    TRY(validate_headers(request.headers));
    if (request.file_body && !request.file_body->file)
        return Err(AppError::invalid_argument("A request body file must be open"));
    if (request.file_body && request.body)
        return Err(AppError::invalid_argument("A request has either a body or a body file, not both"));
    if (request.timeout && request.timeout->count() <= 0)
        return Err(AppError::invalid_argument(fmt::format(
            "An HTTP request time-out must be more than zero, not {} ms", request.timeout->count())));
    return {};
}

// Scheme, host and port of a URL (the port filled in from the scheme when
// absent), lower-cased; nothing when curl cannot read it.
std::optional<std::string> origin_of(const std::string& url) {
    auto u = CurlUrl::open();
    if (!u || !u->set(url)) return std::nullopt;
    std::string origin;
    for (auto part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
        auto value = u->get(part, CURLU_DEFAULT_PORT);
        if (!value) return std::nullopt;
        for (char c : *value) origin += text::ascii_lower(c);
        origin += '\n';
    }
    return origin;
}

std::optional<std::string> scheme_of(const std::string& url) {
    auto u = CurlUrl::open();
    if (!u || !u->set(url)) return std::nullopt;
    auto scheme = u->get(CURLUPART_SCHEME);
    if (!scheme) return std::nullopt;
    for (auto& c : *scheme) c = text::ascii_lower(c);
    return scheme;
}

// Takes one decoded piece of the final response's body: counted against the
// limit, then kept or handed to the sink.
Result<void> take_decoded(Transfer& t, std::string_view piece) {
    // `received` never passes `limit`, so this cannot wrap.
    if (piece.size() > t.limit - t.received) {
        t.over_limit = true;
        return Err(AppError::http_error("over the limit"));
    }
    t.received += piece.size();
    if (t.sink) {
        if (auto r = (*t.sink)(piece); !r) {
            t.sink_error = std::move(r.error());
            return r;
        }
        return {};
    }
    t.body.append(piece);
    return {};
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (t->cancelled()) return CURL_WRITEFUNC_ERROR;
    // The compressed bytes count too: a stream that decodes to little must
    // not run on without end.
    if (n > t->limit - t->received_on_wire) {
        t->over_limit = true;
        return CURL_WRITEFUNC_ERROR;
    }
    t->received_on_wire += n;
    if (t->discard_body) return n;
    if (!t->decoder) return take_decoded(*t, std::string_view(data, n)) ? n : CURL_WRITEFUNC_ERROR;
    auto decoded = t->decoder->feed(std::string_view(data, n),
                                    [t](std::string_view piece) { return take_decoded(*t, piece); });
    if (decoded) return n;
    if (!t->over_limit && !t->sink_error) t->decode_error = std::move(decoded.error());
    return CURL_WRITEFUNC_ERROR;
}

std::size_t on_read_file(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (t->cancelled()) return CURL_READFUNC_ABORT;
    std::size_t want = std::min<std::size_t>(size * count, kFileBodyPieceBytes);
    if (t->file_left < want) want = static_cast<std::size_t>(t->file_left);
    if (want == 0) return 0;
    const std::size_t got = std::fread(buffer, 1, want, t->file_body->file.get());
    if (got == 0) {
        // The file ended (or failed) before the size the request announced.
        t->file_short = true;
        return CURL_READFUNC_ABORT;
    }
    t->file_left -= got;
    return got;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->cancelled() ? 1 : 0;
}

std::string_view trim_header_text(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// Every field line of `name`, joined with commas: lines of one name form one
// list (RFC 9110, section 5.3). Nothing when there is no such line.
std::optional<std::string> joined_field(const Headers& headers, std::string_view name) {
    std::optional<std::string> joined;
    for (const auto& [key, value] : headers) {
        if (!text::ascii_iequals(key, name)) continue;
        if (joined) joined->append(", ");
        else joined.emplace();
        joined->append(value);
    }
    return joined;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    // After the final head come the trailer's lines, if the body was chunked
    // (libcurl hands them here, without their closing blank line): they
    // frame nothing and are no fields of the response, and they are bounded
    // as a head is.
    if (t->head_complete) {
        t->trailer_bytes += n;
        if (t->trailer_bytes > kMaxTrailerBytes) {
            t->decode_error = AppError::http_error(
                fmt::format("Response trailer too large: over {}", describe_bytes(kMaxTrailerBytes)));
            return 0;
        }
        if (line == "\r\n" || line == "\n") return n;
        if (auto refused = check_field_line(line, "trailer"); !refused) {
            t->decode_error = std::move(refused.error());
            return 0;
        }
        return n;
    }
    // libcurl ends the head at a line that begins with a CR, the lines
    // after it taken as the body.
    if (line.starts_with('\r') && line != "\r\n") {
        t->decode_error = AppError::http_error(std::string(kCrStartRefusal));
        return 0;
    }
    // A CR that ends no line is read as a space (RFC 9112, section 2.2), as
    // the pinned client reads it; libcurl hands such a line over as it came.
    std::string spaced;
    if (const auto content = line.substr(0, line.find_last_not_of("\r\n") + 1);
        content.find('\r') != std::string_view::npos) {
        spaced.assign(line);
        std::replace(spaced.begin(), spaced.begin() + static_cast<std::ptrdiff_t>(content.size()), '\r', ' ');
        line = spaced;
    }
    // A new status line starts the head of the next response (an interim
    // 1xx, as 100 Continue or 103 Early Hints): keep only the final
    // response's headers.
    if (line.starts_with("HTTP/")) {
        t->headers.clear();
        t->head_complete = false;
        t->status = 0;
        auto sp = line.find(' ');
        if (sp != std::string_view::npos) {
            auto code = line.substr(sp + 1, 3);
            std::from_chars(code.data(), code.data() + code.size(), t->status);
        }
        return n;
    }
    if (line == "\r\n" || line == "\n") {
        // libcurl takes a 101 it did not ask for as the final head, the
        // bytes after it as the body: they are of another protocol.
        if (t->status == 101) {
            t->decode_error = AppError::http_error(std::string(kUnaskedSwitchRefusal));
            return 0;
        }
        if (t->status >= 200) {
            t->head_complete = true;
            const bool has_location = std::any_of(t->headers.begin(), t->headers.end(), [](const auto& h) {
                return text::ascii_iequals(h.first, "Location");
            });
            t->discard_body = is_followed_redirect(t->status) && has_location;
            // A HEAD, 204 or 304 answer has no body, whatever codings it names.
            const bool bodiless = t->head_only || t->status == 204 || t->status == 304;
            // A redirect's body is read too, by its length, on a connection
            // libcurl may use again.
            if (!bodiless) {
                if (auto length = check_content_length(t->headers); !length) {
                    t->decode_error = std::move(length.error());
                    return 0;
                }
            }
            if (!t->discard_body && !bodiless) {
                if (auto framing = check_transfer_coding(t->headers); !framing) {
                    t->decode_error = std::move(framing.error());
                    return 0;
                }
                const auto encoding = joined_field(t->headers, "Content-Encoding");
                auto decoder = BodyDecoder::for_content_encoding(encoding);
                if (!decoder) {
                    t->decode_error = std::move(decoder.error());
                    return 0;
                }
                t->decoder = std::move(*decoder);
            }
            if (!t->discard_body && !t->deliver_head()) return 0;
        }
        return n;
    }
    // An obsolete line folding (RFC 9112, section 5.2) continues the value
    // before it, read as one space.
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t') && !t->headers.empty()) {
        if (auto folded = check_continuation_line(t->headers.back().first, "head"); !folded) {
            t->decode_error = std::move(folded.error());
            return 0;
        }
        const auto more = trim_header_text(line);
        if (!more.empty()) {
            auto& value = t->headers.back().second;
            if (!value.empty()) value.push_back(' ');
            value.append(more);
        }
        return n;
    }
    if (auto refused = check_field_line(line, "head"); !refused) {
        t->decode_error = std::move(refused.error());
        return 0;
    }
    const auto colon = line.find(':');
    t->headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim_header_text(line.substr(colon + 1))));
    return n;
}

// libcurl, opened (platform/dl) and initialised once before the first
// transfer of the process: clients are made at start, their first request
// comes later.
Result<void> ready_for_transfers() {
    TRY(dl::libcurl.require());
    static std::once_flag once;
    static CURLcode init_code = CURLE_OK;
    std::call_once(once, [] { init_code = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (init_code != CURLE_OK)
        return Err(AppError::http_error(fmt::format("Failed to initialise libcurl: {}", curl_easy_strerror(init_code))));
    return {};
}

// Sets every option of one hop on a freshly reset handle.
TransportFailure transport_failure_of(CURLcode code) {
    switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return TransportFailure::Connect;
    case CURLE_OPERATION_TIMEDOUT: return TransportFailure::Timeout;
    case CURLE_SEND_ERROR: return TransportFailure::Send;
    default: return TransportFailure::Other;
    }
}

// Adds the client's extra trust anchors to the TLS context's store.
CURLcode add_trust_anchors(CURL*, void* ssl_ctx, void* pem_text) {
    const auto* pem = static_cast<const std::string*>(pem_text);
    BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
    if (!bio) return CURLE_OUT_OF_MEMORY;
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    int added = 0;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        if (X509_STORE_add_cert(store, cert) == 1) ++added;
        X509_free(cert);
    }
    ERR_clear_error(); // the end of the text reads as an error
    BIO_free(bio);
    return added > 0 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

void configure(EasyHandle& easy, const Hop& hop, Transfer& transfer, char* errbuf,
               std::chrono::milliseconds connect_timeout, std::optional<std::chrono::seconds> keepalive_idle,
               const std::string& trust_anchors_pem, std::chrono::milliseconds remaining) {
    CURL* h = easy.handle;
    curl_easy_reset(h);
    curl_slist_free_all(easy.headers);
    easy.headers = nullptr;

    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_URL, hop.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Only the web: no file://, no other scheme.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed here, hop by hop, so that credentials can be
    // dropped when the origin changes.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!trust_anchors_pem.empty()) {
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, add_trust_anchors);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, const_cast<std::string*>(&trust_anchors_pem));
    }
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    // Compressed bodies are decoded here, not by curl (body_decoder.hpp).
    curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    if (keepalive_idle) {
        const long idle = static_cast<long>(keepalive_idle->count());
        curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, idle);
        curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, idle);
    }
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    if (transfer.cancel) {
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    }

    if (hop.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (hop.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (hop.method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        if (!hop.body && !hop.file_body) {
            // A POST without a body still says how long its body is.
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        }
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }
    if (hop.file_body) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        if (hop.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
        curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read_file);
        curl_easy_setopt(h, CURLOPT_READDATA, &transfer);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer.file_body->size));
    } else if (hop.body) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, hop.body->data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
        if (hop.method == "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "GET");
    }
    bool has_expect = false;
    bool has_content_type = false;
    bool has_accept_encoding = false;
    for (const auto& [name, value] : hop.headers) {
        if (text::ascii_iequals(name, "Expect")) has_expect = true;
        if (text::ascii_iequals(name, "Content-Type")) has_content_type = true;
        if (text::ascii_iequals(name, "Accept-Encoding")) has_accept_encoding = true;
        // "Name;" is curl's form for a header with an empty value.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        easy.headers = curl_slist_append(easy.headers, line.c_str());
    }
    if (!has_accept_encoding)
        easy.headers = curl_slist_append(easy.headers, fmt::format("Accept-Encoding: {}", kAcceptedContentCodings).c_str());
    // Without this, curl waits a second for "100 Continue" on larger bodies.
    if (!has_expect) easy.headers = curl_slist_append(easy.headers, "Expect:");
    // A streamed file body is sent as it is: no form type curl would add.
    if (hop.file_body && !has_content_type) easy.headers = curl_slist_append(easy.headers, "Content-Type:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);
}

// The request that follows a redirect answered with `status`: a 303 turns
// anything but HEAD into a GET, a 301 or 302 turns a POST into a GET (as
// browsers do); 307 and 308 repeat the request as it was.
void follow(Hop& hop, long status, std::string next_url) {
    const bool to_get = (status == 303 && hop.method != "HEAD") || ((status == 301 || status == 302) && hop.method == "POST");
    if (to_get) {
        hop.method = "GET";
        hop.body.reset();
        hop.file_body = false;
        std::erase_if(hop.headers, [](const auto& h) {
            return text::ascii_iequals(h.first, "Content-Type") || text::ascii_iequals(h.first, "Content-Length");
        });
    }
    hop.url = std::move(next_url);
}

} // namespace

Result<void> validate_headers(const Headers& headers) {
    for (const auto& [name, value] : headers) {
        if (has_line_break_or_nul(name) || has_line_break_or_nul(value))
            return Err(AppError::http_error(
                fmt::format("Refused to send header \"{}\": names and values must not contain CR, LF or NUL",
                            printable_prefix(name))));
        if (name.empty()) return Err(AppError::http_error("Refused to send a header without a name"));
        if (!is_token(name))
            return Err(AppError::http_error(fmt::format(
                "Refused to send header \"{}\": a header name must be an HTTP token", printable_prefix(name))));
    }
    return {};
}

Result<void> check_field_line(std::string_view line, std::string_view part) {
    const auto colon = line.find(':');
    const auto name = line.substr(0, colon);
    if (colon != std::string_view::npos && is_token(name)) return {};
    if (colon != std::string_view::npos && is_token(trim_header_text(name)) &&
        (name.back() == ' ' || name.back() == '\t'))
        return Err(AppError::http_error(fmt::format("Invalid response {}: white space before the colon of field {}",
                                                    part, error::quote_input(trim_header_text(name)))));
    return Err(AppError::http_error(fmt::format("Invalid response {}: {} is not a field line", part,
                                                error::quote_input(printable_prefix(trim_header_text(line))))));
}

Result<void> check_continuation_line(std::string_view folded_field, std::string_view part) {
    if (!text::ascii_iequals(folded_field, "Transfer-Encoding") && !text::ascii_iequals(folded_field, "Content-Length"))
        return {};
    return Err(AppError::http_error(fmt::format("Invalid response {}: field {} is folded onto another line", part,
                                                error::quote_input(folded_field))));
}

Result<std::optional<std::uint64_t>> check_content_length(const Headers& headers) {
    std::optional<std::uint64_t> length;
    for (const auto& [name, value] : headers) {
        if (!text::ascii_iequals(name, "Content-Length")) continue;
        const auto bad = [&] {
            return Err(AppError::http_error(fmt::format(
                "Invalid response head: Content-Length {} is not a length", error::quote_input(printable_prefix(value)))));
        };
        std::string_view rest = value;
        for (;;) {
            const auto comma = rest.find(',');
            const auto member = trim_header_text(rest.substr(0, comma));
            constexpr std::uint64_t kBelow = std::uint64_t{1} << 63;
            std::uint64_t n = 0;
            if (member.empty() || member.size() > 19 ||
                !std::all_of(member.begin(), member.end(), [](char c) { return c >= '0' && c <= '9'; }))
                return bad();
            std::from_chars(member.data(), member.data() + member.size(), n);
            if (n >= kBelow) return bad();
            if (length && *length != n)
                return Err(AppError::http_error(
                    fmt::format("Invalid response head: Content-Length {} disagrees with the length {} given before",
                                error::quote_input(printable_prefix(value)), *length)));
            length = n;
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    if (length && joined_field(headers, "Transfer-Encoding"))
        return Err(AppError::http_error(
            "Invalid response head: both Content-Length and Transfer-Encoding frame the body"));
    return length;
}

Result<void> check_transfer_coding(const Headers& headers) {
    const auto codings = joined_field(headers, "Transfer-Encoding");
    if (!codings) return {};
    // Empty list elements count for nothing (RFC 9110, section 5.6.1).
    std::size_t named = 0;
    bool only_chunked = true;
    std::string_view rest = *codings;
    for (;;) {
        const auto comma = rest.find(',');
        const auto coding = trim_header_text(rest.substr(0, comma));
        if (!coding.empty()) {
            ++named;
            only_chunked = only_chunked && text::ascii_iequals(coding, "chunked");
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (named == 1 && only_chunked) return {};
    return Err(AppError::http_error(
        fmt::format("Unsupported Transfer-Encoding {}: only chunked is read", error::quote_input(*codings))));
}

std::string_view reason_phrase(long status) {
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
    }
}

std::string status_text(long status) {
    const auto phrase = reason_phrase(status);
    return phrase.empty() ? std::to_string(status) : fmt::format("{} {}", status, phrase);
}

std::string describe(const HttpRequest& request) {
    std::string text = fmt::format("{} {}", printable_prefix(request.method), shown_url(request.url));
    for (const auto& [name, value] : request.headers) {
        const bool hidden = is_credential(name, request.secret_headers);
        fmt::format_to(std::back_inserter(text), "; {}: {}", printable_prefix(name),
                       hidden ? std::string_view("[redacted]") : printable_prefix(value));
    }
    return text;
}

HttpRequest HttpRequest::get(std::string url) {
    HttpRequest r;
    r.url = std::move(url);
    return r;
}

HttpRequest HttpRequest::post(std::string url) {
    HttpRequest r;
    r.method = "POST";
    r.url = std::move(url);
    return r;
}

HttpRequest& HttpRequest::header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

HttpRequest& HttpRequest::secret_header(std::string name, std::string value) {
    secret_headers.push_back(name);
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

HttpRequest& HttpRequest::json(const nlohmann::json& value) {
    return text_body(platform::json::dump(value), "application/json");
}

HttpRequest& HttpRequest::text_body(std::string text, std::string content_type) {
    body = std::move(text);
    std::erase_if(headers, [](const auto& h) { return text::ascii_iequals(h.first, "Content-Type"); });
    headers.emplace_back("Content-Type", std::move(content_type));
    return *this;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (text::ascii_iequals(k, name)) return v;
    return std::nullopt;
}

Result<nlohmann::json> HttpResponse::json() const { return platform::json::parse(body); }

Result<std::shared_ptr<HttpClient>> HttpClient::create(Options options) {
    if (options.connect_timeout.count() <= 0 || options.request_timeout.count() <= 0)
        return Err(AppError::invalid_argument(
            fmt::format("HTTP client time-outs must be more than zero, not {} ms (connect) and {} ms (request)",
                        options.connect_timeout.count(), options.request_timeout.count())));
    static std::once_flag once;
    // A peer that closes its end must give an error, not end the program.
    std::call_once(once, [] { process::ignore_sigpipe(); });
    return std::shared_ptr<HttpClient>(new HttpClient(options));
}

Result<std::shared_ptr<HttpClient>> HttpClient::create(Options options, std::string extra_trust_anchors_pem) {
    auto client = TRY(create(options));
    client->trust_anchors_pem_ = std::move(extra_trust_anchors_pem);
    return client;
}

Result<std::shared_ptr<HttpClient>> HttpClient::create_with_keepalive(Options options, std::chrono::seconds idle) {
    if (idle.count() <= 0)
        return Err(AppError::invalid_argument(
            fmt::format("A TCP keep-alive idle time must be more than zero, not {} s", idle.count())));
    auto client = TRY(create(options));
    client->tcp_keepalive_idle_ = idle;
    return client;
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request) const {
    return perform(request, nullptr, nullptr);
}

Result<HttpResponse> HttpClient::send_streaming(const HttpRequest& request, const BodySink& sink) const {
    return perform(request, nullptr, &sink);
}

Result<HttpResponse> HttpClient::send_streaming(const HttpRequest& request, const HeadSink& head,
                                                const BodySink& sink) const {
    return perform(request, &head, &sink);
}

SendOutcome HttpClient::send_classified(const HttpRequest& request) const {
    SendOutcome outcome{Err(AppError::http_error("not sent")), TransportFailure::None};
    outcome.result = perform(request, nullptr, nullptr, &outcome.failure, &outcome.status_before_failure);
    return outcome;
}

async::Task<SendOutcome> HttpClient::send_classified_async(HttpRequest request) const {
    return async::spawn_blocking(
        [self = shared_from_this(), request = std::move(request)] { return self->send_classified(request); });
}

Result<HttpResponse> HttpClient::perform(const HttpRequest& request, const HeadSink* head, const BodySink* sink,
                                         TransportFailure* failure, long* status_before_failure) const {
    TransportFailure ignored = TransportFailure::None;
    if (!failure) failure = &ignored;
    long ignored_status = 0;
    if (!status_before_failure) status_before_failure = &ignored_status;
    TRY(validate(request));
    LOG_DEBUG(kLogTarget, "Sending {}", describe(request));

    TRY(ready_for_transfers());
    // The extra trust anchors are added with OpenSSL's own functions.
    if (!trust_anchors_pem_.empty()) {
        TRY(dl::libcrypto.require());
        TRY(dl::libssl.require());
    }
    EasyHandle easy;
    if (!easy.handle) return Err(AppError::http_error("Failed to create a libcurl handle"));
    CURL* h = easy.handle;
    char errbuf[CURL_ERROR_SIZE] = {0};

    const auto total = request.timeout.value_or(options_.request_timeout);
    const auto deadline = std::chrono::steady_clock::now() + total;
    const auto first_origin = origin_of(request.url);
    Hop hop{request.method, request.url, request.headers, request.body, request.file_body.has_value()};
    Transfer transfer;
    if (request.file_body) {
        transfer.file_body = &*request.file_body;
        transfer.file_start = std::ftell(request.file_body->file.get());
        if (transfer.file_start < 0)
            return Err(AppError::http_error(fmt::format("Failed to read the request body file: {}",
                                                        std::error_code(errno, std::generic_category()).message())));
    }
    transfer.limit = request.max_body_bytes;
    transfer.sink = sink;
    transfer.head_sink = head;
    transfer.cancel = request.cancel.get();
    const auto cancelled_error = [] { return AppError::http_error("The request was cancelled"); };

    for (long redirects = 0;; ++redirects) {
        const auto remaining =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (remaining.count() <= 0) {
            *failure = TransportFailure::Timeout;
            return Err(AppError::http_error(fmt::format("Operation timed out after {} milliseconds", total.count())));
        }
        if (transfer.cancelled()) return Err(cancelled_error());
        errbuf[0] = '\0';
        transfer.start_hop();
        transfer.url = hop.url;
        transfer.head_only = hop.method == "HEAD";
        if (hop.file_body) {
            // A 307 or 308 sends the same body again, from its start.
            if (std::fseek(request.file_body->file.get(), transfer.file_start, SEEK_SET) != 0)
                return Err(AppError::http_error(fmt::format("Failed to read the request body file: {}",
                                                            std::error_code(errno, std::generic_category()).message())));
            transfer.file_left = request.file_body->size;
            transfer.file_short = false;
        }
        configure(easy, hop, transfer, errbuf, options_.connect_timeout, tcp_keepalive_idle_, trust_anchors_pem_,
                  remaining);

        const CURLcode code = curl_easy_perform(h);
        // A failure from here on came after the final head when one was read.
        const bool after_final_head = transfer.head_complete && !transfer.discard_body;
        if (code != CURLE_OK && after_final_head) *status_before_failure = transfer.status;
        if (transfer.file_short)
            return Err(AppError::http_error(
                fmt::format("The request body file ended before its announced {} bytes", request.file_body->size)));
        if (transfer.over_limit)
            return Err(AppError::http_error(
                fmt::format("Response body exceeds the limit of {}", describe_bytes(request.max_body_bytes))));
        if (transfer.sink_error) return Err(std::move(*transfer.sink_error));
        if (transfer.head_error) return Err(std::move(*transfer.head_error));
        if (transfer.decode_error) {
            *failure = TransportFailure::Other;
            if (after_final_head) *status_before_failure = transfer.status;
            return Err(std::move(*transfer.decode_error));
        }
        if (code != CURLE_OK && transfer.cancelled()) return Err(cancelled_error());
        // libcurl counts an interim head for nothing: a connection that
        // closed after one ended inside the response's head.
        if (code == CURLE_GOT_NOTHING && transfer.status != 0) {
            *failure = TransportFailure::Other;
            return Err(AppError::http_error("Incomplete response: the connection closed inside the response head"));
        }
        if (code != CURLE_OK) {
            *failure = transport_failure_of(code);
            std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
            // What libcurl says of a line past the size it holds one to
            // (about 100 KiB in a head, 4 KiB in a trailer).
            if (code == CURLE_OUT_OF_MEMORY || detail.starts_with("Out of memory"))
                detail = transfer.head_complete ? "Response trailer too large: a line is over libcurl's limit"
                                                : "Response head too large: a line is over libcurl's limit";
            return Err(AppError::http_error(std::move(detail)));
        }
        if (!transfer.head_complete) {
            *failure = TransportFailure::Other;
            return Err(AppError::http_error("Incomplete response: the connection closed inside the response head"));
        }
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        // The length a HEAD, 204 or 304 answer declares is that of a body it never has.
        if (hop.method != "HEAD" && status != 204 && status != 304) {
            curl_off_t declared = -1, downloaded = 0;
            curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
            curl_easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &downloaded);
            if (declared >= 0 && downloaded < declared) {
                *failure = TransportFailure::Other;
                *status_before_failure = status;
            }
            if (declared >= 0 && downloaded < declared)
                return Err(AppError::http_error(
                    fmt::format("Incomplete response: the body ended after {} of {} bytes", downloaded, declared)));
            if (transfer.decoder && !transfer.discard_body) {
                if (auto whole = transfer.decoder->finish(); !whole) {
                    *failure = TransportFailure::Other;
                    *status_before_failure = status;
                    return Err(std::move(whole.error()));
                }
            }
        }
        char* location = nullptr;
        if (transfer.discard_body) curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
        if (!transfer.discard_body || !location) {
            if (!transfer.deliver_head()) return Err(std::move(*transfer.head_error));
            HttpResponse response;
            response.status = status;
            response.headers = std::move(transfer.headers);
            response.body = std::move(transfer.body);
            return response;
        }

        std::string next(location);
        if (redirects + 1 > kMaxRedirects)
            return Err(AppError::http_error(fmt::format("Maximum ({}) redirects followed", kMaxRedirects)));
        const auto scheme = scheme_of(next);
        if (!scheme || (*scheme != "http" && *scheme != "https"))
            return Err(AppError::http_error(fmt::format("Refused to follow a redirect to a {} URL: only http and https",
                                                        scheme ? printable_prefix(*scheme) : "malformed")));
        if (request.check_redirect) TRY(request.check_redirect(next));
        const auto next_origin = origin_of(next);
        if (!first_origin || !next_origin || *first_origin != *next_origin)
            std::erase_if(hop.headers, [&](const auto& h) { return is_credential(h.first, request.secret_headers); });
        follow(hop, status, std::move(next));
    }
}

async::Task<Result<HttpResponse>> HttpClient::send_async(HttpRequest request) const {
    // Not a coroutine itself: GCC 12 mishandles a lambda capturing a coroutine
    // parameter inside a co_await expression.
    return async::spawn_blocking(
        [self = shared_from_this(), request = std::move(request)] { return self->send(request); });
}

} // namespace tovalo::platform::net
