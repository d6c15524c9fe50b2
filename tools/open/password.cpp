/*
 * Reads one line from standard input through stdio; when that input is a terminal, echo is
 * switched off first and put back afterwards from the saved settings.
 */
#include "password.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>

namespace hushlet::open {

bool password_from_terminal() { return isatty(STDIN_FILENO) == 1; }

std::optional<std::string> read_password(const char* prompt) {
  termios saved{};
  bool tty = password_from_terminal() && tcgetattr(STDIN_FILENO, &saved) == 0;
  if (tty) {
    std::fputs(prompt, stderr);
    std::fflush(stderr);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  int c;
  // Tells an empty line, which gives an empty string, from immediate end of input, which gives
  // nullopt.
  bool any = false;
  while ((c = std::getchar()) != EOF) {
    any = true;
    if (c == '\n') break;
    line += static_cast<char>(c);
  }
  if (tty) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fputc('\n', stderr);
  }
  if (!any) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace hushlet::open
