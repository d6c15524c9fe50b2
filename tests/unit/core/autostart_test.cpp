/*
 * Checks starting at login on two levels: the set and get commands over a scripted service, and
 * the launchd and XDG backends writing real files into temporary folders. The commands are judged
 * by the calls they make and by how a failure turns into an answer. The backends are judged by the
 * file on disk, because its presence alone is the setting; one table of checks runs over both. The
 * XDG entry is also started through GLib, which proves its quoting against a real reader and not
 * just against expected text.
 */
#include <sys/stat.h>

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <pugixml.hpp>
#include <sstream>
#include <thread>

#include "core/autostart.h"

namespace hushlet {
namespace {
namespace fs = std::filesystem;

// A fresh folder per test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so it needs a string of its own that
    // it may change.
    std::string tmpl = (fs::temp_directory_path() / "hushlet-autostart-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A missing file reads as an empty string; the XDG launch test relies on that while it waits for
// its record.
std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The script is not made executable, and enable accepts it all the same in these tests. Tests that
// really start a program use make_recording_program.
fs::path make_program(const fs::path& folder, const std::string& name = "hushlet-desktop") {
  fs::create_directories(folder);
  std::ofstream(folder / name) << "#!/bin/sh\n";
  return folder / name;
}

unsigned mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  // Keeps the permission bits with setuid, setgid and sticky, and drops the file type. As st
  // starts zeroed, a path that cannot be read gives 0, which matches none of the expected modes.
  return st.st_mode & 07777;
}

// Holds a known umask for the test's duration.
class ScopedUmask {
 public:
  // umask sets the new mask and returns the old one in a single call. The mask belongs to the
  // whole process, so it also covers the folders and files the backend creates.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// ---- the two commands over the service --------------------------------------------------------

class ScriptedLaunchAtLogin : public shell::LaunchAtLogin {
 public:
  Result<void> change_result;  // what enable/disable answer
  Result<bool> query_result = false;
  std::vector<std::string> calls;
  // The comma operator records the call first and then yields the scripted answer, so a call that
  // is told to fail is counted too.
  Result<void> enable() override { return calls.push_back("enable"), change_result; }
  Result<void> disable() override { return calls.push_back("disable"), change_result; }
  Result<bool> is_enabled() override { return calls.push_back("is_enabled"), query_result; }
};

// The row with a request of true and a query failing with "gone" shows the fallback: enable
// succeeds, is_enabled fails, and the answer is the requested true. Where the change itself fails,
// its error is the answer, even though the query would have said true.
TEST(AutostartCommands, SetReportsTheStateAfterTheChange) {
  const struct {
    bool requested;
    Result<void> change;
    Result<bool> query;
    Result<bool> expected;
  } cases[] = {
      {true, {}, true, true},
      {false, {}, false, false},
      {true, {}, false, false},                          // the query, not the request, is the answer
      {true, {}, fail("gone"), true},                    // a failed query falls back to the request
      {false, {}, fail("gone"), false},
      {true, fail("Permission denied"), true, fail("Permission denied")},
      {false, fail("Is a directory"), true, fail("Is a directory")},
  };
  for (const auto& c : cases) {
    ScriptedLaunchAtLogin service;
    service.change_result = c.change;
    service.query_result = c.query;
    App app;
    app.services.autostart = &service;
    EXPECT_EQ(set_autostart(app, c.requested), c.expected);
    EXPECT_EQ(service.calls.front(), c.requested ? "enable" : "disable");
    // A successful change is followed by one query, which makes two calls; a failed one stops
    // after the first.
    EXPECT_EQ(service.calls.size(), c.change ? 2u : 1u) << "no query after a failed change";
  }
}

// A missing service and a failed query both read as off.
TEST(AutostartCommands, GetNeverFails) {
  ScriptedLaunchAtLogin service;
  App app;
  EXPECT_FALSE(get_autostart(app));  // no service at all
  app.services.autostart = &service;
  service.query_result = true;
  EXPECT_TRUE(get_autostart(app));
  service.query_result = fail("Permission denied");
  EXPECT_FALSE(get_autostart(app));
}

// ---- launchd agent ------------------------------------------------------------------------------

std::string expected_plist(const std::string& escaped_program) {
  // The whole document is one string, so a change in spacing or key order fails as well. The
  // program goes in as given, so the caller must already have escaped it, and no line end follows
  // the last tag.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "  <dict>\n"
         "  <key>Label</key>\n"
         "  <string>Hushlet</string>\n"
         "  <key>ProgramArguments</key>\n"
         "  <array><string>" +
         escaped_program +
         "</string><string>--minimized</string></array>\n"
         "  <key>RunAtLoad</key>\n"
         "  <true/>\n"
         "  </dict>\n"
         "</plist>";
}

TEST(LaunchdAgent, EnableCreatesFolderAndExactFile) {
  TempDir home;
  // The backend creates LaunchAgents but not Library, so the test has to supply Library.
  fs::create_directory(home.path() / "Library");
  const fs::path program = make_program(home.path() / "Applications" / "Hushlet.app" / "Contents" / "MacOS");
  // The mask takes write from the group and everything from others: a folder asked for with 0777
  // becomes 0750, and a file with 0666 becomes 0640. The modes checked below follow from that.
  ScopedUmask mask(027);
  auto agent = make_launchd_agent(home.path(), "Hushlet", program, {"--minimized"});

  // Compared with false because a bare truth test on a Result asks whether the call succeeded, not
  // what it answered.
  ASSERT_EQ(agent->is_enabled(), false);
  ASSERT_TRUE(agent->enable());
  const fs::path folder = home.path() / "Library" / "LaunchAgents";
  const fs::path file = folder / "Hushlet.plist";
  EXPECT_EQ(read_file(file), expected_plist(program.string()));
  EXPECT_EQ(mode_of(folder), 0750u);
  EXPECT_EQ(mode_of(file), 0640u);
  EXPECT_EQ(agent->is_enabled(), true);
}

TEST(LaunchdAgent, MarkupInPathIsEscapedAndStillParses) {
  TempDir home;
  fs::create_directories(home.path() / "Library" / "LaunchAgents");
  const fs::path program = make_program(home.path() / "Tom & Jerry <apps>" / "MacOS", "Hush>let");
  auto agent = make_launchd_agent(home.path(), "Hushlet", program, {"--minimized"});
  ASSERT_TRUE(agent->enable());

  const std::string text = read_file(home.path() / "Library" / "LaunchAgents" / "Hushlet.plist");
  // Only the part below the temporary folder is written in escaped form; the folder's own path is
  // expected to appear unchanged.
  std::string escaped = home.path().string() + "/Tom &amp; Jerry &lt;apps&gt;/MacOS/Hush&gt;let";
  EXPECT_EQ(text, expected_plist(escaped));

  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(text.c_str()));
  std::vector<std::string> args;
  // child_value returns the text with its escapes undone, so this checks the round trip to the raw
  // path, while the comparison above checks the exact bytes.
  for (auto s : doc.child("plist").child("dict").child("array").children("string")) args.push_back(s.child_value());
  EXPECT_EQ(args, (std::vector<std::string>{program.string(), "--minimized"}));
}

TEST(LaunchdAgent, RefusesBadProgramOrMissingLibrary) {
  TempDir home;
  const fs::path program = make_program(home.path() / "bin");
  const struct {
    fs::path program;
    bool make_library;
    std::string must_mention;
  } cases[] = {
      {"bin/hushlet-desktop", true, "bin/hushlet-desktop"},                // relative
      {home.path() / "bin" / "gone", true, (home.path() / "bin" / "gone").string()},  // missing
      {program, false, ""},                                                 // no Library folder
  };
  for (const auto& c : cases) {
    // Each case sets up Library for itself. create_directory does nothing if the folder is already
    // there, so the second case simply keeps the one from the first.
    if (c.make_library) fs::create_directory(home.path() / "Library");
    else fs::remove_all(home.path() / "Library");
    auto agent = make_launchd_agent(home.path(), "Hushlet", c.program, {"--minimized"});
    const auto result = agent->enable();
    ASSERT_FALSE(result) << c.program;
    EXPECT_FALSE(result.error().empty());
    // An empty must_mention is found at position 0 of any string, so for the last case only the
    // check for a non-empty error counts.
    EXPECT_NE(result.error().find(c.must_mention), std::string::npos) << result.error();
    EXPECT_FALSE(fs::exists(home.path() / "Library" / "LaunchAgents" / "Hushlet.plist"));
  }
  // The last case removed Library before calling enable, so finding it now would mean that the
  // failed call had created it.
  EXPECT_FALSE(fs::exists(home.path() / "Library")) << "Library itself is never created";
}

// ---- XDG autostart ---------------------------------------------------------------------------

// A program that writes down the arguments it was started with, one a line, in `record`.
fs::path make_recording_program(const fs::path& folder, const fs::path& record) {
  fs::create_directories(folder);
  // The space in the file name means that even the plainest folder in the list needs its path
  // quoted.
  const fs::path program = folder / "hush let";
  std::string quoted = "'";
  // Within single quotes the shell takes everything literally except the quote itself, so each one
  // is written as close, escaped quote, reopen: a'b becomes 'a'\''b'. The closing quote is added
  // when the script is written.
  for (char c : record.string()) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > " << quoted << "'\n";
  // Unlike the script from make_program, this one is really started, so it needs the execute bit.
  fs::permissions(program, fs::perms::owner_all);
  return program;
}

// The id names the file that is written, app.hushlet.Hushlet.desktop. The former_id names the
// older Hushlet.desktop, which is moved to the new name when a backend is made.
const XdgEntryNames kNames{.id = "app.hushlet.Hushlet", .name = "Hushlet", .former_id = "Hushlet"};

TEST(XdgAutostart, EnableWritesDesktopEntryAndCreatesFolders) {
  TempDir tmp;
  const fs::path config = tmp.path() / "home" / ".config";  // nothing of it exists yet
  const fs::path program = make_program(tmp.path() / "opt");
  ScopedUmask mask(027);
  auto entry = make_xdg_autostart(config, kNames, program, {"--minimized"});
  ASSERT_TRUE(entry->enable());
  const fs::path file = config / "autostart" / "app.hushlet.Hushlet.desktop";
  EXPECT_EQ(read_file(file),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Version=1.0\n"
            "Name=Hushlet\n"
            "Comment=Hushlet startup script\n"
            "Exec=" + program.string() + " --minimized\n"
            "StartupNotify=false\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  EXPECT_EQ(mode_of(config), 0750u);
  // Both missing levels have to follow the umask, not just the innermost one.
  EXPECT_EQ(mode_of(config / "autostart"), 0750u);
  EXPECT_EQ(mode_of(file), 0640u);
}

// The entry is read and started by GLib's own desktop-entry code, as a session's autostart does.
TEST(XdgAutostart, ExecRunsExactlyTheProgramWhateverItsPath) {
  // Each name holds something with a meaning of its own to a shell, to the quoting in Exec, to the
  // escapes of desktop entry strings or to field codes such as %U. Any of them left unescaped
  // could split the path, change it or make the entry invalid.
  const std::string folders[] = {
      "My Apps",  "quote\"d", "it's",        "100%",  "%U field", "$HOME",  "`id`", "back\\slash",
      "a\\\\\"b", "semi;colon & pipe|", "new\nline", "tab\there", "~tilde", "#hash", "(paren)*?", "<x>",
  };
  for (const std::string& folder : folders) {
    TempDir tmp;
    const fs::path record = tmp.path() / "started-with";
    const fs::path program = make_recording_program(tmp.path() / folder, record);
    auto entry = make_xdg_autostart(tmp.path() / "config", kNames, program, {"--minimized"});
    ASSERT_TRUE(entry->enable()) << folder;
    const fs::path file = tmp.path() / "config" / "autostart" / "app.hushlet.Hushlet.desktop";
    const std::string text = read_file(file);
    // The header and eight keys make nine line ends. For the folder with a line end in its name, a
    // tenth would mean that the raw character had broken the Exec line in two.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 9) << "one line per key: " << text;

    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(file.c_str());
    ASSERT_NE(info, nullptr) << "GLib refuses the entry: " << text;
    GError* error = nullptr;
    const bool launched = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error);
    g_object_unref(info);
    ASSERT_TRUE(launched) << (error ? error->message : "") << "\n" << text;
    // The launch returns without waiting for the program, so this polls the record up to 250 times
    // at 20 ms, about 5 s, and stops at the first content.
    for (int i = 0; i < 250 && read_file(record).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The script writes the path it was started by and then its arguments, so this one comparison
    // catches a wrong path as well as a split, missing or extra argument.
    EXPECT_EQ(read_file(record), program.string() + "\n--minimized\n") << text;
  }
}

// An entry made by an earlier release under the product name is the same setting: it is moved to
// the application id's name once, content and all, and never overrides an entry already there.
TEST(XdgAutostart, FormerEntryIsMovedOnce) {
  TempDir tmp;
  const fs::path folder = tmp.path() / "config" / "autostart";
  const fs::path program = make_program(tmp.path() / "bin");
  fs::create_directories(folder);
  std::ofstream(folder / "Hushlet.desktop") << "[Desktop Entry]\nExec=old --minimized\n";

  // The move happens while the backend is being made: the checks below find it done before enable
  // or disable has been called.
  auto entry = make_xdg_autostart(tmp.path() / "config", kNames, program, {"--minimized"});
  EXPECT_FALSE(fs::exists(folder / "Hushlet.desktop"));
  // The old Exec line stays as it was; the move does not rewrite the entry for the current
  // program.
  EXPECT_EQ(read_file(folder / "app.hushlet.Hushlet.desktop"), "[Desktop Entry]\nExec=old --minimized\n");
  EXPECT_EQ(entry->is_enabled(), true);

  ASSERT_TRUE(entry->disable());
  std::ofstream(folder / "Hushlet.desktop") << "made by hand later";
  // From here on files under both names exist, which is the conflict the next line meets.
  ASSERT_TRUE(entry->enable());
  // The result is dropped because making the backend is the step under test: it must leave both
  // files alone when the new name is taken.
  make_xdg_autostart(tmp.path() / "config", kNames, program, {"--minimized"});
  EXPECT_EQ(read_file(folder / "Hushlet.desktop"), "made by hand later") << "the new entry wins";
  EXPECT_NE(read_file(folder / "app.hushlet.Hushlet.desktop").find(program.string()), std::string::npos);
}

// ---- what both backends share ------------------------------------------------------------------

struct Backend {
  const char* name;
  // Builds the backend under `root` for `program`, and says where its file lives.
  std::function<std::unique_ptr<shell::LaunchAtLogin>(const fs::path& root, const fs::path& program)> make;
  // Only names the folder and does not create it, so a test can put something else at that path
  // first.
  std::function<fs::path(const fs::path& root)> folder;
  std::string file_name;
};

// The entries hide how the two backends differ in setup: launchd needs a Library folder under its
// root, while the XDG backend creates its config folder itself. Both are made with --minimized,
// which the shared test looks for in the file.
const Backend kBackends[] = {
    {"launchd",
     [](const fs::path& root, const fs::path& program) {
       fs::create_directories(root / "Library");
       return make_launchd_agent(root, "Hushlet", program, {"--minimized"});
     },
     [](const fs::path& root) { return root / "Library" / "LaunchAgents"; }, "Hushlet.plist"},
    {"xdg",
     [](const fs::path& root, const fs::path& program) {
       return make_xdg_autostart(root / "config", kNames, program, {"--minimized"});
     },
     [](const fs::path& root) { return root / "config" / "autostart"; }, "app.hushlet.Hushlet.desktop"},
};

TEST(LaunchAtLoginBackends, FileIsTheSetting) {
  for (const auto& backend : kBackends) {
    SCOPED_TRACE(backend.name);
    TempDir root;
    const fs::path program = make_program(root.path() / "bin");
    auto service = backend.make(root.path(), program);
    const fs::path file = backend.folder(root.path()) / backend.file_name;

    EXPECT_TRUE(service->disable()) << "disabling when absent succeeds";
    EXPECT_EQ(service->is_enabled(), false);

    // A hand-made file of any content counts, and enabling replaces it entirely.
    fs::create_directories(file.parent_path());
    // 5000 characters is more than either backend writes here, so an overwrite that did not cut
    // the file short would leave a tail behind.
    std::ofstream(file) << std::string(5000, 'x');
    EXPECT_EQ(service->is_enabled(), true);
    ASSERT_TRUE(service->enable());
    const std::string written = read_file(file);
    // Looks for a run of eleven, since a single x also occurs in ordinary text such as "Exec" or
    // "xml".
    EXPECT_EQ(written.find('x' + std::string(10, 'x')), std::string::npos);
    EXPECT_NE(written.find(program.string()), std::string::npos);
    EXPECT_NE(written.find("--minimized"), std::string::npos);

    ASSERT_TRUE(service->enable()) << "enabling twice is fine";
    // A second enable has to write the same bytes again, neither appending to the file nor
    // changing it.
    EXPECT_EQ(read_file(file), written);

    ASSERT_TRUE(service->disable());
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(service->is_enabled(), false);
  }
}

TEST(LaunchAtLoginBackends, UnwritablePlaceIsAnError) {
  for (const auto& backend : kBackends) {
    SCOPED_TRACE(backend.name);
    TempDir root;
    const fs::path program = make_program(root.path() / "bin");
    auto service = backend.make(root.path(), program);
    // A plain file where the folder belongs: no permission bits to trip over, even for root.
    const fs::path folder = backend.folder(root.path());
    // Creates only the parent, which leaves the folder's own name free for the plain file.
    fs::create_directories(folder.parent_path());
    std::ofstream(folder) << "not a folder";
    const auto enabled = service->enable();
    ASSERT_FALSE(enabled);
    EXPECT_FALSE(enabled.error().empty());
    // No entry can exist below a plain file, so disable has nothing to do and succeeds, and the
    // query answers false instead of an error.
    EXPECT_TRUE(service->disable()) << "there is no file to remove";
    EXPECT_EQ(service->is_enabled(), false);
  }
}

}  // namespace
}  // namespace hushlet
