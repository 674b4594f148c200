// Every method of the remote API, of every namespace, in one table that the
// namespace dispatchers go by: a method is dispatched only as its row says,
// so what the table tells of a method (its params, and what each of them
// names) cannot drift from what runs.
#pragma once

#include "platform/async/task_fwd.hpp"
#include "remote_api/handlers/namespace_dispatchers.hpp"
#include "remote_api/params.hpp"
#include "remote_api/types.hpp"

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::remote_api::handlers {

// One method: its whole name ("<namespace>.<action>"), the params it reads
// in the order its reader declares them (each with what it names: a path it
// resolves, the project or session whose folder holds its paths, a record of
// its own; none for a method that reads no params), and how it runs.
struct RemoteMethod {
    using Run = platform::async::Task<DispatchResult> (*)(RpcRequest, std::shared_ptr<platform::shell::AppHandle>,
                                                          std::optional<std::string> durable_mutation_ownership);
    std::string_view name;
    std::span<const params::ParamField> params;
    Run run;
};

// The methods of every namespace, in no order that matters.
std::span<const RemoteMethod> remote_methods();

// The row of `request.method` among the methods of namespace `ns`, run:
// whole names, byte for byte ("session.List" or " session.list" are no
// method); any other name answers -32601 "Method not found: {method}"
// before its params are looked at. `durable_mutation_ownership` is the scope
// key of the request's durable claim, which only the attachment upload's
// finish takes.
platform::async::Task<DispatchResult> dispatch_in_namespace(std::string_view ns, RpcRequest request,
                                                            std::shared_ptr<platform::shell::AppHandle> app,
                                                            std::optional<std::string> durable_mutation_ownership);

} // namespace tovalo::remote_api::handlers
