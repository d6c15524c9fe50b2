/*
 * Runs programs under test and plays the HTTP server they talk to. A `Process` joins a child to
 * three pipes: a thread feeds its input while the caller's thread collects both outputs through
 * `pump`, which `read_line` and `finish` call until a line, the end or a deadline comes. A
 * `ScriptedServer` accepts connections on its own thread, one at a time, records each complete
 * request and sends what the test's callback returns. The callback therefore runs on the server's
 * thread; the request list is shared under a mutex and the stop flag is atomic.
 */
#include "support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace hushlet::send::testing {
namespace {

using namespace std::chrono;

bool write_all(int fd, const char* data, std::size_t size) {
  // A pipe may take only part of the data, so the rest is offered again. An error, such as the
  // child having closed its input, ends the loop.
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, std::string input, bool stdout_closed) {
  // A program that stops reading its input early must not end the test with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  // Close-on-exec keeps spare pipe ends out of this child and any started later. An inherited
  // write end would keep a program's input from ever reaching its end. The `dup2` copies do not
  // carry the flag, so 0, 1 and 2 stay open.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
  if (stdout_closed) close(out[0]);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    signal(SIGPIPE, SIG_DFL);  // as a shell starts it: only the program itself may ignore the signal
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // 127 is the shell's code for a command that could not be run. `_exit` skips the exit handlers
    // and buffers copied from the test process.
    _exit(127);
  }
  close(in[0]);
  // While the parent held this end, reading the output would never report its end.
  close(out[1]);
  close(err[1]);
  out_ = stdout_closed ? -1 : out[0];
  out_open_ = !stdout_closed;
  err_ = err[0];
  int to_child = in[1];
  // Feeding needs its own thread: with input larger than a pipe holds, parent and child could each
  // block writing to the other. Closing the pipe gives the child its end of input.
  feeder_ = std::thread([to_child, input = std::move(input)] {
    write_all(to_child, input.data(), input.size());
    close(to_child);
  });
}

Process::~Process() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // Joined after the kill, because the thread may be blocked writing to a child that does not
  // read; once the child is gone that write fails.
  if (feeder_.joinable()) feeder_.join();
  if (out_ >= 0) close(out_);
  if (err_ >= 0) close(err_);
}

// Reads what is there within `limit`; false once both outputs are closed.
bool Process::pump(milliseconds limit) {
  // `poll` skips negative descriptors, so a closed stream is simply left out.
  pollfd fds[2] = {{out_open_ ? out_ : -1, POLLIN, 0}, {err_open_ ? err_ : -1, POLLIN, 0}};
  if (!out_open_ && !err_open_) return false;
  // A timeout also returns true, meaning only that the outputs are not finished; callers watch
  // their own deadlines.
  if (poll(fds, 2, static_cast<int>(limit.count())) <= 0) return true;
  char buffer[65536];
  for (int i = 0; i < 2; ++i) {
    // A pipe whose writer has gone may report only POLLHUP. The read then returns 0, which marks
    // the stream closed.
    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
    if (n <= 0) {
      (i == 0 ? out_open_ : err_open_) = false;
      continue;
    }
    (i == 0 ? out_buffer_ : err_buffer_).append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> Process::read_line(milliseconds limit) {
  auto deadline = steady_clock::now() + limit;
  for (;;) {
    // The buffer is searched before the stream's state is checked, so lines that arrived together
    // are still returned after the program has ended. From "a\nb\n" the first call returns "a" and
    // leaves "b\n".
    if (auto end = out_buffer_.find('\n'); end != std::string::npos) {
      std::string line = out_buffer_.substr(0, end);
      out_buffer_.erase(0, end + 1);
      return line;
    }
    auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0 || !out_open_ || !pump(left)) return std::nullopt;
  }
}

Ran Process::finish(milliseconds limit) {
  auto deadline = steady_clock::now() + limit;
  while (steady_clock::now() < deadline && pump(duration_cast<milliseconds>(deadline - steady_clock::now()))) {
  }
  // Outputs still open here mean the time ran out; the kill makes the reported code -1.
  if (out_open_ || err_open_) kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  // Keeps the destructor from signalling a pid that is already reaped and may be reused.
  pid_ = -1;
  if (feeder_.joinable()) feeder_.join();
  return Ran{WIFEXITED(status) ? WEXITSTATUS(status) : -1, std::move(out_buffer_), std::move(err_buffer_)};
}

Ran run(const std::vector<std::string>& argv, std::string input, bool stdout_closed) {
  return Process(argv, std::move(input), stdout_closed).finish();
}

Reply http(const std::string& status, const std::string& body, const std::string& headers) {
  // Each line in `headers` must bring its own "\r\n", because the blank line that ends the head
  // follows directly.
  return Reply{"HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\nConnection: close\r\n" + headers + "\r\n" + body};
}

ScriptedServer::ScriptedServer(std::function<Reply(const Request&)> answer) : answer_(std::move(answer)) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(listener_, 16);
  // The address was bound with port 0, so the port the system chose has to be read back. The
  // thread starts last, when the listener and port are set.
  getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

ScriptedServer::~ScriptedServer() {
  // The loops on the server's thread look at this flag between short waits, so the join returns
  // soon even during a hanging reply. The listener is closed only once the thread no longer uses
  // it.
  stop_ = true;
  thread_.join();
  close(listener_);
}

std::vector<Request> ScriptedServer::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

void ScriptedServer::serve() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    handle(fd);
    close(fd);
  }
}

void ScriptedServer::handle(int fd) {
  // Peeking leaves the byte in the socket. The wait doubles as the pause between steps for the
  // delay, drip and hang below.
  auto closed_or_stopped = [&](int wait_ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0) return stop_.load();
    char c;
    return recv(fd, &c, 1, MSG_PEEK) <= 0 || stop_.load();
  };
  std::string data;
  char buffer[65536];
  std::size_t head_end = std::string::npos, length = 0;
  // The 4 is the blank line's "\r\n\r\n": a head of 80 bytes with a Content-Length of 10 is
  // complete at 94 bytes. Without that header the length stays 0 and the request ends with its
  // head.
  while (head_end == std::string::npos || data.size() < head_end + 4 + length) {
    pollfd p{fd, POLLIN, 0};
    if (stop_ || poll(&p, 1, 50) < 0) return;
    if (!(p.revents & POLLIN)) continue;
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    data.append(buffer, static_cast<std::size_t>(n));
    if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
      auto at = data.find("Content-Length: ");
      if (at != std::string::npos && at < head_end) length = std::stoul(data.substr(at + 16));
    }
  }
  Request request;
  request.head = data.substr(0, head_end);
  request.body = data.substr(head_end + 4, length);
  auto sp = request.head.find(' ');
  request.method = request.head.substr(0, sp);
  request.path = request.head.substr(sp + 1, request.head.find(' ', sp + 1) - sp - 1);
  {
    std::lock_guard lock(mutex_);
    // Recorded before the answer is sent, so a test that has seen the reply finds the request in
    // the list.
    requests_.push_back(request);
  }
  Reply reply = answer_(request);
  for (auto until = steady_clock::now() + reply.delay; steady_clock::now() < until;)
    if (closed_or_stopped(20)) return;
  if (reply.drip) {
    for (char c : reply.bytes)
      if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1 || closed_or_stopped(100)) return;
  } else {
    ::send(fd, reply.bytes.data(), reply.bytes.size(), MSG_NOSIGNAL);
  }
  while (reply.hang && !closed_or_stopped(50)) {
  }
}

}  // namespace hushlet::send::testing
