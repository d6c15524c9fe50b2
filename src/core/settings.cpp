#include "core/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/json_limits.h"

namespace hushlet {
namespace {

std::string errno_text(int err) { return std::system_category().message(err); }

// Saves come from several worker threads and share one temporary file name.
std::mutex save_lock;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // close() can report a late write error, so it is checked once on the success path.
  Result<void> close() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return fail(errno_text(errno));
    return {};
  }

 private:
  int fd_;
};

// Plain reads: stream reads throw on some errors (a folder in the file's place). Past `limit`
// bytes the file is not a settings record.
std::optional<std::string> read_whole(const std::filesystem::path& path, std::size_t limit) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) return text;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > limit) return std::nullopt;
  }
}

// The file a save replaces: settings.json itself, or where its chain of links ends (which may
// not exist yet). A loop of links is left to fail as the system reports it.
std::filesystem::path link_target(std::filesystem::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(path, ec)) return path;
    const auto next = std::filesystem::read_symlink(path, ec);
    if (ec) return path;
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return path;
}

// A file or folder its owner made read-only stays unchanged, even for a process that could
// write it anyway (root).
bool owner_may_write(const std::filesystem::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) != 0 || (st.st_mode & S_IWUSR) != 0;
}

Result<void> replace_file(const std::filesystem::path& path, const std::string& text, FileWriter write) {
  const std::filesystem::path temp = path.string() + ".tmp";
  // A leftover from a save that was cut short is stale; start afresh so the mode is ours.
  ::unlink(temp.c_str());
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (fd.get() < 0) return fail(errno_text(errno));

  auto written = [&]() -> Result<void> {
    // Keep a mode the user gave the existing file, as an in-place rewrite would.
    struct stat old{};
    if (::stat(path.c_str(), &old) == 0) (void)::fchmod(fd.get(), old.st_mode & 07777);
    if (auto ok = write(fd.get(), text); !ok) return ok;
    if (::fsync(fd.get()) != 0) return fail(errno_text(errno));
    if (auto ok = fd.close(); !ok) return ok;
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno_text(errno));
    return {};
  }();
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }
  // Make the rename itself durable.
  Fd dir(::open(path.parent_path().empty() ? "." : path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) (void)::fsync(dir.get());
  return {};
}

}  // namespace

Result<std::filesystem::path> settings_path(App& app) {
  if (!app.services.paths) return fail("no configuration directory");
  auto dir = app.services.paths->config_dir();
  if (!dir) return fail(dir.error());
  return *dir / "settings.json";
}

StoredSettings load_settings(App& app) {
  auto path = settings_path(app);
  if (!path) return {};
  auto text = read_whole(*path, kMaxSettingsBytes);
  if (!text) return {};
  return settings_from_text(*text);
}

StoredSettings settings_from_text(std::string_view text) {
  StoredSettings settings;
  // The reader rejects malformed UTF-8 as a parse error. Members other than the two are ignored,
  // but a deep one would still be walked when the value is dropped, so depth is bounded too.
  auto json = parse_bounded(text, kMaxSettingsBytes, 16);
  if (!json || !json->is_object()) return settings;
  if (auto it = json->find("enabled"); it != json->end() && it->is_boolean()) settings.enabled = it->get<bool>();
  if (auto it = json->find("hotkey"); it != json->end() && it->is_string()) settings.hotkey = it->get<std::string>();
  return settings;
}

std::string settings_text(bool enabled, const std::optional<std::string>& hotkey) {
  const std::string value =
      hotkey ? nlohmann::json(*hotkey).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) : "null";
  return std::string("{\n  \"enabled\": ") + (enabled ? "true" : "false") + ",\n  \"hotkey\": " + value + "\n}";
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> save_settings(App& app, bool enabled, const std::optional<std::string>& hotkey, FileWriter write) {
  auto link = settings_path(app);
  if (!link) return fail(link.error());
  const std::filesystem::path path = link_target(*link);
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);  // 0777 less the umask
    if (ec) return fail(ec.message());
  }
  const std::string text = settings_text(enabled, hotkey);
  std::lock_guard lock(save_lock);
  if (!owner_may_write(path) || !owner_may_write(path.has_parent_path() ? path.parent_path() : "."))
    return fail(errno_text(EACCES));
  return replace_file(path, text, write);
}

}  // namespace hushlet
