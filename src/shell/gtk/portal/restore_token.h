#pragma once
// The desktop portal's restore token: lets the next run resume the user's consent without asking
// again. It is a credential, so it lives in its own file in the data folder, readable by the user
// alone, never in settings.json. No toolkit here: tested without a display.
#include <filesystem>
#include <optional>
#include <string>

#include "shell/result.h"

namespace hushlet::shell::gtk {

// The stored token; none when the file is missing, too long, or holds anything but one token.
std::optional<std::string> read_restore_token(const std::filesystem::path& file);

// Replaces the stored token with `token`: written beside the file with mode 0600 and renamed
// over it, so a crash leaves the old token or the new one, never half of one.
Result<void> write_restore_token(const std::filesystem::path& file, const std::string& token);

void forget_restore_token(const std::filesystem::path& file);

}  // namespace hushlet::shell::gtk
