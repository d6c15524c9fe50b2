#pragma once
// Where sealed notes wait for their one reader, and requests for a secret for their one answer.
// Every store hands a note or an answer out at most once, even to concurrent takers, and never
// after its lifetime.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shell/result.h"

namespace hushlet::noteserver {

// Time as the stores and limits see it; tests pass a fake one.
using Clock = std::function<std::chrono::steady_clock::time_point()>;
// The calendar time a receipt reports ("openedAt").
using WallClock = std::function<std::chrono::system_clock::time_point()>;

struct Note {
  std::string envelope;  // compact JSON, opaque to the store
  bool has_password = false;
};

// What may be said about a live note without consuming it.
struct NoteInfo {
  bool has_password = false;
  // Lifetime left, in whole seconds rounded down; unknown when the store can't tell.
  std::optional<std::chrono::seconds> expires_in;
};

// What the sender may learn about a note, or the requester about a request: never its content.
// A note is waiting, then opened, burned or expired; a request is waiting, then answered (and
// fetched), cancelled or expired.
struct Receipt {
  enum class State { waiting, opened, expired, burned, answered, fetched, cancelled };
  State state = State::waiting;
  std::optional<std::chrono::seconds> expires_in{};                   // waiting: lifetime left, rounded down
  std::optional<std::chrono::system_clock::time_point> opened_at{};  // opened, or answered
};

// The answer (503) when a store call fails.
inline constexpr char kStoreUnavailable[] = "Note storage is unavailable";

// A receipt is kept this long after its note was opened, burned or expired, then forgotten.
inline constexpr std::chrono::hours kReceiptKept{24};

// SHA-256 of a receipt token: the stores keep this, never the token.
using ReceiptHash = std::string;  // 32 bytes

// The answer to a burn: burned now, or the state that kept the note from being burned.
struct BurnOutcome {
  bool burned = false;
  Receipt receipt;  // when not burned
};

// Where a store keeps its change listener: set and cleared while other threads announce.
class ChangeAnnouncer {
 public:
  void set(std::function<void(std::string_view)> listener) {
    std::lock_guard lock(mu_);
    listener_ = std::move(listener);
  }
  // Under the lock, so a listener is never called after it was cleared.
  void announce(std::string_view id) {
    std::lock_guard lock(mu_);
    if (listener_) listener_(id);
  }

 private:
  std::mutex mu_;
  std::function<void(std::string_view)> listener_;
};

// The failure a store gives when it holds all it may: answered 503 with its own reason.
inline constexpr char kStoreFull[] = "Note storage is full";

// What an answer to a request came to.
enum class AnswerOutcome {
  stored,            // kept for the requester
  already_answered,  // someone answered first
  gone,              // no such request: never there, expired or cancelled
};

// A fetch of a request's answer: the answer, taken now; or none, and the receipt saying why.
struct FetchOutcome {
  std::optional<std::string> answer;
  Receipt receipt;
};

// Requests wait empty: their public key and text ride in the link's fragment, never here. An
// answer lives no longer than its request's lifetime; a receipt is kept as a note's is.
class RequestStore {
 public:
  virtual ~RequestStore() = default;

  // As put() for notes.
  virtual Result<bool> put_request(const std::string& id, std::chrono::seconds ttl, const ReceiptHash& receipt) = 0;
  // Keeps the first answer to a waiting request, in the step that marks it answered.
  virtual Result<AnswerOutcome> answer_request(const std::string& id, const std::string& answer) = 0;
  // As receipt() for notes.
  virtual Result<std::optional<Receipt>> request_receipt(const std::string& id, const ReceiptHash& receipt) = 0;
  // The answer, removed in the step that marks the request fetched; nullopt as for receipt().
  virtual Result<std::optional<FetchOutcome>> fetch_answer(const std::string& id, const ReceiptHash& receipt) = 0;
  // Ends a waiting or answered request (its answer unread goes with it), as burn() does a note.
  virtual Result<std::optional<BurnOutcome>> cancel_request(const std::string& id, const ReceiptHash& receipt) = 0;
};

class NoteStore : public RequestStore {
 public:
  ~NoteStore() override = default;

  // False when the id is already taken (the caller draws another one); fails with kStoreFull when
  // full. The receipt is stored in the same step.
  virtual Result<bool> put(const std::string& id, const Note& note, std::chrono::seconds ttl,
                           const ReceiptHash& receipt) = 0;

  // What a live note's reader is told before reading it; nullopt when it is gone. Does not consume
  // the note.
  virtual Result<std::optional<NoteInfo>> peek(const std::string& id) = 0;

  // The envelope, removed in the same step that marks its receipt opened; nullopt when it is gone.
  virtual Result<std::optional<std::string>> take(const std::string& id) = 0;

  // The note's receipt when `receipt` is its token's hash (compared in constant time); nullopt for
  // an unknown id, a wrong token and a forgotten receipt alike.
  virtual Result<std::optional<Receipt>> receipt(const std::string& id, const ReceiptHash& receipt) = 0;

  // receipt() for someone who will wait for the note to change: a store that announces changes
  // only for notes waited on (on_change) learns of this one.
  virtual Result<std::optional<Receipt>> watch_receipt(const std::string& id, const ReceiptHash& hash) {
    return receipt(id, hash);
  }

  // Deletes an unread note and marks its receipt burned, in one step; nullopt as for receipt().
  virtual Result<std::optional<BurnOutcome>> burn(const std::string& id, const ReceiptHash& receipt) = 0;

  // Called with a note's or a request's id whenever its receipt changes by an open, a burn, an
  // answer, a fetch or a cancel, on any server sharing the store (expiry is not announced: a
  // waiter knows the deadline). An empty id means any note may have changed (announcements may
  // have been missed). Set before serving and
  // cleared (an empty function) before the listener goes; called from any thread, never under the
  // store's own locks.
  using ChangeListener = std::function<void(std::string_view id)>;
  virtual void on_change(ChangeListener listener) = 0;

  // Whether a call may wait on another process (a network round trip): such calls are made from
  // worker threads, never from the HTTP threads.
  virtual bool remote() const { return true; }

  // Whether the store answers now (for readiness checks); the failure says why not.
  virtual Result<void> ping() = 0;

  // Notes dropped unread at the end of their lifetime since start, when the store can tell (Redis
  // expires keys by itself and doesn't say).
  virtual std::optional<std::uint64_t> expired_notes() const { return std::nullopt; }
};

}  // namespace hushlet::noteserver
