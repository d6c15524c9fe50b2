#include "receipt_waits.h"

#include <algorithm>
#include <unordered_set>

#include "receipt.h"

namespace hushlet::noteserver {

struct ReceiptWaits::Wait {
  std::vector<WaitFor> notes;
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
  std::vector<std::multimap<std::string, std::shared_ptr<Wait>>::iterator> entries;  // in by_id_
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
  return registered_;
}

HttpResponse ReceiptWaits::wait(std::vector<WaitFor> notes) {
  auto w = std::make_shared<Wait>();
  w->notes = std::move(notes);
  w->states.resize(w->notes.size());
  w->checked.resize(w->notes.size());
  w->held = std::make_shared<HeldAnswer>(options_.longest);
  w->last = std::chrono::steady_clock::now() + options_.longest;
  {
    // Registered before the first check, so a change during it is not missed.
    std::lock_guard lock(mu_);
    if (registered_ >= options_.max_held) {
      metrics_.wait_started(Metrics::Wait::refused);
      auto res = error_response(503, "This server holds as many waits as it can: try again shortly");
      res.retry_after_seconds = 5;
      return res;
    }
    ++registered_;
    for (const auto& note : w->notes) w->entries.push_back(by_id_.emplace(note.id, w));
  }
  for (;;) {
    bool ok = check(*w, "");
    std::lock_guard lock(mu_);
    if (!ok) {
      forget(w);
      metrics_.store_error();
      return error_response(503, kStoreUnavailable);
    }
    if (settled(*w) || stopping_) {
      forget(w);
      metrics_.wait_started(Metrics::Wait::answered);
      return answer(*w);
    }
    if (w->dirty) {
      w->dirty = false;
      continue;
    }
    w->is_held = true;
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

bool ReceiptWaits::check(Wait& wait, std::string_view only_id) {
  for (std::size_t i = 0; i < wait.notes.size(); ++i) {
    const auto& note = wait.notes[i];
    if (!only_id.empty() && note.id != only_id) continue;
    std::optional<Receipt> state;
    if (!note.receipt.empty()) {
      auto read = note.request ? store_.request_receipt(note.id, note.receipt) : store_.receipt(note.id, note.receipt);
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
  for (std::size_t i = 0; i < wait.notes.size(); ++i) {
    nlohmann::json item;
    if (auto state = wait.states[i]) {
      // The lifetime left as of now, not as of the check.
      if (state->expires_in) {
        auto left = *state->expires_in - std::chrono::duration_cast<std::chrono::seconds>(now - wait.checked[i]);
        state->expires_in = std::max(left, std::chrono::seconds(0));
      }
      item = receipt_json(*state);
    } else {
      // Unknown id, wrong token or forgotten receipt alike; it will never change.
      item = {{"state", "unknown"}};
    }
    item["id"] = wait.notes[i].id;
    if (wait.notes[i].request) item["kind"] = "request";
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
    if (!woken_.empty()) {
      auto [w, id] = std::move(woken_.front());
      woken_.pop_front();
      if (w->done) continue;
      lock.unlock();
      bool ok = check(*w, id);
      if (!ok) {
        metrics_.store_error();
        finish(w, error_response(503, kStoreUnavailable), Metrics::WaitEnd::woken);
      } else if (settled(*w)) {
        finish(w, answer(*w), Metrics::WaitEnd::woken);
      }
      lock.lock();
      continue;
    }
    auto now = std::chrono::steady_clock::now();
    if (!looks_.empty() && looks_.begin()->first <= now) {
      auto w = looks_.begin()->second;
      looks_.erase(looks_.begin());
      w->has_look = false;
      lock.unlock();
      if (now >= w->last) {
        finish(w, answer(*w), Metrics::WaitEnd::timed_out);
      } else if (!check(*w, "")) {
        metrics_.store_error();
        finish(w, error_response(503, kStoreUnavailable), Metrics::WaitEnd::woken);
      } else if (settled(*w)) {
        finish(w, answer(*w), Metrics::WaitEnd::woken);
      } else {
        std::lock_guard again(mu_);
        if (!w->done) {
          w->look = looks_.emplace(next_look(*w), w);
          w->has_look = true;
        }
      }
      lock.lock();
      continue;
    }
    if (looks_.empty()) {
      work_.wait(lock);
    } else {
      // A copy: the node may go while the lock is released.
      TimePoint next = looks_.begin()->first;
      work_.wait_until(lock, next);
    }
  }
}

void ReceiptWaits::forget(const std::shared_ptr<Wait>& w) {
  if (w->done) return;
  w->done = true;
  --registered_;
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
