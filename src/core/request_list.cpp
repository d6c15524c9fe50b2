/*
 * Turns the requests list into JSON text and back, and decides when an entry leaves it. Reading
 * checks one item at a time, so a bad entry costs only itself and the rest of the list survives.
 * Writing uses the same field names and state names that reading demands; a change to one side
 * must be made on the other, or saved entries are dropped at the next start. Pruning edits the
 * caller's list and hands back what it removed.
 */
#include "core/request_list.h"

#include <algorithm>

#include "core/json_limits.h"

namespace hushlet {
namespace {

using nlohmann::json;

// The states a request can have. An entry marked opened, burned or untracked is refused, as those
// belong to notes.
bool is_request_state(NoteState s) {
  return s == NoteState::kWaiting || s == NoteState::kAnswered || s == NoteState::kExpired ||
         s == NoteState::kCancelled || s == NoteState::kUnknown;
}

std::optional<RequestEntry> entry_from_json(const json& j) {
  if (!j.is_object()) return std::nullopt;
  // Points into `j` instead of copying, and gives null for a missing key or a value that is not a
  // string.
  auto string_of = [&](const char* key) -> const std::string* {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  const auto* id = string_of("id");
  const auto* receipt = string_of("receipt");
  const auto* server = string_of("server");
  const auto* text = string_of("text");
  const auto* state = string_of("state");
  const auto* key = string_of("key");
  if (!id || !receipt || !server || !text || !state || !key) return std::nullopt;
  const auto parsed = state_from_name(*state);
  if (!parsed || !is_request_state(*parsed) || !is_url_token(*id) || !is_url_token(*receipt)) return std::nullopt;
  if (server->size() > kMaxListServerBytes || text->size() > kMaxRequestTextBytes) return std::nullopt;
  if (*key != key_place_name(KeyPlace::kSecretService) && *key != key_place_name(KeyPlace::kMemory)) return std::nullopt;
  // The contains test must come first: `[]` on a const json object may not be used with a key that
  // is absent.
  for (const char* k : {"createdAt", "expiresAt", "endedAt"})
    if (!j.contains(k) || !is_list_time(j[k])) return std::nullopt;
  auto fetched = j.find("fetched");
  if (fetched == j.end() || !fetched->is_boolean()) return std::nullopt;
  RequestEntry e;
  e.id = *id;
  e.receipt = *receipt;
  e.server = *server;
  e.text = *text;
  e.state = *parsed;
  e.key = *key == key_place_name(KeyPlace::kMemory) ? KeyPlace::kMemory : KeyPlace::kSecretService;
  e.created_at = j["createdAt"].get<std::int64_t>();
  e.expires_at = j["expiresAt"].get<std::int64_t>();
  e.ended_at = j["endedAt"].get<std::int64_t>();
  e.fetched = fetched->get<bool>();
  return e;
}

// An entry still waiting with expires_at 1000000 leaves at 1086400; one answered with ended_at
// 990000 leaves at 1076400.
std::int64_t leaves_at(const RequestEntry& r) {
  const std::int64_t end = r.state == NoteState::kWaiting || r.ended_at == 0 ? r.expires_at : r.ended_at;
  return end + kKeepAfterEnd;
}

}  // namespace

std::string_view key_place_name(KeyPlace place) {
  return place == KeyPlace::kMemory ? "memory" : "secret-service";
}

std::vector<RequestEntry> requests_from_text(std::string_view text) {
  std::vector<RequestEntry> out;
  auto j = parse_bounded(text, kMaxRequestsFileBytes, kMaxListFileLevels);
  if (!j || !j->is_object()) return out;
  auto list = j->find("requests");
  if (list == j->end() || !list->is_array()) return out;
  for (const auto& item : *list) {
    auto e = entry_from_json(item);
    // The first of two entries with the same id and server stands. The same id on two servers is
    // two requests.
    if (e && std::ranges::none_of(out, [&](const RequestEntry& r) { return r.id == e->id && r.server == e->server; }))
      out.push_back(std::move(*e));
  }
  return out;
}

std::string requests_text(const std::vector<RequestEntry>& requests) {
  json list = json::array();
  for (const auto& r : requests)
    list.push_back({{"id", r.id},
                    {"receipt", r.receipt},
                    {"server", r.server},
                    {"text", r.text},
                    {"createdAt", r.created_at},
                    {"expiresAt", r.expires_at},
                    {"state", state_name(r.state)},
                    {"endedAt", r.ended_at},
                    {"key", key_place_name(r.key)},
                    {"fetched", r.fetched}});
  // Bytes that are not valid UTF-8 are replaced, since dump would otherwise throw.
  return json{{"requests", std::move(list)}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Age goes first, so entries already due to leave take no place from newer ones.
std::vector<RequestEntry> prune_requests(std::vector<RequestEntry>& requests, std::int64_t now) {
  std::vector<RequestEntry> dropped;
  for (auto& r : requests)
    if (now >= leaves_at(r)) dropped.push_back(r);
  std::erase_if(requests, [now](const RequestEntry& r) { return now >= leaves_at(r); });
  if (requests.size() > kMaxRequests) {
    // Entries are appended as they are made, so the oldest stand in front: with 103 left, the
    // first 3 go.
    const auto cut = requests.end() - kMaxRequests;
    dropped.insert(dropped.end(), requests.begin(), cut);
    requests.erase(requests.begin(), cut);
  }
  return dropped;
}

}  // namespace hushlet
