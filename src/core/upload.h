#pragma once
// The upload client: stores one sealed envelope on the note server.
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/result.h"

namespace hushlet {

// What the server gave for a stored note, and where it was stored.
struct CreatedNote {
  std::string id;
  std::optional<std::string> receipt;  // none from a server that does not report opens
  std::string base;
};

// The note server's base address: HUSHLET_API_BASE, or the one built in.
std::string note_server_base();
// A base as the app records it (sent list, requests list, keyring): without a user name or
// password, which stay in the setting alone.
std::string without_userinfo(std::string_view base);
// A recorded base with the setting's user name and password put back, when the setting names that
// same server; any other base as it is.
std::string with_current_userinfo(const std::string& recorded);

// POST {"blob","ttlSeconds"} to "{base}/api/notes"; the note, or one of the failure texts.
Result<CreatedNote> upload_note(const nlohmann::json& blob, std::uint64_t ttl_seconds);

// Limits that keep a silent or stalled server from holding the call (and the page's busy state).
struct UploadLimits {
  std::chrono::milliseconds connect{10'000};  // TCP and TLS set-up
  std::chrono::milliseconds stall{20'000};    // no byte moved in either direction for this long
  std::chrono::milliseconds total{60'000};    // the whole exchange, redirects included
};
Result<CreatedNote> upload_note(const nlohmann::json& blob, std::uint64_t ttl_seconds, const UploadLimits& limits);

// The largest 2xx answer read; the transfer stops there. A real answer ({"id":"…"}) is tiny.
inline constexpr std::size_t kMaxAnswerBytes = 64 * 1024;
// Failure texts handed to the page stop after this many bytes of server-chosen description.
inline constexpr std::size_t kMaxDescriptionBytes = 256;

// Whether a redirect from the address `from` to a Location header's `location` may be followed:
// never from https to plain http (the envelope would travel in the clear).
bool redirect_allowed(std::string_view from, std::string_view location);

// The note id and its receipt token (a string member "receipt", when there is one) in a 2xx
// answer's body, or "Unexpected server response: …" / "Server response missing note id".
Result<CreatedNote> created_note_from_answer(std::string_view body);

}  // namespace hushlet
