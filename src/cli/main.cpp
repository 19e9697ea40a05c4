// zelk-cli: command-line tools on the protocol layer. It uses the Qt-free parts of the core only,
// so a one-shot command does not pay for loading QtCore.
#include "commands.h"

#include <cstdio>

using namespace zelk::cli;

void zelk::cli::printUsage(bool toStderr)
{
    static const char text[] =
        "Usage: zelk-cli COMMAND [OPTIONS] [ARGS]\n"
        "\n"
        "Commands:\n"
        "  hexinfo [--json] FILE   Check an Intel HEX firmware file as the programmer does before an\n"
        "                          update and print its file name, product code, version, image\n"
        "                          size, CRC-32 and number of 230-byte transfer blocks. With --json,\n"
        "                          print one JSON object instead: {\"fileName\", \"productCode\",\n"
        "                          \"version\", \"size\", \"crc32\", \"blocks\"} with integer values, or\n"
        "                          {\"error\": MESSAGE} when the file is refused.\n"
        "\n"
        "Options:\n"
        "  -h, --help              Show this help.\n"
        "\n"
        "Exit status: 0 on success, 1 when the file is refused or cannot be read, 2 on a usage error.\n";
    std::fputs(text, toStderr ? stderr : stdout);
}

int main(int argc, char **argv)
{
    std::vector<std::string_view> args(argv + 1, argv + argc);
    if (args.empty()) {
        printUsage(true);
        return exitUsage;
    }
    const std::string_view command = args.front();
    args.erase(args.begin());
    if (command == "--help" || command == "-h" || command == "help") {
        printUsage(false);
        return exitOk;
    }
    if (command == "hexinfo")
        return runHexInfo(args);

    std::fprintf(stderr, "zelk-cli: unknown command '%.*s'\n\n", int(command.size()), command.data());
    printUsage(true);
    return exitUsage;
}
