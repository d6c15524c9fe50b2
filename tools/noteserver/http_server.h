#pragma once
// The HTTP layer, on libmicrohttpd: non-blocking sockets served by a few poll threads, so a slow
// client holds a connection slot, never a thread, and requests that wait on the store run on worker
// threads of their own. On top of what the library bounds (header bytes, inactivity), every request
// gets a deadline for its headers and one for its body, enforced by a watchdog that cuts
// connections past theirs; connections are shared out per client (connection_share.h), bodies are
// buffered within a budget (body_budget.h), and framing a proxy could read differently is refused.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "client_address.h"
#include "http_exchange.h"
#include "metrics.h"
#include "shell/result.h"

namespace hushlet::noteserver {

struct HttpLimits {
  unsigned threads = 2;
  unsigned max_connections = 1024;
  unsigned max_connections_per_client = 64;  // per peer, IPv6 by /64; trusted proxies are exempt; 0: off
  std::size_t max_header_bytes = 32 * 1024;  // request line and headers together
  std::size_t max_body_bytes = 1024 * 1024;
  // Bodies being received, all clients together; one client may hold a sixteenth (at least one body).
  std::size_t max_buffered_body_bytes = 64 * 1024 * 1024;
  unsigned workers = 16;  // threads for the requests that wait on the store
  std::chrono::milliseconds header_timeout{10'000};  // from connecting, or the previous answer, to the last header
  std::chrono::milliseconds body_timeout{30'000};    // from the last header to the answer sent
};

struct HttpServerOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
  HttpLimits limits;
  TrustedProxies trusted_proxies;            // see client_key()
  Metrics* metrics = nullptr;                // requests by route and status, and their latency
  bool access_log = false;                   // one line per request on standard error
};

class HttpServer {
 public:
  // Listens at once; a second server cannot share the address (no SO_REUSEPORT).
  static Result<std::unique_ptr<HttpServer>> start(RequestHandler& handler, HttpServerOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const;
  // Stops accepting, lets the requests under way finish for up to `grace`, then closes every
  // connection. Safe to call more than once.
  void stop(std::chrono::milliseconds grace);

  struct State;

 private:
  explicit HttpServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace hushlet::noteserver
