/*
 * Exercises note uploads over real sockets: what is sent, how an answer becomes an id, a receipt
 * or an error, and how redirects, proxies, time limits and certificates are handled. Tests start a
 * local server, point HUSHLET_API_BASE at it with use_base and call upload_note, mostly through
 * upload_id. NoteServer records requests and sends canned or custom replies; RawServer covers
 * broken exchanges. The environment is shared by the whole process, so the fixture clears the
 * relevant variables before a test and restores them afterwards.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "core/build_config.h"
#include "core/receipts.h"
#include "core/requests.h"
#include "core/upload.h"

namespace hushlet {
namespace {

using namespace std::chrono_literals;

struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, sorted
  std::string body;
};

// A loopback note server that records every request and answers with a canned reply.
class NoteServer {
 public:
  // The handler reads status, reply and custom on a server thread without a lock, so change them
  // between requests, not during one.
  int status = 201;
  std::string reply = R"({"id":"abc"})";
  std::function<void(const httplib::Request&, httplib::Response&)> custom;  // overrides the canned reply

  // With fixed_port 0 the system picks a free port. A fixed port can be taken: port_ is then -1,
  // no thread starts and the caller has to ask bound().
  explicit NoteServer(const char* host = "127.0.0.1", int fixed_port = 0) {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      RecordedRequest r{req.method, req.path, {}, req.body};
      for (const auto& [name, value] : req.headers) {
        // The library files the peer's addresses among the headers; they were never sent.
        if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        r.headers.emplace_back(lower, value);
      }
      // A fixed order lets tests compare the names as one list and reach values by index.
      std::sort(r.headers.begin(), r.headers.end());
      {
        std::lock_guard lock(mutex_);
        // Stored before the reply goes out, so a client that has its answer can count on finding
        // its request in requests().
        requests_.push_back(std::move(r));
      }
      if (custom) return custom(req, res);
      res.status = status;
      res.set_content(reply, "application/json");
    };
    server_.Post(".*", handle);
    server_.Get(".*", handle);
    server_.Delete(".*", handle);
    port_ = fixed_port ? (server_.bind_to_port(host, fixed_port) ? fixed_port : -1) : server_.bind_to_any_port(host);
    if (port_ > 0) thread_ = std::thread([this] { server_.listen_after_bind(); });
    // The listening socket is already bound, so requests queue up even before the thread runs;
    // but a stop() before the loop has started would be lost, and the join would hang.
    while (port_ > 0 && !server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~NoteServer() {
    // listen_after_bind() returns only once the server is stopped, so the join has to come second.
    // After a failed bind there is no thread to join.
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  bool bound() const { return port_ > 0; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy made under the lock, so later requests do not change it. Calling it inline
  // yields a temporary: copy an element out before the statement ends.
  std::vector<RecordedRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = -1;
  std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
};

// A bare TCP listener for the exchanges an HTTP server library will not produce: it reads one
// request and writes `reply` verbatim, or with no reply accepts and stays silent until destroyed.
class RawServer {
 public:
  explicit RawServer(std::optional<std::string> reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // A constructor cannot use the ASSERT macros, and without a listening socket the test could
    // only fail in confusing ways.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 4) != 0) std::abort();
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    // The address was bound with port 0, so the real port is known only after getsockname has
    // filled it in.
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawServer() {
    // The flag has to be set before the join, since serve() may be waiting for a connection that
    // never comes. The descriptor is closed last, when the thread no longer uses it.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  // Waits in steps of 20 ms so that the destructor's stop_ is noticed soon. False means the server
  // is shutting down, not that a time limit passed.
  bool wait_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (!stop_)
      if (::poll(&p, 1, 20) > 0) return true;
    return false;
  }
  // Handles a single connection and then ends, so a test needs a new RawServer for each exchange.
  void serve() {
    if (!wait_readable(fd_)) return;
    const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (reply_) {
      std::string request;
      char buf[4096];
      // Starts at the largest value, so the loop keeps reading until the end of the headers is
      // found and the true length is known.
      size_t need = std::string::npos;
      while (request.size() < need && wait_readable(conn)) {
        const ssize_t n = ::read(conn, buf, sizeof buf);
        // Zero means the client closed its side and a negative value means an error; in both cases
        // no more bytes will come.
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
        if (auto end = request.find("\r\n\r\n"); end != std::string::npos && need == std::string::npos) {
          std::smatch m;
          const std::string head = request.substr(0, end);
          // Total length of the request: headers, the 4 bytes of the blank line and the announced
          // body. With end at 100 and a content length of 50, need becomes 154. Reading it all
          // matters because closing a socket with unread data can reset the connection and lose
          // the reply.
          need = end + 4;
          if (std::regex_search(head, m, std::regex("content-length: *(\\d+)", std::regex::icase)))
            need += std::stoul(m[1]);
        }
      }
      (void)!::write(conn, reply_->data(), reply_->size());
    } else {
      while (!stop_) std::this_thread::sleep_for(20ms);
    }
    ::close(conn);
  }

  // No value and an empty string differ: the first keeps the connection open and silent, the
  // second closes it without sending a byte.
  std::optional<std::string> reply_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Each test sets the base (and any proxy) it wants, starting from none; all are restored afterwards.
class Upload : public ::testing::Test {
 protected:
  // Everything a test may set has to be listed here, or it would leak into later tests and a value
  // from the developer's shell would affect the results.
  static constexpr const char* kVariables[] = {"HUSHLET_API_BASE", "http_proxy", "HTTP_PROXY", "https_proxy",
                                               "HTTPS_PROXY",      "all_proxy",  "ALL_PROXY",  "no_proxy",
                                               "NO_PROXY",         "REQUEST_METHOD"};
  void SetUp() override {
    for (const char* name : kVariables) {
      // Only variables that were set are remembered, so that one that was unset does not come back
      // as an empty value.
      if (const char* old = std::getenv(name)) saved_.emplace_back(name, old);
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    // Clearing everything first removes what the test added; restoring alone would leave variables
    // that were unset before.
    for (const char* name : kVariables) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  // upload_note takes no address, so the environment is how a test chooses the server. It is
  // looked up again for each upload, which lets a test switch bases between calls.
  static void use_base(const std::string& base) { ::setenv("HUSHLET_API_BASE", base.c_str(), 1); }
  static bool starts_with(const std::string& text, std::string_view prefix) { return text.starts_with(prefix); }

  std::vector<std::pair<std::string, std::string>> saved_;
};

// The note id alone: most cases look only at that.
Result<std::string> upload_id(const nlohmann::json& blob, std::uint64_t ttl, const UploadLimits& limits = {}) {
  // Keeps the error text unchanged, so tests can compare it as if they had called upload_note
  // directly.
  auto note = upload_note(blob, ttl, limits);
  if (!note) return fail(note.error());
  return note->id;
}

const nlohmann::json kEnvelope = nlohmann::json::parse(
    R"({"v":1,"alg":"AES-256-GCM","ciphertext":"Y2lwaGVy","iv":"aXY=","hasPassword":false,"kdf":null,"wrappedKey":null})");
// The same envelope as the server must see it: compact, every key in ascending order.
const std::string kEnvelopeSorted =
    R"({"alg":"AES-256-GCM","ciphertext":"Y2lwaGVy","hasPassword":false,"iv":"aXY=","kdf":null,"v":1,"wrappedKey":null})";

// A receipt is optional and counts only as a string: with 42 the upload still succeeds, but
// without a receipt. The base is returned so that later receipt calls know which server to ask.
TEST_F(Upload, KeepsTheReceiptTokenAndWhereTheNoteWent) {
  NoteServer server;
  use_base(server.base());
  for (auto [reply, receipt] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {R"({"id":"abc","receipt":"q2Wc4bXhT0yWJm0sJ6x4nA"})", "q2Wc4bXhT0yWJm0sJ6x4nA"},
           {R"({"id":"abc"})", std::nullopt},
           {R"({"id":"abc","receipt":42})", std::nullopt},
       }) {
    server.reply = reply;
    auto note = upload_note(kEnvelope, 300);
    ASSERT_TRUE(note) << note.error();
    EXPECT_EQ(note->id, "abc");
    EXPECT_EQ(note->receipt, receipt) << reply;
    EXPECT_EQ(note->base, server.base());
  }
}

TEST_F(Upload, SendsSortedCompactBodyWithExactHeaders) {
  NoteServer server;
  use_base(server.base());
  // The large envelope is past the size where libcurl would otherwise ask for 100-continue.
  nlohmann::json large = kEnvelope;
  // An "expect" header added for this body would show up in the exact list of header names below.
  large["ciphertext"] = std::string(1'200'000, 'A');
  // The largest ttl does not fit a signed 64-bit integer or an exact double, so its row shows that
  // the number is written as an unsigned integer with every digit.
  const struct {
    const nlohmann::json& blob;
    std::string blob_text;
    std::uint64_t ttl;
    std::string ttl_text;
  } cases[] = {
      {kEnvelope, kEnvelopeSorted, 0, "0"},
      {kEnvelope, kEnvelopeSorted, 300, "300"},
      {kEnvelope, kEnvelopeSorted, std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {large, large.dump(), 86400, "86400"},
      {nlohmann::json("plain"), R"("plain")", 1, "1"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(upload_id(c.blob, c.ttl), "abc") << c.ttl_text;
    // A copy, not a reference: requests() returns a temporary vector that is gone after this line.
    const RecordedRequest r = server.requests().back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/api/notes");
    // EXPECT_TRUE with a shortened message, because EXPECT_EQ would print the whole 1.2 MB body on
    // a mismatch.
    EXPECT_TRUE(r.body == R"({"blob":)" + c.blob_text + R"(,"ttlSeconds":)" + c.ttl_text + "}")
        << r.body.substr(0, 300);
    std::vector<std::string> names;
    for (const auto& [name, value] : r.headers) names.push_back(name);
    // Equality with the full list also rules out extras such as a user-agent. The index checks
    // that follow rely on this sorted order.
    EXPECT_EQ(names, (std::vector<std::string>{"accept", "content-length", "content-type", "host"}));
    EXPECT_EQ(r.headers[0].second, "*/*");
    EXPECT_EQ(r.headers[1].second, std::to_string(r.body.size()));
    EXPECT_EQ(r.headers[2].second, "application/json");
    EXPECT_EQ(r.headers[3].second, "127.0.0.1:" + server.base().substr(server.base().rfind(':') + 1));
  }
}

// The status comes first: 404 fails even with a valid id in the body, and any 2xx such as 299 will
// do. Then the body must decode, and only then is the id looked for. That is why ["abc"] lacks an
// id, while forty nested arrays, valid JSON but too deep, are an unexpected response.
TEST_F(Upload, StatusAndBodyDecideTheResult) {
  const struct {
    int status;
    std::string body;
    std::string expected;  // the id, or the failure text (a trailing "…" means: starts with)
    bool ok;
  } cases[] = {
      {201, R"({"id":"abc"})", "abc", true},
      {200, R"({"id":"abc","extra":1})", "abc", true},
      {200, R"({"id":""})", "", true},
      {299, R"({"extra":[1,2],"id":"x y "})", "x y ", true},
      {200, R"({"id":42})", "Server response missing note id", false},
      {200, R"({"id":null})", "Server response missing note id", false},
      {200, R"({"ID":"abc"})", "Server response missing note id", false},
      {200, R"(["abc"])", "Server response missing note id", false},
      {200, R"("abc")", "Server response missing note id", false},
      {200, "", "Unexpected server response: …", false},
      {200, "<!doctype html><html><body>Hello</body></html>", "Unexpected server response: …", false},
      {200, R"({"id":"abc"} trailing)", "Unexpected server response: …", false},
      // Numbers past a double's range are a decoding failure like any other.
      {200, "1e400", "Unexpected server response: …", false},
      {200, R"({"id":"abc","n":-1e400})", "Unexpected server response: …", false},
      {200, std::string(40, '[') + std::string(40, ']'), "Unexpected server response: …", false},
      {404, R"({"id":"abc"})", "Upload failed (404)", false},
      {500, "oops", "Upload failed (500)", false},
      {300, R"({"id":"abc"})", "Upload failed (300)", false},
  };
  NoteServer server;
  use_base(server.base());
  for (const auto& c : cases) {
    server.status = c.status;
    server.reply = c.body;
    const auto result = upload_id(kEnvelope, 300);
    const std::string what = std::to_string(c.status) + " " + c.body;
    ASSERT_EQ(result.has_value(), c.ok) << what << " -> " << (result ? *result : result.error());
    const std::string& got = result ? *result : result.error();
    if (c.expected.ends_with("…")) {
      // The ellipsis is several bytes long in UTF-8, so its size is taken from the string and not
      // counted as one.
      const std::string prefix = c.expected.substr(0, c.expected.size() - std::string("…").size());
      EXPECT_TRUE(starts_with(got, prefix)) << what << " -> " << got;
      // Requires some detail after the fixed text without tying the test to the JSON library's
      // wording.
      EXPECT_GT(got.size(), prefix.size()) << "the description is missing";
    } else {
      EXPECT_EQ(got, c.expected) << what;
    }
  }
}

// The server chooses how much it sends: the body read and the text handed on both stop early.
TEST_F(Upload, LargeAnswersAreCutShort) {
  NoteServer server;
  use_base(server.base());
  // The first body is 19 + (kMaxAnswerBytes - 30) + 2 bytes, which is 9 below the limit, so it
  // must still decode. The second, with 64 MiB of padding, is far over it. The last two stay
  // within the limit but are not valid JSON.
  const struct {
    std::string body;
    std::string expected;
  } cases[] = {
      {R"({"id":"abc","pad":")" + std::string(kMaxAnswerBytes - 30, 'x') + R"("})", "abc"},
      {R"({"id":"abc","pad":")" + std::string(64 << 20, 'x') + R"("})",
       "Unexpected server response: the body is larger than 65536 bytes"},
      {std::string(kMaxAnswerBytes - 1, 'x'), "Unexpected server response: …"},
      // The parser quotes the whole string read so far; the text is cut on a character boundary.
      {"\"" + [] { std::string s; while (s.size() < kMaxAnswerBytes - 10) s += "é"; return s; }() + "\x01\"",
       "Unexpected server response: …"},
  };
  for (const auto& c : cases) {
    server.reply = c.body;
    const auto result = upload_id(kEnvelope, 300);
    const std::string got = result ? *result : result.error();
    if (c.expected.ends_with("…")) {
      // The 3 is the size of the ellipsis in UTF-8 bytes.
      EXPECT_TRUE(got.starts_with(c.expected.substr(0, c.expected.size() - 3))) << got.substr(0, 200);
      // The 100 leaves room for the fixed text in front of the shortened description.
      EXPECT_LE(got.size(), 100 + kMaxDescriptionBytes) << got.substr(0, 200);
      // A strict dump throws on invalid UTF-8, so it would catch a two-byte é cut in half.
      EXPECT_NO_THROW(nlohmann::json(got).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict)) << "valid UTF-8";
    } else {
      EXPECT_EQ(got, c.expected) << got.substr(0, 200);
    }
  }
}

// The route is appended to the base as plain text: a trailing slash gives a double slash, and a
// path prefix is kept.
TEST_F(Upload, BaseIsUsedVerbatim) {
  NoteServer server;
  use_base(server.base() + "/");
  ASSERT_EQ(upload_id(kEnvelope, 300), "abc");
  EXPECT_EQ(server.requests().at(0).path, "//api/notes");

  use_base(server.base() + "/prefix");
  ASSERT_EQ(upload_id(kEnvelope, 300), "abc");
  EXPECT_EQ(server.requests().at(1).path, "/prefix/api/notes");
}

// A base with a user name and password: they reach the server on every call, and no file.
TEST_F(Upload, CredentialsInTheBaseGoToTheServerButNeverIntoTheLists) {
  NoteServer server;
  const std::string plain = server.base();
  // Skips past "//" to put the user name and password between the scheme and the host.
  use_base("http://ann:s3cret@" + plain.substr(plain.find("//") + 2));
  // The process id keeps parallel test runs from sharing the folder, and the removal below clears
  // what an aborted run left behind.
  const auto dir = std::filesystem::temp_directory_path() / ("hushlet-credentials-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  const std::string basic = "Basic YW5uOnMzY3JldA==";  // ann:s3cret

  server.reply = R"({"id":"abc","receipt":"q2Wc4bXhT0yWJm0sJ6x4nA"})";
  auto note = upload_note(kEnvelope, 300);
  ASSERT_TRUE(note) << note.error();
  EXPECT_EQ(note->base, plain);
  {
    Receipts receipts(dir / "sent.json", make_http_receipt_server(),
                      ReceiptHooks{.now = [] { return std::int64_t{1'800'000'000}; }, .notify = nullptr, .changed = nullptr});
    // The recorded base has no credentials, yet the wait request sent by watch_once() must carry
    // them, as the header check further down requires.
    receipts.record(note->base, note->id, note->receipt, 300, "window");
    server.reply = R"({"notes":[{"id":"abc","state":"waiting"}]})";
    receipts.watch_once();
  }
  server.status = 201;
  server.reply = R"({"id":"req1","receipt":"tok1"})";
  Requests requests(dir / "requests.json", make_http_request_server(), nullptr,
                    RequestHooks{.now = [] { return std::int64_t{1'800'000'000}; }});
  auto made = requests.create(note_server_base(), "", 3600, "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg");
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ((*made)["server"], plain);
  // A DELETE is answered with 204 and an empty body, so the cancel must not depend on content.
  server.status = 204;
  server.reply = "";
  EXPECT_TRUE(requests.cancel(plain, "req1"));

  std::vector<std::string> paths;
  for (const auto& r : server.requests()) {
    paths.push_back(r.method + " " + r.path);
    // Searches the sorted headers by name through the projection onto the first member of each
    // pair.
    auto auth = std::ranges::find(r.headers, std::string("authorization"), &std::pair<std::string, std::string>::first);
    // The receipt token takes the header where a call carries one.
    if (r.method != "DELETE") EXPECT_TRUE(auth != r.headers.end() && auth->second == basic) << r.path;
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"POST /api/notes", "POST /api/receipts/wait", "POST /api/requests",
                                             "DELETE /api/requests/req1"}));
  for (const char* file : {"sent.json", "requests.json"}) {
    std::ifstream in(dir / file);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    // Without this check a missing file would read as empty text and pass the search for the
    // password.
    EXPECT_NE(text.find(plain), std::string::npos) << file;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << file << ": " << text;
  }
  std::filesystem::remove_all(dir);
}

TEST_F(Upload, UnusableBaseFailsWithoutSending) {
  NoteServer server;
  // The port of a live server goes into two of the bases, so a request sent in spite of the bad
  // address would be recorded.
  const std::string port = server.base().substr(server.base().rfind(':') + 1);
  // No scheme, no host, or a scheme that is not HTTP: nothing may reach the server.
  for (const std::string& base : std::vector<std::string>{"", "127.0.0.1:" + port, "http://", "ftp://127.0.0.1:" + port}) {
    use_base(base);
    const auto result = upload_id(kEnvelope, 300);
    // Fatal, because the lines below read error(), which needs a failed result.
    ASSERT_FALSE(result) << "'" << base << "'";
    EXPECT_TRUE(starts_with(result.error(), "Network error: ")) << result.error();
    EXPECT_GT(result.error().size(), std::string("Network error: ").size());
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Upload, BuiltInBaseWhenUnsetOrNotUtf8) {
  // Only checkable when the built-in base is a loopback HTTP origin whose port is free here.
  std::smatch m;
  const std::string builtin = build::kNoteServer;
  if (!std::regex_match(builtin, m, std::regex(R"(http://127\.0\.0\.1:(\d+))"))) GTEST_SKIP() << builtin;
  // The built-in address cannot be changed from here, so the server has to take over exactly that
  // port.
  NoteServer server("127.0.0.1", std::stoi(m[1]));
  if (!server.bound()) GTEST_SKIP() << "port of " << builtin << " is in use";

  ::unsetenv("HUSHLET_API_BASE");
  EXPECT_EQ(upload_id(kEnvelope, 300), "abc");
  ::setenv("HUSHLET_API_BASE", "http://127.0.0.1:1/\xff\xfe", 1);
  // The bytes FF and FE never occur in UTF-8, so the variable is ignored as a whole. If it were
  // used, the request would go to port 1 and miss this server.
  EXPECT_EQ(upload_id(kEnvelope, 300), "abc");
  ASSERT_EQ(server.requests().size(), 2u);
  for (const auto& r : server.requests()) EXPECT_EQ(r.path, "/api/notes");
}

TEST_F(Upload, ProxyVariablesAreHonoured) {
  NoteServer proxy;  // a forward proxy sees the absolute address in the request line
  const struct {
    std::vector<std::pair<const char*, std::string>> env;
    bool through_proxy;
  } cases[] = {
      {{{"http_proxy", proxy.base()}}, true},
      {{{"HTTP_PROXY", proxy.base()}}, true},
      {{{"ALL_PROXY", proxy.base()}}, true},
      {{{"all_proxy", proxy.base()}}, true},
      {{{"HTTP_PROXY", proxy.base()}, {"NO_PROXY", "proxied.invalid"}}, false},
      {{{"http_proxy", proxy.base()}, {"no_proxy", "*"}}, false},
      {{{"HTTPS_PROXY", proxy.base()}}, false},  // names the proxy for https only
  };
  for (const auto& c : cases) {
    // Each row starts from an empty environment, or the proxy of one row would still apply in the
    // next. This also clears the base, which is why use_base comes afterwards.
    for (const char* name : kVariables) ::unsetenv(name);
    for (const auto& [name, value] : c.env) ::setenv(name, value.c_str(), 1);
    // Names under .invalid are reserved and do not resolve, so an upload can succeed only through
    // the proxy and a direct attempt ends in a network error.
    use_base("http://proxied.invalid");
    // The proxy's log grows over all rows, so each one compares against the count from before its
    // own upload.
    const std::size_t before = proxy.requests().size();
    const auto result = upload_id(kEnvelope, 300);
    SCOPED_TRACE(c.env.front().first);
    if (c.through_proxy) {
      EXPECT_EQ(result, "abc");
      ASSERT_EQ(proxy.requests().size(), before + 1);
      EXPECT_EQ(proxy.requests().back().path, "http://proxied.invalid/api/notes");
    } else {
      ASSERT_FALSE(result);
      EXPECT_TRUE(starts_with(result.error(), "Network error: ")) << result.error();
      EXPECT_EQ(proxy.requests().size(), before);
    }
  }
}

TEST_F(Upload, RedirectsFollowedUpToTen) {
  NoteServer server;
  // The handler holds this by reference, so a new value applies to all hops of the next upload.
  int redirect_status = 307;
  // "/hop/N/api/notes" sends the client on to "/hop/N-1/api/notes"; hop 0 answers with the method.
  server.custom = [&](const httplib::Request& req, httplib::Response& res) {
    std::smatch m;
    if (!std::regex_match(req.path, m, std::regex(R"(/hop/(\d+)/api/notes)"))) return void(res.status = 404);
    const int n = std::stoi(m[1]);
    // Sending the method back as the note id lets the test read from upload_id which method the
    // last hop received.
    if (n == 0) return res.set_content(R"({"id":")" + req.method + "\"}", "application/json");
    res.status = redirect_status;
    res.set_header("Location", "/hop/" + std::to_string(n - 1) + "/api/notes");
  };
  // 307 and 308 repeat the POST with its body; 301, 302 and 303 continue with a GET.
  const struct {
    int status;
    const char* method;
  } cases[] = {{307, "POST"}, {308, "POST"}, {301, "GET"}, {302, "GET"}, {303, "GET"}};
  for (const auto& c : cases) {
    redirect_status = c.status;
    // Starting at hop 10 takes exactly ten redirects to reach hop 0, the most that are followed;
    // hop 11 below needs one more and must fail.
    use_base(server.base() + "/hop/10");
    EXPECT_EQ(upload_id(kEnvelope, 300), c.method) << c.status;
    const auto requests = server.requests();
    // The first request of the whole test is a POST with the same envelope and ttl, so its body
    // serves as the reference. After a switch to GET nothing may be sent along.
    EXPECT_EQ(requests.back().body, c.method == std::string("POST") ? requests.front().body : "") << c.status;
  }

  use_base(server.base() + "/hop/11");
  const auto result = upload_id(kEnvelope, 300);
  ASSERT_FALSE(result);
  EXPECT_TRUE(starts_with(result.error(), "Network error: ")) << result.error();
}

TEST_F(Upload, ARedirectedNoteIsKeptWithTheServerThatStoredIt) {
  // Receipts are asked of the server that answered, never of the one that sent the client on:
  // that one never saw the token. A note that ends up outside a note server's routes cannot be
  // asked about at all.
  NoteServer first, second;
  second.reply = R"({"id":"abc","receipt":"q2Wc4bXhT0yWJm0sJ6x4nA"})";
  // Two routes accept the note: one ends in /api/notes, the other does not. Everything else gets
  // 404, so a wrongly resolved redirect fails the upload.
  second.custom = [&](const httplib::Request& req, httplib::Response& res) {
    res.set_content(second.reply, "application/json");
    res.status = req.path == "/moved/api/notes" || req.path == "/v2/store" ? 201 : 404;
  };
  // The base is the final address without /api/notes, so /moved/api/notes gives /moved. For
  // /v2/store there is no such ending: the base is the bare origin, and the receipt is dropped
  // although the reply has one. A user name and password in the Location do not reach the base.
  const struct {
    std::string location;
    std::string base;
    bool tracked;
  } cases[] = {
      {second.base() + "/moved/api/notes", second.base() + "/moved", true},
      {second.base().replace(0, 7, "http://user:secret@") + "/moved/api/notes", second.base() + "/moved", true},
      {second.base() + "/v2/store", second.base(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    first.custom = [&](const httplib::Request&, httplib::Response& res) {
      // 308 repeats the POST with its body, so the second server receives the note itself.
      res.status = 308;
      res.set_header("Location", c.location);
    };
    use_base(first.base());
    auto note = upload_note(kEnvelope, 300);
    ASSERT_TRUE(note) << note.error();
    EXPECT_EQ(note->base, c.base);
    EXPECT_EQ(note->receipt.has_value(), c.tracked);
  }
}

// An envelope sent over https never continues in the clear; everything else may be followed.
TEST(Redirect, NeverFromHttpsToHttp) {
  const struct {
    const char* from;
    const char* location;
    bool allowed;
  } cases[] = {
      {"https://notes.example/api/notes", "http://notes.example/api/notes", false},
      {"https://notes.example/api/notes", "HTTP://other.example/x", false},
      {"https://notes.example/api/notes", "ftp://notes.example/x", false},
      {"https://notes.example/api/notes", "https://other.example/api/notes", true},
      {"https://notes.example/api/notes", "/v2/notes", true},
      {"https://notes.example/api/notes", "//other.example/v2", true},
      {"http://127.0.0.1:8787/api/notes", "https://notes.example/api/notes", true},
      {"http://127.0.0.1:8787/api/notes", "http://127.0.0.1:9000/api/notes", true},
      {"http://127.0.0.1:8787/api/notes", "/hop/1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(redirect_allowed(c.from, c.location), c.allowed) << c.from << " -> " << c.location;
}

TEST_F(Upload, BrokenExchanges) {
  const struct {
    std::optional<std::string> reply;  // nullopt: accepts and never answers
    std::string prefix;
  } cases[] = {
      {std::nullopt, "Network error: "},
      {"", "Network error: "},  // closed before any response
      {"HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"id\":", "Unexpected server response: "},
      {"HTTP/1.1 503 Busy\r\nContent-Length: 50\r\n\r\nshort", "Upload failed (503)"},
  };
  for (const auto& c : cases) {
    RawServer server(c.reply);
    use_base(server.base());
    const auto start = std::chrono::steady_clock::now();
    // The total of 400 ms is shorter than the other two limits, so it is what ends the silent
    // case.
    const auto result = upload_id(kEnvelope, 300, UploadLimits{.connect = 1s, .stall = 1s, .total = 400ms});
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(result) << c.prefix;
    EXPECT_TRUE(starts_with(result.error(), c.prefix)) << result.error();
    // Far above the limits to allow for a slow machine; it only catches a call that ignores them.
    EXPECT_LT(elapsed, 5s);
    if (!c.reply) {
      // A time-out has to name the full address, so the user can tell which server did not answer.
      EXPECT_NE(result.error().find(server.base() + "/api/notes"), std::string::npos) << result.error();
    }
  }
}

TEST_F(Upload, UntrustedCertificateIsRefused) {
  // A self-signed certificate for 127.0.0.1, served by the openssl tool for one connection.
  char tmpl[] = "/tmp/hushlet-tls-XXXXXX";
  // mkdtemp fills in the X characters in place, so the template must be a writable array and not a
  // string literal.
  const std::string dir = ::mkdtemp(tmpl);
  const std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
  const std::string make_cert = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -addext "
                                "subjectAltName=IP:127.0.0.1 -days 1 -keyout " + key + " -out " + cert +
                                " >/dev/null 2>&1";
  if (std::system(make_cert.c_str()) != 0) {
    std::filesystem::remove_all(dir);
    GTEST_SKIP() << "no openssl tool";
  }
  // Port 0 lets the tool choose, and merging stderr into stdout makes its ACCEPT line readable
  // here. The server quits after one connection, and timeout ends it after 20 seconds if none
  // comes.
  FILE* server = ::popen(("exec timeout 20 openssl s_server -naccept 1 -www -accept 127.0.0.1:0 -cert " + cert +
                          " -key " + key + " 2>&1").c_str(), "r");
  ASSERT_NE(server, nullptr);
  std::string port;
  char line[256];
  // Ends at the ACCEPT line, which also means that the server is listening, or at end of output if
  // the tool gave up.
  while (port.empty() && std::fgets(line, sizeof line, server)) {
    std::cmatch m;
    if (std::regex_search(line, m, std::regex(R"(ACCEPT 127\.0\.0\.1:(\d+))"))) port = m[1];
  }
  ASSERT_FALSE(port.empty());

  use_base("https://127.0.0.1:" + port);
  const auto result = upload_id(kEnvelope, 300);
  ::pclose(server);
  // Cleaned up before the assertions, because a fatal one would leave the test at once and keep
  // the key and certificate on disk.
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(result);
  EXPECT_TRUE(starts_with(result.error(), "Network error: ")) << result.error();
  EXPECT_NE(result.error().find("certificate"), std::string::npos) << result.error();
}

TEST_F(Upload, ConcurrentCallsEachGetTheirOwnAnswer) {
  NoteServer server;
  // Each answer waits until both requests are in, so the calls must really overlap.
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  server.custom = [&](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(m);
    ++arrived;
    cv.notify_all();
    // Waiting releases the lock, so the second handler can get in and count itself. The 5 seconds
    // keep a client that sends one request at a time from hanging the test.
    cv.wait_for(lock, 5s, [&] { return arrived >= 2; });
    // The id repeats the ttl from the request, so an answer delivered to the wrong caller would
    // show as a swapped number.
    res.set_content(nlohmann::json{{"id", "ttl-" + std::to_string(nlohmann::json::parse(req.body)["ttlSeconds"].get<uint64_t>())}}.dump(),
                    "application/json");
  };
  use_base(server.base());
  // Each thread writes only its own result, and both are read after the joins, so they need no
  // lock.
  Result<std::string> a, b;
  std::thread ta([&] { a = upload_id(kEnvelope, 300); });
  std::thread tb([&] { b = upload_id(kEnvelope, 900); });
  ta.join();
  tb.join();
  EXPECT_EQ(a, "ttl-300");
  EXPECT_EQ(b, "ttl-900");
  std::lock_guard lock(m);
  EXPECT_EQ(arrived, 2);
}

}  // namespace
}  // namespace hushlet
