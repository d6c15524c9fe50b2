#pragma once
// Reading what a person types without showing it: passwords, and secrets typed at a terminal. Reads
// go straight to the file descriptor, byte by byte where a line is wanted, so what follows the line
// stays unread for the next reader.
#include <cstddef>
#include <optional>
#include <string>

namespace hushlet::tools {

bool is_terminal(int fd);

// While alive, a terminal at `fd` does not echo what is typed; restored on destruction, and on
// SIGINT, SIGTERM or SIGHUP (the signal then still ends the process). Does nothing for a non-terminal.
class EchoOff {
 public:
  explicit EchoOff(int fd);
  ~EchoOff();
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  bool active() const { return active_; }

 private:
  int fd_;
  bool active_ = false;
};

// One line from `fd` without its line ending ("\n" or "\r\n"); nullopt at end of input before any byte.
// On a terminal `prompt` is written to `prompt_fd` first and nothing typed is echoed.
std::optional<std::string> read_hidden_line(int fd, int prompt_fd, const char* prompt);

struct WholeInput {
  std::string bytes;
  bool over_limit = false;  // more than `max_bytes` were there; `bytes` holds the first of them
  int error = 0;            // errno of a failed read
};

// Everything to the end of `fd`, but no more than `max_bytes` + 1 bytes.
WholeInput read_all(int fd, std::size_t max_bytes);

}  // namespace hushlet::tools
