#pragma once
// Whole-file reads with a size bound, and whole-file replacement that a crash cannot half-do.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/result.h"

namespace hushlet {

// The file's bytes; none when it cannot be read or holds more than `limit` bytes.
std::optional<std::string> read_whole(const std::filesystem::path& path, std::size_t limit);

// Writes all of `bytes` to an open file descriptor.
Result<void> write_all(int fd, std::string_view bytes);
using FileWriter = Result<void> (*)(int fd, std::string_view bytes);

// Replaces `path` as a whole: a temporary file beside it, flushed, renamed over it. With `mode`
// the new file has exactly that mode; without, it keeps the mode of the file it replaces.
Result<void> replace_file(const std::filesystem::path& path, const std::string& text, FileWriter write,
                          std::optional<mode_t> mode = std::nullopt);

}  // namespace hushlet
