#pragma once
// Launch at login: the two commands, and the two file-based backends of the LaunchAtLogin service.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/app.h"

namespace hushlet {

bool get_autostart(App& app);                      // never fails: false on any error
Result<bool> set_autostart(App& app, bool enabled);  // the state after the change

// launchd agent ~/Library/LaunchAgents/<name>.plist (the macOS design; built and tested everywhere).
std::unique_ptr<shell::LaunchAtLogin> make_launchd_agent(std::filesystem::path home, std::string name,
                                                         std::filesystem::path program,
                                                         std::vector<std::string> args);
struct XdgEntryNames {
  std::string id;         // the file is <id>.desktop: the application id, as the menu entry's
  std::string name;       // Name=
  std::string former_id;  // an entry of this name is moved to <id>.desktop when made; empty: none
};
// XDG autostart ~/.config/autostart/<id>.desktop (honours XDG_CONFIG_HOME when given).
std::unique_ptr<shell::LaunchAtLogin> make_xdg_autostart(std::filesystem::path config_home, const XdgEntryNames& names,
                                                         std::filesystem::path program,
                                                         std::vector<std::string> args);

}  // namespace hushlet
