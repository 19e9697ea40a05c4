#include "firmware/firmware_image_hex.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>

namespace zelk::firmware {

namespace {

constexpr std::uint32_t kStackPointerMin = 0x20000001;
constexpr std::uint32_t kStackPointerMax = 0x20007FC0;
constexpr std::uint32_t kIdentityMagic = 0x46574944; // "FWID"
constexpr std::size_t kMaxRecordBytes = 255 + 5;

using Byte = unsigned char;

[[noreturn]] void fail(const char *message)
{
    throw FirmwareFormatError(message);
}

// Length of the white-space character that starts at p, or 0. White space is Unicode White_Space
// plus the byte-order mark, which a Windows editor may put at the start of the file.
std::size_t spaceAt(const Byte *p, const Byte *end)
{
    const std::ptrdiff_t n = end - p;
    if (n <= 0)
        return 0;
    switch (p[0]) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        return 1;
    case 0xC2: // U+0085, U+00A0
        return n >= 2 && (p[1] == 0x85 || p[1] == 0xA0) ? 2 : 0;
    case 0xE1: // U+1680
        return n >= 3 && p[1] == 0x9A && p[2] == 0x80 ? 3 : 0;
    case 0xE2: // U+2000..U+200A, U+2028, U+2029, U+202F, U+205F
        if (n < 3)
            return 0;
        if (p[1] == 0x80)
            return (p[2] >= 0x80 && p[2] <= 0x8A) || p[2] == 0xA8 || p[2] == 0xA9 || p[2] == 0xAF ? 3 : 0;
        return p[1] == 0x81 && p[2] == 0x9F ? 3 : 0;
    case 0xE3: // U+3000
        return n >= 3 && p[1] == 0x80 && p[2] == 0x80 ? 3 : 0;
    case 0xEF: // U+FEFF
        return n >= 3 && p[1] == 0xBB && p[2] == 0xBF ? 3 : 0;
    default:
        return 0;
    }
}

// Length of the white-space character that ends at end, or 0.
std::size_t spaceBefore(const Byte *begin, const Byte *end)
{
    const Byte *lead = end;
    while (lead > begin && end - lead < 3 && (lead[-1] & 0xC0) == 0x80)
        --lead;
    if (lead == begin)
        return 0;
    --lead;
    const std::size_t length = spaceAt(lead, end);
    return length == static_cast<std::size_t>(end - lead) ? length : 0;
}

void trim(const Byte *&begin, const Byte *&end)
{
    while (std::size_t n = spaceAt(begin, end))
        begin += n;
    while (std::size_t n = spaceBefore(begin, end))
        end -= n;
}

constexpr std::array<std::int8_t, 256> makeHexTable()
{
    std::array<std::int8_t, 256> t{};
    for (auto &v : t)
        v = -1;
    for (int i = 0; i < 10; ++i)
        t['0' + i] = static_cast<std::int8_t>(i);
    for (int i = 0; i < 6; ++i) {
        t['a' + i] = static_cast<std::int8_t>(10 + i);
        t['A' + i] = static_cast<std::int8_t>(10 + i);
    }
    return t;
}
constexpr auto kHexTable = makeHexTable();

// The digits after the colon are not all hex. Which message applies depends on their number in
// UTF-16 code units (the program's text unit), which differs from the byte count only when a
// non-ASCII character is present.
[[noreturn]] void failDigits(const Byte *p, std::size_t n)
{
    std::size_t units = 0;
    for (std::size_t i = 0; i < n; ++i)
        units += ((p[i] & 0xC0) != 0x80) + (p[i] >= 0xF0); // four-byte sequences are surrogate pairs
    if (units % 2 != 0)
        fail("HEX record has an odd number of digits.");
    fail("HEX record contains non-hex characters.");
}

// Data bytes by absolute address. Only the address ranges are indexed, merged into disjoint runs:
// a linker's output is one or a few runs, so the overlap test per record is a lookup in a tiny map
// and nothing is stored per byte. Bytes inside the flash window go straight to their place in the
// image; bytes outside it are only tracked for overlaps, since the link check refuses them later.
class ImageCollector
{
public:
    void add(std::uint64_t address, const Byte *data, std::size_t length)
    {
        if (length == 0)
            return;
        const std::uint64_t end = address + length;

        auto next = _runs.upper_bound(address); // first run starting above address
        auto previous = next == _runs.begin() ? _runs.end() : std::prev(next);
        if (previous != _runs.end() && previous->second > address)
            overlapAt(address);
        if (next != _runs.end() && next->first < end)
            overlapAt(next->first);

        if (previous != _runs.end() && previous->second == address)
            previous->second = end;
        else
            previous = _runs.emplace_hint(next, address, end);
        if (next != _runs.end() && next->first == end) {
            previous->second = next->second;
            _runs.erase(next);
        }

        const std::uint64_t from = std::max<std::uint64_t>(address, linkAddress);
        const std::uint64_t to = std::min<std::uint64_t>(end, endAddress);
        if (from < to) {
            if (_image.empty())
                _image.assign(maxImageSize, 0xFF); // erased flash
            std::memcpy(_image.data() + (from - linkAddress), data + (from - address), to - from);
        }
    }

    bool empty() const { return _runs.empty(); }
    std::uint64_t lowest() const { return _runs.begin()->first; }
    std::uint64_t highest() const { return std::prev(_runs.end())->second - 1; }

    // Call only when lowest() is linkAddress and highest() is inside the window.
    std::vector<std::uint8_t> takeImage()
    {
        _image.resize(static_cast<std::size_t>(highest() - linkAddress + 1));
        return std::move(_image);
    }

private:
    [[noreturn]] static void overlapAt(std::uint64_t address)
    {
        char message[64];
        std::snprintf(message, sizeof message, "HEX contains overlapping data at 0x%llX.",
                      static_cast<unsigned long long>(address));
        throw FirmwareFormatError(message);
    }

    std::map<std::uint64_t, std::uint64_t> _runs; // start -> end (exclusive); disjoint, never adjacent
    std::vector<std::uint8_t> _image;
};

std::uint32_t _getLe32(const std::vector<std::uint8_t> &bytes, std::size_t offset)
{
    const std::uint8_t *p = bytes.data() + offset;
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

std::uint32_t _crc32(const std::vector<std::uint8_t> &bytes)
{
    // An image is at most 90 KiB, well inside zlib's uInt length.
    return static_cast<std::uint32_t>(::crc32(::crc32(0L, Z_NULL, 0), bytes.data(), static_cast<uInt>(bytes.size())));
}

} // namespace

ParsedImage parseHex(std::string_view utf8Text)
{
    const auto *text = reinterpret_cast<const Byte *>(utf8Text.data());
    const Byte *const textEnd = text + utf8Text.size();

    ImageCollector data;
    std::uint64_t base = 0;
    bool eofSeen = false;
    Byte record[kMaxRecordBytes];

    const Byte *lineStart = text;
    for (bool moreLines = true; moreLines;) {
        const auto *newline = lineStart < textEnd
                                  ? static_cast<const Byte *>(std::memchr(lineStart, '\n', static_cast<std::size_t>(textEnd - lineStart)))
                                  : nullptr;
        moreLines = newline != nullptr;
        const Byte *begin = lineStart;
        const Byte *end = moreLines ? newline : textEnd;
        lineStart = moreLines ? newline + 1 : textEnd;
        // A CR before the LF is white space and goes with the trim.
        trim(begin, end);
        if (begin == end)
            continue;

        if (eofSeen)
            fail("HEX contains records after EOF.");
        if (*begin != ':')
            fail("HEX record does not start with colon.");
        const Byte *digits = begin + 1;
        const std::size_t digitCount = static_cast<std::size_t>(end - digits);
        if (digitCount % 2 != 0)
            failDigits(digits, digitCount);

        // Every pair is checked before the length, so a long line still reports a bad digit.
        const std::size_t count = digitCount / 2;
        const bool tooLong = count > kMaxRecordBytes;
        for (std::size_t i = 0; i < count; ++i) {
            const int high = kHexTable[digits[2 * i]];
            const int low = kHexTable[digits[2 * i + 1]];
            if ((high | low) < 0)
                failDigits(digits, digitCount);
            if (!tooLong)
                record[i] = static_cast<Byte>(high << 4 | low);
        }
        if (count < 5 || tooLong || count != record[0] + 5u)
            fail("HEX record length is invalid.");
        unsigned sum = 0;
        for (std::size_t i = 0; i < count; ++i)
            sum += record[i];
        if ((sum & 0xFF) != 0)
            fail("HEX record checksum is invalid.");

        const std::size_t length = record[0];
        const unsigned offset = unsigned(record[1]) << 8 | record[2];
        const Byte *payload = record + 4;
        switch (record[3]) {
        case 0x00:
            if (offset + length > 0x10000)
                fail("HEX data record crosses a 64K boundary.");
            data.add(base + offset, payload, length);
            break;
        case 0x01:
            if (length != 0 || offset != 0)
                fail("Invalid HEX EOF record.");
            eofSeen = true;
            break;
        case 0x04:
            if (length != 2 || offset != 0)
                fail("Invalid HEX extended linear address record.");
            base = (std::uint64_t(payload[0]) << 8 | payload[1]) << 16;
            break;
        case 0x05:
            if (length != 4 || offset != 0)
                fail("Invalid HEX start address record.");
            break;
        default: {
            char message[48];
            std::snprintf(message, sizeof message, "Unsupported HEX record type 0x%02X.", record[3]);
            throw FirmwareFormatError(message);
        }
        }
    }

    if (!eofSeen || data.empty())
        fail("HEX is missing EOF or application data.");
    if (data.lowest() != linkAddress || data.highest() >= endAddress)
        fail("Application must be linked at 0x08004000 and remain below 0x0801A800.");

    ParsedImage image;
    image.bytes = data.takeImage();
    const std::size_t size = image.bytes.size();

    if (size < minImageSize)
        fail("Firmware identity block is missing.");
    const std::uint32_t magic = _getLe32(image.bytes, 0x200);
    const std::uint32_t productCode = _getLe32(image.bytes, 0x204);
    const std::uint32_t version = _getLe32(image.bytes, 0x208);
    if (magic != kIdentityMagic || productCode > 0xFFFF || version > 0xFFFF)
        fail("Firmware identity block is invalid.");

    const std::uint32_t stackPointer = _getLe32(image.bytes, 0);
    const std::uint32_t resetHandler = _getLe32(image.bytes, 4);
    const std::uint32_t resetTarget = resetHandler & ~1u;
    const bool stackOk = stackPointer >= kStackPointerMin && stackPointer <= kStackPointerMax && stackPointer % 8 == 0;
    // Cortex-M runs Thumb code only: bit 0 of a vector is set, the address is the rest.
    const bool resetOk = (resetHandler & 1u) != 0 && resetTarget >= linkAddress
                         && resetTarget < std::uint64_t(linkAddress) + size;
    if (!stackOk || !resetOk)
        fail("Application vector table is invalid.");

    image.productCode = static_cast<int>(productCode);
    image.version = static_cast<int>(version);
    image.crc32 = _crc32(image.bytes);
    return image;
}

bool isValidUtf8(std::string_view bytes)
{
    const auto *p = reinterpret_cast<const Byte *>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        // HEX text is ASCII: skip it eight bytes at a time.
        if (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, p + i, 8);
            if ((word & 0x8080808080808080ull) == 0) {
                i += 8;
                continue;
            }
        }
        const Byte c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t more;
        Byte low = 0x80, high = 0xBF; // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            if (c == 0xE0)
                low = 0xA0; // overlong
            else if (c == 0xED)
                high = 0x9F; // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
            if (c == 0xF0)
                low = 0x90; // overlong
            else if (c == 0xF4)
                high = 0x8F; // above U+10FFFF
        } else {
            return false;
        }
        if (n - i <= more || p[i + 1] < low || p[i + 1] > high)
            return false;
        for (std::size_t k = 2; k <= more; ++k)
            if ((p[i + k] & 0xC0) != 0x80)
                return false;
        i += more + 1;
    }
    return true;
}

std::string_view fileNameOfPath(std::string_view path)
{
    const std::size_t separator = path.find_last_of("/\\");
    return separator == std::string_view::npos ? path : path.substr(separator + 1);
}

} // namespace zelk::firmware
