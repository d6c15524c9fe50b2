// What hushlet-open accepts as a link, as base64url and as the server's answers, before any
// cryptography.
#include <gtest/gtest.h>

#include "base64url.h"
#include "envelope.h"
#include "note_client.h"
#include "share_link.h"
#include "terminal_text.h"

namespace hushlet::open {
namespace {

// 16 bytes take 22 characters without padding: five groups of four for 15 bytes, then two
// characters for the last.
constexpr char kKey[] = "AAECAwQFBgcICQoLDA0ODw";  // bytes 0..15

TEST(ShareLinkTest, SplitsBaseIdAndKey) {
  struct Case {
    std::string link;
    std::string base;
    std::string id;
    bool has_key;
  };
  // A '#' with nothing after it counts as no key, and an upper-case scheme is accepted but stays
  // in `base` as written.
  const Case cases[] = {
      {std::string("https://notes.example/n/abc_-9#") + kKey, "https://notes.example", "abc_-9", true},
      {"http://127.0.0.1:8787/n/abc", "http://127.0.0.1:8787", "abc", false},
      {"http://127.0.0.1:8787/n/abc#", "http://127.0.0.1:8787", "abc", false},
      {std::string("HTTPS://host/prefix/n/id#") + kKey, "HTTPS://host/prefix", "id", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    auto link = parse_share_link(c.link);
    // A failed assertion leaves the whole test, so `link` isn't dereferenced without a value and
    // later cases don't run.
    ASSERT_TRUE(link) << link.error().message;
    EXPECT_EQ(link->base, c.base);
    EXPECT_EQ(link->id, c.id);
    ASSERT_EQ(link->key.has_value(), c.has_key);
    if (c.has_key) EXPECT_EQ((*link->key)[15], 15);
  }
}

TEST(ShareLinkTest, RefusesWhatIsNotALink) {
  for (std::string bad : {"", "notes.example/n/abc", "ftp://host/n/abc", "https:///n/abc", "https://host/x/abc",
                          "https://host/n/", "https://host/n/a/b", "https://host/n/abc?x=1", "https://host/n/a%2Fb",
                          "https://host/n/abc#AAECAwQFBgcICQoLDA0OD", "https://host/n/abc#AAECAwQFBgcICQoLDA0ODw=="}) {
    SCOPED_TRACE(bad);
    auto link = parse_share_link(bad);
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().exit, Exit::malformed);
  }
}

TEST(Base64UrlTest, HasExactlyOneTextPerValue) {
  const std::vector<unsigned char> bytes{0xfb, 0xff, 0x00, 0x10, 0x83};
  EXPECT_EQ(tools::base64url_encode(bytes), "-_8AEIM");
  EXPECT_EQ(tools::base64url_decode("-_8AEIM"), bytes);
  EXPECT_EQ(tools::base64url_decode(""), std::vector<unsigned char>{});
  // The last three characters of "-_8AEIM" carry 18 bits for two bytes, so two bits are spare and
  // must be zero; ending in "N" sets one of them. A single "A" holds 6 bits, less than a byte.
  for (const char* bad : {"+/8AEIM", "-_8AEIM=", "-_8AEIN", "A", "AB C", "AB\n"}) {
    EXPECT_FALSE(tools::base64url_decode(bad)) << bad;
  }
}

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(AnswerTest, ReadsTheServersAnswersUnderBoundsAndRefusesTheRest) {
  const std::string envelope =
      R"({"v":1,"alg":"A256GCM","ciphertext":"c2VjcmV0IGJ5dGVzIGFuZCBhIHRhZw","iv":"AAAAAAAAAAAAAAAA",)"
      R"("hasPassword":false,"kdf":null,"wrappedKey":null})";
  struct Case {
    const char* what;
    long status;
    std::string body;
    std::optional<Exit> meta;  // nullopt: read
    std::optional<Exit> open;  // nullopt: an envelope that parses
  };
  // nested(31) inside the outer object makes 32 levels, just what kMaxAnswerDepth allows, so the
  // metadata is read and only parse_envelope refuses the array. The truncated body counts as
  // malformed, not network, because the depth is refused before the missing end matters.
  const Case cases[] = {
      {"a key note", 200, R"({"hasPassword":false,"blob":)" + envelope + "}", std::nullopt, std::nullopt},
      {"gone", 404, R"({"error":"gone"})", Exit::gone, Exit::gone},
      {"server error", 503, R"({"error":"down"})", Exit::network, Exit::network},
      {"not JSON", 200, "<html>", Exit::network, Exit::network},
      {"not an object", 200, "[true]", Exit::network, Exit::network},
      {"no members", 200, "{}", Exit::network, Exit::malformed},
      {"envelope not an object", 200, R"({"hasPassword":false,"blob":"x"})", std::nullopt, Exit::malformed},
      {"envelope at the depth bound", 200, R"({"hasPassword":false,"blob":)" + nested(31) + "}", std::nullopt,
       Exit::malformed},
      {"envelope nested 200000 deep", 200, R"({"hasPassword":false,"blob":)" + nested(200000) + "}", Exit::malformed,
       Exit::malformed},
      {"member nested 200000 deep", 200, R"({"hasPassword":true,"blob":{"kdf":)" + nested(200000) + "}}",
       Exit::malformed, Exit::malformed},
      {"truncated deep nesting", 200, R"({"blob":)" + std::string(200000, '['), Exit::malformed, Exit::malformed},
      // The server's answer to /meta is the server's fault; the envelope is the note's.
      {"a number too large", 200, R"({"hasPassword":false,"expiresIn":1e400,"blob":{"kdf":{"iterations":1e400}}})",
       Exit::network, Exit::malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto meta = has_password_answer(c.status, c.body);
    // A successful read becomes nullopt and a failure its exit, so one comparison covers both
    // outcomes.
    EXPECT_EQ(meta ? std::nullopt : std::optional(meta.error().exit), c.meta);
    auto blob = envelope_answer(c.status, c.body);
    // A failure of envelope_answer is passed on, so `open` is compared with the exit of whichever
    // step refused.
    auto envelope = blob ? parse_envelope(*blob) : std::unexpected(blob.error());
    EXPECT_EQ(envelope ? std::nullopt : std::optional(envelope.error().exit), c.open);
    // Other refusals share these exits, so for the 1e400 body the messages are compared too, to
    // show that the number was the reason.
    if (!meta && meta.error().exit == Exit::network && c.status == 200 && c.body.find("1e400") != std::string::npos) {
      EXPECT_EQ(meta.error().message, "the note server's answer holds a number too large to read");
      EXPECT_EQ(envelope.error().message, "the note is damaged: it holds a number too large to read");
    }
  }
}

TEST(TerminalTextTest, ShowsControlCharactersAndKeepsEverythingElse) {
  struct Case {
    std::string text, shown;
    std::size_t replaced;
  };
  // `replaced` counts characters, not bytes: 0xC2 0x9B is two bytes but adds 1. That literal is
  // split before "2J" because the hex escape would otherwise take the 2 as another digit. The
  // backslash that ends the OSC 52 sequence is printable, so it stays and isn't counted.
  const Case cases[] = {
      {"two\tcolumns\nand lines, \xc3\xa9 \xe2\x82\xac", "two\tcolumns\nand lines, \xc3\xa9 \xe2\x82\xac", 0},
      {"\x1b]0;a title\x07", "\\x1b]0;a title\\x07", 2},
      {"\x1b[2Jcleared", "\\x1b[2Jcleared", 1},
      {"\x1b]52;c;aGk=\x1b\\", "\\x1b]52;c;aGk=\\x1b\\", 2},  // OSC 52: write the clipboard
      {"\xc2\x9b" "2J", "\\u009b2J", 1},  // CSI as one C1 character
      {"over\rwritten\x7f", "over\\x0dwritten\\x7f", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    auto shown = for_terminal(c.text);
    EXPECT_EQ(shown.text, c.shown);
    EXPECT_EQ(shown.replaced, c.replaced);
  }
}

}  // namespace
}  // namespace hushlet::open
