/*
 * Turns the body of one IPC call into typed arguments, and a command's outcome into an answer. A
 * command body opens the arguments object once and then asks for each key through a typed reader;
 * a step that fails yields an ArgsError naming the command, and the key if one was being read.
 * Commands that take raw bytes use `raw_body` instead of opening arguments. In test builds the
 * readers also note each read in a process-wide list behind a mutex.
 */
#include "ipc/command_context.hpp"

#include "ipc/serializable.hpp"
#include "platform/json/json.hpp"

#include <fmt/core.h>

#include <mutex>
#include <optional>
#include <utility>

namespace tovalo::ipc {

namespace json = platform::json;

std::optional<std::string_view> CommandContext::header(std::string_view name) const {
    return platform::shell::find_header(headers, name);
}

// `command_` is a view and not a copy, so the name must outlive this object; the context's name
// has static storage.
CommandArgs::CommandArgs(std::string_view command, std::unique_ptr<nlohmann::json> object)
    : command_(command), object_(std::move(object)) {}
// The moves and the destructor are defined here because the header only forward-declares the JSON
// type, and `unique_ptr` needs the complete type to delete it. A moved-from object holds no JSON
// and must not be read.
CommandArgs::CommandArgs(CommandArgs&&) noexcept = default;
CommandArgs& CommandArgs::operator=(CommandArgs&&) noexcept = default;
CommandArgs::~CommandArgs() = default;

ArgsResult<CommandArgs> CommandArgs::open(const CommandContext& ctx) {
    const auto* body = std::get_if<platform::shell::IpcJsonBody>(&ctx.body);
    if (!body) {
        return std::unexpected(ArgsError{
            fmt::format("invalid args for command `{}`: expected a JSON object of arguments, got a raw body", ctx.command)});
    }
    // A call without a payload carries no arguments.
    std::string_view text = body->json;
    // Blank text such as "" or " \n" becomes {}, so optional arguments read as none and a required
    // one fails under its own key instead of as a parse error. The text "null" is not blank: it is
    // parsed and then refused below as a non-object.
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) text = "{}";
    auto parsed = json::parse(text);
    if (!parsed) {
        return std::unexpected(
            ArgsError{fmt::format("invalid args for command `{}`: {}", ctx.command, parsed.error().detail())});
    }
    if (!parsed->is_object()) {
        return std::unexpected(ArgsError{fmt::format("invalid args for command `{}`: invalid type: {}, expected a map",
                                                     ctx.command, json::describe(*parsed))});
    }
    return CommandArgs(ctx.command, std::make_unique<nlohmann::json>(std::move(*parsed)));
}

ArgsError CommandArgs::error_for(std::string_view key, std::string_view reason) const {
    return ArgsError{fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason)};
}

// The JSON lives on the heap, so this reference stays good when the CommandArgs is moved, and ends
// with whichever object then owns it.
const nlohmann::json& CommandArgs::object() const { return *object_; }

namespace {

#ifdef TOVALO_TEST_SEAMS
std::mutex g_argument_reads_lock;
// Empty while no test is recording, which is different from a recording that has no reads yet.
// Touch it only with the lock held.
std::optional<std::vector<ArgumentRead>> g_argument_reads;

void note_argument_read(std::string_view command, std::string_view key, ArgumentReader reader) {
    std::lock_guard guard(g_argument_reads_lock);
    if (g_argument_reads) g_argument_reads->push_back(ArgumentRead{std::string(command), std::string(key), reader});
}
// Uses `command_`, so it works only inside CommandArgs members. The other form discards its
// arguments without evaluating them.
#define TOVALO_NOTE_ARGUMENT_READ(key, reader) note_argument_read(command_, key, ArgumentReader::reader)
#else
#define TOVALO_NOTE_ARGUMENT_READ(key, reader) ((void)0)
#endif

// Common path of most readers: opens an object reader, lets `read` fetch one value, and rewraps a
// failure's detail with the key and command. `T` appears only in the return type and the body, so
// each caller has to name it.
template <class T, class Read>
ArgsResult<T> read_with(const CommandArgs& args, std::string_view key, Read read) {
    auto reader = json::ObjectReader::open(args.object(), "arguments");
    if (!reader) return std::unexpected(args.error_for(key, reader.error().detail()));
    Result<T> value = read(*reader);
    if (!value) return std::unexpected(args.error_for(key, value.error().detail()));
    return std::move(*value);
}

} // namespace

ArgsResult<std::string> CommandArgs::string(std::string_view key) const {
    // Here and in the readers below, the note comes before the read, so an argument that turns out
    // missing or ill-typed is recorded too.
    TOVALO_NOTE_ARGUMENT_READ(key, String);
    return read_with<std::string>(*this, key, [&](const json::ObjectReader& r) { return r.string(key); });
}
ArgsResult<std::optional<std::string>> CommandArgs::optional_string(std::string_view key) const {
    TOVALO_NOTE_ARGUMENT_READ(key, OptionalString);
    return read_with<std::optional<std::string>>(*this, key,
                                                 [&](const json::ObjectReader& r) { return r.optional_string(key); });
}
ArgsResult<bool> CommandArgs::boolean(std::string_view key) const {
    TOVALO_NOTE_ARGUMENT_READ(key, Boolean);
    return read_with<bool>(*this, key, [&](const json::ObjectReader& r) { return r.boolean(key); });
}
ArgsResult<std::optional<bool>> CommandArgs::optional_boolean(std::string_view key) const {
    TOVALO_NOTE_ARGUMENT_READ(key, OptionalBoolean);
    return read_with<std::optional<bool>>(*this, key,
                                          [&](const json::ObjectReader& r) { return r.optional_boolean(key); });
}
ArgsResult<std::int64_t> CommandArgs::i64(std::string_view key) const {
    TOVALO_NOTE_ARGUMENT_READ(key, I64);
    return read_with<std::int64_t>(*this, key, [&](const json::ObjectReader& r) { return r.i64(key); });
}
ArgsResult<std::uint64_t> CommandArgs::u64(std::string_view key) const {
    TOVALO_NOTE_ARGUMENT_READ(key, U64);
    return read_with<std::uint64_t>(*this, key, [&](const json::ObjectReader& r) { return r.u64(key); });
}
ArgsResult<double> CommandArgs::f64(std::string_view key) const {
    TOVALO_NOTE_ARGUMENT_READ(key, F64);
    return read_with<double>(*this, key, [&](const json::ObjectReader& r) { return r.f64(key); });
}
ArgsResult<std::vector<std::string>> CommandArgs::string_array(std::string_view key) const {
    TOVALO_NOTE_ARGUMENT_READ(key, StringArray);
    return read_with<std::vector<std::string>>(*this, key,
                                               [&](const json::ObjectReader& r) { return r.string_array(key); });
}
ArgsResult<std::optional<std::vector<std::uint8_t>>> CommandArgs::optional_bytes(std::string_view key) const {
    TOVALO_NOTE_ARGUMENT_READ(key, Bytes);
    const auto found = object_->find(key);
    // Only an absent key or null gives none; an empty array gives an engaged, empty vector.
    if (found == object_->end() || found->is_null()) return std::optional<std::vector<std::uint8_t>>{};
    if (!found->is_array()) return std::unexpected(error_for(key, "expected an array of bytes"));
    std::vector<std::uint8_t> bytes;
    bytes.reserve(found->size());
    for (const auto& element : *found) {
        // The unsigned test runs first, so -1 and 1.0 are refused before the range is looked at.
        // [0, 255] gives two bytes, while [0, 256] fails the whole argument.
        if (!element.is_number_unsigned() || element.get<std::uint64_t>() > 255)
            return std::unexpected(error_for(key, "expected an array of bytes"));
        bytes.push_back(static_cast<std::uint8_t>(element.get<std::uint64_t>()));
    }
    return std::optional<std::vector<std::uint8_t>>(std::move(bytes));
}
ArgsResult<std::vector<std::uint8_t>> CommandArgs::bytes(std::string_view key) const {
    TOVALO_NOTE_ARGUMENT_READ(key, Bytes);
    // Tells an absent key from null, which `optional_bytes` reports alike as none: absent gives
    // the missing-field text, null gives "expected an array of bytes". In test builds the call
    // below notes the same key a second time.
    if (!object_->contains(key)) return std::unexpected(error_for(key, json::missing_field(key).detail()));
    auto read = optional_bytes(key);
    if (!read) return std::unexpected(std::move(read).error());
    if (!*read) return std::unexpected(error_for(key, "expected an array of bytes"));
    return std::move(**read);
}
ArgsResult<nlohmann::json> CommandArgs::value(std::string_view key) const {
    TOVALO_NOTE_ARGUMENT_READ(key, Value);
    return read_with<nlohmann::json>(*this, key, [&](const json::ObjectReader& r) -> Result<nlohmann::json> {
        const nlohmann::json* v = TRY(r.required(key));
        return *v;
    });
}

// The span borrows from `ctx.body`, so use it only while the context lives and its body is
// unchanged. A raw body of zero bytes is a success with an empty span.
ArgsResult<std::span<const std::uint8_t>> raw_body(const CommandContext& ctx, std::string_view missing_message) {
    const auto* raw = std::get_if<platform::shell::IpcRawBody>(&ctx.body);
    if (!raw) return std::unexpected(ArgsError{std::string(missing_message)});
    return std::span<const std::uint8_t>(raw->bytes);
}

IpcAnswer answer_serializable(AppError error) {
    return IpcAnswer::rejected(error::to_json_value(error::to_serializable(std::move(error))));
}

IpcAnswer answer_json(const nlohmann::json& value) { return IpcAnswer::resolved(value); }

IpcAnswer answer_null() { return IpcAnswer::resolved_raw("null"); }

IpcAnswer answer_string_error(std::string_view message) { return IpcAnswer::rejected_message(message); }

IpcAnswer answer_not_available(std::string_view command) {
    return answer_serializable(AppError::not_implemented(fmt::format("{} is not available yet.", command)));
}

#ifdef TOVALO_TEST_SEAMS
// Starts with an empty list and drops one already being recorded. Keep one recorder alive at a
// time: the destructor of either would end recording for both, and `take` needs the list to exist.
ScopedArgumentReadsForTests::ScopedArgumentReadsForTests() {
    std::lock_guard guard(g_argument_reads_lock);
    g_argument_reads.emplace();
}
ScopedArgumentReadsForTests::~ScopedArgumentReadsForTests() {
    std::lock_guard guard(g_argument_reads_lock);
    g_argument_reads.reset();
}
std::vector<ArgumentRead> ScopedArgumentReadsForTests::take() {
    std::lock_guard guard(g_argument_reads_lock);
    // Leaves an empty list in place instead of ending the recording, so later reads are still
    // noted for the next `take`.
    return std::exchange(*g_argument_reads, {});
}
#endif

} // namespace tovalo::ipc
