// What hushlet-open accepts as a link and as base64url, before any network or cryptography.
#include <gtest/gtest.h>

#include "base64url.h"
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

}  // namespace
}  // namespace hushlet::open
