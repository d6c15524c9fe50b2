#pragma once
// The upload client: stores one sealed envelope on the note server.
#include <chrono>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/result.h"

namespace hushlet {

// POST {"blob","ttlSeconds"} to "{base}/api/notes"; the note id, or one of the failure texts.
Result<std::string> upload_note(const nlohmann::json& blob, std::uint64_t ttl_seconds);

// Limits that keep a silent or stalled server from holding the call (and the page's busy state).
struct UploadLimits {
  std::chrono::milliseconds connect{10'000};  // TCP and TLS set-up
  std::chrono::milliseconds stall{20'000};    // no byte moved in either direction for this long
  std::chrono::milliseconds total{60'000};    // the whole exchange, redirects included
};
Result<std::string> upload_note(const nlohmann::json& blob, std::uint64_t ttl_seconds, const UploadLimits& limits);

}  // namespace hushlet
