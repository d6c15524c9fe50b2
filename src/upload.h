#pragma once
// The upload client: stores one sealed envelope on the note server.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/result.h"

namespace hushlet {

// POST {"blob","ttlSeconds"} to "{base}/api/notes"; the note id, or one of the failure texts.
Result<std::string> upload_note(const nlohmann::json& blob, std::uint64_t ttl_seconds);

}  // namespace hushlet
