#include "runtime/tracing.hpp"

namespace tovalo::runtime {

TracingGuard::~TracingGuard() = default;

TracingGuard initialize_tracing() { return TracingGuard(); }

} // namespace tovalo::runtime
