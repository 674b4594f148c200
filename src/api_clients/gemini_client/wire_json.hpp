// The JSON value type that Gemini request bodies are written with. Its numbers
// are 32-bit floats, so each float goes out as the shortest decimal that reads
// back as the same float (0.2f as 0.2); the program's double-based ordered JSON
// would widen it to 0.20000000298023224. Objects keep insertion order, which is
// the members' wire order.
//
// Include this header only from .cpp files.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace tovalo::api_clients::gemini_client {

using WireJson = nlohmann::basic_json<nlohmann::ordered_map, std::vector, std::string, bool, std::int64_t,
                                      std::uint64_t, float>;

// Compact text; invalid UTF-8 in a string is replaced rather than thrown on.
inline std::string dump_wire(const WireJson& value) {
    return value.dump(-1, ' ', false, WireJson::error_handler_t::replace);
}

} // namespace tovalo::api_clients::gemini_client
