#pragma once

#include <string_view>
#include <vector>

namespace zelk::cli {

// Exit codes shared by every command.
constexpr int exitOk = 0;
constexpr int exitRefused = 1; // the input was read and refused, or could not be read
constexpr int exitUsage = 2;

// The usage of the whole program, to stdout for --help and to stderr after a usage error.
void printUsage(bool toStderr);

// `hexinfo [--json] FILE`; args are the arguments after the command name.
int runHexInfo(const std::vector<std::string_view> &args);

// `firmware list|fetch ...`; loads the module that holds the command (it needs QtNetwork).
int runFirmware(std::string_view program, const std::vector<std::string_view> &args);

} // namespace zelk::cli
