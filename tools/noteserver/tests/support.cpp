/*
 * Gives tests real endpoints to work against: the HTTP server inside the test process,
 * redis-server as a child process, raw sockets, and programs run through pipes. Set-up failures of
 * the servers and child processes are thrown as exceptions. Waits on sockets and on Redis start-up
 * are bounded, while waiting for a child to exit is not. Child processes are reaped by the code
 * that started them, so a Redis port can be used again after a stop.
 */
#include "support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>


extern char** environ;

namespace hushlet::noteserver::testing {

// Loaded on first use and shared by every server in the test process. If loading throws, the
// static stays uninitialised and the next call tries again.
const Pages& pages() {
  static const Pages page = [] {
    auto loaded = Pages::load(hushlet::pages::assets());
    if (!loaded) throw std::runtime_error(loaded.error());
    return *loaded;
  }();
  return page;
}

// The API keeps working with metrics_ and the server with api_, so the members' declaration order
// matters: server_ comes last and is destroyed first.
RunningServer::RunningServer(NoteStore& store, HttpServerOptions options, RateLimiter* limiter, WaitOptions waits,
                             RateLimiter* read_limiter)
    : api_(store, pages(), metrics_, limiter, waits, read_limiter) {
  // Test clients go on writing bodies the server has refused and closed the connection on.
  signal(SIGPIPE, SIG_IGN);
  // These three settings replace whatever the caller passed; the other options are kept. Port 0
  // lets the system choose, and port() tells which one it chose.
  options.host = "127.0.0.1";
  options.port = 0;
  options.metrics = &metrics_;
  auto started = HttpServer::start(api_, std::move(options));
  if (!started) throw std::runtime_error(started.error());
  server_ = std::move(*started);
}

RawClient::RawClient(int port, const char* from) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  // Binding must come before connect, which would otherwise choose the source address itself. The
  // source port stays 0, so the system picks it.
  if (from) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    inet_pton(AF_INET, from, &source.sin_addr);
    bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  // Bounds each recv to 200 ms, so closed_by_server() can answer "not yet" and reply() gets to
  // look at its time limit.
  timeval tv{.tv_sec = 0, .tv_usec = 200'000};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // A server that stops reading must fail the test, not hang it.
  timeval send_limit{.tv_sec = 5, .tv_usec = 0};
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
}

RawClient::~RawClient() { close(fd_); }

bool RawClient::send(std::string_view bytes) {
  // A partial send counts as failure. MSG_NOSIGNAL makes a closed connection an error return
  // instead of a signal.
  return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Does one read of at most 4096 bytes. It returns false when bytes arrived, even if the close is
// right behind them, so callers repeat the call to see the end.
bool RawClient::closed_by_server() {
  char buf[4096];
  ssize_t n = recv(fd_, buf, sizeof buf, 0);
  if (n > 0) reply_.append(buf, static_cast<size_t>(n));
  // Zero is an orderly close. EAGAIN and EWOULDBLOCK are just the receive timeout; other errors,
  // such as a reset, count as closed.
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

std::string RawClient::reply(std::chrono::milliseconds limit) {
  // The reading happens in the loop condition. The limit is checked between reads, so the wait can
  // overrun it by about one receive timeout.
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end && !closed_by_server();) {
  }
  return reply_;
}

// Binds to port 0 and asks the system which port it gave. The socket is closed before returning so
// that the caller's own server can bind there.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    throw std::runtime_error("no free port");
  }
  close(fd);
  return ntohs(addr.sin_port);
}

// The arguments are kept in args_ so that start() can run again after stop() with the same port
// and options.
RedisProcess::RedisProcess(std::vector<std::string> options, std::string config_file) : port_(free_port()) {
  args_ = {"redis-server"};
  if (!config_file.empty()) args_.push_back(config_file);
  std::vector<std::string> own{"--bind",      "127.0.0.1", "--port",      std::to_string(port_), "--save", "",
                               "--appendonly", "no",        "--daemonize", "no", "--logfile", "/dev/null"};
  args_.insert(args_.end(), own.begin(), own.end());
  args_.insert(args_.end(), options.begin(), options.end());
  start();
}

void RedisProcess::start() {
  std::vector<char*> argv;
  // The pointers lead into args_, which must not change until the spawn returns. The list has to
  // end with a null pointer.
  for (auto& a : args_) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawnp(&pid_, "redis-server", nullptr, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("cannot start redis-server");
  // Tries to connect up to 100 times, 50 ms apart, so about five seconds when connections are
  // refused at once. A successful connection is the only sign of readiness used.
  for (int i = 0; i < 100; ++i) {
    redisContext* c = redisConnect("127.0.0.1", port_);
    bool up = c && !c->err;
    if (c) redisFree(c);
    if (up) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Kills and reaps the child before throwing: a constructor that throws gets no destructor call
  // to do it.
  stop(true);
  throw std::runtime_error("redis-server did not come up");
}

void RedisProcess::stop(bool hard) {
  if (pid_ <= 0) return;
  kill(pid_, hard ? SIGKILL : SIGTERM);
  // Waiting for the exit frees the port before a later start(). Setting pid_ to -1 then makes a
  // second stop(), such as the destructor's, do nothing.
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

RedisProcess::~RedisProcess() { stop(); }

std::string RedisProcess::command(const std::vector<std::string>& args) {
  redisContext* c = redisConnect("127.0.0.1", port_);
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (auto& a : args) {
    argv.push_back(a.c_str());
    lens.push_back(a.size());
  }
  // Lengths are passed along with the pointers, so arguments with blanks or zero bytes arrive
  // unchanged.
  auto* r = static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()));
  std::string out;
  if (r && r->type == REDIS_REPLY_INTEGER) out = std::to_string(r->integer);
  if (r && (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS)) out.assign(r->str, r->len);
  // Array elements must be strings, and each ends with a newline, which age_notes() relies on to
  // split the keys. Nil and error replies leave the text empty.
  if (r && r->type == REDIS_REPLY_ARRAY)
    for (size_t i = 0; i < r->elements; ++i) out += std::string(r->element[i]->str, r->element[i]->len) + "\n";
  if (r) freeReplyObject(r);
  redisFree(c);
  return out;
}

void RedisProcess::age_notes(std::chrono::seconds by) {
  std::istringstream keys(command({"KEYS", "hushlet:*"}));
  for (std::string key; std::getline(keys, key);) {
    long long left = std::stoll(command({"PTTL", key}));
    if (left < 0) continue;  // no lifetime: such a note never expires, and the test will say so
    // With 90000 ms left and 60 s to pass, the key gets 30000 ms. With 40000 ms left the result is
    // -20000, so the key is deleted as if it had expired.
    long long after = left - std::chrono::milliseconds(by).count();
    if (after <= 0) {
      command({"DEL", key});
    } else {
      command({"PEXPIRE", key, std::to_string(after)});
    }
  }
}

namespace {

// Reads until every write end of the pipe is closed, then closes the descriptor it was given.
std::string slurp(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& args, const std::string& input) {
  signal(SIGPIPE, SIG_IGN);  // a child that exits early must not take the test with it
  int in[2], out[2], err[2];
  // Close-on-exec keeps the child from inheriting the write end of its own input, which would stop
  // it from ever seeing the end. The copies made by dup2 below do not carry the flag, so
  // descriptors 0, 1 and 2 stay open.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  // No PATH search takes place, so args[0] must be the program's path.
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop the child's ends: while it held out[1] or err[1], slurp() would never
  // reach the end.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  // Small inputs only: the child reads all of it before it writes much.
  (void)!write(in[1], input.data(), input.size());
  close(in[1]);
  ProcessResult result;
  // Both outputs are drained at once. Read one after the other, a child filling the second pipe
  // would block while the parent waited on the first.
  std::thread err_reader([&] { result.err = slurp(err[0]); });
  result.out = slurp(out[0]);
  err_reader.join();
  int status = 0;
  waitpid(pid, &status, 0);
  // Death by a signal is reported as shells do: SIGKILL, number 9, gives 137.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace hushlet::noteserver::testing
