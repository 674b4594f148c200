// What a command body is given, how it reads its arguments, and how it forms
// its answer. Arguments are read lazily by the body: a missing or ill-typed
// argument rejects the call with a text naming the key and the command, before
// the command's work starts.
#pragma once

#include "error/app_error.hpp"
#include "platform/shell/shell.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::ipc {

using platform::shell::IpcAnswer;

struct CommandContext {
    std::shared_ptr<platform::shell::Shell> shell;
    std::string_view command; // the table's own name (static storage)
    std::string window_label; // the calling webview, from the shell
    platform::shell::IpcBody body;
    platform::shell::IpcHeaders headers;

    std::optional<std::string_view> header(std::string_view name) const;
};

// A call whose arguments cannot be decoded. Answered as a plain JSON string,
// whatever error form the body uses for its own failures.
struct ArgsError {
    std::string message;
    IpcAnswer answer() const { return IpcAnswer::rejected_message(message); }
};

template <class T>
using ArgsResult = std::expected<T, ArgsError>;

// The JSON arguments object of one call.
class CommandArgs {
public:
    // Fails when the call carries raw bytes or its body is not a JSON object.
    static ArgsResult<CommandArgs> open(const CommandContext& ctx);

    CommandArgs(CommandArgs&&) noexcept;
    CommandArgs& operator=(CommandArgs&&) noexcept;
    ~CommandArgs();

    ArgsResult<std::string> string(std::string_view key) const;
    ArgsResult<std::optional<std::string>> optional_string(std::string_view key) const; // absent or null: none
    ArgsResult<bool> boolean(std::string_view key) const;
    ArgsResult<std::optional<bool>> optional_boolean(std::string_view key) const;
    ArgsResult<std::int64_t> i64(std::string_view key) const;
    ArgsResult<std::uint64_t> u64(std::string_view key) const;
    ArgsResult<double> f64(std::string_view key) const;
    ArgsResult<std::vector<std::string>> string_array(std::string_view key) const;
    // An array of numbers 0 to 255, else "expected an array of bytes".
    ArgsResult<std::vector<std::uint8_t>> bytes(std::string_view key) const;
    ArgsResult<std::optional<std::vector<std::uint8_t>>> optional_bytes(std::string_view key) const; // absent or null: none
    // Any JSON value that is present (null included), as a copy.
    ArgsResult<nlohmann::json> value(std::string_view key) const;

    // For bodies that decode richer records: wraps a reader's error in the
    // "invalid args `{key}` for command `{command}`" text.
    ArgsError error_for(std::string_view key, std::string_view reason) const;
    const nlohmann::json& object() const;

private:
    CommandArgs(std::string_view command, std::unique_ptr<nlohmann::json> object);
    std::string_view command_;
    std::unique_ptr<nlohmann::json> object_;
};

// The raw bytes of a raw-body call; `missing_message` (the command's own text,
// e.g. "Expected raw binary body") when the call carries JSON instead.
ArgsResult<std::span<const std::uint8_t>> raw_body(const CommandContext& ctx, std::string_view missing_message);

// Answer helpers: most bodies answer an AppError as a SerializableError
// ("code", "message", "details"), which also queues its error-log row.
IpcAnswer answer_serializable(AppError error);
IpcAnswer answer_json(const nlohmann::json& value);
IpcAnswer answer_null();
// A plain JSON string, for the commands whose failures are answered as text.
IpcAnswer answer_string_error(std::string_view message);

// The answer of a command whose subsystem is not built yet:
// NOT_IMPLEMENTED "{name} is not available yet.".
IpcAnswer answer_not_available(std::string_view command);

#ifdef TOVALO_TEST_SEAMS
// Test builds only: while alive, records every argument a body reads through
// CommandArgs, with the reader it used, so that a test can call each command
// with every argument it takes.
enum class ArgumentReader { String, OptionalString, Boolean, OptionalBoolean, I64, U64, F64, StringArray, Bytes, Value };
struct ArgumentRead {
    std::string command;
    std::string key;
    ArgumentReader reader = ArgumentReader::String;
};
class ScopedArgumentReadsForTests {
public:
    ScopedArgumentReadsForTests();
    ~ScopedArgumentReadsForTests();
    ScopedArgumentReadsForTests(const ScopedArgumentReadsForTests&) = delete;
    ScopedArgumentReadsForTests& operator=(const ScopedArgumentReadsForTests&) = delete;
    // The reads so far, in order, and forgets them.
    std::vector<ArgumentRead> take();
};
#endif

} // namespace tovalo::ipc

// Inside a command body: evaluates an ArgsResult, returning the rejection
// (co_return in spawned bodies) when decoding failed.
#define ARG_TRY(expr)                                                                          \
    ({                                                                                         \
        auto&& tovalo_arg_result_ = (expr);                                                    \
        if (!tovalo_arg_result_) return tovalo_arg_result_.error().answer();                   \
        ::std::move(tovalo_arg_result_).value();                                               \
    })
#define CO_ARG_TRY(expr)                                                                       \
    ({                                                                                         \
        auto&& tovalo_arg_result_ = (expr);                                                    \
        if (!tovalo_arg_result_) co_return tovalo_arg_result_.error().answer();                \
        ::std::move(tovalo_arg_result_).value();                                               \
    })
