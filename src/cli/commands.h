#pragma once

#include <string>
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

// The commands that talk to a bus; they live in a module with Qt and the hub.
bool isServoCommand(std::string_view command);
// Runs one of them: the module gets the program, the command's name and its arguments.
int runServoCommand(std::string_view program, std::string_view command, const std::vector<std::string_view> &args);

// Loads moduleFile (a file name next to the executable), finds entry in it and calls it with argv.
// A module that cannot be loaded is reported as a failure of command.
int runModule(const char *moduleFile, const char *entry, const char *command, const std::vector<std::string> &argv);

} // namespace zelk::cli
