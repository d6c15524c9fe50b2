#pragma once
// The permission set check for the shell's own services.
#include <string>
#include <string_view>

#include "core/config.h"

namespace hushlet::shell {

// Whether the page in `window`, loaded from `origin`, may call the service `name` ("window.hide").
bool acl_allows(const config::PermissionSet& set, std::string_view window, std::string_view origin,
                std::string_view name);

// "Command {} not allowed by ACL"
std::string acl_refusal(std::string_view name);

}  // namespace hushlet::shell
