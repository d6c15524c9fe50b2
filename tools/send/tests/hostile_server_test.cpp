// hushlet-send against a note server that answers badly on purpose: every answer ends in one line
// on standard error and the exit status for its kind, with nothing on standard output, no crash,
// and the secret nowhere in what is printed.
#include <gtest/gtest.h>

#include <regex>

#include "support.h"

namespace hushlet::send::testing {
namespace {

using namespace std::chrono_literals;

// 23 bytes long, a length the envelope test's ciphertext pattern depends on. expect_one_line also
// searches standard error for it.
const std::string kSecret = "the launch code is 0000";
const std::string kId = "AAAAAAAAAAAAAAAAAAAAAA";
const std::string kReceipt = "BBBBBBBBBBBBBBBBBBBBBB";
// A create answer that passes all checks: id and receipt are each 22 characters of the token
// alphabet.
const std::string kCreated = R"({"id":")" + kId + R"(","receipt":")" + kReceipt + R"("})";

// Depth 10000 is only 20000 bytes, under the 65536-byte cap, so it is the depth limit that refuses
// it and not the size limit.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Feeds the secret through standard input with a line ending that the program drops. The
// two-second timeout keeps the cases with a slow or silent server short.
Ran send_to(const std::string& base, std::vector<std::string> extra = {}, bool stdout_closed = false) {
  std::vector<std::string> argv{HUSHLET_SEND_BIN, "--server", base, "--timeout", "2"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return run(argv, kSecret + "\n", stdout_closed);
}

// Checks a failed run as a user or script sees it: the status, an empty standard output and a
// single prefixed line. Counting newlines also catches a server's text that breaks the line.
void expect_one_line(const Ran& ran, int code, const std::string& says) {
  EXPECT_EQ(ran.code, code);
  EXPECT_EQ(ran.out, "");
  EXPECT_TRUE(std::regex_search(ran.err, std::regex(says))) << ran.err;
  EXPECT_EQ(std::count(ran.err.begin(), ran.err.end(), '\n'), 1) << ran.err;
  EXPECT_TRUE(ran.err.starts_with("hushlet-send: ")) << ran.err;
  EXPECT_EQ(ran.err.find(kSecret), std::string::npos);
}

TEST(HostileServerTest, RefusesEveryOddAnswerToTheCreate) {
  struct Case {
    const char* what;
    Reply reply;
    int code;
    std::string says;
  };
  // Status 6 is a refusal, 8 an answer that makes no sense and 7 no answer in time. The control
  // characters come once raw in the reason phrase and once as JSON escapes, so they must be
  // replaced after decoding. 1e400 is past the largest double, about 1.8e308.
  const Case cases[] = {
      {"a refusal, with its status and reason", http("413 Payload Too Large", R"({"error":"Body over 1 MiB"})"), 6,
       "refused the note \\(413 Payload Too Large: Body over 1 MiB\\)"},
      {"a refusal's words with control characters", http("500 \x1b[2JOops", "{\"error\":\"a\\u001b]0;x\\u0007b\"}"), 6,
       "\\(500 \\?\\[2JOops: a\\?\\]0;x\\?b\\)\n"},
      {"a redirect, which is not followed", http("307 Temporary Redirect", "", "Location: http://127.0.0.1:9/api/notes\r\n"),
       6, "307 Temporary Redirect.*redirects are not followed"},
      {"a huge answer", http("201 Created", std::string(8 << 20, ' ')), 8, "larger than 65536 bytes"},
      {"a deep answer", http("201 Created", nested(10000)), 8, "nested more than 8 levels"},
      {"1e400", http("201 Created", R"({"id":")" + kId + R"(","ttl":1e400})"), 8, "number too large"},
      {"not JSON", http("201 Created", "<html>hi</html>"), 8, "not JSON"},
      {"not an object", http("201 Created", "[\"" + kId + "\"]"), 8, "not a JSON object"},
      {"a numeric id", http("201 Created", R"({"id":42})"), 8, "no usable \"id\""},
      {"an id that would bend the link", http("201 Created", R"({"id":"../../x#y"})"), 8, "no usable \"id\""},
      {"an id with an escape sequence", http("201 Created", R"({"id":"a\u001b[2J"})"), 8, "no usable \"id\""},
      {"a receipt that is not a token", http("201 Created", R"({"id":")" + kId + R"(","receipt":{}})"), 8,
       "unusable \"receipt\""},
      {"an empty answer, connection closed", Reply{"", 0ms}, 7, "cannot reach the note server"},
      {"a slow answer", Reply{http("201 Created", kCreated).bytes, 0ms, true}, 7, "cannot reach the note server.*timed out"},
      {"no answer at all", Reply{"", 0ms, false, true}, 7, "cannot reach the note server.*timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own server, so the request count below starts from zero.
    ScriptedServer server([&](const Request&) { return c.reply; });
    auto started = std::chrono::steady_clock::now();
    expect_one_line(send_to(server.base()), c.code, c.says);
    // --timeout 2 bounds the slow ones.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);
    // Exactly one request shows that the create was not retried and that the redirect was not
    // followed.
    ASSERT_EQ(server.requests().size(), 1u);
  }
}

// Matches the whole request body, so an added member, a changed order or a leaked key makes it
// fail.
TEST(HostileServerTest, SendsOnlyTheEnvelopeAndTheLifetime) {
  ScriptedServer server([](const Request&) { return http("201 Created", kCreated); });
  auto ran = send_to(server.base(), {"--ttl", "15m"});
  EXPECT_EQ(ran.code, 0) << ran.err;
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method + " " + request.path, "POST /api/notes");
  EXPECT_TRUE(std::regex_search(request.head, std::regex("\r\nContent-Type: application/json", std::regex::icase)));
  // The 23-byte secret and the 16-byte GCM tag make 39 bytes, which is 52 characters of base64url;
  // the dropped line ending is not among them. The 12-byte IV makes 16, and 15m is 900 seconds.
  EXPECT_TRUE(std::regex_match(request.body, std::regex(R"(\{"blob":\{"v":1,"alg":"A256GCM","ciphertext":"[\w-]{52}",)"
                                                        R"("iv":"[\w-]{16}","hasPassword":false,"kdf":null,)"
                                                        R"("wrappedKey":null\},"ttlSeconds":900\})")))
      << request.body;
  // The link carries the key as 22 characters after "#", the unpadded base64url length of 16
  // bytes. The body matched above has no such member.
  EXPECT_TRUE(std::regex_match(ran.out, std::regex(server.base() + "/n/" + kId + "#[\\w-]{22}\n"))) << ran.out;
}

// Follows the path where the note is stored but its link cannot be written. "Broken pipe" in the
// message shows that SIGPIPE was ignored and that errno was kept from before the burn.
TEST(HostileServerTest, AClosedStandardOutputBurnsTheNoteItCouldNotGiveOut) {
  ScriptedServer server([](const Request& r) { return r.method == "DELETE" ? http("204 No Content", "") : http("201 Created", kCreated); });
  auto ran = send_to(server.base(), {}, true);
  EXPECT_EQ(ran.code, 9);
  EXPECT_EQ(ran.err, "hushlet-send: cannot write the link to standard output (Broken pipe); the note was burned\n");
  auto requests = server.requests();
  // The create comes first and the burn second. The receipt travels in the Authorization header,
  // so it does not appear in the path.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method + " " + requests[1].path, "DELETE /api/notes/" + kId);
  EXPECT_NE(requests[1].head.find("Authorization: Bearer " + kReceipt), std::string::npos);
}

TEST(HostileServerTest, WaitEndsWithTheNotesFateOrTheAnswersFault) {
  auto fate = [](const std::string& state) {
    return http("200 OK", R"({"notes":[{"id":")" + kId + R"(","state":")" + state + R"("}]})");
  };
  struct Case {
    const char* what;
    std::vector<Reply> waits;  // answered in turn
    int code;
    std::string says;
  };
  // Some of these cases sit through real sleeps: one second after an instant "waiting", five after
  // a lost connection or a 503. That makes this test slower than its replies suggest.
  const Case cases[] = {
      {"opened after a wait that timed out", {fate("waiting"), fate("opened")}, 0, "was opened"},
      {"opened after a lost connection", {Reply{}, fate("opened")}, 0, "^hushlet-send: the note was opened\n$"},
      {"expired unread", {fate("expired")}, 10, "expired unread"},
      {"burned", {http("503 Service Unavailable", "{}", "Retry-After: 1\r\n"), fate("burned")}, 11, "burned unread"},
      {"a forgotten receipt", {fate("unknown")}, 8, "no longer knows"},
      {"another note's answer", {http("200 OK", R"({"notes":[{"id":"x","state":"opened"}]})")}, 8, "nothing about this note"},
      {"an unknown state", {fate("\\u001b[2J")}, 8, "unknown state"},
      {"1e400", {http("200 OK", R"({"notes":[],"n":-1e400})")}, 8, "number too large"},
      {"a deep answer", {http("200 OK", R"({"notes":)" + nested(10000) + "}")}, 8, "nested more than"},
      {"a redirect", {http("308 Permanent Redirect", "", "Location: /elsewhere\r\n")}, 6, "redirects are not followed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Counts the wait replies given out. It is declared before the server because the handler
    // holds a reference to it.
    std::size_t next = 0;
    ScriptedServer server([&](const Request& r) {
      if (r.path == "/api/notes") return http("201 Created", kCreated);
      // Once the list is used up, the last reply repeats, so an extra wait does not read past the
      // end.
      return c.waits[std::min(next++, c.waits.size() - 1)];
    });
    auto ran = send_to(server.base(), {"--wait"});
    EXPECT_EQ(ran.code, c.code) << ran.err;
    // The link is printed before the wait starts, so it is there even in the cases that end in a
    // failure.
    EXPECT_TRUE(ran.out.starts_with(server.base() + "/n/" + kId + "#")) << ran.out;
    EXPECT_TRUE(std::regex_search(ran.err, std::regex(c.says))) << ran.err;
    auto requests = server.requests();
    // The first request is the create and the second the first wait. The number of later waits
    // depends on the case, hence "at least".
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[1].body, R"({"notes":[{"id":")" + kId + R"(","receipt":")" + kReceipt + R"("}]})");
  }
}

}  // namespace
}  // namespace hushlet::send::testing

namespace hushlet::send::testing {
namespace {

// Runs the program on bad input and bad arguments, with a server that would accept a note if one
// were sent.
TEST(CommandLineTest, EachRefusalHasItsOwnStatusAndSendsNothing) {
  ScriptedServer server([](const Request&) { return http("201 Created", kCreated); });
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string input;
    int code;
    std::string says;
  };
  // The two oversized inputs are caught in different places. 100001 bytes are read whole and fail
  // the unit count, while 1048576 bytes run past the 300002-byte read limit. The "\xff" password
  // is not empty, so it passes the first-line check and fails only the UTF-8 check after the
  // secret is read.
  const Case cases[] = {
      {"empty input", {}, "", 3, "^hushlet-send: nothing to send: the secret is empty\n$"},
      {"only white space", {}, " \t\n\n", 3, "nothing to send"},
      {"over the limit", {}, std::string(100001, 'a'), 4, "longer than 100000 characters \\(UTF-16 code units\\)"},
      {"far over the limit", {}, std::string(1 << 20, 'a'), 4, "longer than 100000"},
      {"not UTF-8", {}, "caf\xe9\n", 5, "not UTF-8 text"},
      {"a password that is not UTF-8", {"--password-stdin"}, "\xff\nsecret\n", 5, "the password is not UTF-8"},
      {"an empty password line", {"--password-stdin"}, "\nsecret\n", 2, "empty password"},
      {"a missing file", {"/nonexistent/secret.txt"}, "", 1, "cannot read /nonexistent/secret.txt: No such file"},
      {"a second argument", {"a.txt", "b.txt"}, "", 2, "never taken from an argument"},
      {"an unknown lifetime", {"--ttl", "2h"}, "x", 2, "--ttl takes 5m, 15m, 1h, 4h, 12h or 24h"},
      {"both password options", {"--password", "--password-stdin"}, "x", 2, "exclude each other"},
      {"a server that is no web address", {"--server", "ftp://host"}, "x", 2, "http:// or https://"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv{HUSHLET_SEND_BIN, "--server", server.base()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto ran = run(argv, c.input);
    EXPECT_EQ(ran.code, c.code);
    EXPECT_EQ(ran.out, "");
    EXPECT_TRUE(std::regex_search(ran.err, std::regex(c.says))) << ran.err;
    EXPECT_EQ(std::count(ran.err.begin(), ran.err.end(), '\n'), 1) << ran.err;
  }
  // One server is shared by the whole table, so a single count of zero covers all its cases.
  EXPECT_EQ(server.requests().size(), 0u);
  // Nothing listens on port 1.
  auto ran = run({HUSHLET_SEND_BIN, "--server", "http://127.0.0.1:1"}, "x");
  // Here the input and arguments are fine and the connection alone fails, which has to give 7 and
  // not the status of a refusal.
  EXPECT_EQ(ran.code, 7);
  EXPECT_TRUE(ran.err.starts_with("hushlet-send: cannot reach the note server: ")) << ran.err;
}

}  // namespace
}  // namespace hushlet::send::testing
