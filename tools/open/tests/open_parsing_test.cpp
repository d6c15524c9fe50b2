// What hushlet-open accepts as a link, as base64url and as the server's answers, before any
// cryptography.
#include <gtest/gtest.h>

#include "base64url.h"
#include "envelope.h"
#include "note_client.h"
#include "share_link.h"

namespace hushlet::open {
namespace {

constexpr char kKey[] = "AAECAwQFBgcICQoLDA0ODw";  // bytes 0..15

TEST(ShareLinkTest, SplitsBaseIdAndKey) {
  struct Case {
    std::string link;
    std::string base;
    std::string id;
    bool has_key;
  };
  const Case cases[] = {
      {std::string("https://notes.example/n/abc_-9#") + kKey, "https://notes.example", "abc_-9", true},
      {"http://127.0.0.1:8787/n/abc", "http://127.0.0.1:8787", "abc", false},
      {"http://127.0.0.1:8787/n/abc#", "http://127.0.0.1:8787", "abc", false},
      {std::string("HTTPS://host/prefix/n/id#") + kKey, "HTTPS://host/prefix", "id", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    auto link = parse_share_link(c.link);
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto meta = has_password_answer(c.status, c.body);
    EXPECT_EQ(meta ? std::nullopt : std::optional(meta.error().exit), c.meta);
    auto blob = envelope_answer(c.status, c.body);
    auto envelope = blob ? parse_envelope(*blob) : std::unexpected(blob.error());
    EXPECT_EQ(envelope ? std::nullopt : std::optional(envelope.error().exit), c.open);
  }
}

}  // namespace
}  // namespace hushlet::open
