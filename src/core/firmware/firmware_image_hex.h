#pragma once

// The Intel HEX reader and image checks without Qt types, so that zelk-cli can run without loading
// QtCore (its start-up dominates a one-shot command). The program uses FirmwareImage.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zelk {

// A HEX file that is not an application image for the servo's boot loader. what() is one of the
// fixed English messages of the parser; the page puts its own prefix in front.
class FirmwareFormatError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The file could not be read as UTF-8 text (missing, unreadable, not UTF-8).
class FirmwareFileError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

namespace firmware {

constexpr std::uint32_t linkAddress = 0x08004000;
constexpr std::uint32_t endAddress = 0x0801A800; // exclusive
constexpr std::size_t maxImageSize = endAddress - linkAddress;
// Vector table plus the 12-byte identity block at 0x200.
constexpr std::size_t minImageSize = 0x20C;
// Payload of one FWUP binary block frame.
constexpr std::size_t blockSize = 230;

constexpr std::size_t blockCount(std::size_t imageSize)
{
    return (imageSize + blockSize - 1) / blockSize;
}

struct ParsedImage
{
    int productCode = 0;
    int version = 0;
    std::uint32_t crc32 = 0;
    std::vector<std::uint8_t> bytes; // index 0 is linkAddress; gaps are 0xFF
};

// Parses and checks HEX text given as valid UTF-8. Throws FirmwareFormatError; the first failing
// check ends the parse. Line rules count characters as UTF-16 code units, like the program's text.
ParsedImage parseHex(std::string_view utf8Text);

bool isValidUtf8(std::string_view bytes);

// The part after the last '/' or '\'.
std::string_view fileNameOfPath(std::string_view path);

} // namespace firmware
} // namespace zelk
