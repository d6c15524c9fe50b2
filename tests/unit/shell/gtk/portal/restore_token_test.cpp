/*
 * Checks how the portal's restore token is kept on disk: written, replaced, read back and
 * forgotten. Each test works on real files in a temporary directory that the fixture clears before
 * and after it. Unusable content, or a link where the file should be, must read as no token at
 * all.
 */
#include "shell/gtk/portal/restore_token.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

namespace hushlet::shell::gtk {
namespace {

namespace fs = std::filesystem;

class RestoreTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time apart; the removal below clears
    // what an earlier run with the same id left.
    dir = fs::temp_directory_path() / ("hushlet-token-" + std::to_string(::getpid()));
    fs::remove_all(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(RestoreTokenTest, NewestTokenIsKeptForTheUserAlone) {
  // Neither directory exists yet, so the first write has to create them.
  const auto file = dir / "app.hushlet.Hushlet" / "remote-desktop.token";
  EXPECT_EQ(read_restore_token(file), std::nullopt);
  ASSERT_TRUE(write_restore_token(file, "3f1c2a9e-0b7d-4e4f-9a51-6a1c2e0f7b11"));
  ASSERT_TRUE(write_restore_token(file, "8d2e7c40-5b1a-4c3e-a0f2-91b7d6e3c258"));
  EXPECT_EQ(read_restore_token(file), "8d2e7c40-5b1a-4c3e-a0f2-91b7d6e3c258");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // No ".new" file may stay beside the token once a write has succeeded.
  EXPECT_FALSE(fs::exists(file.string() + ".new"));
  forget_restore_token(file);
  EXPECT_EQ(read_restore_token(file), std::nullopt);
}

TEST_F(RestoreTokenTest, AnythingButOneTokenIsIgnored) {
  const auto file = dir / "remote-desktop.token";
  fs::create_directories(dir);
  // The explicit length 6 keeps the bytes after the NUL, which a plain literal would cut off at
  // "tok".
  for (const std::string& content : {std::string(""), std::string("two words\n"), std::string(300, 'a'),
                                    std::string("tok\0en", 6), std::string("\n")}) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    EXPECT_EQ(read_restore_token(file), std::nullopt) << content;
  }
  EXPECT_FALSE(write_restore_token(file, "line\nbreak"));
  EXPECT_FALSE(write_restore_token(file, ""));
}

TEST_F(RestoreTokenTest, LinkInPlaceOfTheFileIsNotFollowed) {
  fs::create_directories(dir);
  // One word and a newline, unlike the contents refused in the test above, so that the link is
  // what is being tested.
  std::ofstream(dir / "elsewhere") << "secret-token\n";
  fs::create_symlink(dir / "elsewhere", dir / "remote-desktop.token");
  EXPECT_EQ(read_restore_token(dir / "remote-desktop.token"), std::nullopt);
}

}  // namespace
}  // namespace hushlet::shell::gtk
