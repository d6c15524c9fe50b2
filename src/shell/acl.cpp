#include "shell/acl.h"

#include <algorithm>

namespace hushlet::shell {

bool acl_allows(const config::PermissionSet& set, std::string_view window, std::string_view origin,
                std::string_view name) {
  // Names compare byte for byte: "Window.hide" is not "window.hide".
  return window == set.window && origin == set.origin && std::ranges::find(set.allow, name) != set.allow.end();
}

std::string acl_refusal(std::string_view name) { return "Command " + std::string(name) + " not allowed by ACL"; }

}  // namespace hushlet::shell
