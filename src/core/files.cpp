#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace hushlet {
namespace {

std::string errno_text(int err) { return std::system_category().message(err); }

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

}  // namespace

// Plain reads: stream reads throw on some errors (a folder in the file's place).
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

Result<void> replace_file(const std::filesystem::path& path, const std::string& text, FileWriter write,
                          std::optional<mode_t> mode) {
  const std::filesystem::path temp = path.string() + ".tmp";
  // A leftover from a save that was cut short is stale; start afresh so the mode is ours.
  ::unlink(temp.c_str());
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode ? *mode : 0666));
  if (fd.get() < 0) return fail(errno_text(errno));
  auto written = [&]() -> Result<void> {
    struct stat old{};
    if (mode) {
      // Not left to the umask: a private file is private whatever the umask says.
      if (::fchmod(fd.get(), *mode) != 0) return fail(errno_text(errno));
    } else if (::stat(path.c_str(), &old) == 0) {
      // Keep a mode the user gave the existing file, as an in-place rewrite would.
      (void)::fchmod(fd.get(), old.st_mode & 07777);
    }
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

}  // namespace hushlet
