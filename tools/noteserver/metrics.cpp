/*
 * Counts what the server does and writes the totals as Prometheus text. Request handling reports
 * events as they happen, and render() turns the running totals into one page when it is asked for.
 * The maps keyed by route or reason and the latency histograms are guarded by mu_, while the plain
 * counters are read without it, so a page is not a snapshot of one instant. MetricsPage serves
 * that page over HTTP and adds the store's own count of expired notes.
 */
#include "metrics.h"

#include <cstdio>

namespace hushlet::noteserver {

// Each distinct route becomes a label with its own counts and histogram, kept from then on, so
// callers should pass route patterns and not raw paths.
void Metrics::request(std::string_view route, int status, std::chrono::duration<double> took) {
  std::lock_guard lock(mu_);
  ++requests_[{route, status}];
  Latency& l = latency_[route];
  for (std::size_t i = 0; i < kBuckets.size(); ++i) {
    // Counts only the first bound that fits, which relies on kBuckets ascending. With bounds of
    // 0.1, 0.5 and 1, a request of 0.3 seconds adds one to 0.5 alone; one of 2 seconds lands in no
    // bucket and shows only in the count.
    if (took.count() <= kBuckets[i]) {
      ++l.le[i];
      break;
    }
  }
  ++l.count;
  l.sum += took.count();
}

// A wait counted as held needs exactly one wait_ended() later, since render() works out the waits
// held now from the difference. Answered and refused waits were never held and get none.
void Metrics::wait_started(Wait how) {
  switch (how) {
    case Wait::answered: ++waits_answered_; break;
    case Wait::held: ++waits_held_; break;
    case Wait::refused: ++waits_refused_; break;
  }
}

void Metrics::wait_ended(WaitEnd how) {
  switch (how) {
    case WaitEnd::woken: ++waits_woken_; break;
    case WaitEnd::timed_out: ++waits_timed_out_; break;
    case WaitEnd::released: ++waits_released_; break;
    case WaitEnd::abandoned: ++waits_abandoned_; break;
  }
}

// The reason is written between quotes as it stands, so it should be a short fixed word without
// quotes, backslashes or line breaks.
void Metrics::refused(std::string_view reason) {
  std::lock_guard lock(mu_);
  ++refused_[reason];
}

void Metrics::connection_cut(std::string_view reason) {
  std::lock_guard lock(mu_);
  ++cut_[reason];
}

// Builds the whole page in memory. Without a value for expired that metric is left out, not shown
// as 0, which would claim that no note had expired.
std::string Metrics::render(std::optional<std::uint64_t> expired) const {
  std::string out;
  // Writes the help line, the type line and the value, the three lines the text format uses for a
  // metric without labels.
  auto counter = [&out](std::string_view name, std::string_view help, std::uint64_t value) {
    out.append("# HELP ").append(name).append(" ").append(help).append("\n# TYPE ").append(name);
    out.append(" counter\n").append(name).append(" ").append(std::to_string(value)).append("\n");
  };
  counter("hushlet_notes_created_total", "Notes stored.", created_);
  counter("hushlet_notes_opened_total", "Notes handed to their reader (and deleted).", opened_);
  if (expired) counter("hushlet_notes_expired_total", "Notes dropped unread at the end of their lifetime.", *expired);
  counter("hushlet_store_errors_total", "Requests answered 503 because the store failed.", store_errors_);
  counter("hushlet_rate_limited_total", "Creates, opens, burns and receipt waits refused with 429.", rate_limited_);
  counter("hushlet_receipts_read_total", "Receipts read by their senders.", receipts_read_);
  counter("hushlet_notes_burned_total", "Unread notes burned by their senders.", burned_);
  counter("hushlet_receipt_waits_answered_at_once_total", "Receipt waits answered without being held.", waits_answered_);
  counter("hushlet_receipt_waits_held_total", "Receipt waits held until a note changed or their time ran out.", waits_held_);
  counter("hushlet_receipt_waits_refused_total", "Receipt waits refused with 503: the server, the client or the note held its most.", waits_refused_);
  counter("hushlet_receipt_waits_woken_total", "Held receipt waits answered because a note changed.", waits_woken_);
  counter("hushlet_receipt_waits_timed_out_total", "Held receipt waits answered with every note still waiting.", waits_timed_out_);
  counter("hushlet_receipt_waits_released_total", "Held receipt waits answered early because the server stopped.", waits_released_);
  counter("hushlet_receipt_waits_abandoned_total", "Held receipt waits dropped because their client hung up.", waits_abandoned_);
  {
    // Held now: every wait held has ended one of four ways, or is held still.
    std::uint64_t ended = waits_woken_ + waits_timed_out_ + waits_released_ + waits_abandoned_;
    // Read after the ended counts, so a wait that starts and ends between the reads can make the
    // gauge too high but not push it below zero.
    std::uint64_t held = waits_held_;
    out += "# HELP hushlet_receipt_waits_held Receipt waits held now.\n# TYPE hushlet_receipt_waits_held gauge\n";
    // The values are unsigned, so the comparison keeps a difference from wrapping to a huge
    // number: 12 held and 9 ended gives 3, while 5 and 6 would give 0.
    out += "hushlet_receipt_waits_held " + std::to_string(held > ended ? held - ended : 0) + "\n";
  }

  auto sample = [&out](std::string_view name, std::string_view labels, const std::string& value) {
    out.append(name).append("{").append(labels).append("} ").append(value).append("\n");
  };
  auto route_label = [](std::string_view route) { return "route=\"" + std::string(route) + "\""; };
  // Held to the end of the function, because the rest walks the maps; request(), refused() and
  // connection_cut() wait meanwhile.
  std::lock_guard lock(mu_);
  out += "# HELP hushlet_http_requests_total Requests answered, by route pattern and status.\n"
         "# TYPE hushlet_http_requests_total counter\n";
  for (const auto& [key, value] : requests_)
    sample("hushlet_http_requests_total", route_label(key.first) + ",status=\"" + std::to_string(key.second) + "\"",
           std::to_string(value));
  // The help and type lines appear even before any reason has been counted, so the metric is
  // announced from the first page on.
  auto by_reason = [&](std::string_view name, std::string_view help, const auto& counts) {
    out.append("# HELP ").append(name).append(" ").append(help).append("\n# TYPE ").append(name).append(" counter\n");
    for (const auto& [reason, value] : counts)
      sample(name, "reason=\"" + std::string(reason) + "\"", std::to_string(value));
  };
  by_reason("hushlet_http_refusals_total", "Requests refused, by reason (rate limit, store full or down, framing, busy).",
            refused_);
  by_reason("hushlet_connections_cut_total", "Connections the server cut, by reason (deadline, idle, over share).", cut_);
  out += "# HELP hushlet_http_request_duration_seconds Time from the request line to the answer.\n"
         "# TYPE hushlet_http_request_duration_seconds histogram\n";
  for (const auto& [route, l] : latency_) {
    // The format wants each bucket to include all faster ones, while request() stores them apart.
    // Stored counts of 2, 3 and 0 come out as 2, 5 and 5.
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < kBuckets.size(); ++i) {
      cumulative += l.le[i];
      char bound[32];
      // %g drops trailing zeros, so a bound of 0.5 is labelled 0.5 and not 0.500000.
      std::snprintf(bound, sizeof bound, "%g", kBuckets[i]);
      sample("hushlet_http_request_duration_seconds_bucket", route_label(route) + ",le=\"" + bound + "\"",
             std::to_string(cumulative));
    }
    // The last bucket takes the full count and so includes requests slower than every bound; it
    // must equal the _count line below.
    sample("hushlet_http_request_duration_seconds_bucket", route_label(route) + ",le=\"+Inf\"", std::to_string(l.count));
    char sum[32];
    std::snprintf(sum, sizeof sum, "%.6f", l.sum);
    sample("hushlet_http_request_duration_seconds_sum", route_label(route), sum);
    sample("hushlet_http_request_duration_seconds_count", route_label(route), std::to_string(l.count));
  }
  return out;
}

// Other methods and paths share one name, so stray requests cannot add labels of their own.
std::string_view MetricsPage::route(std::string_view method, std::string_view path) const {
  return method == "GET" && path == "/metrics" ? "/metrics" : "unmatched";
}

// Asks route() rather than testing the path again, so what is served and what is named cannot
// drift apart.
HttpResponse MetricsPage::handle(const HttpRequest& request) {
  if (route(request.method, request.path) != "/metrics") return error_response(404, "Not found");
  HttpResponse res;
  // The version names the Prometheus text format, not this program.
  res.content_type = "text/plain; version=0.0.4; charset=utf-8";
  res.body = metrics_.render(store_.expired_notes());
  return res;
}

}  // namespace hushlet::noteserver
