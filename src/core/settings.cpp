#include "core/settings.h"

#include <sys/stat.h>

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
