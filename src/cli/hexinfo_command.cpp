/*
 * Checks one Intel HEX firmware file and prints its summary, either as aligned text or as one JSON
 * object. The arguments are parsed first, so a usage error is reported before the file is touched.
 * The whole file is then read into memory, checked as UTF-8 and handed to the parser. Failures to
 * read or parse travel as exceptions to a single handler, which prints the message in the chosen
 * format and returns the refused status.
 */
#include "commands.h"

#include "firmware/firmware_image_hex.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

namespace zelk::cli {

namespace {

std::string readFile(const std::string &path)
{
    // Binary mode keeps line endings as they are in the file and makes the size measured below
    // match the bytes read.
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (!file)
        throw FirmwareFileError("Cannot open " + path + ": " + std::strerror(errno));
    // One allocation of the file's size: the parse itself costs less than growing a buffer.
    std::string content;
    // Input that cannot seek, such as a pipe, skips this block: content stays empty and the loop
    // below reads everything.
    if (std::fseek(file, 0, SEEK_END) == 0) {
        const long size = std::ftell(file);
        if (size > 0)
            content.resize(static_cast<std::size_t>(size));
        std::rewind(file);
    }
    // Shrinks content to what was really read, so a file that got shorter after it was measured
    // leaves no zero bytes at the end.
    content.resize(std::fread(content.data(), 1, content.size(), file));
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, file)) // a file that grew, or a pipe
        content.append(buffer, n);
    // The stream's error flag and errno are taken before fclose, which ends the stream and may
    // overwrite errno.
    const bool failed = std::ferror(file) != 0;
    const int error = errno;
    std::fclose(file);
    if (failed)
        throw FirmwareFileError("Cannot read " + path + ": " + std::strerror(error));
    if (!firmware::isValidUtf8(content))
        throw FirmwareFileError(path + " is not valid UTF-8 text.");
    return content;
}

// Returns the text with its surrounding quotes, ready to be placed as a JSON value.
std::string jsonString(std::string_view s)
{
    std::string out = "\"";
    for (const char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            // Where char is signed, a UTF-8 byte such as 0xC3 is -61; without the cast it would
            // count as a control character and be escaped.
            if (static_cast<unsigned char>(c) < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
                out += escaped;
            } else {
                out += c; // UTF-8 passes through
            }
        }
    }
    return out + '"';
}

// Returns the exit status so that callers can report and leave in one statement. It writes to
// standard error even when --json was given.
int usageError(const std::string &what)
{
    std::fprintf(stderr, "zelk-cli hexinfo: %s\n\n", what.c_str());
    printUsage(true);
    return exitUsage;
}

} // namespace

int runHexInfo(const std::vector<std::string_view> &args)
{
    bool json = false;
    std::optional<std::string> path;
    // Arguments are handled from left to right and the first decisive one wins: --help after a
    // second FILE is not reached, because the second FILE has already ended the run.
    for (const std::string_view arg : args) {
        if (arg == "--help" || arg == "-h") {
            printUsage(false);
            return exitOk;
        }
        if (arg == "--json")
            json = true;
        else if (arg.size() > 1 && arg.front() == '-')
            return usageError("unknown option '" + std::string(arg) + "'");
        else if (path)
            return usageError("only one FILE is accepted");
        else
            path = std::string(arg);
    }
    if (!path)
        return usageError("FILE is missing");

    try {
        const firmware::ParsedImage image = firmware::parseHex(readFile(*path));
        const std::string fileName(firmware::fileNameOfPath(*path));
        const unsigned long long blocks = firmware::blockCount(image.bytes.size());
        if (json) {
            std::printf("{\"fileName\": %s, \"productCode\": %d, \"version\": %d, \"size\": %zu, \"crc32\": %lu, "
                        "\"blocks\": %llu}\n",
                        jsonString(fileName).c_str(), image.productCode, image.version, image.bytes.size(),
                        static_cast<unsigned long>(image.crc32), blocks);
        } else {
            // The formats of the firmware page: 0x + 4 or 8 upper-case digits, "{size} bytes".
            std::printf("File           %s\n"
                        "Product        0x%04X\n"
                        "Version        0x%04X\n"
                        "Image Size     %zu bytes\n"
                        "CRC32          0x%08lX\n"
                        "Binary Blocks  %llu\n",
                        fileName.c_str(), static_cast<unsigned>(image.productCode), static_cast<unsigned>(image.version),
                        image.bytes.size(), static_cast<unsigned long>(image.crc32), blocks);
        }
        return exitOk;
    } catch (const std::exception &e) {
        // With --json the error goes to standard output too, so a caller parses one document
        // either way and tells failure by the "error" key or the exit status.
        if (json)
            std::printf("{\"error\": %s}\n", jsonString(e.what()).c_str());
        else
            std::fprintf(stderr, "zelk-cli hexinfo: %s\n", e.what());
        return exitRefused;
    }
}

} // namespace zelk::cli
