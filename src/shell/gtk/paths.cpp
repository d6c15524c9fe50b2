/*
 * Tells the program where its folders and its own binary lie, from GLib's user directories and
 * /proc, with the config and data folders narrowed by kBundleId; callers get it through make_paths
 * as a Paths.
 */
#include <glib.h>

#include <system_error>

#include "core/config.h"
#include "shell/gtk/services.h"

namespace hushlet::shell::gtk {

namespace {

namespace fs = std::filesystem;

class XdgPaths final : public Paths {
 public:
  Result<fs::path> home_dir() override { return fs::path(g_get_home_dir()); }
  Result<fs::path> config_dir() override { return fs::path(g_get_user_config_dir()) / config::kBundleId; }
  Result<fs::path> data_dir() override { return fs::path(g_get_user_data_dir()) / config::kBundleId; }
  Result<fs::path> executable() override {
    std::error_code ec;
    // With an error_code, a failed link read comes back in ec instead of being thrown.
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail("Cannot find the running program: " + ec.message());
    return exe;
  }
};

}  // namespace

std::unique_ptr<Paths> make_paths() { return std::make_unique<XdgPaths>(); }

}  // namespace hushlet::shell::gtk
