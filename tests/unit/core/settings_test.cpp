/*
 * Runs save_settings, load_settings and settings_from_text against a fake app and the real file
 * system. Most tests put a file, link or folder at fake.settings_file(), save or load through app,
 * then compare the raw bytes or the parsed StoredSettings. Loading has to answer with defaults
 * instead of an error, while a failed save returns its error text and leaves the earlier record
 * alone. The file on disk is the state that steps within a test share, so loops over cases remove
 * or overwrite it in each round.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/fakes.h"
#include "core/settings.h"

namespace hushlet {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a match with non-empty text also
// proves that the file exists.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The parent folder comes first because ofstream does not create it. The unnamed stream is
// destroyed at the end of its statement, which flushes the bytes before the caller loads them.
void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

class Settings : public ::testing::Test {
 protected:
  fakes::FakeApp fake;
  // Has to stay below fake: members are initialised in declaration order and this reference binds
  // into it.
  App& app = fake.app;
};

// The bytes pin down the two-space indent, the member order and the missing final newline; the
// load then shows that the escapes are undone.
TEST_F(Settings, WritesTheExactRecordAndReadsItBack) {
  struct Case {
    bool enabled;
    std::optional<std::string> hotkey;
    std::string bytes;
  };
  const Case cases[] = {
      {true, "Control+Alt+K", "{\n  \"enabled\": true,\n  \"hotkey\": \"Control+Alt+K\"\n}"},
      {false, std::nullopt, "{\n  \"enabled\": false,\n  \"hotkey\": null\n}"},
      {false, "", "{\n  \"enabled\": false,\n  \"hotkey\": \"\"\n}"},
      // Standard escapes; non-ASCII stays UTF-8; DEL is not a control character to JSON.
      {true, "a\"b\\c\n\t\x01\x7f", "{\n  \"enabled\": true,\n  \"hotkey\": \"a\\\"b\\\\c\\n\\t\\u0001\x7f\"\n}"},
      {true, "Контроль+é+\u3000", "{\n  \"enabled\": true,\n  \"hotkey\": \"Контроль+é+\u3000\"\n}"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(save_settings(app, c.enabled, c.hotkey));
    EXPECT_EQ(read_file(fake.settings_file()), c.bytes);
    // The extra parentheses keep the macro from splitting the braced value at its comma.
    EXPECT_EQ(load_settings(app), (StoredSettings{c.enabled, c.hotkey}));
  }
}

// Fallback has two levels. Text that is not a JSON object gives defaults for both members, even
// where a valid "enabled": true stands before the cut. Inside an object a wrong type resets its
// own member alone: {"enabled": 1, "hotkey": "K"} gives {false, "K"}.
TEST_F(Settings, LoadFallsBackPerValue) {
  struct Case {
    const char* what;
    std::optional<std::string> bytes;  // nullopt: no file
    StoredSettings expected;
  };
  const Case cases[] = {
      {"no file", std::nullopt, {}},
      {"not JSON", "{\"enabled\": true,", {}},
      {"cut short mid-write", "{\n  \"enabled\": true,\n  \"hotkey\": \"Control+K", {}},
      {"not UTF-8", "{\"enabled\": true, \"hotkey\": \"\xC3\x28\"}", {}},
      {"array", "[true, \"K\"]", {}},
      {"bare string", "\"Control+K\"", {}},
      {"wrong types", "{\"enabled\": \"true\", \"hotkey\": 5}", {}},
      {"null members", "{\"enabled\": null, \"hotkey\": null}", {}},
      {"only one valid", "{\"enabled\": 1, \"hotkey\": \"K\"}", {false, "K"}},
      {"other only valid", "{\"enabled\": true, \"hotkey\": [\"K\"]}", {true, std::nullopt}},
      {"empty hotkey is kept", "{\"enabled\": true, \"hotkey\": \"\"}", {true, ""}},
      {"extra members", "{\"x\": 1, \"hotkey\": \"F5\", \"enabled\": true}", {true, "F5"}},
  };
  for (const auto& c : cases) {
    // Clears the previous row's file, so the "no file" row holds wherever it stands in the table.
    // Removing a missing file is not an error.
    fs::remove(fake.settings_file());
    if (c.bytes) write_file(fake.settings_file(), *c.bytes);
    EXPECT_EQ(load_settings(app), c.expected) << c.what;
    if (!c.bytes) EXPECT_FALSE(fs::exists(fake.settings_file())) << "loading must never create the file";
  }
}

TEST_F(Settings, UnreadableFileOrNoConfigDirectoryGivesDefaults) {
  fs::create_directories(fake.settings_file());  // a folder where the file should be
  EXPECT_EQ(load_settings(app), StoredSettings{});
  fs::remove(fake.settings_file());

  write_file(fake.settings_file(), "{\"enabled\": true, \"hotkey\": \"K\"}");
  // A valid record is on disk by now, so the defaults below must come from the failed folder
  // lookup.
  fake.paths.fail_with("No home directory found");
  EXPECT_EQ(load_settings(app), StoredSettings{});
  auto saved = save_settings(app, true, "K");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "No home directory found");
}

TEST_F(Settings, SaveCreatesMissingFoldersWithModesLessTheUmask) {
  // If the folder already existed, its mode would say nothing about what the save creates.
  ASSERT_FALSE(fs::exists(fake.settings_file().parent_path()));
  // The modes expected below follow from this mask: 0666 less 027 is 0640 for the file, 0777 less
  // 027 is 0750 for the folder.
  mode_t old = ::umask(027);
  ASSERT_TRUE(save_settings(app, true, "K"));
  ::umask(old);
  struct stat file{}, dir{};
  ASSERT_EQ(::stat(fake.settings_file().c_str(), &file), 0);
  ASSERT_EQ(::stat(fake.settings_file().parent_path().c_str(), &dir), 0);
  EXPECT_EQ(file.st_mode & 0777, 0640u);
  EXPECT_EQ(dir.st_mode & 0777, 0750u);
}

TEST_F(Settings, SaveReplacesExtraMembers) {
  write_file(fake.settings_file(), "{\"enabled\": true, \"hotkey\": \"K\", \"theme\": \"dark\"}");
  ASSERT_TRUE(save_settings(app, false, "K"));
  EXPECT_EQ(read_file(fake.settings_file()), "{\n  \"enabled\": false,\n  \"hotkey\": \"K\"\n}");
}

// A save cut short (the disk fills up, the process dies mid-write) must leave the last record.
Result<void> write_half_then_fail(int fd, std::string_view bytes) {
  (void)write_all(fd, bytes.substr(0, bytes.size() / 2));
  // The error comes after half the record has reached fd, so the save has partial data to discard
  // as well as a failure to report.
  return fail("No space left on device");
}

TEST_F(Settings, InterruptedSaveLeavesThePreviousRecord) {
  ASSERT_TRUE(save_settings(app, true, "Control+Alt+K"));
  const std::string before = read_file(fake.settings_file());

  // The third argument replaces the step that writes the bytes to the descriptor; the other saves
  // use the default.
  auto saved = save_settings(app, false, "Shift+F5", write_half_then_fail);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "No space left on device");
  EXPECT_EQ(read_file(fake.settings_file()), before);
  EXPECT_EQ(load_settings(app), (StoredSettings{true, "Control+Alt+K"}));
  // The distance to the end iterator counts the folder's entries, and 1 means the settings file
  // alone.
  EXPECT_EQ(std::distance(fs::directory_iterator(fake.settings_file().parent_path()), fs::directory_iterator()), 1)
      << "no temporary file is left behind";

  // A temporary file left by a crashed process neither disturbs loading nor the next save.
  write_file(fs::path(fake.settings_file().string() + ".tmp"), "{\n  \"enabled\": fa");
  EXPECT_EQ(load_settings(app), (StoredSettings{true, "Control+Alt+K"}));
  ASSERT_TRUE(save_settings(app, false, std::nullopt));
  EXPECT_EQ(load_settings(app), (StoredSettings{false, std::nullopt}));
}

TEST_F(Settings, SaveKeepsAModeTheUserGaveTheFile) {
  ASSERT_TRUE(save_settings(app, true, "K"));
  fs::permissions(fake.settings_file(), fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(save_settings(app, false, "K"));
  EXPECT_EQ(fs::status(fake.settings_file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// A settings.json kept elsewhere through a link (a dotfiles folder, say) is updated where it lives.
TEST_F(Settings, SaveThroughALinkReplacesItsTarget) {
  const fs::path dotfiles = fake.paths.root() / "dotfiles";
  fs::create_directories(dotfiles);
  fs::create_directories(fake.settings_file().parent_path());
  // A relative link text resolves against the folder holding the link, not against the working
  // directory.
  for (const fs::path& link_text : {fs::path("../dotfiles/hushlet.json"), dotfiles / "hushlet.json"}) {
    fs::remove(fake.settings_file());
    fs::remove(dotfiles / "hushlet.json");
    fs::create_symlink(link_text, fake.settings_file());  // dangling until the first save
    // The first save has to create the target of a dangling link, the second to replace an
    // existing one.
    ASSERT_TRUE(save_settings(app, true, "F5")) << link_text;
    ASSERT_TRUE(save_settings(app, false, "F6")) << link_text;
    EXPECT_TRUE(fs::is_symlink(fake.settings_file())) << link_text;
    EXPECT_EQ(read_file(dotfiles / "hushlet.json"), settings_text(false, "F6")) << link_text;
    EXPECT_EQ(load_settings(app), (StoredSettings{false, "F6"})) << link_text;
    EXPECT_EQ(std::distance(fs::directory_iterator(dotfiles), fs::directory_iterator()), 1) << link_text;
  }
}

// The user made the record, or its folder, read-only: the save fails and the file stays as it was.
TEST_F(Settings, ReadOnlyFileOrFolderIsLeftUnchanged) {
  const fs::path folder = fake.settings_file().parent_path();
  for (const bool whole_folder : {false, true}) {
    ASSERT_TRUE(save_settings(app, true, "F5"));
    const fs::path locked = whole_folder ? folder : fake.settings_file();
    const auto mode = fs::status(locked).permissions();
    // Renaming over a file needs write permission on its folder only, so a save that works by
    // renaming must check the file itself for the first round to fail.
    fs::permissions(locked, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    auto saved = save_settings(app, false, "F6");
    // Restored before the assertions, so a failing one cannot leave the folder locked and the next
    // round can save.
    fs::permissions(locked, mode);
    ASSERT_FALSE(saved) << whole_folder;
    EXPECT_EQ(saved.error(), "Permission denied");
    EXPECT_EQ(read_file(fake.settings_file()), settings_text(true, "F5")) << whole_folder;
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1) << whole_folder;
  }
}

// Anything past the size a record could have, or nested deeper, reads as the defaults.
TEST_F(Settings, OversizedOrDeepFilesGiveDefaults) {
  const std::string record = R"({"enabled":true,"hotkey":"F5","x":)";
  EXPECT_EQ(settings_from_text(record + "1}"), (StoredSettings{true, "F5"}));
  EXPECT_EQ(settings_from_text(record + std::string(100'000, '[') + std::string(100'000, ']') + "}"), StoredSettings{});
  // The padding alone is kMaxSettingsBytes long and the text is valid JSON, so size is what causes
  // the defaults.
  write_file(fake.settings_file(), record + "\"" + std::string(kMaxSettingsBytes, 'x') + "\"}");
  EXPECT_EQ(load_settings(app), StoredSettings{});
}

// Overlapping saves each land whole, and a reader never meets a half-written file (which would
// read as the defaults, so no record here equals them).
TEST_F(Settings, ConcurrentSavesNeverInterleaveOrExposeAPartialFile) {
  const std::vector<StoredSettings> records = {
      {true, "Control+Alt+K"}, {false, "Shift+Space"}, {true, std::string(3000, 'x')}, {false, "F5"}};
  // The reader needs a record from the start: a missing file reads as the defaults and would count
  // as torn.
  ASSERT_TRUE(save_settings(app, records[0].enabled, records[0].hotkey));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      auto seen = load_settings(app);
      if (std::ranges::find(records, seen) == records.end()) ++torn;
    }
  });
  std::vector<std::thread> writers;
  for (std::size_t w = 0; w < records.size(); ++w)
    writers.emplace_back([&, w] {
      // ASSERT_TRUE returns from this lambda only, so a failure ends one writer while the others
      // go on.
      for (int i = 0; i < 25; ++i) ASSERT_TRUE(save_settings(app, records[w].enabled, records[w].hotkey));
    });
  for (auto& t : writers) t.join();
  // The reader loops until this is set, so joining it earlier would hang.
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  EXPECT_NE(std::ranges::find(records, load_settings(app)), records.end());
}

}  // namespace
}  // namespace hushlet
