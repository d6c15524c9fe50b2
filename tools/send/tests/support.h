#pragma once
// What hushlet-send's process tests share: running a program with input, and a loopback HTTP
// server that answers whatever a test scripts, as hostile as it likes.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace hushlet::send::testing {

struct Ran {
  int code = -1;  // the exit status; -1 if a signal ended it
  std::string out, err;
};

// A program with its standard input fed and its output collected.
class Process {
 public:
  // `stdout_closed`: standard output is a pipe nobody reads from, closed before the start.
  Process(const std::vector<std::string>& argv, std::string input, bool stdout_closed = false);
  ~Process();
  // The next line of standard output (without "\n"), or nullopt when none comes within `limit`.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Waits for the end; kills the program if it outlives `limit`.
  Ran finish(std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  bool pump(std::chrono::milliseconds limit);
  int pid_ = -1;
  int out_ = -1, err_ = -1;
  std::thread feeder_;
  std::string out_buffer_, err_buffer_;
  bool out_open_ = true, err_open_ = true;
};

Ran run(const std::vector<std::string>& argv, std::string input, bool stdout_closed = false);

struct Request {
  std::string method, path, head, body;
};

// What the scripted server sends back: `bytes` as they are, after `delay`; `drip` sends them a
// byte every 100 ms; `hang` sends nothing more and keeps the connection open.
struct Reply {
  std::string bytes;
  std::chrono::milliseconds delay{0};
  bool drip = false;
  bool hang = false;
};

// An HTTP answer with Content-Length and Connection: close.
Reply http(const std::string& status, const std::string& body, const std::string& headers = "");

class ScriptedServer {
 public:
  explicit ScriptedServer(std::function<Reply(const Request&)> answer);
  ~ScriptedServer();
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Request> requests();

 private:
  void serve();
  void handle(int fd);
  std::function<Reply(const Request&)> answer_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Request> requests_;
  std::thread thread_;
};

}  // namespace hushlet::send::testing
