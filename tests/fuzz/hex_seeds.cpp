// Writes valid Intel HEX images into a folder, as a starting corpus for zelk_hex_fuzzer.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string record(int type, std::uint32_t offset, const std::vector<std::uint8_t> &data)
{
    std::vector<std::uint8_t> raw = {std::uint8_t(data.size()), std::uint8_t(offset >> 8), std::uint8_t(offset),
                                     std::uint8_t(type)};
    raw.insert(raw.end(), data.begin(), data.end());
    unsigned sum = 0;
    for (const auto b : raw)
        sum += b;
    // The checksum is the two's complement of the byte sum, so a whole record adds up to 0 modulo
    // 256. For record(4, 0, {0x08, 0x00}) the bytes 02 00 00 04 08 00 sum to 0x0E, the checksum is
    // 0xF2 and the line is ":020000040800F2".
    raw.push_back(std::uint8_t(-sum));
    std::string line = ":";
    char digits[3];
    for (const auto b : raw) {
        std::snprintf(digits, sizeof digits, "%02X", b);
        line += digits;
    }
    return line;
}

// An image of the given size with a valid vector table and identity block.
std::vector<std::uint8_t> image(std::size_t size)
{
    // The size must be at least 524 (0x20C), because the last put() below writes four bytes at
    // 0x208 and nothing checks the range.
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = std::uint8_t(i * 7 + 3);
    // Stores the value low byte first: 0x1234 becomes 34 12 00 00.
    auto put = [&bytes](std::size_t at, std::uint32_t v) {
        for (int k = 0; k < 4; ++k)
            bytes[at + k] = std::uint8_t(v >> (8 * k));
    };
    put(0, 0x20007FC0);
    put(4, 0x08004101);
    put(0x200, 0x46574944);
    put(0x204, 0x1234);
    put(0x208, 0x0102);
    return bytes;
}

// Records of recordSize bytes (split at 64 KiB boundaries), leaving out [gapFrom, gapTo).
std::string hex(const std::vector<std::uint8_t> &bytes, std::size_t recordSize, const char *lineEnd,
                std::size_t gapFrom = 0, std::size_t gapTo = 0)
{
    std::string text;
    // No 16-bit upper half can equal this value, so an address record precedes the first data
    // record.
    std::uint32_t upper = 0xFFFFFFFF;
    for (std::size_t at = 0, n = 0; at < bytes.size(); at += n) {
        const std::uint32_t address = 0x08004000 + std::uint32_t(at);
        n = std::min({recordSize, bytes.size() - at, std::size_t(0x10000 - (address & 0xFFFF))});
        // Only a record's start is tested against the gap, so the limits must be multiples of
        // recordSize to be exact. n is already set here, so continue still moves on.
        if (at >= gapFrom && at < gapTo)
            continue;
        if (address >> 16 != upper) {
            upper = address >> 16;
            text += record(4, 0, {std::uint8_t(upper >> 8), std::uint8_t(upper)}) + lineEnd;
        }
        text += record(0, address & 0xFFFF, {bytes.begin() + long(at), bytes.begin() + long(at + n)}) + lineEnd;
    }
    // The start address record carries 0x08004101, the same value image() stores at offset 4.
    return text + record(5, 0, {0x08, 0x00, 0x41, 0x01}) + lineEnd + ":00000001FF" + lineEnd;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);
    const std::pair<const char *, std::string> seeds[] = {
        {"smallest.hex", hex(image(524), 16, "\n")},
        {"crlf_32.hex", hex(image(1000), 32, "\r\n")},
        {"gap.hex", hex(image(0x600), 16, "\n", 0x300, 0x400)},
        {"two_segments.hex", hex(image(0xC010), 16, "\n", 0x210, 0xBFF0)},
    };
    // Binary mode keeps the chosen line ends as they are on every platform.
    for (const auto &[name, text] : seeds)
        std::ofstream(folder / name, std::ios::binary) << text;
    return 0;
}
