// hushlet-send against the real note server, read back by hushlet-open: the exact text, with and
// without a password, the standard input's line ending rule, and --wait told what became of the note.
#include <gtest/gtest.h>

#include <unistd.h>

#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "http_exchange.h"
#include "support.h"

namespace hushlet::send::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const std::string kText = "Ünïcode ✓ — 😀 and 中文\nsecond line, trailing spaces  \n\ttab";

// The suite shares one server process and its address through static members; each test makes its
// own notes, so none depends on what another left behind.
class RoundTripTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // `exec` replaces the shell with the server, so the pid that `Process` later kills is the
    // server itself. `2>&1` lets `read_line` find the address on whichever stream it is printed.
    server_ = new Process({"/bin/sh", "-c", std::string("exec '") + HUSHLET_NOTESERVER_BIN + "' --port 0 --rate-limit 0 2>&1"}, "");
    // Port 0 makes the system choose a free port, so the address is known only from the server's
    // own output. Lines before the announcement are skipped, up to 20 reads in all.
    for (int i = 0; i < 20 && base_.empty(); ++i) {
      auto line = server_->read_line(5s);
      std::smatch m;
      if (line && std::regex_search(*line, m, std::regex("listening on (http://127\\.0\\.0\\.1:\\d+)"))) base_ = m[1];
    }
    ASSERT_FALSE(base_.empty()) << "the note server did not start";
  }
  static void TearDownTestSuite() {
    // The `Process` destructor kills the server and reaps it.
    delete server_;
    server_ = nullptr;
  }

  // The program and its server go in front, so a case lists just the arguments it is about.
  static Ran send(std::vector<std::string> args, const std::string& input) {
    args.insert(args.begin(), {HUSHLET_SEND_BIN, "--server", base_});
    return run(args, input);
  }
  static Ran open(const std::string& link, const std::string& input = "") {
    return run({HUSHLET_OPEN_BIN, link}, input);
  }
  static json get(const std::string& path) {
    // A failed exchange gives a null value and a body that is not JSON a discarded one; the parse
    // itself does not throw.
    auto answer = tools::http_exchange({.url = base_ + path});
    return answer ? json::parse(answer->body, nullptr, false) : json();
  }

  static Process* server_;
  static std::string base_;
};

Process* RoundTripTest::server_ = nullptr;
std::string RoundTripTest::base_;

TEST_F(RoundTripTest, HushletOpenReadsExactlyWhatWasSent) {
  char file[] = "/tmp/hushlet-send-XXXXXX";
  int fd = mkstemp(file);
  ASSERT_GE(fd, 0);
  close(fd);
  // The file ends in CRLF on purpose: from standard input that ending would be dropped, from a
  // file it has to survive.
  std::ofstream(file, std::ios::binary) << kText << "\r\n";
  std::string largest;
  // Each euro sign is one UTF-16 unit but three UTF-8 bytes, so this is 100000 units in 300000
  // bytes.
  for (int i = 0; i < 100000; ++i) largest += "\u20ac";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string input;
    std::string password;  // given to hushlet-open; empty: a key link
    std::string text;
  };
  // With --password-stdin the first input line is the password and the rest is the secret.
  // "correct horse\n" is taken off, the text and "\n\n" remain, and the usual rule drops one
  // newline, leaving the text and "\n". With a file as well, standard input holds nothing but the
  // password.
  const Case cases[] = {
      {"standard input drops one line ending", {}, kText + "\n", "", kText},
      {"--raw keeps it", {"--raw"}, kText + "\n", "", kText + "\n"},
      {"a file keeps its exact bytes", {file}, "", "", kText + "\r\n"},
      {"a password from standard input", {"--password-stdin"}, "correct horse\n" + kText + "\n\n", "correct horse",
       kText + "\n"},
      {"a one-space password and a file", {"--password-stdin", file}, " \n", " ", kText + "\r\n"},
      {"the largest note, three bytes a unit", {}, largest + "\n", "", largest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto sent = send(c.args, c.input);
    ASSERT_EQ(sent.code, 0) << sent.err;
    EXPECT_EQ(sent.err, "");
    // Cuts the newline printed after the link, which would otherwise end up in the argument for
    // hushlet-open.
    std::string link = sent.out.substr(0, sent.out.size() - 1);
    // Without a password the key follows the "#"; with one the link must end after the note's
    // 22-character id, as nothing in it may open the note.
    EXPECT_TRUE(std::regex_match(link, std::regex(base_ + (c.password.empty() ? "/n/[\\w-]{22}#[\\w-]{22}" : "/n/[\\w-]{22}"))))
        << link;
    auto opened = open(link, c.password.empty() ? "" : c.password + "\n");
    EXPECT_EQ(opened.code, 0) << opened.err;
    EXPECT_EQ(opened.out, c.text);
    EXPECT_EQ(open(link, c.password + "\n").code, 3);  // once only
  }
  unlink(file);
}

TEST_F(RoundTripTest, JsonNamesTheNoteAndTheLifetimeIsTheOneAskedFor) {
  // The empty ttl leaves the option out and so checks the default of 86400 seconds, one day.
  for (auto [ttl, seconds] : {std::pair<const char*, long>{"", 86400}, {"5m", 300}, {"4h", 14400}}) {
    SCOPED_TRACE(seconds);
    std::vector<std::string> args{"--json"};
    if (*ttl) args.insert(args.end(), {"--ttl", ttl});
    auto sent = send(args, "x");
    ASSERT_EQ(sent.code, 0) << sent.err;
    auto out = json::parse(sent.out);
    std::vector<std::string> names;
    for (const auto& [name, _] : out.items()) names.push_back(name);
    // Sorting makes this a check of which names are present, not of their order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"expiresAt", "id", "link", "receipt"}));
    EXPECT_TRUE(out["link"].get<std::string>().starts_with(base_ + "/n/" + out["id"].get<std::string>() + "#"));
    // A missing `expiresIn` becomes -1, which fails the lower bound below. For "5m" the accepted
    // range is 241 to 300 seconds.
    long left = get("/api/notes/" + out["id"].get<std::string>() + "/meta").value("expiresIn", -1L);
    EXPECT_GT(left, seconds - 60);
    EXPECT_LE(left, seconds);
    std::tm tm{};
    ASSERT_TRUE(strptime(out["expiresAt"].get<std::string>().c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm));
    // `timegm` reads the fields as UTC, which the "Z" stands for; `mktime` would shift the result
    // by the local time zone.
    EXPECT_NEAR(static_cast<double>(timegm(&tm) - std::time(nullptr)), static_cast<double>(seconds), 60.0);
  }
}

TEST_F(RoundTripTest, WaitEndsWhenTheNoteIsOpenedOrBurned) {
  for (bool burn : {false, true}) {
    SCOPED_TRACE(burn ? "burned" : "opened");
    Process sending({HUSHLET_SEND_BIN, "--server", base_, "--wait", "--json"}, kText);
    // The line has to arrive while the program is still running, since the link and receipt in it
    // are what the test needs to end the wait.
    auto line = sending.read_line();
    ASSERT_TRUE(line);
    auto note = json::parse(*line);
    // Still waiting while nobody has read it.
    std::this_thread::sleep_for(500ms);
    if (burn) {
      // The receipt, not the link, is what authorises burning the note.
      auto burned = tools::http_exchange({.url = base_ + "/api/notes/" + note["id"].get<std::string>(),
                                          .method = "DELETE",
                                          .bearer = note["receipt"].get<std::string>()});
      ASSERT_TRUE(burned);
      EXPECT_EQ(burned->status, 204);
    } else {
      EXPECT_EQ(open(note["link"]).out, kText);
    }
    // If the program is still running after 30 s, `finish` kills it and the code becomes -1, which
    // matches neither outcome.
    auto ran = sending.finish(30s);
    EXPECT_EQ(ran.code, burn ? 11 : 0);
    // The pattern must match the whole of standard error, so any extra output fails too.
    // `[\d:]{8}` covers a time such as 09:30:00.
    EXPECT_TRUE(std::regex_match(ran.err, std::regex(burn ? "hushlet-send: the note was burned unread\n"
                                                          : "hushlet-send: the note was opened at \\d{4}-\\d\\d-\\d\\dT[\\d:]{8}Z\n")))
        << ran.err;
  }
}

}  // namespace
}  // namespace hushlet::send::testing
