#pragma once
// The requests list: what the app remembers of each secret request it made, kept in
// requests.json. The request's id, its token, server, the text the user asked with and times;
// never its private key and never an answer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/sent_list.h"

namespace hushlet {

// Where the request's private key is kept.
enum class KeyPlace { kSecretService, kMemory };
std::string_view key_place_name(KeyPlace place);

struct RequestEntry {
  std::string id;
  std::string receipt;
  std::string server;
  std::string text;  // what the user asked for; it travels in the link, never to the server
  std::int64_t created_at = 0;
  std::int64_t expires_at = 0;
  // kWaiting, kAnswered, kExpired, kCancelled, or kUnknown when the server forgot it.
  NoteState state = NoteState::kWaiting;
  std::int64_t ended_at = 0;
  KeyPlace key = KeyPlace::kSecretService;
  // The server handed the answer over (and deleted it): only this run can still show it.
  bool fetched = false;
  bool operator==(const RequestEntry&) const = default;
};

inline constexpr std::size_t kMaxRequests = 100;
inline constexpr std::size_t kMaxRequestsFileBytes = 256 * 1024;
// What the user may ask with, in bytes: 200 characters of any script.
inline constexpr std::size_t kMaxRequestTextBytes = 800;

// Never fails: a damaged file gives an empty list, a malformed entry is left out.
std::vector<RequestEntry> requests_from_text(std::string_view text);
std::string requests_text(const std::vector<RequestEntry>& requests);

// Drops requests a day past their end (or past their expiry, for one that still waits), then all
// but the newest kMaxRequests; returns the dropped ones.
std::vector<RequestEntry> prune_requests(std::vector<RequestEntry>& requests, std::int64_t now);

}  // namespace hushlet
