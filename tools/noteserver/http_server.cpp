#include "http_server.h"

#include <microhttpd.h>
#include <netdb.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "body_budget.h"
#include "client_address.h"
#include "connection_share.h"
#include "worker_pool.h"

namespace hushlet::noteserver {
namespace {

using SteadyClock = std::chrono::steady_clock;

// An idle connection (no request under way) is cut after this once the server is busy, to make room.
constexpr std::chrono::milliseconds kBusyIdleLimit{1000};

// Where a request is: its headers are checked and it is admitted before its body is read.
enum class Step { headers, admitting, receiving, answering };

// One request on a connection; a connection carries one at a time.
struct Exchange {
  SteadyClock::time_point started;
  bool presented = false;  // its headers are complete and the handler has seen them
  Step step = Step::headers;
  std::string_view route;
  std::string_view method;  // a known method for the log, "other" otherwise
  bool waits = false;       // answered on a worker (RequestHandler::waits)
  std::size_t length = 0;   // the Content-Length
  std::size_t reserved = 0;  // bytes of the body budget it holds
  // Copies, so a worker can build the request without touching the library's buffers.
  std::string method_text, path, content_type, authorization, client, body;
  // What a worker made, taken when the connection resumes: an answer, or nullopt for "admitted".
  std::optional<std::optional<HttpResponse>> ready;
  int status = 0;                     // of the answer queued
  std::string_view reason;            // of a refusal
  std::shared_ptr<HeldAnswer> held;   // while the connection is suspended for a later answer
};

struct Connection {
  int fd;
  std::string peer;  // the address it counts against (connection_share.h)
  bool counted = true;                 // under State::mu; false once its slot is given back
  SteadyClock::time_point deadline;    // under State::mu
  bool busy = false;                   // under State::mu: a request is under way
  SteadyClock::time_point idle_since;  // under State::mu
  bool cut = false;                    // under State::mu
  std::shared_ptr<HeldAnswer> held;    // under State::mu: suspended for a later answer
  Exchange exchange;  // touched only from the connection's own thread, or a worker while suspended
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
  State(RequestHandler& h, HttpServerOptions o)
      : handler(h),
        options(std::move(o)),
        budget(options.limits.max_buffered_body_bytes,
               std::max(options.limits.max_buffered_body_bytes / 16, options.limits.max_body_bytes)),
        share(options.limits.max_connections, options.limits.max_connections_per_client) {}

  RequestHandler& handler;
  const HttpServerOptions options;
  int listen_fd = -1;
  int port = 0;
  MHD_Daemon* daemon = nullptr;
  std::atomic<bool> draining{false};
  BodyBudget budget;
  std::unique_ptr<WorkerPool> workers;

  std::mutex mu;
  std::condition_variable drained;  // the last request under way finished while draining
  std::condition_variable closing;  // wakes the watchdog to end
  std::unordered_set<Connection*> connections;  // under mu
  ConnectionShare share;                        // under mu
  int active = 0;                               // presented requests not yet completed, under mu
  std::size_t held = 0;                         // connections suspended for a later answer, under mu
  bool closed = false;                          // under mu; ends the watchdog
  std::thread watchdog;

  void set_deadline(Connection* c, std::chrono::milliseconds from_now) {
    if (!c) return;
    std::lock_guard lock(mu);
    c->deadline = SteadyClock::now() + from_now;
  }

  void count_cut(std::string_view reason) {
    if (options.metrics) options.metrics->connection_cut(reason);
    if (options.access_log) std::fprintf(stderr, "hushlet-noteserver: connection cut (%.*s)\n", static_cast<int>(reason.size()), reason.data());
  }

  // Cuts `c` and gives its slot back at once: the library notices the closed socket and cleans up.
  // Caller holds mu.
  void cut(Connection* c) {
    shutdown(c->fd, SHUT_RDWR);
    c->cut = true;
    if (c->counted) share.leave(c->peer);
    c->counted = false;
  }

  // The connection idle longest, of `peer` alone when given; caller holds mu.
  Connection* longest_idle(const std::string* peer) {
    Connection* found = nullptr;
    for (Connection* c : connections)
      if (!c->busy && !c->cut && (!peer || c->peer == *peer) && (!found || c->idle_since < found->idle_since)) found = c;
    return found;
  }

  // Whether a new connection from `peer` may stay; room is made by cutting an idle connection, the
  // peer's own when it is over its share. Caller holds mu.
  bool admit(Connection* c, bool exempt) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto verdict = share.admit(c->peer, exempt);
      if (verdict == ConnectionShare::Verdict::admitted) return true;
      Connection* idle = longest_idle(verdict == ConnectionShare::Verdict::full ? nullptr : &c->peer);
      if (!idle) return false;
      cut(idle);
      pending_cuts.push_back("make_room");
    }
    return false;
  }
  std::vector<std::string_view> pending_cuts;  // under mu; counted and logged once mu is let go

  void flush_cuts() {
    std::vector<std::string_view> cuts;
    {
      std::lock_guard lock(mu);
      cuts.swap(pending_cuts);
    }
    for (auto reason : cuts) count_cut(reason);
  }

  // Held requests never take the last quarter of the connections, so creates, opens and health
  // checks always find a slot.
  std::size_t max_held() const { return options.limits.max_connections - options.limits.max_connections / 4; }

  // A held request's connection leaves the library's polling while suspended, so its client's
  // hang-up is noticed here: the connection is cut and the request abandoned, so it neither keeps
  // its slot nor what its handler holds for it. Caller holds mu; returns what to abandon once mu
  // is let go.
  std::vector<std::shared_ptr<HeldAnswer>> hung_up() {
    std::vector<pollfd> fds;
    std::vector<Connection*> of;
    for (Connection* c : connections)
      if (c->held && !c->cut) {
        fds.push_back({c->fd, POLLRDHUP, 0});
        of.push_back(c);
      }
    std::vector<std::shared_ptr<HeldAnswer>> gone;
    if (fds.empty() || poll(fds.data(), fds.size(), 0) <= 0) return gone;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR))) continue;
      gone.push_back(of[i]->held);
      cut(of[i]);
      pending_cuts.push_back("hung_up");
    }
    return gone;
  }

  // Cuts connections past their deadline, and idle ones early while the server is busy.
  void watch() {
    std::unique_lock lock(mu);
    while (!closed) {
      auto gone = hung_up();
      auto now = SteadyClock::now();
      bool busy = share.open() >= share.busy_mark();
      for (Connection* c : connections) {
        if (c->cut) continue;
        if (now >= c->deadline) {
          cut(c);
          pending_cuts.push_back(c->busy ? "deadline" : "idle");
        } else if (busy && !c->busy && now - c->idle_since >= kBusyIdleLimit) {
          cut(c);
          pending_cuts.push_back("idle_while_busy");
        }
      }
      if (!pending_cuts.empty() || !gone.empty()) {
        lock.unlock();
        for (auto& held : gone) held->abandon();
        flush_cuts();
        lock.lock();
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

int library_status(MHD_Connection* connection) {
  const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_HTTP_STATUS);
  return info ? static_cast<int>(info->http_status) : 0;
}

void log_request(State* s, std::string_view method, std::string_view route, int status, std::string_view reason,
                 std::chrono::duration<double> took, bool closed) {
  if (s->options.metrics && status != 0) s->options.metrics->request(route, status, took);
  if (s->options.metrics && !reason.empty()) s->options.metrics->refused(reason);
  if (!s->options.access_log) return;
  std::string shown = status ? std::to_string(status) : "-";
  std::string why = reason.empty() ? "" : " " + std::string(reason);
  std::fprintf(stderr, "hushlet-noteserver: %.*s %.*s %s %.1f ms%s%s\n", static_cast<int>(method.size()), method.data(),
           static_cast<int>(route.size()), route.data(), shown.c_str(), took.count() * 1000, why.c_str(),
           closed ? " (connection closed)" : "");
}

void on_connection(void* cls, MHD_Connection* connection, void** socket_context, MHD_ConnectionNotificationCode code) {
  auto* s = static_cast<State*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const auto* fd = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    const auto* peer = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    const sockaddr* addr = peer ? peer->client_addr : nullptr;
    auto now = SteadyClock::now();
    auto* c = new Connection{fd ? fd->connect_fd : -1, client_key(addr, "", {}), true,
                             now + s->options.limits.header_timeout, false, now, false, {}, {}};
    bool exempt = is_trusted(addr, s->options.trusted_proxies);
    *socket_context = c;
    {
      std::lock_guard lock(s->mu);
      s->connections.insert(c);
      if (!s->admit(c, exempt)) {
        c->counted = false;
        shutdown(c->fd, SHUT_RDWR);
        c->cut = true;
        s->pending_cuts.push_back("over_share");
      }
    }
    s->flush_cuts();
    return;
  }
  auto* c = static_cast<Connection*>(*socket_context);
  if (!c) return;
  {
    // The library closes the socket after this returns, so the watchdog never cuts a reused fd.
    std::lock_guard lock(s->mu);
    s->connections.erase(c);
    if (c->counted) s->share.leave(c->peer);
    if (c->held) --s->held;
  }
  delete c;
}

// The library answers some requests itself before any of our callbacks sees them (414 for a long
// request line, 505, 400 for a malformed one or a bad Content-Length, 431), and says so only in
// its log message: that message is where they are counted and logged.
void on_library_message(void* cls, const char* format, va_list args) {
  if (!std::strstr(format, "HTTP response code is")) return;
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  const char* code = std::strstr(text, "code is ");
  int status = code ? std::atoi(code + std::strlen("code is ")) : 0;
  if (status >= 400 && status <= 599)
    log_request(static_cast<State*>(cls), "-", "unparsed", status, "library", std::chrono::duration<double>(0), true);
}

// Called once the request line is in: the exchange starts its clock here.
void* on_request_line(void* cls, const char*, MHD_Connection* connection) {
  auto* s = static_cast<State*>(cls);
  Connection* c = connection_of(connection);
  if (!c) return nullptr;
  c->exchange = Exchange{};
  c->exchange.started = SteadyClock::now();
  std::lock_guard lock(s->mu);
  c->busy = true;
  return &c->exchange;
}

MHD_Result answer(State* s, MHD_Connection* connection, Exchange& exchange, HttpResponse res, bool close = false) {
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
  if (close || s->draining) MHD_add_response_header(response, "Connection", "close");
  exchange.status = res.status;
  exchange.reason = res.reason;
  exchange.step = Step::answering;
  MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(res.status), response);
  MHD_destroy_response(response);
  return queued;
}

const char* header(MHD_Connection* connection, const char* name) {
  return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
}

// What the headers say about where the body ends, and the ways a proxy in front could read that
// differently from us (request smuggling).
struct Framing {
  int content_lengths = 0, transfer_encodings = 0, hosts = 0;
  bool odd_name = false;  // empty, or with white space (as in "Content-Length :")
  std::string forwarded_for;  // every X-Forwarded-For, in order, as one comma-separated list
};

Framing framing_of(MHD_Connection* connection) {
  Framing f;
  MHD_get_connection_values(
      connection, MHD_HEADER_KIND,
      [](void* cls, MHD_ValueKind, const char* key, const char* value) {
        auto& f = *static_cast<Framing*>(cls);
        std::string_view name(key ? key : "");
        if (name.empty() || name.find_first_of(" \t") != std::string_view::npos) f.odd_name = true;
        if (strcasecmp(key, "Content-Length") == 0) ++f.content_lengths;
        if (strcasecmp(key, "Transfer-Encoding") == 0) ++f.transfer_encodings;
        if (strcasecmp(key, "Host") == 0) ++f.hosts;
        if (strcasecmp(key, "X-Forwarded-For") == 0 && value) {
          if (!f.forwarded_for.empty()) f.forwarded_for.push_back(',');
          f.forwarded_for.append(value);
        }
        return MHD_YES;
      },
      &f);
  return f;
}

// A refusal of the headers, or nullopt; `length` gets the Content-Length.
std::optional<HttpResponse> refuse_framing(const Framing& f, const char* version, const char* length_text,
                                           std::size_t max_body, std::size_t& length) {
  if (f.odd_name) return error_response(400, "Header names may not hold spaces", "bad_framing");
  if (f.content_lengths > 1) return error_response(400, "Send one Content-Length", "bad_framing");
  if (f.transfer_encodings > 0 && f.content_lengths > 0)
    return error_response(400, "Send a Content-Length or a Transfer-Encoding, not both", "bad_framing");
  if (f.transfer_encodings > 0) return error_response(411, "Send the request body with a Content-Length", "chunked_body");
  if (std::string_view(version ? version : "") == MHD_HTTP_VERSION_1_1 && f.hosts != 1)
    return error_response(400, "Send one Host header", "bad_framing");
  length = 0;
  if (length_text) {
    std::string_view text(length_text);
    unsigned long long bytes = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), bytes);
    if (ec == std::errc::result_out_of_range || (ec == std::errc{} && bytes > max_body))
      return error_response(413,
                            max_body == 0 ? std::string("This request takes no body")
                                          : "Request body is larger than " + std::to_string(max_body) + " bytes",
                            "body_too_large");
    if (ec != std::errc{} || end != text.data() + text.size())
      return error_response(400, "Content-Length is not a number", "bad_framing");
    length = static_cast<std::size_t>(bytes);
  }
  return std::nullopt;
}

HttpRequest request_of(const Exchange& x) {
  return {x.method_text, x.path, x.content_type, x.body, x.client, x.authorization, x.length};
}

// Queues the handler's answer, or holds the request until the answer comes (HeldAnswer): the
// connection keeps its slot (and counts against the caps) but no thread; it gets until the
// handler's promised limit, plus the usual time to send the answer.
MHD_Result respond(State* s, MHD_Connection* connection, Exchange& x, HttpResponse res) {
  if (!res.held) return answer(s, connection, x, std::move(res));
  Connection* c = connection_of(connection);
  bool room;
  {
    std::lock_guard lock(s->mu);
    room = c && s->held < s->max_held();
    if (room) {
      ++s->held;
      c->held = res.held;
    }
  }
  if (!room) {
    res.held->abandon();
    auto refused = error_response(503, "This server holds as many waits as it can: try again shortly", "waits_full");
    refused.retry_after_seconds = 5;
    return answer(s, connection, x, std::move(refused));
  }
  x.held = res.held;
  x.step = Step::answering;
  s->set_deadline(connection_of(connection), x.held->limit() + s->options.limits.body_timeout);
  MHD_suspend_connection(connection);
  x.held->when_answered([connection] { MHD_resume_connection(connection); });
  return MHD_YES;
}

// Runs `work` on a worker while the connection waits, suspended: the answer (if any) is queued
// when the library calls on_access again after the resume.
void on_worker(State* s, MHD_Connection* connection, Exchange& x, std::function<std::optional<HttpResponse>()> work) {
  Connection* c = connection_of(connection);
  MHD_suspend_connection(connection);
  s->workers->post([s, connection, c, &x, work = std::move(work)] {
    bool cut;
    {
      std::lock_guard lock(s->mu);
      cut = !c || c->cut;
    }
    // A request whose connection was cut while it waited for a worker is not worth running.
    if (cut) {
      x.ready = std::optional<HttpResponse>(error_response(503, "The server is busy", "busy"));
    } else {
      try {
        x.ready = work();
      } catch (...) {
        x.ready = std::optional<HttpResponse>(error_response(500, "Internal error"));
      }
    }
    MHD_resume_connection(connection);
  });
}

// The body's bytes are taken from the budget before any is read.
MHD_Result start_body(State* s, MHD_Connection* connection, Exchange& x) {
  if (auto refused = s->budget.reserve(x.client, x.length)) {
    auto res = *refused == BodyBudget::Refusal::client
                   ? error_response(429, "Too many uploads from this client at once", "uploads_per_client")
                   : error_response(503, "The server is busy receiving other notes", "upload_memory_full");
    res.retry_after_seconds = 1;
    return answer(s, connection, x, std::move(res));
  }
  x.reserved = x.length;
  x.body.reserve(x.length);
  x.step = Step::receiving;
  return MHD_YES;
}

MHD_Result on_access(void* cls, MHD_Connection* connection, const char* url, const char* method, const char* version,
                     const char* upload_data, size_t* upload_data_size, void** request_context) {
  auto* s = static_cast<State*>(cls);
  auto* exchange = static_cast<Exchange*>(*request_context);
  if (!exchange) return MHD_NO;
  Exchange& x = *exchange;
  const auto& limits = s->options.limits;

  if (x.held) {  // resumed: the held answer is there
    auto held = std::move(x.held);
    if (Connection* c = connection_of(connection)) {
      std::lock_guard lock(s->mu);
      if (c->held) --s->held;
      c->held.reset();
    }
    return answer(s, connection, x, held->take());
  }
  if (x.ready) {  // a worker's answer, or its nullopt: admitted
    auto ready = std::move(x.ready);
    x.ready.reset();
    if (*ready) return respond(s, connection, x, std::move(**ready));
    if (x.step == Step::admitting) return start_body(s, connection, x);
  }
  if (x.status != 0 || x.step == Step::answering) {  // answered, or a worker is on it; drop what arrives
    *upload_data_size = 0;
    return MHD_YES;
  }

  if (x.step == Step::headers) {
    x.presented = true;
    x.method = known_method(method);
    x.route = s->handler.route(method, url);
    {
      std::lock_guard lock(s->mu);
      ++s->active;
    }
    s->set_deadline(connection_of(connection), limits.body_timeout);
    Framing framing = framing_of(connection);
    // Refused before a byte of the body is read, so the size limit holds for every body. A framing
    // refusal closes the connection: what follows can't be told apart from a next request.
    // Each route's own cap, so a route that reads a few KiB can't hold a note's worth of the budget.
    auto max_body = std::min(limits.max_body_bytes, s->handler.max_body(x.route));
    if (auto refused = refuse_framing(framing, version, header(connection, "Content-Length"), max_body, x.length))
      return answer(s, connection, x, std::move(*refused), refused->status == 400);
    const auto* peer = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    x.client = client_key(peer ? peer->client_addr : nullptr, framing.forwarded_for, s->options.trusted_proxies);
    x.method_text = method;
    std::string_view path(url);
    x.path = path.substr(0, path.find('?'));
    const char* content_type = header(connection, "Content-Type");
    x.content_type = content_type ? content_type : "";
    const char* authorization = header(connection, "Authorization");
    x.authorization = authorization ? authorization : "";
    x.waits = s->handler.waits(x.route);
    if (x.length == 0) {  // nothing to read: admitted and answered in one go below
      x.step = Step::receiving;
      return MHD_YES;
    }
    if (s->handler.admits_late(x.route, x.length)) return start_body(s, connection, x);
    if (x.waits) {
      x.step = Step::admitting;
      on_worker(s, connection, x, [s, &x] { return s->handler.admit(request_of(x)); });
      return MHD_YES;
    }
    if (auto refused = s->handler.admit(request_of(x))) return answer(s, connection, x, std::move(*refused));
    return start_body(s, connection, x);
  }

  if (*upload_data_size != 0) {
    // The Content-Length was checked, and no other framing is accepted; this only guards that.
    if (x.body.size() + *upload_data_size > x.length) return MHD_NO;
    x.body.append(upload_data, *upload_data_size);
    *upload_data_size = 0;
    return MHD_YES;
  }

  // The whole request is in.
  bool admitted = x.length != 0;
  auto work = [s, &x, admitted]() -> std::optional<HttpResponse> {
    if (!admitted)
      if (auto refused = s->handler.admit(request_of(x))) return refused;
    return s->handler.handle(request_of(x));
  };
  if (x.waits) {
    x.step = Step::answering;
    on_worker(s, connection, x, std::move(work));
    return MHD_YES;
  }
  return respond(s, connection, x, std::move(*work()));
}

void on_completed(void* cls, MHD_Connection* connection, void** request_context, MHD_RequestTerminationCode toe) {
  auto* s = static_cast<State*>(cls);
  auto* exchange = static_cast<Exchange*>(*request_context);
  if (!exchange) return;
  *request_context = nullptr;
  std::chrono::duration<double> took = SteadyClock::now() - exchange->started;
  int status = exchange->status;
  Connection* c = connection_of(connection);
  // The library's own refusals are logged from its message (on_library_message).
  if (status != 0 || library_status(connection) == 0)
    log_request(s, exchange->presented ? exchange->method : "-", exchange->presented ? exchange->route : "unparsed",
                status, exchange->reason, took, toe != MHD_REQUEST_TERMINATED_COMPLETED_OK);
  s->budget.release(exchange->client, exchange->reserved);
  exchange->reserved = 0;
  exchange->body = std::string();
  bool last = false;
  {
    std::lock_guard lock(s->mu);
    if (exchange->presented) last = --s->active == 0;
    if (c) {
      c->busy = false;
      c->idle_since = SteadyClock::now();
      // The next request on this connection has the header deadline again.
      c->deadline = c->idle_since + s->options.limits.header_timeout;
    }
  }
  if (last && s->draining) s->drained.notify_all();
}

}  // namespace

Result<std::unique_ptr<HttpServer>> HttpServer::start(RequestHandler& handler, HttpServerOptions options) {
  auto state = std::make_unique<State>(handler, std::move(options));
  const auto& limits = state->options.limits;
  auto fd = listen_on(state->options.host, state->options.port);
  if (!fd) return fail(fd.error());
  state->listen_fd = *fd;
  state->port = bound_port(*fd);
  state->workers = std::make_unique<WorkerPool>(limits.workers);
  // The library's own inactivity timeout backs up the deadlines.
  auto longest = std::max(limits.header_timeout, limits.body_timeout);
  unsigned inactivity = static_cast<unsigned>(std::chrono::ceil<std::chrono::seconds>(longest).count()) + 1;
  // Connections past the share are accepted and cut at once (connection_share.h); the library's
  // own limit leaves room for those and for the ones cut but not yet cleaned up.
  unsigned library_limit = limits.max_connections + limits.max_connections / 4 + 16;
  // One thread is the daemon's own polling thread; the library warns when asked for a pool of one.
  unsigned threads = std::max(1u, limits.threads);
  MHD_OptionItem pool[] = {{threads > 1 ? MHD_OPTION_THREAD_POOL_SIZE : MHD_OPTION_END, threads, nullptr},
                           {MHD_OPTION_END, 0, nullptr}};
  // poll(), not epoll: libmicrohttpd's quiesce races its own epoll threads for the listen socket
  // and aborts the process when it loses (MHD_PANIC on an ENOENT from EPOLL_CTL_DEL), which a
  // stop under load met. Its poll threads skip a quiesced socket without touching shared state.
  state->daemon = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_USE_ITC | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG, 0,
      nullptr, nullptr,
      &on_access, state.get(),
      MHD_OPTION_LISTEN_SOCKET, *fd,
      MHD_OPTION_ARRAY, pool,
      MHD_OPTION_CONNECTION_LIMIT, library_limit,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, limits.max_header_bytes,
      MHD_OPTION_CONNECTION_TIMEOUT, inactivity,
      // Host is checked by us (refuse_framing), so its refusal carries our headers.
      MHD_OPTION_STRICT_FOR_CLIENT, 0,
      MHD_OPTION_NOTIFY_CONNECTION, &on_connection, state.get(),
      MHD_OPTION_URI_LOG_CALLBACK, &on_request_line, state.get(),
      MHD_OPTION_EXTERNAL_LOGGER, &on_library_message, state.get(),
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
    // Cut everything left, so requests still waiting for a worker are not run.
    for (Connection* c : s.connections)
      if (!c->cut) s.cut(c);
  }
  // Workers finish what they run (each store call has its own deadline) and resume their
  // connections before the library may close them.
  s.workers.reset();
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
