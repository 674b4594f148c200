#include "platform/shell/services/page_fetch.hpp"

#include "platform/log/log.hpp"

#include <fmt/format.h>

#include <deque>
#include <thread>

namespace tovalo::platform::shell::services {

namespace {
constexpr std::string_view kLogTarget = "tovalo::platform::shell::services::page_fetch";

AppError cancelled_error() { return AppError::http_error("The request was cancelled"); }
} // namespace

struct PageFetches::Entry {
    std::mutex mutex;
    std::condition_variable space;
    std::shared_ptr<net::CancelFlag> cancel = std::make_shared<net::CancelFlag>();

    std::optional<Result<PageFetchHead>> head;
    HeadDone head_waiter;

    std::deque<std::string> pieces;
    std::size_t buffered = 0;
    bool finished = false;
    std::optional<AppError> failure;
    BodyDone body_waiter;
    // The transfer handed its last answer (a failure before the head, the
    // body's end or failure) to a waiting call: the id has no use left.
    bool spent = false;
#ifdef TOVALO_TEST_SEAMS
    bool held_back = false;
#endif

    // Takes what is buffered for a waiting reader; under the lock.
    std::string take_pieces() {
        std::string out;
        out.reserve(buffered);
        for (auto& piece : pieces) out += piece;
        pieces.clear();
        buffered = 0;
        space.notify_all();
        return out;
    }
};

PageFetches::PageFetches(FetchScope scope, std::shared_ptr<net::HttpClient> client, Options options)
    : scope_(std::move(scope)), client_(std::move(client)), options_(options) {}

PageFetches::~PageFetches() { cancel_all(); }

Result<std::uint64_t> PageFetches::fetch(PageFetchRequest request) {
    TRY(scope_.check(request.url));
    const auto timeout = request.timeout.value_or(options_.timeout);
    if (timeout.count() <= 0 || timeout > options_.max_timeout) {
        return Err(AppError::invalid_argument(fmt::format("A fetch time-out must be more than 0 and at most {} ms",
                                                          options_.max_timeout.count())));
    }
    net::HttpRequest http;
    http.method = std::move(request.method);
    http.url = std::move(request.url);
    http.headers = std::move(request.headers);
    http.body = std::move(request.body);
    http.timeout = timeout;
    http.max_body_bytes = options_.max_body_bytes;
    // A redirect must stay within the scope just like the first URL.
    http.check_redirect = [scope = scope_](std::string_view next) -> Result<void> {
        auto checked = scope.check(next);
        if (!checked) {
            return Err(AppError::security_error(
                fmt::format("Refused to follow a redirect: {}", checked.error().detail())));
        }
        return {};
    };
    auto entry = std::make_shared<Entry>();
    http.cancel = entry->cancel;

    std::uint64_t rid = 0;
    {
        std::lock_guard lock(mutex_);
        sweep_spent();
        if (entries_.size() >= options_.max_open) {
            return Err(AppError::invalid_argument(fmt::format(
                "Too many open fetches ({}): read or cancel the earlier ones first", options_.max_open)));
        }
        rid = next_rid_++;
        entries_.emplace(rid, entry);
    }

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::size_t buffer_bytes = options_.buffer_bytes;
    // The thread owns what it uses (the entry, the client, the request) and
    // never this object, which may be gone before the transfer ends.
    std::thread([entry, client = client_, http = std::move(http), deadline, buffer_bytes, timeout] {
        auto on_head = [&](const net::ResponseHead& head) -> Result<void> {
            HeadDone waiter;
            PageFetchHead out{head.status, std::string(net::reason_phrase(head.status)), head.headers, head.url};
            {
                std::lock_guard lock(entry->mutex);
                entry->head.emplace(out);
                waiter = std::move(entry->head_waiter);
            }
            if (waiter) waiter(std::move(out));
            return {};
        };
        auto on_body = [&](std::string_view piece) -> Result<void> {
            BodyDone waiter;
            std::string handed;
            {
                std::unique_lock lock(entry->mutex);
                const bool room = entry->space.wait_until(lock, deadline, [&] {
                    const bool go_on = entry->buffered < buffer_bytes || entry->cancel->cancelled();
#ifdef TOVALO_TEST_SEAMS
                    entry->held_back = !go_on;
#endif
                    return go_on;
                });
                if (entry->cancel->cancelled()) return Err(cancelled_error());
                if (!room) {
                    return Err(AppError::http_error(fmt::format(
                        "The page did not read the response body within {} ms", timeout.count())));
                }
                entry->pieces.emplace_back(piece);
                entry->buffered += piece.size();
                if (entry->body_waiter) {
                    waiter = std::move(entry->body_waiter);
                    entry->body_waiter = nullptr;
                    handed = entry->take_pieces();
                }
            }
            if (waiter) waiter(std::optional<std::string>(std::move(handed)));
            return {};
        };
        auto result = client->send_streaming(http, on_head, on_body);

        HeadDone head_waiter;
        BodyDone body_waiter;
        std::optional<AppError> head_failure;
        std::optional<AppError> body_failure;
        {
            std::lock_guard lock(entry->mutex);
            if (!result) {
                if (!entry->head) {
                    entry->head.emplace(Err(result.error()));
                    head_failure = result.error();
                    head_waiter = std::move(entry->head_waiter);
                    entry->spent = static_cast<bool>(head_waiter);
                }
                entry->failure = result.error();
            }
            entry->finished = true;
            if (entry->body_waiter && entry->pieces.empty()) {
                body_waiter = std::move(entry->body_waiter);
                entry->body_waiter = nullptr;
                body_failure = entry->failure;
                entry->spent = true;
            }
        }
        if (head_waiter) head_waiter(Err(*head_failure));
        if (body_waiter) {
            if (body_failure) {
                body_waiter(Err(*body_failure));
            } else {
                body_waiter(std::optional<std::string>());
            }
        }
    }).detach();
    LOG_DEBUG(kLogTarget, "Fetch {} started", rid);
    return rid;
}

std::shared_ptr<PageFetches::Entry> PageFetches::find(std::uint64_t rid) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(rid);
    return it == entries_.end() ? nullptr : it->second;
}

void PageFetches::forget(std::uint64_t rid) {
    std::lock_guard lock(mutex_);
    entries_.erase(rid);
}

void PageFetches::send(std::uint64_t rid, HeadDone done) {
    auto entry = find(rid);
    if (!entry) {
        done(Err(AppError::not_found_error(fmt::format("No open fetch has the id {}", rid))));
        return;
    }
    std::optional<Result<PageFetchHead>> ready;
    bool finished = false;
    {
        std::lock_guard lock(entry->mutex);
        finished = entry->finished;
        if (entry->head) {
            ready = *entry->head;
        } else if (entry->head_waiter) {
            ready.emplace(Err(AppError::invalid_argument(fmt::format("The fetch {} is already being sent", rid))));
        } else {
            entry->head_waiter = std::move(done);
            return;
        }
    }
    // A request that failed before its head is over: its id goes.
    if (!*ready && finished) forget(rid);
    done(std::move(*ready));
}

void PageFetches::read_body(std::uint64_t rid, BodyDone done) {
    auto entry = find(rid);
    if (!entry) {
        done(Err(AppError::not_found_error(fmt::format("No open fetch has the id {}", rid))));
        return;
    }
    std::optional<Result<std::optional<std::string>>> ready;
    bool over = false;
    {
        std::lock_guard lock(entry->mutex);
        if (!entry->pieces.empty()) {
            ready.emplace(std::optional<std::string>(entry->take_pieces()));
        } else if (entry->finished) {
            over = true;
            if (entry->failure) {
                ready.emplace(Err(*entry->failure));
            } else {
                ready.emplace(std::optional<std::string>());
            }
        } else if (entry->body_waiter) {
            ready.emplace(Err(AppError::invalid_argument(fmt::format("The body of fetch {} is already being read", rid))));
        } else {
            entry->body_waiter = std::move(done);
            return;
        }
    }
    if (over) forget(rid);
    done(std::move(*ready));
}

#ifdef TOVALO_TEST_SEAMS
bool PageFetches::body_held_back_for_tests(std::uint64_t rid) const {
    auto entry = find(rid);
    if (!entry) return false;
    std::lock_guard lock(entry->mutex);
    return entry->held_back;
}
#endif

void PageFetches::cancel(std::uint64_t rid) {
    std::shared_ptr<Entry> entry;
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(rid);
        if (it == entries_.end()) return;
        entry = std::move(it->second);
        entries_.erase(it);
    }
    HeadDone head_waiter;
    BodyDone body_waiter;
    {
        std::lock_guard lock(entry->mutex);
        entry->cancel->cancel();
        entry->space.notify_all();
        // A transfer still running answers its waiters itself once curl
        // stops; one that has ended has no waiters left but these.
        if (entry->finished) {
            head_waiter = std::move(entry->head_waiter);
            body_waiter = std::move(entry->body_waiter);
        }
    }
    if (head_waiter) head_waiter(Err(cancelled_error()));
    if (body_waiter) body_waiter(Err(cancelled_error()));
}

void PageFetches::cancel_all() {
    std::vector<std::uint64_t> ids;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [rid, entry] : entries_) ids.push_back(rid);
    }
    for (auto rid : ids) cancel(rid);
}

std::size_t PageFetches::open_count() const {
    std::lock_guard lock(mutex_);
    sweep_spent();
    return entries_.size();
}

void PageFetches::sweep_spent() const {
    std::erase_if(entries_, [](const auto& item) {
        std::lock_guard lock(item.second->mutex);
        return item.second->spent;
    });
}

} // namespace tovalo::platform::shell::services
