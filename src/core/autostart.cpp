#include "core/autostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

namespace hushlet {
namespace fs = std::filesystem;

bool get_autostart(App& app) {
  if (!app.services.autostart) return false;
  return app.services.autostart->is_enabled().value_or(false);
}

Result<bool> set_autostart(App& app, bool enabled) {
  auto* service = app.services.autostart;
  if (!service) return fail("Launch at login is not available");
  if (auto done = enabled ? service->enable() : service->disable(); !done) return fail(done.error());
  // The change itself went through; if the follow-up question fails, report what was asked for.
  return service->is_enabled().value_or(enabled);
}

namespace {

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// The program must be a real, absolute path: a relative one would resolve against whatever
// folder the session starts in.
Result<void> check_program(const fs::path& program) {
  if (!program.is_absolute()) return fail("The program path " + program.string() + " is not absolute");
  std::error_code ec;
  if (!fs::exists(program, ec)) return fail("The program path " + program.string() + " does not exist");
  return {};
}

// Creates or truncates, then writes the whole text; 0666 less the umask.
Result<void> write_file(const fs::path& file, std::string_view text) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(os_error(errno));
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(os_error(err));
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return fail(os_error(errno));
  return {};
}

Result<void> remove_if_present(const fs::path& file) {
  // Nothing to remove is success, also when the folder itself is missing or not a folder.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) return fail(os_error(errno));
  return {};
}

Result<bool> file_exists(const fs::path& file) {
  std::error_code ec;
  const bool present = fs::exists(file, ec);
  if (ec) return fail(os_error(ec.value()));
  return present;
}

std::string xml_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

class LaunchdAgent final : public shell::LaunchAtLogin {
 public:
  LaunchdAgent(fs::path home, std::string name, fs::path program, std::vector<std::string> args)
      : folder_(std::move(home) / "Library" / "LaunchAgents"),
        name_(std::move(name)),
        program_(std::move(program)),
        args_(std::move(args)) {}

  Result<void> enable() override {
    if (auto ok = check_program(program_); !ok) return ok;
    // One level only: a home without "Library" is not a place to invent one.
    if (::mkdir(folder_.c_str(), 0777) != 0 && errno != EEXIST) return fail(os_error(errno));
    return write_file(file(), contents());
  }
  Result<void> disable() override { return remove_if_present(file()); }
  Result<bool> is_enabled() override { return file_exists(file()); }

 private:
  fs::path file() const { return folder_ / (name_ + ".plist"); }

  std::string contents() const {
    std::string arguments = "<string>" + xml_escape(program_.string()) + "</string>";
    for (const auto& arg : args_) arguments += "<string>" + xml_escape(arg) + "</string>";
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n"
        "  <dict>\n"
        "  <key>Label</key>\n"
        "  <string>" + xml_escape(name_) + "</string>\n"
        "  <key>ProgramArguments</key>\n"
        "  <array>" + arguments + "</array>\n"
        "  <key>RunAtLoad</key>\n"
        "  <true/>\n"
        "  </dict>\n"
        "</plist>";
  }

  fs::path folder_;
  std::string name_;
  fs::path program_;
  std::vector<std::string> args_;
};

// A desktop-file string value: backslash and control characters escaped so the line stays one line.
std::string desktop_string(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// One Exec argument: "%" doubled (field codes), quoted when it holds a reserved character, with
// the four characters that stay special inside quotes escaped. The whole line then gets the
// desktop-file string escaping, so a path can never turn into a different command line.
std::string exec_argument(std::string_view arg) {
  static constexpr std::string_view kReserved = " \t\n\r\"'\\><~|&;$*?#()`";
  std::string percent_safe;
  for (char c : arg) {
    percent_safe += c;
    if (c == '%') percent_safe += '%';
  }
  if (!arg.empty() && percent_safe.find_first_of(kReserved) == std::string::npos) return percent_safe;
  std::string quoted = "\"";
  for (char c : percent_safe) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

class XdgAutostart final : public shell::LaunchAtLogin {
 public:
  XdgAutostart(fs::path config_home, std::string id, std::string name, fs::path program,
               std::vector<std::string> args)
      : folder_(std::move(config_home) / "autostart"),
        id_(std::move(id)),
        name_(std::move(name)),
        program_(std::move(program)),
        args_(std::move(args)) {}

  // An entry of an earlier release under `former_id` becomes ours, with what it says, once:
  // afterwards only the new name exists. An entry already under the new name wins.
  void adopt(const std::string& former_id) {
    const fs::path former = folder_ / (former_id + ".desktop");
    std::error_code ec;
    if (former_id.empty() || !fs::exists(former, ec) || fs::exists(file(), ec)) return;
    fs::rename(former, file(), ec);
  }

  Result<void> enable() override {
    if (auto ok = check_program(program_); !ok) return ok;
    std::error_code ec;
    fs::create_directories(folder_, ec);  // 0777 less the umask
    if (ec) return fail(os_error(ec.value()));
    return write_file(file(), contents());
  }
  Result<void> disable() override { return remove_if_present(file()); }
  Result<bool> is_enabled() override { return file_exists(file()); }

 private:
  // Named for the application id: a session that starts it in a systemd unit derives the app id
  // the desktop portal knows the app by from this name.
  fs::path file() const { return folder_ / (id_ + ".desktop"); }

  std::string contents() const {
    // Launchers (GLib's among them) look the program up before expanding "%%", so a path with a
    // "%" would never be found: the shell starts it instead, given the path once expanded.
    std::vector<std::string> argv;
    if (program_.string().find('%') != std::string::npos) argv = {"sh", "-c", "exec \"$0\" \"$@\""};
    argv.push_back(program_.string());
    argv.insert(argv.end(), args_.begin(), args_.end());
    std::string exec;
    for (const auto& arg : argv) exec += (exec.empty() ? "" : " ") + exec_argument(arg);
    const std::string name = desktop_string(name_);
    return "[Desktop Entry]\n"
        "Type=Application\n"
        "Version=1.0\n"
        "Name=" + name + "\n"
        "Comment=" + name + " startup script\n"
        "Exec=" + desktop_string(exec) + "\n"
        "StartupNotify=false\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n";
  }

  fs::path folder_;
  std::string id_;
  std::string name_;
  fs::path program_;
  std::vector<std::string> args_;
};

}  // namespace

std::unique_ptr<shell::LaunchAtLogin> make_launchd_agent(fs::path home, std::string name, fs::path program,
                                                         std::vector<std::string> args) {
  return std::make_unique<LaunchdAgent>(std::move(home), std::move(name), std::move(program), std::move(args));
}

std::unique_ptr<shell::LaunchAtLogin> make_xdg_autostart(fs::path config_home, const XdgEntryNames& names,
                                                         fs::path program, std::vector<std::string> args) {
  auto entry = std::make_unique<XdgAutostart>(std::move(config_home), names.id, names.name, std::move(program),
                                              std::move(args));
  entry->adopt(names.former_id);
  return entry;
}

}  // namespace hushlet
