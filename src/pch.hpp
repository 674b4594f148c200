// Precompiled header: standard headers, fmt and the JSON forward declarations.
// Heavy third-party headers (Asio, the full JSON library, spdlog) stay out: each
// one costs every unit seconds of loading and template instantiation, while only
// the files that use them need them. Files include what they use and never rely
// on this header.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>
