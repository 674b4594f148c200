/*
 * Connects service names to the objects that do the work. Small readers check each JSON argument
 * and turn it into a C++ value or an invalid-argument error; register_common_services() then adds
 * one handler per name, most of them wrapped by immediate(), which answers as soon as its function
 * returns. The fetch handlers that wait for a response keep the responder in a callback and answer
 * from there. Handlers hold shared pointers to the fetches, stores and autostart objects, so these
 * live at least as long as the handlers do.
 */
#include "platform/shell/services/common_services.hpp"

#include "platform/encoding/base64.hpp"
#include "platform/shell/services/autostart.hpp"
#include "platform/shell/services/capabilities.hpp"
#include "platform/shell/services/key_value_store.hpp"
#include "platform/shell/services/page_fetch.hpp"
#include "platform/shell/services/service_router.hpp"

#include <fmt/format.h>

namespace tovalo::platform::shell::services {

namespace {

using nlohmann::json;

// Looks up one argument and treats an explicit null like an absent one. With `required` the result
// is an error or a non-null pointer; without it, a null pointer stands for "not given", and
// callers must test for that before use.
Result<const json*> field(const json& args, std::string_view name, bool required) {
    if (!args.is_object()) return Err(AppError::invalid_argument("The arguments must be a JSON object"));
    auto it = args.find(name);
    if (it == args.end() || it->is_null()) {
        if (required) return Err(AppError::invalid_argument(fmt::format("The argument \"{}\" is missing", name)));
        return static_cast<const json*>(nullptr);
    }
    // Points into `args`, so it is valid only while the caller's JSON object lives unchanged.
    return &*it;
}

Result<std::string> string_arg(const json& args, std::string_view name) {
    const json* value = TRY(field(args, name, true));
    if (!value->is_string()) return Err(AppError::invalid_argument(fmt::format("The argument \"{}\" must be a string", name)));
    return value->get<std::string>();
}

// Three outcomes: an error for a wrong type, an empty optional for absent or null, and a value for
// a string, which may itself be empty.
Result<std::optional<std::string>> optional_string_arg(const json& args, std::string_view name) {
    const json* value = TRY(field(args, name, false));
    if (!value) return std::optional<std::string>();
    if (!value->is_string()) return Err(AppError::invalid_argument(fmt::format("The argument \"{}\" must be a string", name)));
    return std::optional<std::string>(value->get<std::string>());
}

Result<std::uint64_t> rid_arg(const json& args) {
    const json* value = TRY(field(args, "rid", true));
    // The JSON parser stores 7 as unsigned, -1 as signed and 7.0 as floating point, so only the
    // first passes. A number built in C++ from a signed int would be refused too.
    if (!value->is_number_unsigned()) return Err(AppError::invalid_argument("The argument \"rid\" must be a fetch id"));
    return value->get<std::uint64_t>();
}

// Absent headers give an empty list. Pairs are used rather than an object so that order and
// repeated names survive: [["Accept","a"],["Accept","b"]] gives two entries.
Result<net::Headers> headers_arg(const json& args) {
    const json* value = TRY(field(args, "headers", false));
    net::Headers headers;
    if (!value) return headers;
    if (!value->is_array()) return Err(AppError::invalid_argument("The argument \"headers\" must be a list of pairs"));
    for (const auto& pair : *value) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
            return Err(AppError::invalid_argument("Each header must be a pair of strings"));
        }
        headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
    return headers;
}

json headers_json(const net::Headers& headers) {
    json out = json::array();
    for (const auto& [name, value] : headers) out.push_back(json::array({name, value}));
    return out;
}

// Builds the request from the page's arguments, of which only "url" is required. A method, body or
// timeout that is not given leaves the default of PageFetchRequest in place.
Result<PageFetchRequest> fetch_request(const json& args) {
    PageFetchRequest request;
    request.url = TRY(string_arg(args, "url"));
    if (auto method = TRY(optional_string_arg(args, "method"))) request.method = std::move(*method);
    request.headers = TRY(headers_arg(args));
    if (auto body = TRY(optional_string_arg(args, "body"))) {
        // The body travels as base64 because a JSON string cannot carry arbitrary bytes: "aGk="
        // becomes the two bytes "hi".
        auto bytes = platform::encoding::base64_decode(*body);
        if (!bytes) return Err(AppError::invalid_argument(fmt::format("The request body is not base64: {}", bytes.error().detail())));
        request.body = std::string(bytes->begin(), bytes->end());
    }
    const json* timeout = TRY(field(args, "timeoutMs", false));
    if (timeout) {
        if (!timeout->is_number_unsigned()) return Err(AppError::invalid_argument("The argument \"timeoutMs\" must be a whole number"));
        request.timeout = std::chrono::milliseconds(timeout->get<std::uint64_t>());
    }
    return request;
}

// Adds a handler unless an earlier one failed. `status` is passed through all the calls, so the
// first error is kept and the later names are skipped, without a test after each call.
template <class Handler>
void add(ServiceRouter& router, std::string_view name, Result<void>& status, Handler handler) {
    if (!status) return;
    status = router.add(std::string(name), std::move(handler));
}

// A service that answers at once from its arguments.
template <class Fn>
ServiceHandler immediate(Fn fn) {
    return [fn = std::move(fn)](ServiceCall call) { answer(call.responder, fn(call.args)); };
}

// Opens the store named by the "store" argument. The handlers call this first, so a bad store name
// is reported before a missing key.
Result<std::shared_ptr<KeyValueStore>> store_of(KeyValueStores& stores, const json& args) {
    const std::string name = TRY(string_arg(args, "store"));
    return stores.open(name);
}

} // namespace

// Registers the name, version, platform and permission services always, and each other group only
// when its pointer in `services` is set. On failure the first error is returned, and the names
// added before it are not taken back.
Result<void> register_common_services(ServiceRouter& router, const CommonServices& services) {
    Result<void> status;
    add(router, names::kAppName, status,
        immediate([name = services.product_name](const json&) -> Result<json> { return json(name); }));
    add(router, names::kAppVersion, status,
        immediate([version = services.version](const json&) -> Result<json> { return json(version); }));
    add(router, names::kOsPlatform, status, immediate([](const json&) -> Result<json> { return json(kPlatformName); }));
    // The desktop has no permission model for notifications: a program may always send them.
    add(router, names::kNotificationPermission, status,
        immediate([](const json&) -> Result<json> { return json(true); }));

    if (auto fetches = services.fetches) {
        add(router, names::kHttpFetch, status, immediate([fetches](const json& args) -> Result<json> {
                // The page gets the value of fetch() as its answer; the handlers below expect a
                // fetch id back as "rid".
                auto request = TRY(fetch_request(args));
                return json(TRY(fetches->fetch(std::move(request))));
            }));
        add(router, names::kHttpFetchSend, status, [fetches](ServiceCall call) {
            auto rid = rid_arg(call.args);
            if (!rid) return answer(call.responder, Err(rid.error()));
            // The responder and the id are captured by value, so the callback does not depend on
            // `call` or `rid`, which end with this handler.
            fetches->send(*rid, [responder = call.responder, rid = *rid](Result<PageFetchHead> head) {
                if (!head) return answer(responder, Err(head.error()));
                answer(responder, json{{"status", head->status},
                                       {"statusText", head->status_text},
                                       {"headers", headers_json(head->headers)},
                                       {"url", head->url},
                                       {"rid", rid}});
            });
        });
        // Answers with one piece of the body per call, so a page calls it repeatedly to read a
        // longer body.
        add(router, names::kHttpFetchReadBody, status, [fetches](ServiceCall call) {
            auto rid = rid_arg(call.args);
            if (!rid) return answer(call.responder, Err(rid.error()));
            fetches->read_body(*rid, [responder = call.responder](Result<std::optional<std::string>> piece) {
                if (!piece) return answer(responder, Err(piece.error()));
                // No piece is answered with null, which a page can tell from an empty piece, since
                // that encodes to an empty string.
                if (!*piece) return answer(responder, json(nullptr));
                answer(responder, json(platform::encoding::base64_encode(std::string_view(**piece))));
            });
        });
        // Both names get the same behaviour: cancelling by id, whichever stage the page believes
        // the fetch is in.
        for (auto name : {names::kHttpFetchCancel, names::kHttpFetchCancelBody}) {
            add(router, name, status, immediate([fetches](const json& args) -> Result<json> {
                    fetches->cancel(TRY(rid_arg(args)));
                    return json(nullptr);
                }));
        }
    }

    if (auto stores = services.stores) {
        add(router, names::kStoreGet, status, immediate([stores](const json& args) -> Result<json> {
                auto store = TRY(store_of(*stores, args));
                // A missing key is answered with null, the same as a key that holds null; only the
                // list of keys tells the two apart.
                return store->get(TRY(string_arg(args, "key"))).value_or(json(nullptr));
            }));
        add(router, names::kStoreSet, status, immediate([stores](const json& args) -> Result<json> {
                auto store = TRY(store_of(*stores, args));
                // Not required, so a missing "value" stores null under the key instead of failing.
                const json* value = TRY(field(args, "value", false));
                TRY(store->set(TRY(string_arg(args, "key")), value ? *value : json(nullptr)));
                return json(nullptr);
            }));
        add(router, names::kStoreDelete, status, immediate([stores](const json& args) -> Result<json> {
                auto store = TRY(store_of(*stores, args));
                // True when the key was there, false when there was nothing to remove.
                return json(TRY(store->remove(TRY(string_arg(args, "key")))));
            }));
        add(router, names::kStoreKeys, status, immediate([stores](const json& args) -> Result<json> {
                auto store = TRY(store_of(*stores, args));
                return json(store->keys());
            }));
        add(router, names::kStoreClear, status, immediate([stores](const json& args) -> Result<json> {
                auto store = TRY(store_of(*stores, args));
                TRY(store->clear());
                return json(nullptr);
            }));
    }

    if (auto autostart = services.autostart) {
        add(router, names::kAutostartEnable, status, immediate([autostart](const json&) -> Result<json> {
                TRY(autostart->enable());
                return json(nullptr);
            }));
        add(router, names::kAutostartDisable, status, immediate([autostart](const json&) -> Result<json> {
                TRY(autostart->disable());
                return json(nullptr);
            }));
        add(router, names::kAutostartIsEnabled, status,
            immediate([autostart](const json&) -> Result<json> { return json(autostart->is_enabled()); }));
    }
    return status;
}

} // namespace tovalo::platform::shell::services
