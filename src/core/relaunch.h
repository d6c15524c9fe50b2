#pragma once
// Which program a restart starts, and starting it.
#include <filesystem>
#include <string>
#include <vector>

#include "shell/result.h"

namespace hushlet {

// Inside "<x>/Contents/MacOS/", the file that Contents/Info.plist's CFBundleExecutable names;
// in every other case the running executable itself.
std::filesystem::path relaunch_target(const std::filesystem::path& running_executable);

// Starts `program` with `args` (program path excepted) as a new, detached process.
Result<void> spawn_program(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace hushlet
