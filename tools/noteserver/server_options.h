#pragma once
// The server's settings: each from its flag, else from its environment variable, else the default.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "http_server.h"
#include "receipt_waits.h"
#include "memory_store.h"
#include "redis_config.h"
#include "shell/result.h"

namespace hushlet::noteserver {

struct ServerOptions {
  ServerOptions() {
    http.port = 8787;
    http.access_log = true;
  }

  HttpServerOptions http;
  RedisFlags redis;  // none given: memory store; views of argv or the environment
  unsigned rate_limit_per_minute = 60;  // 0: off
  WaitOptions waits;
  MemoryStoreLimits memory_store;
  std::optional<std::pair<std::string, int>> metrics;  // where /metrics listens; off when empty
  std::chrono::milliseconds shutdown_grace{10'000};
  bool create_page = true;  // the sharing page at `/`; off, it says notes are made with the app
};

using Environment = std::function<const char*(const char* name)>;

// Fails with the sentence to show above the usage; an empty sentence for --help.
Result<ServerOptions> parse_server_options(int argc, const char* const* argv, const Environment& env);

extern const char kServerUsage[];

// Where the metrics listener's limits differ from the public one's: a scraper needs one connection
// at a time, so a few per address and idle ones cut soon, and one address can't hold the listener
// (its oldest idle connection makes room for its next).
void limit_for_metrics(HttpLimits& limits);


}  // namespace hushlet::noteserver
