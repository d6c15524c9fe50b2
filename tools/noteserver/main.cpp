// hushlet-noteserver: stores sealed notes for their lifetime and hands each out once.
// Logs nothing about notes: the access log names routes and statuses, never ids or envelopes.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <memory>

#include "memory_store.h"
#include "metrics.h"
#include "note_api.h"
#include "pages.h"
#include "redis_config.h"
#include "redis_rate_limiter.h"
#include "server_options.h"

using namespace hushlet::noteserver;

namespace {

// Whether Redis (or a sentinel) answered and refused us: waiting will not mend the settings.
bool refused_us(const std::string& why) {
  return why.find("refused the credentials") != std::string::npos || why.find("asks for a password") != std::string::npos;
}

// A log rotation sends HUP; the log is standard error, so there is nothing to reopen.
void log_hangup_ignored() {
  std::fprintf(stderr, "hushlet-noteserver: HUP ignored (the log is standard error; nothing to reopen)\n");
  std::fflush(stderr);
}

// Checks Redis every second until it answers, logging why it does not when that changes and at
// least every minute. Returns the stop signal (TERM or INT) when one comes first, -1 when Redis
// refused our credentials, else 0.
int wait_for_redis(RedisStore* redis, const sigset_t& stop_signals) {
  std::string last_why;
  auto logged = std::chrono::steady_clock::now();
  for (auto pause = std::chrono::seconds(0); redis; pause = std::chrono::seconds(1)) {
    timespec timeout{pause.count(), 0};
    if (int signal = sigtimedwait(&stop_signals, nullptr, &timeout); signal == SIGHUP) {
      log_hangup_ignored();
    } else if (signal > 0) {
      return signal;
    }
    auto checked = redis->check();
    if (checked) {
      if (!last_why.empty()) std::fprintf(stderr, "hushlet-noteserver: Redis answers now; ready\n");
      return 0;
    }
    if (refused_us(checked.error())) {
      std::fprintf(stderr, "hushlet-noteserver: %s\n", checked.error().c_str());
      return -1;
    }
    auto now = std::chrono::steady_clock::now();
    if (checked.error() != last_why || now - logged >= std::chrono::minutes(1)) {
      std::fprintf(stderr, "hushlet-noteserver: not ready, retrying every second: %s\n", checked.error().c_str());
      last_why = checked.error();
      logged = now;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse_server_options(argc, argv, [](const char* name) { return std::getenv(name); });
  if (!options) {
    if (!options.error().empty()) std::fprintf(stderr, "hushlet-noteserver: %s\n", options.error().c_str());
    std::fputs(kServerUsage, stderr);
    return 2;
  }
  // A peer that hangs up must not end the process (hiredis writes with plain write()).
  signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<NoteStore> store;
  std::unique_ptr<RateLimiter> limiter, read_limiter;
  RedisStore* redis_waiting = nullptr;  // until Redis has answered once
  unsigned per_minute = options->rate_limit_per_minute;
  if (!wants_redis(options->redis)) {
    store = std::make_unique<MemoryStore>(std::chrono::steady_clock::now, std::chrono::system_clock::now, options->memory_store);
    if (per_minute > 0) limiter = std::make_unique<MemoryRateLimiter>(per_minute);
    if (per_minute > 0) read_limiter = std::make_unique<MemoryRateLimiter>(per_minute * kReadsPerLimitedRequest);
  } else {
    auto redis_options = hushlet::noteserver::redis_options(options->redis);
    if (!redis_options) {
      std::fprintf(stderr, "hushlet-noteserver: %s\n", redis_options.error().c_str());
      return 2;
    }
    // Redis may come up after the server (a reboot starts both at once): the server starts anyway,
    // not ready on /readyz until Redis answers, rather than exiting into a restart loop.
    auto redis = RedisStore::create(std::move(*redis_options));
    redis_waiting = redis.get();
    // Counted in Redis, so several servers on one Redis count a client once.
    if (per_minute > 0) limiter = std::make_unique<RedisRateLimiter>(*redis, per_minute);
    if (per_minute > 0)
      read_limiter = std::make_unique<RedisRateLimiter>(*redis, per_minute * kReadsPerLimitedRequest, "hushlet:rate:read:");
    store = std::move(redis);
  }
  auto pages = Pages::load(hushlet::pages::assets(), options->create_page);
  if (!pages) {
    std::fprintf(stderr, "hushlet-noteserver: %s\n", pages.error().c_str());
    return 1;
  }

  // Signals are taken by sigwait below rather than a handler, so stopping runs in ordinary code.
  // Blocked before any thread starts, so every thread inherits the mask. SIGHUP is taken too but
  // never stops the server: log rotation sends it, and the log goes to standard error, which has
  // nothing to reopen; only TERM and INT stop it.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  Metrics metrics;
  NoteApi api(*store, *pages, metrics, limiter.get(), options->waits, read_limiter.get());
  HttpServerOptions http = options->http;
  http.metrics = &metrics;
  auto server = HttpServer::start(api, http);
  if (!server) {
    std::fprintf(stderr, "hushlet-noteserver: %s\n", server.error().c_str());
    return 1;
  }

  MetricsPage metrics_page(metrics, *store);
  std::unique_ptr<HttpServer> metrics_server;
  if (options->metrics) {
    HttpServerOptions m;
    m.host = options->metrics->first;
    m.port = options->metrics->second;
    limit_for_metrics(m.limits);
    auto started = HttpServer::start(metrics_page, m);
    if (!started) {
      std::fprintf(stderr, "hushlet-noteserver: metrics: %s\n", started.error().c_str());
      return 1;
    }
    metrics_server = std::move(*started);
    std::fprintf(stderr, "hushlet-noteserver: metrics on http://%s:%d/metrics\n", m.host.c_str(),
                 metrics_server->port());
  }
  std::fprintf(stderr, "hushlet-noteserver: listening on http://%s:%d (%s store)\n", http.host.c_str(),
               (*server)->port(), wants_redis(options->redis) ? "redis" : "memory");
  std::fflush(stderr);

  int signal = wait_for_redis(redis_waiting, stop_signals);
  if (signal < 0) {
    (*server)->stop(std::chrono::milliseconds(0));
    return 1;
  }
  if (signal == 0)
    while (sigwait(&stop_signals, &signal) == 0 && signal == SIGHUP) log_hangup_ignored();
  std::fprintf(stderr, "hushlet-noteserver: stopping on %s\n", sigabbrev_np(signal));
  std::fflush(stderr);
  // Stops accepting at once; requests under way get the grace period, then every connection closes.
  (*server)->stop(options->shutdown_grace);
  if (metrics_server) metrics_server->stop(std::chrono::milliseconds(0));
  return 0;
}
