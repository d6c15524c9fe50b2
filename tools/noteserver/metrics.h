#pragma once
// Counters for operators, in Prometheus's text format. Labels are route patterns and statuses only:
// nothing that names a note or a client.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "http_exchange.h"
#include "note_store.h"

namespace hushlet::noteserver {

class Metrics {
 public:
  void request(std::string_view route, int status, std::chrono::duration<double> took);
  void note_created() { ++created_; }
  void note_opened() { ++opened_; }
  void store_error() { ++store_errors_; }
  void rate_limited() { ++rate_limited_; }
  void receipt_read() { ++receipts_read_; }
  void note_burned() { ++burned_; }
  // A wait request: answered at once, held, or refused because the server holds too many.
  enum class Wait { answered, held, refused };
  void wait_started(Wait how);
  // A held wait ended: answered because a note changed, because its time ran out, or at shutdown;
  // or dropped because its client hung up.
  enum class WaitEnd { woken, timed_out, released, abandoned };
  void wait_ended(WaitEnd how);
  // Requests refused, and connections cut, by a short fixed label (views of strings that live as
  // long as the program).
  void refused(std::string_view reason);
  void connection_cut(std::string_view reason);

  // `expired` when the store can tell (see NoteStore::expired_notes).
  std::string render(std::optional<std::uint64_t> expired) const;

  // Upper bounds of the latency histogram's buckets, in seconds.
  static constexpr std::array<double, 11> kBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                      0.1,   0.25,   0.5,   1,     2.5};

 private:
  struct Latency {
    std::array<std::uint64_t, kBuckets.size()> le{};  // not cumulative; summed when rendered
    std::uint64_t count = 0;
    double sum = 0;
  };
  mutable std::mutex mu_;
  // Route patterns are views of strings that live as long as the program (RequestHandler::route).
  std::map<std::pair<std::string_view, int>, std::uint64_t> requests_;  // under mu_
  std::map<std::string_view, Latency> latency_;                         // under mu_
  std::map<std::string_view, std::uint64_t> refused_, cut_;             // under mu_
  std::atomic<std::uint64_t> created_{0}, opened_{0}, store_errors_{0}, rate_limited_{0};
  std::atomic<std::uint64_t> receipts_read_{0}, burned_{0};
  std::atomic<std::uint64_t> waits_answered_{0}, waits_held_{0}, waits_refused_{0};
  std::atomic<std::uint64_t> waits_woken_{0}, waits_timed_out_{0}, waits_released_{0};
  std::atomic<std::uint64_t> waits_abandoned_{0};
};

// The metrics listener's one route, GET /metrics.
class MetricsPage final : public RequestHandler {
 public:
  MetricsPage(const Metrics& metrics, const NoteStore& store) : metrics_(metrics), store_(store) {}
  std::string_view route(std::string_view method, std::string_view path) const override;
  HttpResponse handle(const HttpRequest& request) override;

 private:
  const Metrics& metrics_;
  const NoteStore& store_;
};

}  // namespace hushlet::noteserver
