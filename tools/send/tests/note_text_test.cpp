// The input rules: what the page's text field would take, measured as the page measures it.
#include <gtest/gtest.h>

#include "note_text.h"

namespace hushlet::send {
namespace {

std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Every row goes through `note_text` with its last argument false; the call after the loop is the
// one that sets it.
TEST(NoteTextTest, TakesWhatThePageTakesAndNamesWhatItRefuses) {
  const std::string astral = "\xf0\x9f\x98\x80";  // one character, two UTF-16 units
  // A row that is accepted leaves `exit` at its default, because it is only compared when `text`
  // is nullopt.
  struct Case {
    const char* what;
    std::string bytes;
    bool from_stdin, raw;
    std::optional<std::string> text;  // nullopt: refused with `exit`
    Exit exit = Exit::ok;
  };
  // The limit counts UTF-16 units, not bytes or characters. 99999 letters plus one astral
  // character make 99999 + 2 = 100001 units and are refused, while 50000 astral characters make
  // exactly 100000 and pass with 200000 bytes. 100000 letters and a newline from stdin pass too,
  // since the dropped newline does not count.
  const Case cases[] = {
      {"stdin drops one final newline", "secret\n\n", true, false, "secret\n"},
      {"and one final CRLF", "secret\r\n", true, false, "secret"},
      {"--raw keeps it", "secret\n", true, true, "secret\n"},
      {"a file keeps its exact bytes", "secret\r\n", false, false, "secret\r\n"},
      {"empty", "", false, false, std::nullopt, Exit::empty},
      {"only a newline from stdin", "\n", true, false, std::nullopt, Exit::empty},
      {"white space as JavaScript trims it", " \t\xc2\xa0\xe3\x80\x80\xef\xbb\xbf\n", false, false, std::nullopt, Exit::empty},
      {"a word between spaces", "  x  ", false, false, "  x  "},
      {"exactly the limit in BMP characters", repeat("\xe2\x82\xac", 100000), false, false, repeat("\xe2\x82\xac", 100000)},
      {"the limit's last unit is half a pair", repeat("a", 99999) + astral, false, false, std::nullopt, Exit::too_long},
      {"the limit in pairs", repeat(astral, 50000), false, false, repeat(astral, 50000)},
      {"one past, before the line ending is dropped", repeat("a", 100000) + "\n", true, false, repeat("a", 100000)},
      {"one past", repeat("a", 100001), false, false, std::nullopt, Exit::too_long},
      {"Latin-1", "caf\xe9", false, false, std::nullopt, Exit::not_utf8},
      {"an encoded surrogate", "\xed\xa0\x80", false, false, std::nullopt, Exit::not_utf8},
      {"an overlong slash", "\xc0\xaf", false, false, std::nullopt, Exit::not_utf8},
      {"cut inside a character", "ab\xe2\x82", false, false, std::nullopt, Exit::not_utf8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto text = note_text(c.bytes, c.from_stdin, c.raw, false);
    if (c.text) {
      ASSERT_TRUE(text) << text.error().message;
      EXPECT_EQ(*text, *c.text);
    } else {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().exit, c.exit);
    }
  }
  // Ten letters are far below the limit, so it is the last argument alone that turns this into the
  // too-long error. The message is compared whole, so rewording it or changing the limit means
  // changing this line.
  auto over = note_text(repeat("a", 10), false, false, true);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "the secret is longer than 100000 characters (UTF-16 code units), the most a note holds");
}

}  // namespace
}  // namespace hushlet::send
