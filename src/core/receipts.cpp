/*
 * Keeps the list of shared notes and runs one background thread that asks servers how those notes
 * ended. Sharing adds a note through record(), which saves it and wakes or restarts the watcher;
 * run() then calls watch_once() in a loop, and apply() writes the answers into the list, saves it
 * and raises notices. burn() ends a note from the caller's side and passes all but a confirmed
 * burn through the same apply(). The list and the watcher's bookkeeping are guarded by lock_,
 * which is released during network calls and before the changed and notify hooks run. join() comes
 * before start(), and after stop() the watcher cannot be started again.
 */
#include "core/receipts.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>

#include "core/files.h"

namespace hushlet {
namespace {

// An answer that changes nothing, sooner than this, is a server not holding the wait: treated as
// a failure, so it cannot spin the watcher.
constexpr auto kShortestQuietAnswer = std::chrono::seconds(1);

// Rounds down to whole units: 119 seconds gives "1 minute", 7199 seconds gives "1 hour".
std::string span_words(std::int64_t seconds) {
  if (seconds < 60) return "less than a minute";
  const std::int64_t minutes = seconds / 60;
  if (minutes < 60) return std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes");
  const std::int64_t hours = minutes / 60;
  return std::to_string(hours) + (hours == 1 ? " hour" : " hours");
}

// Whole hours are named as hours, anything else as minutes rounded to the nearest: 7200 gives "2
// hours", 5400 gives "90 minutes". The floor of one keeps 20 seconds from reading "0 minutes".
std::string lifetime_words(std::uint64_t seconds) {
  if (seconds % 3600 == 0 && seconds > 0) return std::to_string(seconds / 3600) + (seconds == 3600 ? " hour" : " hours");
  const std::uint64_t minutes = std::max<std::uint64_t>(1, (seconds + 30) / 60);
  return std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes");
}

}  // namespace

std::pair<std::string, std::string> opened_notice(std::int64_t created_at, std::int64_t opened_at) {
  return {"Your secret note was opened",
          "Opened " + span_words(std::max<std::int64_t>(0, opened_at - created_at)) + " after you shared it."};
}

std::pair<std::string, std::string> expired_notice(std::uint64_t ttl_seconds) {
  return {"Your secret note expired unread", "No one opened it within its " + lifetime_words(ttl_seconds) + "."};
}

// Failures 1 to 4 give 60, 120, 240 and 480 seconds; the fifth would give 960 and is cut to 900.
// Capping the doublings at 4 also keeps the shift small however long a server stays down.
std::chrono::seconds backoff_after(unsigned failures) {
  const unsigned doublings = std::min(failures == 0 ? 0u : failures - 1, 4u);
  return std::min(std::chrono::seconds(60) * (1 << doublings), std::chrono::seconds(15 * 60));
}

// hooks.now must be set, since it is called here without a check; the other two hooks may be
// empty. What prune() drops here reaches the file only with the next save.
Receipts::Receipts(std::filesystem::path file, std::unique_ptr<ReceiptServer> server, ReceiptHooks hooks)
    : file_(std::move(file)), server_(std::move(server)), hooks_(std::move(hooks)) {
  if (auto text = read_whole(file_, kMaxSentFileBytes)) sent_ = sent_file_from_text(*text);
  prune(sent_.notes, hooks_.now());
}

Receipts::~Receipts() { stop(); }

// The pointer is not owned, so the participant must stay alive as long as the watcher may run.
void Receipts::join(WaitParticipant* participant) {
  std::lock_guard guard(lock_);
  participant_ = participant;
}

// Covers both states of the watcher: a wait under way is interrupted so that the next round
// collects the items afresh, and a sleeping watcher is notified to check again.
void Receipts::rewatch() {
  bool restart_wait = false;
  {
    std::lock_guard guard(lock_);
    restart_wait = in_wait_;
  }
  if (restart_wait) server_->interrupt();
  wake_.notify_all();
}

// A second call does nothing while the thread exists, and stopping_ is never reset, so a call
// after stop() does nothing either.
void Receipts::start() {
  std::lock_guard guard(lock_);
  if (thread_.joinable() || stopping_) return;
  thread_ = std::thread([this] { run(); });
}

// The flag is set before the wake-up and the interrupt, so whichever one reaches the watcher, it
// finds stopping_ true and leaves its loop. An interrupt also holds for the next wait, which
// covers a watcher that has chosen its notes but not yet begun to wait.
void Receipts::stop() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  server_->interrupt();
  // A thread cannot join itself, so a call made on the watcher's own thread skips the join.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Receipts::run() {
  std::unique_lock guard(lock_);
  while (!stopping_) {
    if (!any_waiting_locked(hooks_.now())) {
      // No timer: record() wakes it when a note starts waiting.
      wake_.wait(guard, [this] { return stopping_ || any_waiting_locked(hooks_.now()); });
      continue;
    }
    // watch_once() takes lock_ itself, and the mutex is not recursive, so it must be free here.
    guard.unlock();
    const auto pause = watch_once();
    guard.lock();
    // Only stopping cuts this pause short. A pause of zero, or none, goes straight to the next
    // round.
    if (pause && pause->count() > 0) wake_.wait_for(guard, *pause, [this] { return stopping_; });
  }
}

// Uses the same test for a waiting note as watch_once(). The two must agree: if this said yes
// while watch_once() found no server, run() would loop without sleeping. Notes stay watched for
// kKeepAfterEnd past their expiry, so a late answer can still be applied.
bool Receipts::any_waiting_locked(std::int64_t now) const {
  return std::ranges::any_of(sent_.notes, [now](const SentNote& n) {
           return n.state == NoteState::kWaiting && now < n.expires_at + kKeepAfterEnd;
         }) ||
         (participant_ && !participant_->waiting_servers(now).empty());
}

// The caller holds lock_.
void Receipts::save_locked() {
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  (void)::chmod(file_.parent_path().c_str(), 0700);
  // A failed save keeps the list in memory; the next change tries again.
  (void)replace_file(file_, sent_file_text(sent_), write_all, 0600);
}

// Call without lock_ held, so that the hook may call back into methods such as list().
void Receipts::announce(const nlohmann::json& list) {
  if (hooks_.changed) hooks_.changed(list);
}

void Receipts::record(const std::string& server, const std::string& id, const std::optional<std::string>& receipt,
                      std::uint64_t ttl_seconds, std::string_view source) {
  const std::int64_t now = hooks_.now();
  SentNote note;
  note.id = id;
  note.server = server;
  note.created_at = now;
  // The lifetime is capped at ten years before the signed conversion, so a huge value cannot
  // overflow the sum; ttl_seconds itself is kept as given.
  note.expires_at = now + static_cast<std::int64_t>(std::min<std::uint64_t>(ttl_seconds, 10ull * 365 * 86400));
  note.ttl_seconds = ttl_seconds;
  note.source = source == "capture" ? "capture" : "window";
  // An id or token that could not stand in a request is not asked about.
  const bool tracked = receipt && is_url_token(*receipt) && is_url_token(id);
  note.receipt = tracked ? *receipt : "";
  note.state = tracked ? NoteState::kWaiting : NoteState::kUntracked;
  // A note with an unusable id is dropped altogether, not even listed as untracked.
  if (!is_note_id(id)) return;
  nlohmann::json list;
  bool restart_wait = false;
  {
    std::lock_guard guard(lock_);
    sent_.notes.push_back(std::move(note));
    prune(sent_.notes, now);
    save_locked();
    list = page_list(sent_.notes, tags_);
    restart_wait = tracked && in_wait_;
  }
  announce(list);
  // The wait under way does not know the new note: ask again with it.
  if (restart_wait) server_->interrupt();
  if (tracked) wake_.notify_all();
}

nlohmann::json Receipts::list() {
  std::lock_guard guard(lock_);
  return page_list(sent_.notes, tags_);
}

bool Receipts::notify_opened() {
  std::lock_guard guard(lock_);
  return sent_.notify_opened;
}

// Unlike save_locked(), a failed write is reported and the old value restored, so memory and the
// caller's view agree.
Result<bool> Receipts::set_notify_opened(bool on) {
  std::lock_guard guard(lock_);
  const bool before = sent_.notify_opened;
  sent_.notify_opened = on;
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  if (auto saved = replace_file(file_, sent_file_text(sent_), write_all, 0600); !saved) {
    sent_.notify_opened = before;
    return fail(saved.error());
  }
  return on;
}

Result<nlohmann::json> Receipts::burn(std::uint64_t server_tag, const std::string& id) {
  NoteRef ref;
  std::string server;
  {
    std::lock_guard guard(lock_);
    const std::string* address = tags_.server(server_tag);
    // An unknown server tag gives a null address, which matches nothing and ends in the same
    // refusal as a note that is no longer waiting.
    auto it = std::ranges::find_if(sent_.notes, [&](const SentNote& n) { return address && n.server == *address && n.id == id; });
    if (it == sent_.notes.end() || it->state != NoteState::kWaiting) return fail("This note can no longer be burned.");
    ref = {it->id, it->receipt};
    server = it->server;
  }
  auto answer = server_->burn(server, ref);
  if (!answer) return fail(answer.error());
  switch (answer->outcome) {
    case BurnOutcome::kBurned: {
      nlohmann::json list;
      {
        std::lock_guard guard(lock_);
        // lock_ was free during the request, so the watcher may have ended the note meanwhile;
        // only one still waiting is marked burned.
        for (auto& n : sent_.notes)
          if (n.id == id && n.server == server && n.state == NoteState::kWaiting) {
            n.state = NoteState::kBurned;
            n.ended_at = hooks_.now();
          }
        save_locked();
        list = page_list(sent_.notes, tags_);
      }
      announce(list);
      return list;
    }
    case BurnOutcome::kTooLate: {
      // The server says how it ended; without a state it can be read, nothing is known, and nothing
      // is announced as if it had been opened.
      ReceiptAnswer ended = answer->state.value_or(ReceiptAnswer{"", NoteState::kUnknown, std::nullopt});
      // apply() skips waiting entries, so without this change a contradictory answer would leave
      // the note waiting.
      if (ended.state == NoteState::kWaiting) ended.state = NoteState::kUnknown;
      ended.id = id;
      apply(server, {ended});
      switch (ended.state) {
        case NoteState::kUnknown: return fail("The note server did not say what became of this note.");
        case NoteState::kExpired: return fail("This note already expired unread.");
        case NoteState::kBurned: return fail("This note was already burned.");
        default: return fail("This note was already opened.");
      }
    }
    case BurnOutcome::kUnknown:
      // Gone from the server, however it went: the link opens nothing now, so there is nothing left
      // to burn. Only this ends a note whose burn was not confirmed; a failure keeps "Burn now".
      apply(server, {ReceiptAnswer{id, NoteState::kUnknown, std::nullopt}});
      break;
  }
  return fail("The note server no longer has this note.");
}

std::optional<std::chrono::seconds> Receipts::watch_once() {
  std::string server;
  bool multi_server = false;
  std::vector<NoteRef> refs;
  {
    std::lock_guard guard(lock_);
    const std::int64_t now = hooks_.now();
    std::vector<std::string> servers;
    for (const auto& n : sent_.notes)
      if (n.state == NoteState::kWaiting && now < n.expires_at + kKeepAfterEnd &&
          std::ranges::find(servers, n.server) == servers.end())
        servers.push_back(n.server);
    if (participant_)
      for (auto& s : participant_->waiting_servers(now))
        if (std::ranges::find(servers, s) == servers.end()) servers.push_back(std::move(s));
    if (servers.empty()) return std::nullopt;
    std::vector<std::string> ready;
    std::int64_t soonest = std::numeric_limits<std::int64_t>::max();
    for (auto& s : servers) {
      auto at = retry_at_.find(s);
      if (at == retry_at_.end() || at->second <= now) {
        ready.push_back(s);
      } else {
        soonest = std::min(soonest, at->second);
      }
    }
    // Every server is backing off: with now at 1000 and retries due at 1060 and 1240, the pause is
    // 60 seconds.
    if (ready.empty()) return std::chrono::seconds(soonest - now);
    // Servers take turns, so notes on one cannot starve those on another.
    server = ready[turn_++ % ready.size()];
    multi_server = servers.size() > 1;
    // Newest first; past one wait's worth, rounds take turns over the rest, so every note is watched.
    std::vector<NoteRef> all;
    for (auto it = sent_.notes.rbegin(); it != sent_.notes.rend(); ++it)
      if (it->state == NoteState::kWaiting && it->server == server && now < it->expires_at + kKeepAfterEnd)
        all.push_back({it->id, it->receipt});
    // With 120 waiting notes and 50 to a wait, rounds start at 0, 50 and 100; the last takes 20
    // and leaves 120, which is past the end and wraps to 0.
    std::size_t& from = next_from_[server];
    if (from >= all.size()) from = 0;
    for (std::size_t i = from; i < all.size() && refs.size() < kMaxWaitNotes; ++i) refs.push_back(all[i]);
    from = all.size() > kMaxWaitNotes ? from + refs.size() : 0;
    if (participant_ && refs.size() < kMaxWaitNotes)
      for (auto& r : participant_->waiting_refs(server, now, kMaxWaitNotes - refs.size())) refs.push_back(std::move(r));
    // Set under the same lock that chose the notes, so a record() after this point sees it and
    // interrupts the wait that lacks its note.
    in_wait_ = true;
  }
  const auto asked = std::chrono::steady_clock::now();
  auto answer = server_->wait(server, refs);
  {
    std::lock_guard guard(lock_);
    in_wait_ = false;
  }
  // An interrupt is not a failure: no backoff is counted, and the next round starts at once with a
  // fresh choice of notes.
  if (!answer && answer.error() == kInterrupted) return std::chrono::seconds(0);
  bool changed = false;
  if (answer) {
    // Requests go to their own list: by the kind the server names, else by what was asked.
    auto asked_request = [&](const ReceiptAnswer& a) {
      if (a.request) return true;
      bool request = false, note = false;
      for (const auto& r : refs)
        if (r.id == a.id) (r.request ? request : note) = true;
      // An id asked about as both kinds, or not asked about at all, is treated as a note.
      return request && !note;
    };
    std::vector<ReceiptAnswer> notes, requests;
    for (auto& a : *answer) (asked_request(a) ? requests : notes).push_back(std::move(a));
    changed = apply(server, notes);
    // The participant's apply() stands first so that it runs even when a note has already changed.
    if (!requests.empty() && participant_) changed = participant_->apply(server, requests) || changed;
  }
  std::lock_guard guard(lock_);
  if (!answer || (!changed && std::chrono::steady_clock::now() - asked < kShortestQuietAnswer))
  {
    // A missing counter starts at zero, so the first failure gives one minute.
    auto pause = backoff_after(++failures_[server]);
    retry_at_[server] = hooks_.now() + pause.count();
    // The other servers' notes go on meanwhile; the next round finds out which may be asked.
    return multi_server ? std::chrono::seconds(0) : pause;
  }
  failures_.erase(server);
  retry_at_.erase(server);
  return std::chrono::seconds(0);
}

// Only notes still waiting are matched, so a repeated answer changes nothing and brings no second
// notice.
bool Receipts::apply(const std::string& server, const std::vector<ReceiptAnswer>& answers) {
  std::vector<std::pair<std::string, std::string>> notices;
  nlohmann::json list;
  {
    std::lock_guard guard(lock_);
    const std::int64_t now = hooks_.now();
    bool changed = false;
    for (const auto& a : answers) {
      if (a.state == NoteState::kWaiting) continue;
      auto it = std::ranges::find_if(sent_.notes, [&](const SentNote& n) {
        return n.id == a.id && n.server == server && n.state == NoteState::kWaiting;
      });
      if (it == sent_.notes.end()) continue;
      // With a share at 1000 and now at 1060, a reported open at 990 becomes 1000, one at 1100
      // becomes 1060, and a missing one becomes 1060. Taking the later of now and created_at as
      // the upper bound keeps the range valid for std::clamp if the local clock was set back.
      it->state = a.state;
      // A server clock that runs ahead or behind cannot put the open before the share or in the future.
      it->ended_at = a.state == NoteState::kOpened ? std::clamp(a.opened_at.value_or(now), it->created_at, std::max(now, it->created_at))
                                                   : now;
      changed = true;
      if (a.state == NoteState::kOpened) notices.push_back(opened_notice(it->created_at, it->ended_at));
      if (a.state == NoteState::kExpired) notices.push_back(expired_notice(it->ttl_seconds));
    }
    if (!changed) return false;
    save_locked();
    list = page_list(sent_.notes, tags_);
    // The setting silences expiry notices as well as opened ones; the list change is announced
    // regardless.
    if (!sent_.notify_opened) notices.clear();
  }
  announce(list);
  if (hooks_.notify)
    for (const auto& [title, body] : notices) hooks_.notify(title, body);
  return true;
}

}  // namespace hushlet
