#pragma once
// Receipt waits: a sender's request held until one of its notes stops waiting (opened, burned,
// expired) or a bounded time passes. A held request is a HeldAnswer, so it takes no thread; one
// worker thread re-checks the notes a change names and answers, and keeps the waits' deadlines.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http_exchange.h"
#include "metrics.h"
#include "note_store.h"

namespace hushlet::noteserver {

struct WaitOptions {
  // A held wait answers with every note still waiting after this long (the API promises 60 s).
  std::chrono::milliseconds longest{60'000};
  // Held waits at most; more are refused with 503 and Retry-After. Each also holds a connection.
  std::size_t max_held = 1000;
  // Per client (the rate limit's key): about 60 apps behind one office address each hold one, with
  // room to spare; a few clients can't take every held wait.
  std::size_t max_held_per_client = 128;
  // Per note: its sender's app holds one wait per server; more only come from copies of the token.
  std::size_t max_held_per_note = 8;
};

// A note (or a request) a wait asks about, its token already hashed.
struct WaitFor {
  std::string id;
  ReceiptHash receipt;  // empty for a token of the wrong form: such a note is unknown
  bool request = false;
};

class ReceiptWaits {
 public:
  // Listens for the store's changes until destroyed. Everything given must outlive it.
  ReceiptWaits(NoteStore& store, Metrics& metrics, WaitOptions options);
  ~ReceiptWaits();
  ReceiptWaits(const ReceiptWaits&) = delete;
  ReceiptWaits& operator=(const ReceiptWaits&) = delete;

  // 200 with every note's state at once when one is not waiting (even when no more may be held);
  // otherwise a held answer. 503 when the store fails or too many waits are held (in all, for
  // `client`, or for one of the notes). An id named twice is read once.
  HttpResponse wait(std::string_view client, std::vector<WaitFor> notes);

  // Answers every held wait now and holds no more (the server is stopping).
  void release_all();

  std::size_t held();

 private:
  struct Wait;
  using TimePoint = std::chrono::steady_clock::time_point;

  // Store reads shared by the waits looked at together: each note and token is read once.
  class Reads;

  void wake(std::string_view id);
  void work();
  // Checks the wait's notes (all of them, or those with this id); false when the store failed.
  bool check(Wait& wait, std::string_view only_id, Reads& reads);
  // Why a wait may not be held now, or empty; caller holds mu_.
  std::string_view over_cap(const Wait& wait) const;
  // A held wait whose client hung up: it goes without an answer anyone reads.
  void abandon(const std::weak_ptr<Wait>& wait);
  // Whether a checked note is no longer waiting.
  static bool settled(const Wait& wait);
  HttpResponse answer(Wait& wait);
  // When the worker must look at the wait again: its last moment, or just after a note's end.
  TimePoint next_look(const Wait& wait) const;
  // Takes the wait out and answers it; nothing happens for one answered already.
  void finish(const std::shared_ptr<Wait>& wait, HttpResponse response, Metrics::WaitEnd how);
  void forget(const std::shared_ptr<Wait>& wait);  // caller holds mu_

  NoteStore& store_;
  Metrics& metrics_;
  const WaitOptions options_;

  std::mutex mu_;
  std::condition_variable work_;
  // Every registered wait, by note; ordered, so a wait can keep its entries' iterators.
  std::multimap<std::string, std::shared_ptr<Wait>> by_id_;
  std::multimap<TimePoint, std::shared_ptr<Wait>> looks_;              // held waits, by next_look
  std::deque<std::pair<std::shared_ptr<Wait>, std::string>> woken_;  // held waits to re-check; "" all
  std::size_t held_ = 0;                                   // held waits, and by client and note
  std::map<std::string, std::size_t, std::less<>> held_by_client_, held_by_note_;
  bool stopping_ = false;
  bool quit_ = false;
  std::thread worker_;  // started with the first held wait
};

}  // namespace hushlet::noteserver
