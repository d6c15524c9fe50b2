// What hushlet-send seals opens with hushlet-open's own opener and with WebCrypto as the page uses
// it, and has the page's form member for member.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <sys/wait.h>

#include "base64url.h"
#include "envelope.h"
#include "seal.h"

namespace hushlet::send {
namespace {

const std::string kText = "Ünïcode ✓ — 😀 and 中文\nsecond line, trailing spaces  \n\ttab\r\n";

// The blob is dumped and parsed again, so the opener works from JSON text as it would after a
// transfer. The content key comes from unwrapping with the password or, without one, straight from
// `sealed.key`. Failures come back as text that differs from `kText`, so the caller's comparison
// fails too.
std::string open_with_hushlet_open(const nlohmann::ordered_json& blob, const Sealed& sealed,
                                   const std::optional<std::string>& password) {
  auto envelope = open::parse_envelope(nlohmann::json::parse(blob.dump()));
  EXPECT_TRUE(envelope) << envelope.error().message;
  if (!envelope) return "";
  std::array<unsigned char, 16> key{};
  if (password) {
    auto unwrapped = open::unwrap_content_key(*envelope->wrap, *password);
    EXPECT_TRUE(unwrapped);
    if (!unwrapped) return "";
    key = *unwrapped;
  } else {
    auto bytes = tools::base64url_decode(*sealed.key);
    std::copy(bytes->begin(), bytes->end(), key.begin());
  }
  auto text = open::decrypt_note(*envelope, key);
  return text ? *text : "failed: " + text.error().message;
}

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  // Inside single quotes a shell takes everything literally except the quote itself, so that one
  // is closed, escaped and reopened: it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs the Node script through the shell with the blob as its first argument, then either
// --password and the password or the bare key. What it prints is returned unchanged, so a final
// newline added by the script would break the comparison.
std::string open_with_webcrypto(const Sealed& sealed, const std::optional<std::string>& password) {
  std::string command = "node " + shell_quote(NODE_OPENER) + " " + shell_quote(sealed.blob.dump()) + " " +
                        (password ? "--password " + shell_quote(*password) : shell_quote(*sealed.key));
  std::FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  // `pclose` waits for the command and returns a wait status, not the exit code, hence
  // `WEXITSTATUS`. It comes after the output is read to its end, so the script cannot stall on a
  // full pipe.
  int status = pclose(pipe);
  EXPECT_EQ(WEXITSTATUS(status), 0) << command;
  return out;
}

TEST(SealTest, OpensWithBothReadersWithAndWithoutAPassword) {
  // The single space is a password of its own: trimming it, or treating it as none, would fail
  // here.
  for (std::optional<std::string> password : {std::optional<std::string>(), std::optional<std::string>("correct horse"),
                                              std::optional<std::string>(" ")}) {
    SCOPED_TRACE(password ? "password '" + *password + "'" : "no password");
    auto sealed = seal_note(kText, password);
    ASSERT_TRUE(sealed);
    // The key is handed out exactly when there is no password; otherwise it exists only wrapped
    // inside the blob.
    EXPECT_EQ(sealed->key.has_value(), !password);
    EXPECT_EQ(open_with_hushlet_open(sealed->blob, *sealed, password), kText);
    EXPECT_EQ(open_with_webcrypto(*sealed, password), kText);
  }
}

TEST(SealTest, HasThePagesFormMemberForMember) {
  const std::regex b64url("[A-Za-z0-9_-]*");
  auto plain = seal_note(kText, std::nullopt);
  auto locked = seal_note(kText, "pw");
  auto again = seal_note(kText, std::nullopt);
  ASSERT_TRUE(plain && locked && again);
  std::vector<std::string> order;
  // The blob is an `ordered_json`, which keeps insertion order, so this checks the sequence of the
  // members and not just their names.
  for (const auto& [name, _] : plain->blob.items()) order.push_back(name);
  EXPECT_EQ(order, (std::vector<std::string>{"v", "alg", "ciphertext", "iv", "hasPassword", "kdf", "wrappedKey"}));
  // The page's own JSON.stringify of the same object, member for member.
  std::string ct = plain->blob["ciphertext"], iv = plain->blob["iv"];
  EXPECT_EQ(plain->blob.dump(), R"({"v":1,"alg":"A256GCM","ciphertext":")" + ct + R"(","iv":")" + iv +
                                    R"(","hasPassword":false,"kdf":null,"wrappedKey":null})");
  // n UTF-8 bytes plus the tag, in base64url without padding.
  EXPECT_EQ(ct.size(), ((kText.size() + 16) * 4 + 2) / 3);
  // 16 characters hold 12 bytes, the usual GCM nonce, and 22 hold the 16 bytes of the key.
  EXPECT_EQ(iv.size(), 16u);
  EXPECT_EQ(plain->key->size(), 22u);
  EXPECT_TRUE(std::regex_match(ct, b64url) && std::regex_match(*plain->key, b64url));

  const auto& kdf = locked->blob["kdf"];
  // 58 characters end inside the name "salt", just before the random value, so the fixed part can
  // be compared literally.
  EXPECT_EQ(kdf.dump().substr(0, 58), R"({"type":"PBKDF2","hash":"SHA-512","iterations":310000,"sal)");
  EXPECT_EQ(kdf["salt"].get<std::string>().size(), 22u);
  // 43 characters are 32 bytes: the 16-byte content key and its 16-byte tag.
  EXPECT_EQ(locked->blob["wrappedKey"]["ct"].get<std::string>().size(), 43u);
  EXPECT_EQ(locked->blob["wrappedKey"].begin().key(), "ct");
  EXPECT_EQ(locked->blob["hasPassword"], true);

  // Fresh randomness for every note.
  EXPECT_NE(again->blob["ciphertext"], plain->blob["ciphertext"]);
  EXPECT_NE(again->blob["iv"], plain->blob["iv"]);
  EXPECT_NE(again->key, plain->key);
}

}  // namespace
}  // namespace hushlet::send
