#include "metrics.h"

#include <cstdio>

namespace hushlet::noteserver {

void Metrics::request(std::string_view route, int status, std::chrono::duration<double> took) {
  std::lock_guard lock(mu_);
  ++requests_[{route, status}];
  Latency& l = latency_[route];
  for (std::size_t i = 0; i < kBuckets.size(); ++i) {
    if (took.count() <= kBuckets[i]) {
      ++l.le[i];
      break;
    }
  }
  ++l.count;
  l.sum += took.count();
}

std::string Metrics::render(std::optional<std::uint64_t> expired) const {
  std::string out;
  auto counter = [&out](std::string_view name, std::string_view help, std::uint64_t value) {
    out.append("# HELP ").append(name).append(" ").append(help).append("\n# TYPE ").append(name);
    out.append(" counter\n").append(name).append(" ").append(std::to_string(value)).append("\n");
  };
  counter("hushlet_notes_created_total", "Notes stored.", created_);
  counter("hushlet_notes_opened_total", "Notes handed to their reader (and deleted).", opened_);
  if (expired) counter("hushlet_notes_expired_total", "Notes dropped unread at the end of their lifetime.", *expired);
  counter("hushlet_store_errors_total", "Requests answered 503 because the store failed.", store_errors_);
  counter("hushlet_rate_limited_total", "Creates and opens refused with 429.", rate_limited_);

  auto sample = [&out](std::string_view name, std::string_view labels, const std::string& value) {
    out.append(name).append("{").append(labels).append("} ").append(value).append("\n");
  };
  auto route_label = [](std::string_view route) { return "route=\"" + std::string(route) + "\""; };
  std::lock_guard lock(mu_);
  out += "# HELP hushlet_http_requests_total Requests answered, by route pattern and status.\n"
         "# TYPE hushlet_http_requests_total counter\n";
  for (const auto& [key, value] : requests_)
    sample("hushlet_http_requests_total", route_label(key.first) + ",status=\"" + std::to_string(key.second) + "\"",
           std::to_string(value));
  out += "# HELP hushlet_http_request_duration_seconds Time from the request line to the answer.\n"
         "# TYPE hushlet_http_request_duration_seconds histogram\n";
  for (const auto& [route, l] : latency_) {
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < kBuckets.size(); ++i) {
      cumulative += l.le[i];
      char bound[32];
      std::snprintf(bound, sizeof bound, "%g", kBuckets[i]);
      sample("hushlet_http_request_duration_seconds_bucket", route_label(route) + ",le=\"" + bound + "\"",
             std::to_string(cumulative));
    }
    sample("hushlet_http_request_duration_seconds_bucket", route_label(route) + ",le=\"+Inf\"", std::to_string(l.count));
    char sum[32];
    std::snprintf(sum, sizeof sum, "%.6f", l.sum);
    sample("hushlet_http_request_duration_seconds_sum", route_label(route), sum);
    sample("hushlet_http_request_duration_seconds_count", route_label(route), std::to_string(l.count));
  }
  return out;
}

std::string_view MetricsPage::route(std::string_view method, std::string_view path) const {
  return method == "GET" && path == "/metrics" ? "/metrics" : "unmatched";
}

HttpResponse MetricsPage::handle(const HttpRequest& request) {
  if (route(request.method, request.path) != "/metrics") return error_response(404, "Not found");
  HttpResponse res;
  res.content_type = "text/plain; version=0.0.4; charset=utf-8";
  res.body = metrics_.render(store_.expired_notes());
  return res;
}

}  // namespace hushlet::noteserver
