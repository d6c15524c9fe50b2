// hushlet-send on a terminal: the secret and the password are asked for without echo, the
// password twice, and nothing typed shows up on the screen.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support.h"

namespace hushlet::send::testing {
namespace {

using namespace std::chrono;

// hushlet-send with a pseudo-terminal as its terminal, standard input and output.
class Terminal {
 public:
  explicit Terminal(const std::string& base) {
    // The child gets the terminal as its standard streams and controlling terminal; the parent
    // keeps the other side, where it types and reads the screen.
    pid_ = forkpty(&fd_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      execl(HUSHLET_SEND_BIN, HUSHLET_SEND_BIN, "--server", base.c_str(), "--password", nullptr);
      _exit(127);
    }
  }
  ~Terminal() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(fd_);
  }
  // Everything the screen shows until `text` appears (or 10 s pass).
  bool shows(const std::string& text) {
    for (auto until = steady_clock::now() + 10s; steady_clock::now() < until;) {
      // The search starts after the previous match, so text that was already matched cannot
      // satisfy a later call.
      if (screen_.find(text, seen_) != std::string::npos) {
        seen_ = screen_.find(text, seen_) + text.size();
        return true;
      }
      if (!read_some(100)) return false;
    }
    return false;
  }
  // Keys pass through the terminal like real typing, so with echo on they would come back in
  // `screen_`.
  void type(const std::string& keys) { ASSERT_EQ(write(fd_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size())); }
  int finish() {
    // The screen is drained until the child lets go of the terminal, so the last messages are in
    // `screen_` and the child cannot block on output nobody reads.
    while (read_some(10'000)) {
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& screen() const { return screen_; }

 private:
  bool read_some(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) < 0) return false;
    // No data in time still counts as success; false means an error or the end of the terminal.
    if (!(p.revents & (POLLIN | POLLHUP))) return true;
    char buffer[4096];
    ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n <= 0) return false;
    screen_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  int pid_ = -1, fd_ = -1;
  std::string screen_;
  std::size_t seen_ = 0;
};

TEST(TerminalTest, AsksForTheSecretAndThePasswordTwiceWithoutEcho) {
  const std::string id = "AAAAAAAAAAAAAAAAAAAAAA";
  // The answer holds nothing but the id, so the link checked below is put together by the program
  // from the server's address and that id.
  ScriptedServer server([&](const Request&) { return http("201 Created", R"({"id":")" + id + R"("})"); });
  for (bool same : {true, false}) {
    SCOPED_TRACE(same ? "the same password twice" : "two passwords");
    Terminal terminal(server.base());
    ASSERT_TRUE(terminal.shows("Secret (not shown"));
    // \x04 is Ctrl-D, which at the start of a line ends the terminal's input and so the secret.
    terminal.type("tiger-lily\n\x04");
    // Typing waits for the prompt, since keys sent earlier could be echoed before the program
    // turns echo off.
    ASSERT_TRUE(terminal.shows("Password: "));
    terminal.type("zebra-92\n");
    ASSERT_TRUE(terminal.shows("Password again: "));
    terminal.type(same ? "zebra-92\n" : "zebra-93\n");
    int code = terminal.finish();
    EXPECT_EQ(terminal.screen().find("tiger-lily"), std::string::npos) << terminal.screen();
    EXPECT_EQ(terminal.screen().find("zebra"), std::string::npos) << terminal.screen();
    if (same) {
      EXPECT_EQ(code, 0);
      // The terminal turns "\n" into "\r\n". Finding it right after the id also shows that no "#"
      // and key follow.
      EXPECT_NE(terminal.screen().find(server.base() + "/n/" + id + "\r\n"), std::string::npos) << terminal.screen();
    } else {
      EXPECT_EQ(code, 2);
      EXPECT_NE(terminal.screen().find("hushlet-send: the two passwords differ"), std::string::npos);
    }
  }
  auto requests = server.requests();
  // Two runs but one request: when the passwords differ, nothing is sent.
  ASSERT_EQ(requests.size(), 1u);
  auto blob = nlohmann::json::parse(requests[0].body)["blob"];
  EXPECT_EQ(blob["hasPassword"], true);
}

}  // namespace
}  // namespace hushlet::send::testing
