/*
 * Reads and writes the sent list, prunes it and builds the page's view of it. Text from disk
 * passes a size and depth limit, then a check of each entry, so later code can rely on the ranges
 * tested here. It also holds the state names and the token and time checks that the requests list
 * uses, so a change to those affects both files. The page's view replaces each server address with
 * a number from `ServerTags`, which can turn the number back into the address.
 */
#include "core/sent_list.h"

#include <algorithm>

#include "core/json_limits.h"

namespace hushlet {
namespace {

using nlohmann::json;

std::optional<SentNote> note_from_json(const json& j) {
  if (!j.is_object()) return std::nullopt;
  // Gives a pointer into `j`, or null if the key is missing or is not a string, so a wrong type is
  // refused without an exception.
  auto string_of = [&](const char* key) -> const std::string* {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  SentNote note;
  const auto* id = string_of("id");
  const auto* receipt = string_of("receipt");
  const auto* server = string_of("server");
  const auto* source = string_of("source");
  const auto* state = string_of("state");
  if (!id || !receipt || !server || !source || !state) return std::nullopt;
  const auto parsed_state = state_from_name(*state);
  if (!is_note_id(*id) || !parsed_state || server->size() > kMaxListServerBytes) return std::nullopt;
  if (*source != "window" && *source != "capture") return std::nullopt;
  // Only an untracked note has no token; any other token must fit a request header.
  if ((*parsed_state == NoteState::kUntracked) != receipt->empty()) return std::nullopt;
  // A tracked note's id must be a token too, as it is used to ask the server. An untracked note's
  // id only has to pass the length check above.
  if (!receipt->empty() && (!is_url_token(*receipt) || !is_url_token(*id))) return std::nullopt;
  for (const char* key : {"createdAt", "expiresAt", "endedAt", "ttlSeconds"})
    if (!j.contains(key) || !is_list_time(j[key])) return std::nullopt;
  note.id = *id;
  note.receipt = *receipt;
  note.server = *server;
  note.source = *source;
  note.state = *parsed_state;
  note.created_at = j["createdAt"].get<std::int64_t>();
  note.expires_at = j["expiresAt"].get<std::int64_t>();
  note.ended_at = j["endedAt"].get<std::int64_t>();
  // Reading it as unsigned is sound because is_list_time has already refused negative numbers.
  note.ttl_seconds = j["ttlSeconds"].get<std::uint64_t>();
  return note;
}

// When a note leaves the list: a day after it ended, or after its expiry if it still waits.
std::int64_t leaves_at(const SentNote& note) {
  // An ended note without an end time falls back to its expiry. With expires_at 500000 and
  // ended_at 0, it leaves at 586400.
  const std::int64_t end = note.state == NoteState::kWaiting || note.ended_at == 0 ? note.expires_at : note.ended_at;
  return end + kKeepAfterEnd;
}

}  // namespace

// These words are stored in the list files as well as shown to the page. Renaming one makes saved
// entries with the old word unreadable, and they are dropped on loading.
std::string_view state_name(NoteState state) {
  switch (state) {
    case NoteState::kWaiting: return "waiting";
    case NoteState::kOpened: return "opened";
    case NoteState::kExpired: return "expired";
    case NoteState::kBurned: return "burned";
    case NoteState::kUntracked: return "untracked";
    case NoteState::kUnknown: return "unknown";
    case NoteState::kAnswered: return "answered";
    case NoteState::kCancelled: return "cancelled";
  }
  // Reached only by a value outside the enumerators; the switch names every one of them.
  return "untracked";
}

// Searches through state_name, so the two directions cannot disagree. A new state must be added to
// this list as well, or entries saved with it are refused on reading.
std::optional<NoteState> state_from_name(std::string_view name) {
  for (auto s : {NoteState::kWaiting, NoteState::kOpened, NoteState::kExpired, NoteState::kBurned, NoteState::kUntracked,
                 NoteState::kUnknown, NoteState::kAnswered, NoteState::kCancelled})
    if (state_name(s) == name) return s;
  return std::nullopt;
}

// The letters are compared by range instead of with isalnum, so the result does not depend on the
// locale.
bool is_url_token(std::string_view text) {
  return !text.empty() && text.size() <= 128 && std::ranges::all_of(text, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

bool is_list_time(const json& v) {
  // Further ahead than any lifetime; a time past it was not written by this program.
  constexpr std::int64_t kLatestTime = 32503680000;  // the year 3000
  // Fractions and strings fail the first test. An unsigned number too large for 64 signed bits
  // turns negative in the conversion and fails the second.
  return v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() < kLatestTime;
}

bool is_note_id(std::string_view text) { return !text.empty() && text.size() <= 128; }

// Each part is read on its own: the notification setting is kept even if the notes are missing or
// are not an array, and stays true if it is absent or not a boolean.
SentFile sent_file_from_text(std::string_view text) {
  SentFile file;
  auto j = parse_bounded(text, kMaxSentFileBytes, kMaxListFileLevels);
  if (!j || !j->is_object()) return file;
  if (auto it = j->find("notifyOpened"); it != j->end() && it->is_boolean()) file.notify_opened = it->get<bool>();
  auto notes = j->find("notes");
  if (notes == j->end() || !notes->is_array()) return file;
  for (const auto& entry : *notes) {
    auto note = note_from_json(entry);
    // A repeated id is one note written twice; the first stands.
    if (note && std::ranges::none_of(file.notes, [&](const SentNote& n) { return n.id == note->id && n.server == note->server; }))
      file.notes.push_back(std::move(*note));
  }
  return file;
}

std::string sent_file_text(const SentFile& file) {
  json notes = json::array();
  for (const auto& n : file.notes) {
    notes.push_back({{"id", n.id},
                     {"receipt", n.receipt},
                     {"server", n.server},
                     {"createdAt", n.created_at},
                     {"expiresAt", n.expires_at},
                     {"ttlSeconds", n.ttl_seconds},
                     {"source", n.source},
                     {"state", state_name(n.state)},
                     {"endedAt", n.ended_at}});
  }
  // Replaced, not escaped-and-failing: a server address is the only text that could be odd.
  return json{{"notifyOpened", file.notify_opened}, {"notes", std::move(notes)}}.dump(
      -1, ' ', false, json::error_handler_t::replace);
}

// Old notes go first, so they take no places from newer ones. The oldest stand in front: if 103
// remain, the first 3 are erased.
void prune(std::vector<SentNote>& notes, std::int64_t now) {
  std::erase_if(notes, [now](const SentNote& n) { return now >= leaves_at(n); });
  if (notes.size() > kMaxSentNotes) notes.erase(notes.begin(), notes.end() - kMaxSentNotes);
}

// A tag is the address's position in `servers_`. Addresses are only ever appended, so a number
// given out keeps its meaning as long as the object lives. Addresses are compared as exact text.
std::uint64_t ServerTags::of(const std::string& server) {
  auto it = std::ranges::find(servers_, server);
  if (it == servers_.end()) it = servers_.insert(servers_.end(), server);
  return static_cast<std::uint64_t>(it - servers_.begin());
}

// Null for a number that was never given out. The pointer leads into the vector, so a later `of`
// with a new address may make it invalid.
const std::string* ServerTags::server(std::uint64_t tag) const { return tag < servers_.size() ? &servers_[tag] : nullptr; }

// Takes `tags` by reference because an address not seen before gets its number here. With fresh
// tags, notes on servers A, B and A, newest first, get 0, 1 and 0. `openedAt` is null unless the
// note was opened, even when it has another end time.
json page_list(const std::vector<SentNote>& notes, ServerTags& tags) {
  json list = json::array();
  for (auto it = notes.rbegin(); it != notes.rend(); ++it) {
    list.push_back({{"id", it->id},
                    {"server", tags.of(it->server)},
                    {"createdAt", it->created_at},
                    {"expiresAt", it->expires_at},
                    {"ttlSeconds", it->ttl_seconds},
                    {"source", it->source},
                    {"state", state_name(it->state)},
                    {"openedAt", it->state == NoteState::kOpened ? json(it->ended_at) : json(nullptr)}});
  }
  return list;
}

}  // namespace hushlet
