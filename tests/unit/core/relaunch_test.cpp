/*
 * Checks how the program to restart is chosen and how it is started. The first test gives each
 * case its own throwaway folder, puts an Info.plist where a bundle would have one, and compares
 * the path that relaunch_target returns. The other two call spawn_program, once on a shell script
 * that reports its arguments and session through a file, once on a path that does not exist. The
 * script reads /proc, so that test needs Linux.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "core/relaunch.h"

namespace hushlet {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "hushlet-relaunch-XXXXXX").string();
    // mkdtemp writes the unique name over the six X's in the buffer it gets, so it needs the
    // writable data() of a local string.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string plist_with(const std::string& dict_body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n" +
         dict_body + "\n</dict>\n</plist>\n";
}

// For A.app/Contents/MacOS/launcher the plist is A.app/Contents/Info.plist; its entry replaces
// only the file name, which gives A.app/Contents/MacOS/Hushlet. After the first two cases, the
// path must come back just as it went in.
TEST(RelaunchTarget, BundleRuleAndEveryFallback) {
  const struct {
    const char* what;
    std::string exe;                    // relative to the temp folder
    std::optional<std::string> plist;   // written to <two levels up>/Info.plist when given
    std::string expected;               // relative to the temp folder
  } cases[] = {
      {"named by the bundle", "A.app/Contents/MacOS/launcher",
       plist_with("<key>CFBundleName</key><string>A</string>\n"
                  "  <key>CFBundleExecutable</key>\n  <!-- the real one -->\n  <string>Hushlet</string>"),
       "A.app/Contents/MacOS/Hushlet"},
      {"entities decoded", "A.app/Contents/MacOS/x", plist_with("<key>CFBundleExecutable</key><string>Tom &amp; Jerry</string>"),
       "A.app/Contents/MacOS/Tom & Jerry"},
      {"not in a bundle", "bin/hushlet", std::nullopt, "bin/hushlet"},
      {"MacOS not inside Contents", "A.app/Other/MacOS/x", plist_with("<key>CFBundleExecutable</key><string>H</string>"),
       "A.app/Other/MacOS/x"},
      {"folder names match exactly", "A.app/contents/macos/x", plist_with("<key>CFBundleExecutable</key><string>H</string>"),
       "A.app/contents/macos/x"},
      {"no Info.plist", "A.app/Contents/MacOS/x", std::nullopt, "A.app/Contents/MacOS/x"},
      {"not XML", "A.app/Contents/MacOS/x", "bplist00\x01\x02", "A.app/Contents/MacOS/x"},
      {"no such entry", "A.app/Contents/MacOS/x", plist_with("<key>CFBundleName</key><string>H</string>"),
       "A.app/Contents/MacOS/x"},
      {"entry not text", "A.app/Contents/MacOS/x", plist_with("<key>CFBundleExecutable</key><integer>7</integer>"),
       "A.app/Contents/MacOS/x"},
      {"entry last, value missing", "A.app/Contents/MacOS/x", plist_with("<key>CFBundleExecutable</key>"),
       "A.app/Contents/MacOS/x"},
      {"entry empty", "A.app/Contents/MacOS/x", plist_with("<key>CFBundleExecutable</key><string></string>"),
       "A.app/Contents/MacOS/x"},
      {"only in a nested dict", "A.app/Contents/MacOS/x",
       plist_with("<key>Inner</key><dict><key>CFBundleExecutable</key><string>H</string></dict>"),
       "A.app/Contents/MacOS/x"},
      {"key text is exact", "A.app/Contents/MacOS/x", plist_with("<key> CFBundleExecutable</key><string>H</string>"),
       "A.app/Contents/MacOS/x"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const fs::path exe = tmp.path() / c.exe;
    // Only folders are made here. Neither the program nor its replacement exists, so the result
    // rests on the path and the plist alone.
    fs::create_directories(exe.parent_path());
    // The stream is a temporary that closes at the end of the statement, so the plist is complete
    // before relaunch_target reads it.
    if (c.plist) std::ofstream(exe.parent_path().parent_path() / "Info.plist", std::ios::binary) << *c.plist;
    EXPECT_EQ(relaunch_target(exe), tmp.path() / c.expected) << c.what;
  }
}

TEST(SpawnProgram, StartsADetachedProcessWithTheArguments) {
  TempDir tmp;
  const fs::path out = tmp.path() / "out";
  const fs::path script = tmp.path() / "prog with space";
  // Writes each argument on its own line, then whether it leads its own session.
  std::ofstream(script) << "#!/bin/sh\n"
                           "for a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > '" << out.string() << ".tmp'\n"
                           "stat=$(cat /proc/$$/stat); set -- ${stat##*) }\n"  // state ppid pgrp session …
                           "[ \"$$\" = \"$4\" ] && echo own-session >> '" << out.string() << ".tmp'\n"
                           "mv '" << out.string() << ".tmp' '" << out.string() << "'\n";
  // The script is already written and closed; without the execute bit it could not be started.
  fs::permissions(script, fs::perms::owner_all);

  // The empty, spaced and dollar arguments would be lost, split or expanded if a shell handled
  // them on the way.
  ASSERT_TRUE(spawn_program(script, {"--minimized", "", "two words", "$HOME"}));
  // Waits at most 250 × 20 ms = 5 s. The script renames its finished output into place, so once
  // the file exists it is complete; if it never appears, the comparison below fails on empty text.
  for (int i = 0; i < 250 && !fs::exists(out); ++i) std::this_thread::sleep_for(20ms);
  std::ifstream in(out);
  std::stringstream lines;
  lines << in.rdbuf();
  // The blank line is the empty argument. The last line appears only if the session id equals the
  // script's own process id; the script cuts the stat text after the last ") " because the program
  // name before it contains spaces.
  EXPECT_EQ(lines.str(), script.string() + "\n--minimized\n\ntwo words\n$HOME\nown-session\n");
}

TEST(SpawnProgram, MissingProgramIsAnErrorNamingIt) {
  const auto result = spawn_program("/nonexistent/hushlet-desktop", {});
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("/nonexistent/hushlet-desktop"), std::string::npos) << result.error();
}

}  // namespace
}  // namespace hushlet
