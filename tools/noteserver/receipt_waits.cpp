#include "receipt_waits.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "receipt.h"

namespace hushlet::noteserver {

struct ReceiptWaits::Wait {
  std::string client;
  std::vector<WaitFor> notes;      // each id and token once
  std::vector<std::size_t> order;  // for each note as asked, its place in `notes`
  std::shared_ptr<HeldAnswer> held;
  TimePoint last;  // answered by then, whatever happens

  std::mutex state_mu;                        // the worker writes states while release_all() reads
  std::vector<std::optional<Receipt>> states;  // as last checked; nullopt: unknown
  std::vector<TimePoint> checked;

  // Under ReceiptWaits::mu_:
  bool is_held = false;  // handed to the HTTP layer; the worker answers it
  bool dirty = false;    // a change came while the first check ran
  bool done = false;     // answered, or answered at once; no longer registered
  bool has_look = false;
  std::multimap<TimePoint, std::shared_ptr<Wait>>::iterator look;
  std::vector<std::multimap<std::string, std::shared_ptr<Wait>>::iterator> entries;  // in by_id_, one per id
};

class ReceiptWaits::Reads {
 public:
  explicit Reads(NoteStore& store) : store_(store) {}

  Result<std::optional<Receipt>> read(const WaitFor& note) {
    // Once the store failed, the rest of the round fails at once rather than each after its deadline.
    if (failed_) return fail(kStoreUnavailable);
    std::string key = (note.request ? "r/" : "n/") + note.id + '/' + note.receipt;
    if (auto it = done_.find(key); it != done_.end()) return it->second;
    auto read = note.request ? store_.request_receipt(note.id, note.receipt) : store_.watch_receipt(note.id, note.receipt);
    failed_ = !read;
    done_.emplace(std::move(key), read);
    return read;
  }

 private:
  NoteStore& store_;
  bool failed_ = false;
  std::unordered_map<std::string, Result<std::optional<Receipt>>> done_;
};

ReceiptWaits::ReceiptWaits(NoteStore& store, Metrics& metrics, WaitOptions options)
    : store_(store), metrics_(metrics), options_(options) {
  store_.on_change([this](std::string_view id) { wake(id); });
}

ReceiptWaits::~ReceiptWaits() {
  release_all();
  store_.on_change({});
  {
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  work_.notify_all();
  if (worker_.joinable()) worker_.join();
}

std::size_t ReceiptWaits::held() {
  std::lock_guard lock(mu_);
  return held_;
}

std::string_view ReceiptWaits::over_cap(const Wait& wait) const {
  if (held_ >= options_.max_held) return "waits_full";
  if (auto it = held_by_client_.find(wait.client); it != held_by_client_.end() && it->second >= options_.max_held_per_client)
    return "waits_per_client";
  for (auto entry : wait.entries)
    if (auto it = held_by_note_.find(entry->first); it != held_by_note_.end() && it->second >= options_.max_held_per_note)
      return "waits_per_note";
  return {};
}

HttpResponse ReceiptWaits::wait(std::string_view client, std::vector<WaitFor> asked) {
  auto w = std::make_shared<Wait>();
  w->client = client;
  for (auto& note : asked) {
    auto same = std::find_if(w->notes.begin(), w->notes.end(),
                             [&](const WaitFor& n) { return n.id == note.id && n.receipt == note.receipt && n.request == note.request; });
    w->order.push_back(static_cast<std::size_t>(same - w->notes.begin()));
    if (same == w->notes.end()) w->notes.push_back(std::move(note));
  }
  w->states.resize(w->notes.size());
  w->checked.resize(w->notes.size());
  w->held = std::make_shared<HeldAnswer>(options_.longest);
  w->last = std::chrono::steady_clock::now() + options_.longest;
  {
    // Registered before the first check, so a change during it is not missed.
    std::lock_guard lock(mu_);
    std::unordered_set<std::string_view> ids;
    for (const auto& note : w->notes)
      if (ids.insert(note.id).second) w->entries.push_back(by_id_.emplace(note.id, w));
  }
  for (;;) {
    Reads reads(store_);
    bool ok = check(*w, "", reads);
    std::lock_guard lock(mu_);
    if (!ok) {
      forget(w);
      metrics_.store_error();
      return error_response(503, kStoreUnavailable, "store_unavailable");
    }
    // A settled note is answered whatever the caps: it costs no slot.
    if (settled(*w) || stopping_) {
      forget(w);
      metrics_.wait_started(Metrics::Wait::answered);
      return answer(*w);
    }
    if (w->dirty) {
      w->dirty = false;
      continue;
    }
    if (auto why = over_cap(*w); !why.empty()) {
      forget(w);
      metrics_.wait_started(Metrics::Wait::refused);
      auto res = error_response(503,
                                why == "waits_full"         ? "This server holds as many waits as it can: try again shortly"
                                : why == "waits_per_client" ? "This client holds as many waits as it may: try again shortly"
                                                            : "This note has as many waits as it may: try again shortly",
                                why);
      res.retry_after_seconds = 5;
      return res;
    }
    w->is_held = true;
    ++held_;
    ++held_by_client_[w->client];
    for (auto entry : w->entries) ++held_by_note_[entry->first];
    w->held->when_abandoned([this, weak = std::weak_ptr<Wait>(w)] { abandon(weak); });
    w->look = looks_.emplace(next_look(*w), w);
    w->has_look = true;
    if (!worker_.joinable()) worker_ = std::thread([this] { work(); });
    work_.notify_one();
    metrics_.wait_started(Metrics::Wait::held);
    HttpResponse res;
    res.held = w->held;
    return res;
  }
}

bool ReceiptWaits::check(Wait& wait, std::string_view only_id, Reads& reads) {
  for (std::size_t i = 0; i < wait.notes.size(); ++i) {
    const auto& note = wait.notes[i];
    if (!only_id.empty() && note.id != only_id) continue;
    std::optional<Receipt> state;
    if (!note.receipt.empty()) {
      auto read = reads.read(note);
      if (!read) return false;
      state = *read;
    }
    std::lock_guard lock(wait.state_mu);
    wait.states[i] = state;
    wait.checked[i] = std::chrono::steady_clock::now();
  }
  return true;
}

bool ReceiptWaits::settled(const Wait& wait) {
  return std::any_of(wait.states.begin(), wait.states.end(),
                     [](const auto& s) { return !s || s->state != Receipt::State::waiting; });
}

ReceiptWaits::TimePoint ReceiptWaits::next_look(const Wait& wait) const {
  TimePoint at = wait.last;
  for (std::size_t i = 0; i < wait.states.size(); ++i) {
    // Expiry is announced by nobody: look again just after the earliest note's end.
    if (wait.states[i] && wait.states[i]->expires_in)
      at = std::min(at, wait.checked[i] + *wait.states[i]->expires_in + std::chrono::seconds(1));
  }
  return at;
}

HttpResponse ReceiptWaits::answer(Wait& wait) {
  auto now = std::chrono::steady_clock::now();
  nlohmann::json list = nlohmann::json::array();
  std::lock_guard lock(wait.state_mu);
  for (std::size_t place : wait.order) {
    nlohmann::json item;
    if (auto state = wait.states[place]) {
      // The lifetime left as of now, not as of the check.
      if (state->expires_in) {
        auto left = *state->expires_in - std::chrono::duration_cast<std::chrono::seconds>(now - wait.checked[place]);
        state->expires_in = std::max(left, std::chrono::seconds(0));
      }
      item = receipt_json(*state);
    } else {
      // Unknown id, wrong token or forgotten receipt alike; it will never change.
      item = {{"state", "unknown"}};
    }
    item["id"] = wait.notes[place].id;
    if (wait.notes[place].request) item["kind"] = "request";
    list.push_back(std::move(item));
  }
  HttpResponse res;
  res.content_type = "application/json";
  res.body = nlohmann::json{{"notes", std::move(list)}}.dump();
  return res;
}

void ReceiptWaits::wake(std::string_view id) {
  std::lock_guard lock(mu_);
  auto touch = [&](const std::shared_ptr<Wait>& w) {
    if (w->done) return;
    if (w->is_held) {
      woken_.emplace_back(w, std::string(id));
    } else {
      w->dirty = true;
    }
  };
  if (id.empty()) {
    std::unordered_set<Wait*> seen;
    for (auto& [note, w] : by_id_)
      if (seen.insert(w.get()).second) touch(w);
  } else {
    auto [from, to] = by_id_.equal_range(std::string(id));
    for (auto it = from; it != to; ++it) touch(it->second);
  }
  work_.notify_one();
}

void ReceiptWaits::work() {
  std::unique_lock lock(mu_);
  while (!quit_) {
    // Everything due is looked at in one round, so a note that many waits name is read once.
    auto now = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<Wait>> due;
    while (!looks_.empty() && looks_.begin()->first <= now) {
      due.push_back(looks_.begin()->second);
      due.back()->has_look = false;
      looks_.erase(looks_.begin());
    }
    std::vector<std::pair<std::shared_ptr<Wait>, std::string>> woken(std::make_move_iterator(woken_.begin()),
                                                                     std::make_move_iterator(woken_.end()));
    woken_.clear();
    if (due.empty() && woken.empty()) {
      if (looks_.empty()) {
        work_.wait(lock);
      } else {
        // A copy: the node may go while the lock is released.
        TimePoint next = looks_.begin()->first;
        work_.wait_until(lock, next);
      }
      continue;
    }
    lock.unlock();
    Reads reads(store_);
    // Deadlines first, so a flood of wakes never keeps a wait past its time.
    for (auto& w : due) {
      bool ok = check(*w, "", reads);
      if (now >= w->last) {
        // Looked up again rather than answered from the last check, which a lost wake leaves stale;
        // when the store fails now, the last check is the best there is.
        finish(w, answer(*w), ok && settled(*w) ? Metrics::WaitEnd::woken : Metrics::WaitEnd::timed_out);
      } else if (!ok) {
        metrics_.store_error();
        finish(w, error_response(503, kStoreUnavailable, "store_unavailable"), Metrics::WaitEnd::woken);
      } else if (settled(*w)) {
        finish(w, answer(*w), Metrics::WaitEnd::woken);
      } else {
        std::lock_guard again(mu_);
        if (!w->done && !w->has_look) {
          w->look = looks_.emplace(next_look(*w), w);
          w->has_look = true;
        }
      }
    }
    for (auto& [w, id] : woken) {
      if (!check(*w, id, reads)) {
        metrics_.store_error();
        finish(w, error_response(503, kStoreUnavailable, "store_unavailable"), Metrics::WaitEnd::woken);
      } else if (settled(*w)) {
        finish(w, answer(*w), Metrics::WaitEnd::woken);
      }
    }
    lock.lock();
  }
}

void ReceiptWaits::forget(const std::shared_ptr<Wait>& w) {
  if (w->done) return;
  w->done = true;
  if (w->is_held) {
    --held_;
    auto less = [](auto& map, const std::string& key) {
      if (auto it = map.find(key); it != map.end() && --it->second == 0) map.erase(it);
    };
    less(held_by_client_, w->client);
    for (auto entry : w->entries) less(held_by_note_, entry->first);
  }
  for (auto entry : w->entries) by_id_.erase(entry);
  w->entries.clear();
  if (w->has_look) {
    looks_.erase(w->look);
    w->has_look = false;
  }
}

void ReceiptWaits::finish(const std::shared_ptr<Wait>& w, HttpResponse response, Metrics::WaitEnd how) {
  {
    std::lock_guard lock(mu_);
    if (w->done) return;
    forget(w);
  }
  metrics_.wait_ended(how);
  w->held->answer(std::move(response));
}

void ReceiptWaits::abandon(const std::weak_ptr<Wait>& weak) {
  auto w = weak.lock();
  if (!w) return;
  // Nobody reads this; it only lets the HTTP layer resume and close the connection.
  finish(w, error_response(503, "The client hung up", "hung_up"), Metrics::WaitEnd::abandoned);
}

void ReceiptWaits::release_all() {
  std::vector<std::shared_ptr<Wait>> held;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    std::unordered_set<Wait*> seen;
    for (auto& [note, w] : by_id_)
      if (w->is_held && seen.insert(w.get()).second) held.push_back(w);
  }
  for (auto& w : held) finish(w, answer(*w), Metrics::WaitEnd::released);
}

}  // namespace hushlet::noteserver
