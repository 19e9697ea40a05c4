// Loads the modules of the commands that need Qt (firmware: its network stack; the servo commands:
// the hub and the virtual bus) on demand, so hexinfo does not pay for Qt at start-up.
#include "commands.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace zelk::cli {

int runModule(const char *moduleFile, const char *entryName, const char *command, const std::vector<std::string> &args)
{
    using Entry = int (*)(int, char **);
    Entry entry = nullptr;
    std::string failure;
#if defined(_WIN32)
    // The application's folder is searched first.
    if (HMODULE module = LoadLibraryA(moduleFile))
        entry = reinterpret_cast<Entry>(reinterpret_cast<void *>(GetProcAddress(module, entryName)));
    else
        failure = "error " + std::to_string(GetLastError());
#else
#if defined(__APPLE__)
    const std::string name = std::string("@executable_path/") + moduleFile;
#else
    // An absolute path next to the executable: a run path would depend on which object calls
    // dlopen (a sanitizer's interceptor, for one).
    std::string name = moduleFile;
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length > 0) {
        const std::string exe(self, static_cast<std::size_t>(length));
        name = exe.substr(0, exe.rfind('/') + 1) + name;
    }
#endif
    if (void *module = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL))
        entry = reinterpret_cast<Entry>(dlsym(module, entryName));
    else if (const char *why = dlerror())
        failure = why;
#endif
    if (!entry) {
        std::fprintf(stderr, "zelk-cli %s: cannot load %s (%s)\n", command, moduleFile, failure.c_str());
        return exitRefused;
    }
    std::vector<std::string> owned = args;
    std::vector<char *> argv;
    for (std::string &arg : owned)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    // The module stays loaded: Qt's objects live until the process ends.
    return entry(static_cast<int>(owned.size()), argv.data());
}

int runFirmware(std::string_view program, const std::vector<std::string_view> &args)
{
    std::vector<std::string> argv{std::string(program)};
    for (const std::string_view arg : args)
        argv.emplace_back(arg);
    return runModule(ZELK_CLI_FIRMWARE_MODULE, "zelk_cli_firmware", "firmware", argv);
}

bool isServoCommand(std::string_view command)
{
    static constexpr std::array<std::string_view, 9> names{"ports", "scan",    "get",   "set",        "backup",
                                                          "restore", "diff", "flash", "virtual-bus"};
    return std::find(names.begin(), names.end(), command) != names.end();
}

int runServoCommand(std::string_view program, std::string_view command, const std::vector<std::string_view> &args)
{
    std::vector<std::string> argv{std::string(program), std::string(command)};
    for (const std::string_view arg : args)
        argv.emplace_back(arg);
    const std::string name(command);
    return runModule(ZELK_CLI_SERVO_MODULE, "zelk_cli_servo", name.c_str(), argv);
}

} // namespace zelk::cli
