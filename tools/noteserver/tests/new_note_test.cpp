// What a create request's body may hold: the depth bound, and the envelope kept byte for byte.
#include "new_note.h"

#include <gtest/gtest.h>

namespace hushlet::noteserver {
namespace {

// A body whose deepest value sits `depth` levels down (the body itself is level 1).
std::string body_of_depth(int depth) {
  int inside = depth - 2;  // the body and the envelope
  return R"({"blob":{"hasPassword":true,"x":)" + std::string(inside, '[') + std::string(inside, ']') +
         R"(},"ttlSeconds":300})";
}

TEST(NewNoteTest, RefusesDocumentsDeeperThanTheBound) {
  EXPECT_TRUE(parse_new_note(body_of_depth(kMaxJsonDepth)));
  for (int depth : {kMaxJsonDepth + 1, 100000}) {
    SCOPED_TRACE(depth);
    auto refused = parse_new_note(body_of_depth(depth));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Request body is nested deeper than 32 levels");
  }
  // Deep outside the envelope, and deep without ever closing: refused the same way.
  EXPECT_FALSE(parse_new_note("[" + std::string(100000, '{')));
  EXPECT_EQ(parse_new_note(std::string(100000, '[')).error(), "Request body is nested deeper than 32 levels");
}

TEST(NewNoteTest, KeepsTheEnvelopeAsSent) {
  struct Case {
    const char* what;
    std::string body;
    std::string envelope;
    bool has_password;
  };
  const Case cases[] = {
      {"spacing, member order and escapes untouched",
       "{ \"ttlSeconds\" : 60 ,\"blob\" : {\"z\":\"\\u00e9\",  \"hasPassword\" :false, \"n\":1.50} }",
       "{\"z\":\"\\u00e9\",  \"hasPassword\" :false, \"n\":1.50}", false},
      {"the last of repeated members counts, as for the page",
       R"({"blob":{"hasPassword":false},"ttlSeconds":300,"blob":{"hasPassword":true,"hasPassword":false,"k":{"a":[{}]}}})",
       R"({"hasPassword":true,"hasPassword":false,"k":{"a":[{}]}})", false},
      {"nested objects named like the members are not them",
       R"({"blob":{"k":{"hasPassword":false,"blob":1},"hasPassword":true},"ttlSeconds":300})",
       R"({"k":{"hasPassword":false,"blob":1},"hasPassword":true})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto note = parse_new_note(c.body);
    ASSERT_TRUE(note) << note.error();
    EXPECT_EQ(note->note.envelope, c.envelope);
    EXPECT_EQ(note->note.has_password, c.has_password);
  }
  EXPECT_EQ(parse_new_note(R"({"blob":{"hasPassword":true},"ttlSeconds":300} x)").error(),
            "Request body is not valid JSON");
}

}  // namespace
}  // namespace hushlet::noteserver
