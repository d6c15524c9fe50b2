#include "terminal_input.h"

#include <openssl/crypto.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <algorithm>
#include <cstring>

namespace hushlet::tools {
namespace {

// One terminal at a time has its echo off; the signal handler puts it back.
volatile sig_atomic_t g_quiet_fd = -1;
termios g_saved{};
struct sigaction g_previous[3];
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

void restore_and_reraise(int sig) {
  if (g_quiet_fd >= 0) tcsetattr(g_quiet_fd, TCSAFLUSH, &g_saved);
  g_quiet_fd = -1;
  for (std::size_t i = 0; i < 3; ++i)
    if (kSignals[i] == sig) sigaction(sig, &g_previous[i], nullptr);
  raise(sig);
}

void write_text(int fd, const char* text) {
  for (std::size_t left = std::strlen(text); left > 0;) {
    ssize_t n = write(fd, text, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

bool is_terminal(int fd) { return isatty(fd) == 1; }

EchoOff::EchoOff(int fd) : fd_(fd) {
  if (!is_terminal(fd) || g_quiet_fd >= 0 || tcgetattr(fd, &g_saved) != 0) return;
  struct sigaction restore{};
  restore.sa_handler = restore_and_reraise;
  sigemptyset(&restore.sa_mask);
  for (std::size_t i = 0; i < 3; ++i) sigaction(kSignals[i], &restore, &g_previous[i]);
  termios quiet = g_saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  g_quiet_fd = fd;
  active_ = tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
}

EchoOff::~EchoOff() {
  if (!active_) return;
  tcsetattr(fd_, TCSAFLUSH, &g_saved);
  g_quiet_fd = -1;
  for (std::size_t i = 0; i < 3; ++i) sigaction(kSignals[i], &g_previous[i], nullptr);
}

std::optional<std::string> read_hidden_line(int fd, int prompt_fd, const char* prompt) {
  std::string line;
  bool any = false;
  {
    bool tty = is_terminal(fd);
    // Echo goes off before the prompt shows, so nothing typed at the prompt is ever echoed.
    EchoOff quiet(fd);
    if (tty) write_text(prompt_fd, prompt);
    char c;
    for (;;) {
      ssize_t n = read(fd, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      any = true;
      if (c == '\n') break;
      line += c;
    }
    // The typed Enter was not echoed either.
    if (tty) write_text(prompt_fd, "\n");
  }
  if (!any) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

WholeInput read_all(int fd, std::size_t max_bytes) {
  WholeInput input;
  // Grown once, so no copy of the secret is left behind in a freed block.
  input.bytes.reserve(max_bytes + 1);
  char buffer[65536];
  while (!input.over_limit) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      input.error = errno;
      break;
    }
    if (n == 0) break;
    std::size_t room = max_bytes + 1 - input.bytes.size();
    input.bytes.append(buffer, std::min(room, static_cast<std::size_t>(n)));
    input.over_limit = input.bytes.size() > max_bytes;
  }
  // The buffer held part of the secret.
  OPENSSL_cleanse(buffer, sizeof buffer);
  return input;
}

}  // namespace hushlet::tools
