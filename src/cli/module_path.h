#pragma once

#include <string>
#include <vector>

namespace zelk::cli {

// The full path of a module file beside the executable at `executable` (either separator), or an
// empty text when the executable's own path is unknown. Modules are loaded only by this path: a
// bare name would let the loader's search order (the current folder, PATH) pick another file.
inline std::string modulePathBeside(const std::string &executable, const std::string &moduleFile)
{
    const std::size_t slash = executable.find_last_of("/\\");
    if (executable.empty() || slash == std::string::npos || moduleFile.empty())
        return {};
    return executable.substr(0, slash + 1) + moduleFile;
}

// Where a module may be, in the order to try: beside the executable (the build tree, a Windows
// folder), then the installed module folder, given relative to the executable's folder as the
// install layout places it ("../lib/zelk-servo-programmer"). Every entry is a full path derived
// from the executable's own; an absolute or empty folder adds nothing, so no fixed path (of the
// build tree, say) is ever tried.
inline std::vector<std::string> moduleCandidates(const std::string &executable, const std::string &moduleFile,
                                                 const std::string &moduleDirFromExecutable)
{
    std::vector<std::string> paths;
    const std::string beside = modulePathBeside(executable, moduleFile);
    if (beside.empty())
        return paths;
    paths.push_back(beside);
    const std::string &dir = moduleDirFromExecutable;
    const bool absolute = !dir.empty() && (dir.front() == '/' || dir.front() == '\\' || dir.find(':') != std::string::npos);
    if (dir.empty() || dir == "." || absolute)
        return paths;
    std::string installed = dir;
    if (installed.back() != '/' && installed.back() != '\\')
        installed += '/';
    paths.push_back(modulePathBeside(executable, installed + moduleFile));
    return paths;
}

} // namespace zelk::cli
