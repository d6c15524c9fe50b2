#pragma once
// Receipt tokens: what the sender holds to ask about a note. The server keeps only their hash.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "note_store.h"

namespace hushlet::noteserver {

// SHA-256 of the token's text.
ReceiptHash receipt_hash(std::string_view token);

// Compares two hashes in constant time.
bool same_receipt(std::string_view stored, std::string_view given);

// UTC as YYYY-MM-DDTHH:MM:SSZ.
std::string utc_text(std::chrono::system_clock::time_point at);

// What the API says of a receipt: {"state": …} with "expiresIn" (whole seconds) while waiting,
// "openedAt" (UTC, YYYY-MM-DDTHH:MM:SSZ) once opened and "answeredAt" once answered.
nlohmann::json receipt_json(const Receipt& receipt);

}  // namespace hushlet::noteserver
