// The pages' HTTP fetch: a request is checked against the fetch scope (and
// every redirect hop again), started on a thread of its own and known by a
// request id. The page then asks for the response head ("send"), reads the
// body piece by piece ("read body") and may cancel the request or its body at
// any time. The body is streamed with a bounded buffer: a page that stops
// reading holds the transfer back instead of filling memory, and a page that
// never reads is given up at the request's time-out.
#pragma once

#include "error/app_error.hpp"
#include "platform/net/http_client.hpp"
#include "platform/shell/services/url_rules.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tovalo::platform::shell::services {

struct PageFetchRequest {
    std::string method = "GET";
    std::string url;
    net::Headers headers;
    std::optional<std::string> body;
    // The request's whole time (head and body); the fetches' default when absent.
    std::optional<std::chrono::milliseconds> timeout;
};

struct PageFetchHead {
    long status = 0;
    std::string status_text;
    net::Headers headers;
    std::string url;
};

class PageFetches {
public:
    struct Options {
        std::chrono::milliseconds timeout{std::chrono::minutes(5)};
        std::chrono::milliseconds max_timeout{std::chrono::minutes(30)};
        std::size_t max_body_bytes = net::kDefaultMaxBodyBytes;
        std::size_t max_open = 32;
        // Body bytes held for the page before the transfer waits for it.
        std::size_t buffer_bytes = std::size_t{1024} * 1024;
    };

    using HeadDone = std::function<void(Result<PageFetchHead>)>;
    // A piece of the body, or nothing at its end.
    using BodyDone = std::function<void(Result<std::optional<std::string>>)>;

    PageFetches(FetchScope scope, std::shared_ptr<net::HttpClient> client, Options options);
    ~PageFetches();
    PageFetches(const PageFetches&) = delete;
    PageFetches& operator=(const PageFetches&) = delete;

    // Checks the request and starts it; its id.
    Result<std::uint64_t> fetch(PageFetchRequest request);
    // `done` gets the response head once it arrived (at once when it has).
    void send(std::uint64_t rid, HeadDone done);
    // `done` gets the next piece of the body, nothing at its end, or the
    // transfer's error; after the end or an error the id is gone.
    void read_body(std::uint64_t rid, BodyDone done);
    // Stops the request and forgets the id; waiting calls get "The request
    // was cancelled". An id that is gone already is no error.
    void cancel(std::uint64_t rid);
    // Cancels every open request (at shutdown).
    void cancel_all();
    std::size_t open_count() const;
#ifdef TOVALO_TEST_SEAMS
    // Whether the transfer of `rid` waits for the page to read what it holds:
    // it takes nothing more from the server until then.
    bool body_held_back_for_tests(std::uint64_t rid) const;
#endif

    const FetchScope& scope() const { return scope_; }

private:
    struct Entry;
    std::shared_ptr<Entry> find(std::uint64_t rid) const;
    void forget(std::uint64_t rid);
    // Drops the ids whose transfer has answered its last call; under mutex_.
    void sweep_spent() const;

    FetchScope scope_;
    std::shared_ptr<net::HttpClient> client_;
    Options options_;
    mutable std::mutex mutex_;
    mutable std::map<std::uint64_t, std::shared_ptr<Entry>> entries_;
    std::uint64_t next_rid_ = 1;
};

} // namespace tovalo::platform::shell::services
