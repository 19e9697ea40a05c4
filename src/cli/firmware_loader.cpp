// Loads the modules of the commands that need Qt (firmware: its network stack; the servo commands:
// the hub and the virtual bus) on demand, so hexinfo does not pay for Qt at start-up.
#include "commands.h"
#include "module_path.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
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
    std::wstring self(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, self.data(), DWORD(self.size()));
    self.resize(length > 0 && length < self.size() ? length : 0);
    std::wstring name;
    if (!self.empty()) {
        const std::size_t slash = self.find_last_of(L"/\\");
        if (slash != std::wstring::npos)
            name = self.substr(0, slash + 1) + std::wstring(moduleFile, moduleFile + std::strlen(moduleFile));
    }
    // Only the file beside the executable; its own dependencies from its folder and the system's
    // folders, never the current folder or PATH (where a planted DLL would be picked up).
    if (name.empty())
        failure = "the program's own folder is unknown";
    else if (HMODULE module = LoadLibraryExW(name.c_str(), nullptr,
                                             LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS))
        entry = reinterpret_cast<Entry>(reinterpret_cast<void *>(GetProcAddress(module, entryName)));
    else
        failure = "error " + std::to_string(GetLastError());
#else
#if defined(__APPLE__)
    const std::string name = std::string("@executable_path/") + moduleFile;
#else
    // An absolute path next to the executable, else in the installed module folder relative to it:
    // a run path would depend on which object calls dlopen (a sanitizer's interceptor, for one), and
    // a bare name would be searched for.
    std::string self;
    char buffer[4096];
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length > 0)
        self.assign(buffer, static_cast<std::size_t>(length));
    const std::vector<std::string> candidates = moduleCandidates(self, moduleFile, ZELK_CLI_MODULE_DIR_FROM_BIN);
    std::string name;
    for (const std::string &candidate : candidates) {
        if (access(candidate.c_str(), F_OK) == 0) {
            name = candidate;
            break;
        }
    }
    if (name.empty() && !candidates.empty()) {
        failure = "not found at";
        for (const std::string &candidate : candidates)
            failure += (candidate == candidates.front() ? " " : " nor ") + candidate;
    }
#endif
    if (name.empty()) {
        if (failure.empty())
            failure = "the program's own folder is unknown";
    } else if (void *module = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL))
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
    static constexpr std::array<std::string_view, 11> names{"ports", "scan",  "get",    "set",         "backup", "restore",
                                                           "diff",  "flash", "set-id", "virtual-bus", "bus"};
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
