#include "core/relaunch.h"

#include <signal.h>
#include <spawn.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <pugixml.hpp>

extern char** environ;

namespace hushlet {
namespace fs = std::filesystem;

namespace {

// The text of the CFBundleExecutable entry in the property list's top dictionary, if it is a string.
std::optional<std::string> bundle_executable(const fs::path& info_plist) {
  pugi::xml_document doc;
  if (!doc.load_file(info_plist.c_str())) return std::nullopt;
  for (pugi::xml_node key : doc.child("plist").child("dict").children("key")) {
    if (std::string_view(key.child_value()) != "CFBundleExecutable") continue;
    pugi::xml_node value = key.next_sibling();
    while (value && value.type() != pugi::node_element) value = value.next_sibling();
    if (!value || std::string_view(value.name()) != "string") return std::nullopt;
    return std::string(value.child_value());
  }
  return std::nullopt;
}

}  // namespace

fs::path relaunch_target(const fs::path& running_executable) {
  const fs::path macos = running_executable.parent_path();
  const fs::path contents = macos.parent_path();
  if (macos.filename() != "MacOS" || contents.filename() != "Contents") return running_executable;
  const auto name = bundle_executable(contents / "Info.plist");
  // An empty name would point at the folder itself, not at a program.
  if (!name || name->empty()) return running_executable;
  return macos / *name;
}

Result<void> spawn_program(const fs::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> storage;
  storage.reserve(args.size() + 1);
  storage.push_back(program.string());
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  if (int err = posix_spawnattr_init(&attr); err != 0)
    return fail("Could not start " + program.string() + ": " + std::strerror(err));
  // Its own session, so it outlives us and our terminal; signals as a fresh program expects them,
  // whatever our threads had blocked or ignored.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  const int err = posix_spawn(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return fail("Could not start " + program.string() + ": " + std::strerror(err));
  return {};
}

}  // namespace hushlet
