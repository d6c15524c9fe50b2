// hushlet-noteserver: stores sealed notes for their lifetime and hands each out once.
// Logs nothing about notes: ids and envelopes never reach standard error.
#include <httplib.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <memory>
#include <string_view>
#include <thread>

#include "memory_store.h"
#include "note_api.h"
#include "reader_page.h"
#include "redis_config.h"

namespace {

using namespace hushlet::noteserver;

constexpr char kUsage[] =
    "usage: hushlet-noteserver [--host ADDRESS] [--port N]\n"
    "                          [--redis HOST:PORT | --redis-sentinel HOST:PORT,... --redis-master NAME]\n"
    "                          [--redis-password-file PATH]\n"
    "  --host   address to listen on (default 127.0.0.1)\n"
    "  --port   port to listen on, 0 for any free one (default 8787)\n"
    "  --redis  keep notes in this Redis instead of in memory\n"
    "  --redis-sentinel, --redis-master  keep notes in the Redis these sentinels name master NAME\n"
    "  --redis-password-file  Redis password, one line (or HUSHLET_REDIS_PASSWORD; user: HUSHLET_REDIS_USERNAME)\n";

struct Options {
  std::string host = "127.0.0.1";
  int port = 8787;
  RedisFlags redis;  // none given: memory store
};

std::optional<int> parse_port(std::string_view text) {
  int port = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc{} || end != text.data() + text.size() || port < 0 || port > 65535) return std::nullopt;
  return port;
}

hushlet::Result<Options> parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help") return hushlet::fail("");
    if (i + 1 >= argc) return hushlet::fail("missing value for " + std::string(arg));
    std::string_view value = argv[++i];
    if (arg == "--host") {
      o.host = value;
    } else if (arg == "--port") {
      auto port = parse_port(value);
      if (!port) return hushlet::fail("--port takes a number from 0 to 65535");
      o.port = *port;
    } else if (arg == "--redis") {
      o.redis.redis = value;
    } else if (arg == "--redis-sentinel") {
      o.redis.sentinels = value;
    } else if (arg == "--redis-master") {
      o.redis.master = value;
    } else if (arg == "--redis-password-file") {
      o.redis.password_file = value;
    } else {
      return hushlet::fail("unknown option " + std::string(arg));
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (!options) {
    if (!options.error().empty()) std::fprintf(stderr, "hushlet-noteserver: %s\n", options.error().c_str());
    std::fputs(kUsage, stderr);
    return 2;
  }

  std::unique_ptr<NoteStore> store;
  if (!wants_redis(options->redis)) {
    store = std::make_unique<MemoryStore>();
  } else {
    auto redis_options = hushlet::noteserver::redis_options(options->redis);
    if (!redis_options) {
      std::fprintf(stderr, "hushlet-noteserver: %s\n", redis_options.error().c_str());
      return 2;
    }
    auto redis = RedisStore::connect(std::move(*redis_options));
    if (!redis) {
      std::fprintf(stderr, "hushlet-noteserver: %s\n", redis.error().c_str());
      return 1;
    }
    store = std::move(*redis);
  }
  auto page = ReaderPage::load(hushlet::reader::assets());
  if (!page) {
    std::fprintf(stderr, "hushlet-noteserver: %s\n", page.error().c_str());
    return 1;
  }

  // Signals are taken by one waiting thread rather than a handler, so stopping the server runs in
  // ordinary code. Blocked before the server starts its workers, which inherit the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  httplib::Server server;
  install_note_api(server, *store, *page);
  int port = options->port;
  if (port == 0) {
    port = server.bind_to_any_port(options->host);
  } else if (!server.bind_to_port(options->host, port)) {
    port = -1;
  }
  if (port < 0) {
    std::fprintf(stderr, "hushlet-noteserver: cannot listen on %s:%d\n", options->host.c_str(), options->port);
    return 1;
  }

  std::thread([&server, stop_signals] {
    int signal = 0;
    sigwait(&stop_signals, &signal);
    // A stop before the accept loop has started would be lost.
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server.stop();
  }).detach();

  std::fprintf(stderr, "hushlet-noteserver: listening on http://%s:%d (%s store)\n", options->host.c_str(), port,
               wants_redis(options->redis) ? "redis" : "memory");
  std::fflush(stderr);
  // Returns once stop() has closed the socket and the workers have finished their requests.
  return server.listen_after_bind() ? 0 : 1;
}
