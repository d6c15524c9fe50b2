#pragma once
// The sent list: what the app remembers of each note it stored, kept in sent.json. Never a link,
// key, password or text: the note's id, the receipt token that asks the server about it, the
// server's address and times.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace hushlet {

// kUntracked: the server answered without a receipt, so it never says what became of the note.
// kUnknown: the server no longer knows the note (it lost it, or forgot its receipt).
// kAnswered and kCancelled are a secret request's ends: someone answered it, or its requester
// withdrew it.
enum class NoteState { kWaiting, kOpened, kExpired, kBurned, kUntracked, kUnknown, kAnswered, kCancelled };

std::string_view state_name(NoteState state);
std::optional<NoteState> state_from_name(std::string_view name);

struct SentNote {
  std::string id;
  std::string receipt;  // empty when untracked
  std::string server;   // the base address the note was stored on
  std::int64_t created_at = 0;  // Unix seconds
  std::int64_t expires_at = 0;
  std::uint64_t ttl_seconds = 0;
  std::string source;  // "window" or "capture"
  NoteState state = NoteState::kWaiting;
  std::int64_t ended_at = 0;  // when it was opened, burned or expired; 0 while it waits
  bool operator==(const SentNote&) const = default;
};

// Oldest first, as they were added.
struct SentFile {
  bool notify_opened = true;
  std::vector<SentNote> notes;
  bool operator==(const SentFile&) const = default;
};

inline constexpr std::size_t kMaxSentNotes = 100;
// A note leaves the list this long after it was opened, burned or ran out; the server forgets
// its receipt then too.
inline constexpr std::int64_t kKeepAfterEnd = 24 * 3600;
inline constexpr std::size_t kMaxSentFileBytes = 256 * 1024;

// Ids and tokens that may stand in a request path or header: base64url, not empty, short. A note
// is asked about only when its id and token both are.
bool is_url_token(std::string_view text);
// An id worth keeping in the list at all: not empty, short.
bool is_note_id(std::string_view text);

// The limits both of the app's list files keep to: a file's depth, a server address's length, and
// a stored time (whole seconds, from 0 to before the year 3000; later was not written by us).
inline constexpr std::size_t kMaxListFileLevels = 4;
inline constexpr std::size_t kMaxListServerBytes = 2048;
bool is_list_time(const nlohmann::json& value);

// Never fails: a file that is too large, too deep or not JSON gives the defaults; an entry that
// is malformed is left out.
SentFile sent_file_from_text(std::string_view text);
std::string sent_file_text(const SentFile& file);

// Drops notes kept long enough past their end (or past their expiry, for one that still waits),
// then all but the newest kMaxSentNotes.
void prune(std::vector<SentNote>& notes, std::int64_t now);

// Numbers for server addresses, given in the order they are first asked for and kept for the run:
// the page tells apart notes with one id on two servers without being given either address.
class ServerTags {
 public:
  std::uint64_t of(const std::string& server);
  const std::string* server(std::uint64_t tag) const;

 private:
  std::vector<std::string> servers_;
};

// The list as the page shows it, newest first: no token and no server address, only its number.
nlohmann::json page_list(const std::vector<SentNote>& notes, ServerTags& tags);

}  // namespace hushlet
