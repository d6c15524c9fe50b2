#pragma once
// The build-time configuration: identity, the one window, where the page comes from, its content
// security policy, and the permission set for the shell's own services.
#include <string>
#include <string_view>
#include <vector>

namespace hushlet::config {

inline constexpr std::string_view kProductName = "Hushlet";
inline constexpr std::string_view kVersion = "1.3.0";
inline constexpr std::string_view kDescription = "Hushlet - encrypt & share secrets from your desktop";
// Also the single-instance name and the name of the per-user configuration and data folders.
inline constexpr std::string_view kBundleId = "app.hushlet.Hushlet";
inline constexpr std::string_view kProgramName = "hushlet-desktop";

// The page is served from the executable under its own secure scheme.
inline constexpr std::string_view kPageScheme = "hushlet";
inline constexpr std::string_view kPageHost = "localhost";
inline constexpr std::string_view kPageOrigin = "hushlet://localhost";

struct WindowConfig {
  std::string label;
  std::string page;  // path inside the page's assets
  std::string title;
  double width;  // logical pixels
  double height;
  bool resizable;
  bool decorations;
  bool transparent;
  bool shadow;
  bool visible;
  bool focused;
  double corner_radius;  // logical pixels
};

const WindowConfig& main_window();

// The address the window loads.
std::string page_url(const WindowConfig& window);

// The Content-Security-Policy header value sent with every page response.
std::string content_security_policy();

// Which shell services ("<service>.<operation>") the page may call, for which window and origin.
// The program's own commands are not in it: the page may always call those.
struct PermissionSet {
  std::string window;
  std::string origin;
  std::vector<std::string> allow;
};

const PermissionSet& permissions();

}  // namespace hushlet::config
