#include "http_server.h"

#include <microhttpd.h>
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "client_address.h"

namespace hushlet::noteserver {
namespace {

using SteadyClock = std::chrono::steady_clock;

// One request on a connection; a connection carries one at a time.
struct Exchange {
  SteadyClock::time_point started;
  bool presented = false;  // its headers are complete and the handler has seen it
  std::string_view route;
  std::string_view method;  // a known method for the log, "other" otherwise
  std::string body;
  int status = 0;  // of the answer queued
  std::shared_ptr<HeldAnswer> held;  // while the connection is suspended for a later answer
};

struct Connection {
  int fd;
  SteadyClock::time_point deadline;  // under State::mu
  bool cut = false;                  // under State::mu
  Exchange exchange;                 // touched only from the connection's own thread
};

std::string_view known_method(std::string_view method) {
  for (std::string_view m : {"GET", "POST", "HEAD", "PUT", "DELETE", "OPTIONS", "PATCH"})
    if (method == m) return m;
  return "other";
}

Result<int> listen_on(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found)
    return fail("cannot resolve the address " + host);
  int fd = -1;
  for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    // Reuse after TIME_WAIT only: no SO_REUSEPORT, so a second server on the same port fails to
    // start instead of taking half the requests (and making the other half's notes look gone).
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, 1024) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0) return fail("cannot listen on " + host + ":" + std::to_string(port));
  return fd;
}

int bound_port(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

}  // namespace

struct HttpServer::State {
  State(RequestHandler& h, HttpServerOptions o) : handler(h), options(std::move(o)) {}

  RequestHandler& handler;
  const HttpServerOptions options;
  int listen_fd = -1;
  int port = 0;
  MHD_Daemon* daemon = nullptr;
  std::atomic<bool> draining{false};

  std::mutex mu;
  std::condition_variable drained;  // the last request under way finished while draining
  std::condition_variable closing;  // wakes the watchdog to end
  std::unordered_set<Connection*> connections;  // under mu
  int active = 0;                               // presented requests not yet completed, under mu
  bool closed = false;                          // under mu; ends the watchdog
  std::thread watchdog;

  void set_deadline(Connection* c, std::chrono::milliseconds from_now) {
    if (!c) return;
    std::lock_guard lock(mu);
    c->deadline = SteadyClock::now() + from_now;
  }

  // Cuts connections past their deadline; the library then sees them closed and cleans up.
  void watch() {
    std::unique_lock lock(mu);
    while (!closed) {
      auto now = SteadyClock::now();
      for (Connection* c : connections) {
        if (!c->cut && now >= c->deadline) {
          shutdown(c->fd, SHUT_RDWR);
          c->cut = true;
        }
      }
      closing.wait_for(lock, std::chrono::milliseconds(100));
    }
  }
};

namespace {

using State = HttpServer::State;

Connection* connection_of(MHD_Connection* connection) {
  const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info ? static_cast<Connection*>(info->socket_context) : nullptr;
}

void on_connection(void* cls, MHD_Connection* connection, void** socket_context,
                   MHD_ConnectionNotificationCode code) {
  auto* s = static_cast<State*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    auto* c = new Connection{info ? info->connect_fd : -1, SteadyClock::now() + s->options.limits.header_timeout, false, {}};
    *socket_context = c;
    std::lock_guard lock(s->mu);
    s->connections.insert(c);
    return;
  }
  auto* c = static_cast<Connection*>(*socket_context);
  if (!c) return;
  {
    // The library closes the socket after this returns, so the watchdog never cuts a reused fd.
    std::lock_guard lock(s->mu);
    s->connections.erase(c);
  }
  delete c;
}

// Called once the request line is in: the exchange starts its clock here.
void* on_request_line(void*, const char*, MHD_Connection* connection) {
  Connection* c = connection_of(connection);
  if (!c) return nullptr;
  c->exchange = Exchange{};
  c->exchange.started = SteadyClock::now();
  return &c->exchange;
}

MHD_Result answer(State* s, MHD_Connection* connection, Exchange& exchange, HttpResponse res) {
  auto content = res.content();
  MHD_Response* response;
  if (res.lasting_body) {
    response = MHD_create_response_from_buffer(content.size(), const_cast<char*>(content.data()), MHD_RESPMEM_PERSISTENT);
  } else {
    auto* owned = new std::string(std::move(res.body));
    response = MHD_create_response_from_buffer_with_free_callback_cls(
        owned->size(), owned->data(), [](void* p) { delete static_cast<std::string*>(p); }, owned);
    if (!response) delete owned;
  }
  if (!response) return MHD_NO;
  if (!res.content_type.empty()) MHD_add_response_header(response, "Content-Type", res.content_type.c_str());
  for (const auto& [name, value] : kSecurityHeaders) MHD_add_response_header(response, name, value);
  if (res.retry_after_seconds)
    MHD_add_response_header(response, "Retry-After", std::to_string(*res.retry_after_seconds).c_str());
  if (s->draining) MHD_add_response_header(response, "Connection", "close");
  exchange.status = res.status;
  MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(res.status), response);
  MHD_destroy_response(response);
  return queued;
}

const char* header(MHD_Connection* connection, const char* name) {
  return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
}

// Every X-Forwarded-For header, in order, as one comma-separated list.
std::string forwarded_for(MHD_Connection* connection) {
  std::string all;
  MHD_get_connection_values(
      connection, MHD_HEADER_KIND,
      [](void* cls, MHD_ValueKind, const char* key, const char* value) {
        if (strcasecmp(key, "X-Forwarded-For") == 0 && value) {
          auto* out = static_cast<std::string*>(cls);
          if (!out->empty()) out->push_back(',');
          out->append(value);
        }
        return MHD_YES;
      },
      &all);
  return all;
}

MHD_Result on_access(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                     const char* upload_data, size_t* upload_data_size, void** request_context) {
  auto* s = static_cast<State*>(cls);
  auto* exchange = static_cast<Exchange*>(*request_context);
  if (!exchange) return MHD_NO;
  const auto& limits = s->options.limits;
  if (exchange->held) {  // resumed: the held answer is there
    auto held = std::move(exchange->held);
    return answer(s, connection, *exchange, held->take());
  }

  if (!exchange->presented) {
    // The headers are in; the body, if any, comes with the following calls.
    exchange->presented = true;
    exchange->method = known_method(method);
    exchange->route = s->handler.route(method, url);
    {
      std::lock_guard lock(s->mu);
      ++s->active;
    }
    s->set_deadline(connection_of(connection), limits.body_timeout);
    // Refused before a byte of the body is read, so the size limit holds for every body.
    if (header(connection, "Transfer-Encoding"))
      return answer(s, connection, *exchange, error_response(411, "Send the request body with a Content-Length"));
    if (const char* length = header(connection, "Content-Length")) {
      std::string_view text(length);
      unsigned long long bytes = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), bytes);
      if (ec == std::errc::result_out_of_range || (ec == std::errc{} && bytes > limits.max_body_bytes))
        return answer(s, connection, *exchange,
                      error_response(413, "Request body is larger than " + std::to_string(limits.max_body_bytes) +
                                              " bytes"));
    }
    return MHD_YES;
  }
  if (exchange->status != 0) {  // answered already; drop whatever else arrives
    *upload_data_size = 0;
    return MHD_YES;
  }
  if (*upload_data_size != 0) {
    // The Content-Length was checked, and no other framing is accepted; this only guards that.
    if (exchange->body.size() + *upload_data_size > limits.max_body_bytes) return MHD_NO;
    exchange->body.append(upload_data, *upload_data_size);
    *upload_data_size = 0;
    return MHD_YES;
  }

  std::string_view path(url);
  path = path.substr(0, path.find('?'));
  const auto* peer = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  std::string client = client_key(peer ? peer->client_addr : nullptr,
                                  s->options.trusted_proxies.empty() ? std::string() : forwarded_for(connection),
                                  s->options.trusted_proxies);
  const char* content_type = header(connection, "Content-Type");
  const char* authorization = header(connection, "Authorization");
  HttpRequest request{method, path, content_type ? content_type : "", exchange->body, client,
                      authorization ? authorization : ""};
  HttpResponse res = s->handler.handle(request);
  if (!res.held) return answer(s, connection, *exchange, std::move(res));
  // Held: the connection keeps its slot (and counts against the caps) but no thread; it gets
  // until the handler's promised limit, plus the usual time to send the answer.
  exchange->held = res.held;
  s->set_deadline(connection_of(connection), exchange->held->limit() + limits.body_timeout);
  MHD_suspend_connection(connection);
  exchange->held->when_answered([connection] { MHD_resume_connection(connection); });
  return MHD_YES;
}

void on_completed(void* cls, MHD_Connection* connection, void** request_context, MHD_RequestTerminationCode toe) {
  auto* s = static_cast<State*>(cls);
  auto* exchange = static_cast<Exchange*>(*request_context);
  if (!exchange) return;
  *request_context = nullptr;
  std::chrono::duration<double> took = SteadyClock::now() - exchange->started;
  int status = exchange->status;
  if (status == 0) {  // the library's own refusal (headers too large, malformed), or none at all
    const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_HTTP_STATUS);
    if (info) status = static_cast<int>(info->http_status);
  }
  std::string_view route = exchange->presented ? exchange->route : "unparsed";
  if (s->options.metrics && status != 0) s->options.metrics->request(route, status, took);
  if (s->options.access_log) {
    std::string method(exchange->presented ? exchange->method : "-");
    std::string shown = status ? std::to_string(status) : "-";
    std::fprintf(stderr, "hushlet-noteserver: %s %.*s %s %.1f ms%s\n", method.c_str(), static_cast<int>(route.size()),
                 route.data(), shown.c_str(), took.count() * 1000,
                 toe == MHD_REQUEST_TERMINATED_COMPLETED_OK ? "" : " (connection closed)");
  }
  exchange->body = std::string();
  bool last = false;
  {
    std::lock_guard lock(s->mu);
    if (exchange->presented) last = --s->active == 0;
  }
  if (last && s->draining) s->drained.notify_all();
  // The next request on this connection has the header deadline again.
  s->set_deadline(connection_of(connection), s->options.limits.header_timeout);
}

}  // namespace

Result<std::unique_ptr<HttpServer>> HttpServer::start(RequestHandler& handler, HttpServerOptions options) {
  auto state = std::make_unique<State>(handler, std::move(options));
  const auto& limits = state->options.limits;
  auto fd = listen_on(state->options.host, state->options.port);
  if (!fd) return fail(fd.error());
  state->listen_fd = *fd;
  state->port = bound_port(*fd);
  // The library's own inactivity timeout backs up the deadlines.
  auto longest = std::max(limits.header_timeout, limits.body_timeout);
  unsigned inactivity = static_cast<unsigned>(std::chrono::ceil<std::chrono::seconds>(longest).count()) + 1;
  state->daemon = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr, &on_access, state.get(),
      MHD_OPTION_LISTEN_SOCKET, *fd,
      MHD_OPTION_THREAD_POOL_SIZE, std::max(1u, limits.threads),
      MHD_OPTION_CONNECTION_LIMIT, limits.max_connections,
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, limits.max_connections_per_client,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, limits.max_header_bytes,
      MHD_OPTION_CONNECTION_TIMEOUT, inactivity,
      MHD_OPTION_STRICT_FOR_CLIENT, 1,
      MHD_OPTION_NOTIFY_CONNECTION, &on_connection, state.get(),
      MHD_OPTION_URI_LOG_CALLBACK, &on_request_line, state.get(),
      MHD_OPTION_NOTIFY_COMPLETED, &on_completed, state.get(),
      MHD_OPTION_END);
  if (!state->daemon) {
    close(*fd);
    return fail("cannot start the HTTP server on " + state->options.host);
  }
  state->watchdog = std::thread([s = state.get()] { s->watch(); });
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(state)));
}

HttpServer::HttpServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

HttpServer::~HttpServer() { stop(std::chrono::milliseconds(0)); }

int HttpServer::port() const { return state_->port; }

void HttpServer::stop(std::chrono::milliseconds grace) {
  State& s = *state_;
  if (!s.daemon) return;
  s.draining = true;
  // Held requests count as under way; they are answered now rather than at their own time.
  s.handler.release_held();
  MHD_quiesce_daemon(s.daemon);
  // New connections are refused now rather than left waiting in the backlog until the end.
  shutdown(s.listen_fd, SHUT_RDWR);
  {
    std::unique_lock lock(s.mu);
    s.drained.wait_for(lock, grace, [&] { return s.active == 0; });
  }
  MHD_stop_daemon(s.daemon);  // closes every connection left
  s.daemon = nullptr;
  close(s.listen_fd);
  {
    std::lock_guard lock(s.mu);
    s.closed = true;
  }
  s.closing.notify_all();
  s.watchdog.join();
}

}  // namespace hushlet::noteserver
