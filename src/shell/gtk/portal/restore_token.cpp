/*
 * Stores one token as a single line in a file. Reading and writing share one check, so a token
 * that reading would refuse is never written. Reading gives no token for a file it cannot open or
 * accept, while writing returns a reason.
 */
#include "shell/gtk/portal/restore_token.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace hushlet::shell::gtk {

namespace {

// Portals hand out UUIDs; anything far longer is not a token of theirs.
constexpr std::size_t kMaxToken = 256;

bool is_token(const std::string& text) {
  if (text.empty() || text.size() > kMaxToken) return false;
  return std::ranges::all_of(text, [](unsigned char c) { return c > 0x20 && c < 0x7f; });
}

}  // namespace

std::optional<std::string> read_restore_token(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  // Two spare bytes: one for the newline, one to expose an overlong file. With 257 characters and
  // a newline, 258 bytes are read and 257 remain, which is_token() refuses.
  char buffer[kMaxToken + 2];
  std::size_t size = 0;
  while (size < sizeof buffer) {
    ssize_t n = ::read(fd, buffer + size, sizeof buffer - size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size += static_cast<std::size_t>(n);
  }
  ::close(fd);
  std::string token(buffer, size);
  if (!token.empty() && token.back() == '\n') token.pop_back();
  if (!is_token(token)) return std::nullopt;
  return token;
}

Result<void> write_restore_token(const std::filesystem::path& file, const std::string& token) {
  if (!is_token(token)) return fail("the desktop gave an unusable restore token");
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return fail("Cannot create " + file.parent_path().string() + ": " + ec.message());
  const auto temporary = file.string() + ".new";
  ::unlink(temporary.c_str());
  // The mode applies only when open creates the file, hence the unlink before it and O_EXCL.
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail("Cannot write " + temporary + ": " + std::strerror(errno));
  const std::string line = token + "\n";
  bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  // fsync must precede the rename, or a crash could leave the new name on unwritten data.
  written = ::fsync(fd) == 0 && written;
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), file.c_str()) != 0) {
    // Copied before unlink can overwrite errno.
    const std::string reason = std::strerror(errno);
    ::unlink(temporary.c_str());
    return fail("Cannot write " + file.string() + ": " + reason);
  }
  return {};
}

void forget_restore_token(const std::filesystem::path& file) { ::unlink(file.c_str()); }

}  // namespace hushlet::shell::gtk
