/*
 * Runs a request from its making to its end. `create` registers it on the server, stores its key
 * and appends it to the list; `waiting_servers` and `waiting_refs` say what to ask about, and
 * `apply` takes in what came back. An answered request can then be fetched, while `cancel` ends
 * one that still waits. The lists and maps are shared under `lock_`, which is released before
 * server calls, keyring calls and hooks, so an entry is looked up again after such a gap. Entries
 * that left the list or lost their key wait in `orphans_` for `cancel_orphans`.
 */
#include "core/requests.h"

#include <sys/stat.h>

#include <algorithm>

#include "core/files.h"
#include "core/upload.h"

namespace hushlet {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxPrivateKeyChars = 512;

// The cap is applied before the cast, so a huge lifetime can neither turn negative nor overflow
// the sum. At now 1000, a lifetime of 3600 gives 4600; anything above ten years counts as
// 315360000 seconds.
std::int64_t capped_expiry(std::int64_t now, std::uint64_t ttl_seconds) {
  return now + static_cast<std::int64_t>(std::min<std::uint64_t>(ttl_seconds, 10ull * 365 * 86400));
}

}  // namespace

std::pair<std::string, std::string> answered_notice(const std::string& text) {
  return {"A secret you requested arrived", text.empty() ? "Click to see it." : "For “" + text + "”. Click to see it."};
}

// Works without the lock, as no other thread can hold the object yet. A file that cannot be read
// leaves the list empty.
Requests::Requests(std::filesystem::path file, std::unique_ptr<RequestServer> server, shell::SecretStore* secrets,
                   RequestHooks hooks)
    : file_(std::move(file)), server_(std::move(server)), secrets_(secrets), hooks_(std::move(hooks)) {
  if (auto text = read_whole(file_, kMaxRequestsFileBytes)) requests_ = requests_from_text(*text);
  const std::int64_t now = hooks_.now();
  bool changed = !prune_requests(requests_, now).empty();
  for (auto& r : requests_)
    if (r.state == NoteState::kWaiting && r.key == KeyPlace::kMemory) {
      // Its key went with the run that made it: nothing can open an answer now.
      r.state = NoteState::kCancelled;
      // The end time starts the day for which the cancelled entry stays on the page.
      r.ended_at = now;
      // Copied after the state change, and only noted here: the server is contacted later, in
      // `cancel_orphans`, so construction does not wait for the network.
      orphans_.push_back(r);
      changed = true;
    }
  if (changed) save_locked();
}

// Call with `lock_` held once the object is shared. The file carries receipt tokens, hence access
// for the owner alone on both folder and file.
void Requests::save_locked() {
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  (void)::chmod(file_.parent_path().c_str(), 0700);
  // A failed save keeps the list in memory; the next change tries again.
  (void)replace_file(file_, requests_text(requests_), write_all, 0600);
}

// Newest first, for the page. The receipt token is left out. Call with `lock_` held.
json Requests::page_list_locked() const {
  json list = json::array();
  for (auto it = requests_.rbegin(); it != requests_.rend(); ++it)
    list.push_back({{"id", it->id},
                    {"server", it->server},
                    {"text", it->text},
                    {"state", state_name(it->state)},
                    {"createdAt", it->created_at},
                    {"expiresAt", it->expires_at},
                    {"keptIn", key_place_name(it->key)},
                    // An answer fetched in an earlier run is gone for good.
                    {"canOpen", it->state == NoteState::kAnswered &&
                                    (!it->fetched || answers_.contains({it->server, it->id}))}});
  return list;
}

// The pointer leads into `requests_`: use it only under the same lock, and not after an entry is
// added or removed.
RequestEntry* Requests::find_locked(const std::string& server, const std::string& id) {
  auto it = std::ranges::find_if(requests_, [&](const RequestEntry& r) { return r.id == id && r.server == server; });
  return it == requests_.end() ? nullptr : &*it;
}

// Takes `lock_` itself, so a caller that already holds it would deadlock.
void Requests::forget_key(const RequestEntry& entry) {
  {
    std::lock_guard guard(lock_);
    memory_keys_.erase({entry.server, entry.id});
  }
  if (entry.key == KeyPlace::kSecretService && secrets_) (void)secrets_->remove(entry.server, entry.id);
}

// Input is checked before the server is asked, so a refused call leaves nothing behind there. The
// key is stored before the entry is listed, because the entry must say where its key is.
Result<json> Requests::create(const std::string& address, const std::string& text, std::uint64_t ttl_seconds,
                              const std::string& private_key) {
  // Recorded, and named to the keyring, without a password the address may carry.
  const std::string base = without_userinfo(address);
  if (text.size() > kMaxRequestTextBytes) return fail("The request text is too long.");
  // Tested one character at a time because is_url_token refuses anything over 128 characters, and
  // a key may have up to 512.
  if (private_key.empty() || private_key.size() > kMaxPrivateKeyChars ||
      !std::ranges::all_of(private_key, [](char c) { return is_url_token(std::string_view(&c, 1)); }))
    return fail("The request's key is malformed.");
  auto created = server_->create(address, ttl_seconds);
  if (!created) return fail(created.error());

  RequestEntry entry;
  entry.id = created->id;
  entry.receipt = created->receipt;
  entry.server = base;
  entry.text = text;
  entry.created_at = hooks_.now();
  entry.expires_at = capped_expiry(entry.created_at, ttl_seconds);
  entry.key = KeyPlace::kMemory;
  // With no keyring, or when storing fails, the entry stays marked as memory and the request works
  // for this run only.
  if (secrets_ && secrets_->available() && secrets_->store(base, entry.id, private_key)) entry.key = KeyPlace::kSecretService;

  json list;
  {
    std::lock_guard guard(lock_);
    if (entry.key == KeyPlace::kMemory) memory_keys_[{base, entry.id}] = private_key;
    requests_.push_back(entry);
    // Entries pushed out by age or by the limit still need their keyring key removed, and perhaps
    // a withdrawal, so they join the orphans.
    for (const auto& gone : prune_requests(requests_, entry.created_at)) orphans_.push_back(gone);
    save_locked();
    list = page_list_locked();
  }
  // The list was built under the lock, but the hook runs after its release, so a hook may call
  // back into this object.
  if (hooks_.changed) hooks_.changed(list);
  if (hooks_.rewatch) hooks_.rewatch();
  return json{{"id", entry.id},
              {"server", base},
              {"keptIn", key_place_name(entry.key)},
              {"expiresAt", created->expires_at.value_or(entry.expires_at)}};
}

json Requests::list() {
  std::lock_guard guard(lock_);
  return page_list_locked();
}

// Asks the server first and changes the list only on its reply. Success returns the list; a
// request found to have ended some other way is recorded as such and reported as an error.
Result<json> Requests::cancel(const std::string& server, const std::string& id) {
  RequestEntry entry;
  {
    std::lock_guard guard(lock_);
    auto* r = find_locked(server, id);
    if (!r || r->state != NoteState::kWaiting) return fail("This request can no longer be cancelled.");
    entry = *r;
  }
  auto answer = server_->cancel(server, {entry.id, entry.receipt, true});
  // A failure may not have reached the server: the request still waits, and may be cancelled again.
  if (!answer) return fail(answer.error());
  NoteState ended = NoteState::kCancelled;
  if (answer->outcome == BurnOutcome::kTooLate) {
    // Ended before the cancel came; without a request state to say how, it was most likely answered.
    const auto said = answer->state ? answer->state->state : NoteState::kWaiting;
    // A reply of expired or cancelled is kept as it is. Waiting, which also stands in for a
    // missing state, becomes answered, as does everything else.
    const bool request_state = said == NoteState::kExpired || said == NoteState::kCancelled;
    ended = request_state ? said : NoteState::kAnswered;
  } else if (answer->outcome == BurnOutcome::kUnknown) {
    // Gone from the server: no answer can come now, so it is over either way. Past its lifetime it
    // expired; before, the server withdrew it (an answer would have been announced or shown as 409).
    ended = hooks_.now() >= entry.expires_at ? NoteState::kExpired : NoteState::kCancelled;
  }
  json list;
  {
    std::lock_guard guard(lock_);
    // `apply` may have ended or pruning removed the request while the server was asked; an end
    // already recorded is not overwritten.
    if (auto* r = find_locked(server, id); r && r->state == NoteState::kWaiting) {
      r->state = ended;
      r->ended_at = hooks_.now();
    }
    save_locked();
    list = page_list_locked();
  }
  // An answered request keeps its key, since `fetch_answer` still needs it to open the answer.
  if (ended != NoteState::kAnswered) forget_key(entry);
  if (hooks_.changed) hooks_.changed(list);
  // The list already shows the request as cancelled, yet the caller gets an error that tells why.
  // If its lifetime had passed, the switch below reports it as expired instead.
  if (answer->outcome == BurnOutcome::kUnknown && ended == NoteState::kCancelled)
    return fail("The note server no longer has this request, so no answer can come.");
  switch (ended) {
    case NoteState::kAnswered: return fail("This request was already answered.");
    case NoteState::kExpired: return fail("This request already expired.");
    default: return list;
  }
}

// Serves the answer from memory if this run already has it; otherwise finds the key first and only
// then asks the server. In that order a missing key or a locked keyring does not use up the single
// handover.
Result<json> Requests::fetch_answer(const std::string& server, const std::string& id) {
  RequestEntry entry;
  {
    std::lock_guard guard(lock_);
    auto* r = find_locked(server, id);
    if (!r || r->state != NoteState::kAnswered) return fail("This request has no answer to show.");
    // The answer and its key are written under one lock further down, so a held answer has its key
    // in `memory_keys_`.
    if (auto held = answers_.find({server, id}); held != answers_.end())
      return json{{"blob", held->second}, {"privateKeyPkcs8", memory_keys_[{server, id}]}};
    if (r->fetched) return fail("This answer was shown in an earlier run and is gone.");
    entry = *r;
  }
  std::string key;
  {
    std::lock_guard guard(lock_);
    if (auto it = memory_keys_.find({server, id}); it != memory_keys_.end()) key = it->second;
  }
  // The lookup has three results: an error, which is reported and can be retried; no such key,
  // which leaves `key` empty; or the key itself.
  if (key.empty() && entry.key == KeyPlace::kSecretService && secrets_) {
    auto found = secrets_->lookup(server, id);
    if (!found) return fail("Could not read the request's key from the keyring: " + found.error());
    if (*found) key = **found;
  }
  if (key.empty()) return fail("The key for this request is gone, so its answer cannot be opened.");

  auto fetched = server_->fetch_answer(server, {entry.id, entry.receipt, true});
  if (!fetched) return fail(fetched.error());
  // Nothing was changed up to here, so the call can simply be repeated later.
  if (fetched->outcome == FetchOutcome::kNotYet) return fail("No one has answered this request yet.");
  json list;
  if (fetched->outcome == FetchOutcome::kGone) {
    {
      std::lock_guard guard(lock_);
      if (auto* r = find_locked(server, id)) {
        // Marked as fetched although no answer came: with none in `answers_`, `canOpen` turns
        // false and later calls stop before asking the server.
        r->fetched = true;
        save_locked();
      }
      list = page_list_locked();
    }
    if (hooks_.changed) hooks_.changed(list);
    return fail("The note server no longer has this answer.");
  }
  {
    std::lock_guard guard(lock_);
    // The server no longer has the answer, so the key only matters to this run.
    memory_keys_[{server, id}] = key;
    answers_[{server, id}] = fetched->blob;
    if (auto* r = find_locked(server, id)) r->fetched = true;
    save_locked();
    list = page_list_locked();
  }
  // Removed only now that `memory_keys_` has the key. After a restart the saved `fetched` flag
  // makes the call refuse before it looks for a key.
  if (entry.key == KeyPlace::kSecretService && secrets_) (void)secrets_->remove(server, id);
  if (hooks_.changed) hooks_.changed(list);
  return json{{"blob", fetched->blob}, {"privateKeyPkcs8", key}};
}

// The swap empties the shared list in one step, so each orphan is handled once even if this is
// called again, and the slow calls below run without the lock.
void Requests::cancel_orphans() {
  std::vector<RequestEntry> orphans;
  {
    std::lock_guard guard(lock_);
    orphans.swap(orphans_);
  }
  for (const auto& r : orphans) {
    if (r.key == KeyPlace::kSecretService && secrets_) (void)secrets_->remove(r.server, r.id);
    // Best effort: a request the server cannot withdraw now runs out by itself.
    if (r.state == NoteState::kWaiting || r.state == NoteState::kCancelled)
      (void)server_->cancel(r.server, {r.id, r.receipt, true});
  }
}

// Each server is named once, in list order. Requests are asked about for a day past expiry, so an
// end the server reports late is still learned: with expires_at 1000000, up to 1086399.
std::vector<std::string> Requests::waiting_servers(std::int64_t now) {
  std::lock_guard guard(lock_);
  std::vector<std::string> servers;
  for (const auto& r : requests_)
    if (r.state == NoteState::kWaiting && now < r.expires_at + kKeepAfterEnd &&
        std::ranges::find(servers, r.server) == servers.end())
      servers.push_back(r.server);
  return servers;
}

// Goes from the newest back, so when more than `max` wait, the oldest are the ones left out.
std::vector<NoteRef> Requests::waiting_refs(const std::string& server, std::int64_t now, std::size_t max) {
  std::lock_guard guard(lock_);
  std::vector<NoteRef> refs;
  for (auto it = requests_.rbegin(); it != requests_.rend() && refs.size() < max; ++it)
    if (it->state == NoteState::kWaiting && it->server == server && now < it->expires_at + kKeepAfterEnd)
      refs.push_back({it->id, it->receipt, true});
  return refs;
}

// Returns true if at least one request ended. Replies for requests that are not in the list or no
// longer wait are skipped, so a repeated reply cannot announce the same answer twice.
bool Requests::apply(const std::string& server, const std::vector<ReceiptAnswer>& answers) {
  std::vector<RequestEntry> answered, ended;
  json list;
  {
    std::lock_guard guard(lock_);
    for (const auto& a : answers) {
      if (a.state == NoteState::kWaiting) continue;
      auto* r = find_locked(server, a.id);
      if (!r || r->state != NoteState::kWaiting) continue;
      // A request cannot be opened or burned; anything else the server says ends it as unknown.
      const bool known = a.state == NoteState::kAnswered || a.state == NoteState::kExpired ||
                         a.state == NoteState::kCancelled;
      r->state = known ? a.state : NoteState::kUnknown;
      r->ended_at = hooks_.now();
      (r->state == NoteState::kAnswered ? answered : ended).push_back(*r);
    }
    // Nothing changed, so the file is not rewritten and no hook runs.
    if (answered.empty() && ended.empty()) return false;
    save_locked();
    list = page_list_locked();
  }
  // Only requests that ended without an answer lose their key. This stands outside the block above
  // because forget_key takes the lock itself.
  for (const auto& r : ended) forget_key(r);
  if (hooks_.changed) hooks_.changed(list);
  if (hooks_.answered)
    for (const auto& r : answered) hooks_.answered(r.server, r.id, r.text);
  return true;
}

}  // namespace hushlet
