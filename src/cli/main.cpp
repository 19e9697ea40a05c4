// zelk-cli: command-line tools on the protocol layer. It uses the Qt-free parts of the core only,
// so a one-shot command does not pay for loading QtCore; the commands that need Qt live in modules.
#include "commands.h"
#include "zelk_version.h"

#include <cstdio>

using namespace zelk::cli;

// The caller picks the stream: requested help goes to standard output, while help shown after a
// usage error goes to standard error and stays out of piped results.
void zelk::cli::printUsage(bool toStderr)
{
    // One text serves the whole program, including hexinfo's own --help. The option lists and exit
    // statuses in it are plain words that nothing checks against the code, so a change to a
    // command's options or status has to be repeated here.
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
        "  firmware list PRODUCT [--server URL] [--json]\n"
        "                          List the HEX files of PRODUCT (a product code such as 0x200, or a\n"
        "                          model name) in the vendor's online firmware directory, newest\n"
        "                          first: file name, version (\"-\" when none) and address, tab\n"
        "                          separated. With --json: {\"entries\": [{\"fileName\", \"version\",\n"
        "                          \"uri\", \"directoryName\"}]} or {\"error\": MESSAGE}.\n"
        "  firmware fetch PRODUCT FILE_NAME OUT.hex [--server URL]\n"
        "                          Download FILE_NAME from that directory, check it as hexinfo does\n"
        "                          (and that it is for PRODUCT), save it as OUT.hex and print its\n"
        "                          summary.\n"
        "                          --server URL replaces the built-in server: https, or http for a\n"
        "                          loopback host only.\n"
        "\n"
        "Servo commands (PORT: a serial port, VIRTUAL for simulated servos, rfc2217://HOST:PORT or\n"
        "tcp://HOST:PORT; ADDRESS: the address byte 1-255 or ID/SUB; each explains itself with --help):\n"
        "  ports [--json]          List the ports the programmer's window would offer.\n"
        "  scan --port PORT [--wait-ms MS] [--json]\n"
        "                          Find every servo on the bus (ID 1-50, Sub ID 1-4): address, ID,\n"
        "                          Sub ID, product code, model name, firmware version.\n"
        "  get ORDER|NAME --port PORT [--address ADDRESS] [--json]\n"
        "                          Read one parameter of a servo (default address 1).\n"
        "  set ORDER|NAME VALUE --port PORT [--address ADDRESS] [--save] [--json]\n"
        "                          Write one parameter; --save also makes it permanent.\n"
        "  backup FILE --port PORT [--address ADDRESS] [--json]\n"
        "                          Save every parameter the servo supports as a JSON profile.\n"
        "  restore FILE --port PORT [--address ADDRESS] [--force] [--json]\n"
        "                          Write a profile back, check it and save it in the servo.\n"
        "  diff FILE --port PORT [--address ADDRESS] [--json]\n"
        "                          List where a profile and the servo differ.\n"
        "  flash FILE --port PORT [--address ADDRESS] [--keep-settings] [--json]\n"
        "                          Write firmware from an Intel HEX file through the boot loader.\n"
        "  set-id ID/SUB --port PORT [--address ADDRESS] [--json]\n"
        "                          Give a servo a new ID and Sub ID (the window's SET ID).\n"
        "  bus backup|diff|restore|replace FILE --port PORT [...]\n"
        "                          The whole bus as one file: save every servo, compare the bus with the\n"
        "                          file, write it back, or give a new servo a missing servo's settings\n"
        "                          and address (zelk-cli bus --help).\n"
        "  bus flash HEX... --port PORT [--resume]\n"
        "                          Update every servo with its settings kept; --resume continues a cut.\n"
        "  virtual-bus --pty       Serve the simulated servos on a pseudo-terminal.\n"
        "  virtual-bus --unplug ID/SUB | --plug-new PRODUCT\n"
        "                          Pull a servo off the VIRTUAL bench, or plug a factory-new one in.\n"
        "  --log (any servo command) prints every bus frame on standard error.\n"
        "  --virtual-adapter-latency MS[:JITTER] (any servo command) makes VIRTUAL hold received bytes\n"
        "                          like a USB adapter's latency timer: MS, plus up to JITTER more.\n"
        "\n"
        "Options:\n"
        "  -h, --help              Show this help.\n"
        "  --version               Show the program's version.\n"
        "\n"
        "Exit status: 0 on success, 1 when the file is refused or cannot be read (or the server or the\n"
        "bus fails), 2 on a usage error, 130 when flash is interrupted by Ctrl+C (143 by SIGTERM).\n";
    // fputs writes the text as it stands, so a percent sign added to the help needs no doubling.
    // It adds no line break either; the text brings its own.
    std::fputs(text, toStderr ? stderr : stdout);
}

// Picks a command by the first argument and returns that command's result as the exit status. Only
// the first argument is examined here; options after the command name are left to the command.
int main(int argc, char **argv)
{
    // The views point into argv, whose strings last until the program ends, so they can be passed
    // on without copying the text.
    std::vector<std::string_view> args(argv + 1, argv + argc);
    // A call without arguments counts as a usage error, not as a request for help: same text, but
    // on standard error and with the usage status.
    if (args.empty()) {
        printUsage(true);
        return exitUsage;
    }
    const std::string_view command = args.front();
    // Removing the first element leaves command valid, because it views the argv text and not the
    // vector. From here args holds only what follows the command name.
    args.erase(args.begin());
    // These spellings work only in first place. In `zelk-cli hexinfo --help` the first argument is
    // hexinfo, so the flag reaches runHexInfo.
    if (command == "--help" || command == "-h" || command == "help") {
        printUsage(false);
        return exitOk;
    }
    if (command == "--version") {
        std::printf("zelk-cli %s\n", ZELK_VERSION);
        return exitOk;
    }
    // The fixed names are compared before isServoCommand is asked, so they take precedence over
    // it. hexinfo gets only its arguments, whereas the two calls below also receive argv[0], the
    // path or name the program was started with.
    if (command == "hexinfo")
        return runHexInfo(args);
    if (command == "firmware")
        return runFirmware(argv[0], args);
    // The name was removed from args above, so it is passed separately for runServoCommand to tell
    // its commands apart.
    if (isServoCommand(command))
        return runServoCommand(argv[0], command, args);

    // A string_view does not promise a terminating zero, so the length is given as the precision
    // of %.*s. That precision must be an int, hence the cast from size_t.
    std::fprintf(stderr, "zelk-cli: unknown command '%.*s'\n\n", int(command.size()), command.data());
    printUsage(true);
    return exitUsage;
}
