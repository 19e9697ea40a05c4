// Loads the firmware command's module on demand: it needs Qt's network stack, which hexinfo must
// not pay for at start-up.
#include "commands.h"

#include <cstdio>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace zelk::cli {

int runFirmware(std::string_view program, const std::vector<std::string_view> &args)
{
    using Entry = int (*)(int, char **);
    Entry entry = nullptr;
    std::string failure;
#if defined(_WIN32)
    // The application's folder is searched first.
    if (HMODULE module = LoadLibraryA(ZELK_CLI_FIRMWARE_MODULE))
        entry = reinterpret_cast<Entry>(reinterpret_cast<void *>(GetProcAddress(module, "zelk_cli_firmware")));
    else
        failure = "error " + std::to_string(GetLastError());
#else
#if defined(__APPLE__)
    const std::string name = "@executable_path/" ZELK_CLI_FIRMWARE_MODULE;
#else
    // An absolute path next to the executable: a run path would depend on which object calls
    // dlopen (a sanitizer's interceptor, for one).
    std::string name = ZELK_CLI_FIRMWARE_MODULE;
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length > 0) {
        const std::string exe(self, static_cast<std::size_t>(length));
        name = exe.substr(0, exe.rfind('/') + 1) + name;
    }
#endif
    if (void *module = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL))
        entry = reinterpret_cast<Entry>(dlsym(module, "zelk_cli_firmware"));
    else if (const char *why = dlerror())
        failure = why;
#endif
    if (!entry) {
        std::fprintf(stderr, "zelk-cli firmware: cannot load %s (%s)\n", ZELK_CLI_FIRMWARE_MODULE, failure.c_str());
        return exitRefused;
    }
    std::vector<std::string> owned{std::string(program)};
    for (const std::string_view arg : args)
        owned.emplace_back(arg);
    std::vector<char *> argv;
    for (std::string &arg : owned)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    // The module stays loaded: Qt's objects live until the process ends.
    return entry(static_cast<int>(owned.size()), argv.data());
}

} // namespace zelk::cli
