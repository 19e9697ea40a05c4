#pragma once

#include <string>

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

} // namespace zelk::cli
