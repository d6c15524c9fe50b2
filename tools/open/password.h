#pragma once
// The note's password, as typed: its bytes are used unchanged, only the line ending is dropped.
#include <optional>
#include <string>

namespace hushlet::open {

// One line from standard input; on a terminal with a prompt on standard error and echo off.
// nullopt at end of input.
std::optional<std::string> read_password(const char* prompt);

// Whether standard input is a terminal, where a mistyped password can be asked for again.
bool password_from_terminal();

}  // namespace hushlet::open
