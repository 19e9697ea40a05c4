#include "firmware/firmware_image.h"

#include <QFile>
#include <QStringDecoder>

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <map>
#include <vector>

namespace zelk {

namespace {

constexpr std::uint32_t kStackPointerMin = 0x20000001;
constexpr std::uint32_t kStackPointerMax = 0x20007FC0;
constexpr std::uint32_t kIdentityMagic = 0x46574944; // "FWID"
constexpr qsizetype kMaxRecordBytes = 255 + 5;

[[noreturn]] void fail(const char *message)
{
    throw FirmwareFormatError(QString::fromLatin1(message));
}

// Unicode White_Space plus the byte-order mark; a file saved by a Windows editor may start with one.
bool isTrimmed(char16_t c)
{
    if (c > 0x20 && c < 0x7F)
        return false;
    switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

QStringView trimmed(QStringView s)
{
    const char16_t *begin = s.utf16();
    const char16_t *end = begin + s.size();
    while (begin < end && isTrimmed(*begin))
        ++begin;
    while (end > begin && isTrimmed(end[-1]))
        --end;
    return QStringView(begin, end);
}

constexpr std::array<std::int8_t, 128> makeHexTable()
{
    std::array<std::int8_t, 128> t{};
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

int hexDigit(char16_t c)
{
    return c < 128 ? kHexTable[c] : -1;
}

// Data bytes by absolute address. Records are kept as written (address and a slice of one shared
// pool) and only their address ranges are indexed, merged into disjoint runs: a linker's output is
// one or a few runs, so the overlap test per record is a lookup in a tiny map, and nothing is
// stored per byte. The image is assembled from the slices once at the end.
class DataCollector
{
public:
    explicit DataCollector(qsizetype textSize)
    {
        _pool.reserve(static_cast<std::size_t>(textSize / 2));
        _slices.reserve(static_cast<std::size_t>(textSize / 40));
    }

    void add(std::uint64_t address, const std::uint8_t *data, int length)
    {
        if (length == 0)
            return;
        const std::uint64_t end = address + static_cast<std::uint64_t>(length);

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

        _slices.push_back({address, _pool.size(), length});
        _pool.insert(_pool.end(), data, data + length);
    }

    bool empty() const { return _runs.empty(); }
    std::uint64_t lowest() const { return _runs.begin()->first; }
    std::uint64_t highest() const { return std::prev(_runs.end())->second - 1; }

    // Copies every slice to its place in an image that starts at base.
    void copyInto(char *image, std::uint64_t base) const
    {
        for (const Slice &s : _slices)
            std::memcpy(image + (s.address - base), _pool.data() + s.poolOffset, static_cast<std::size_t>(s.length));
    }

private:
    struct Slice
    {
        std::uint64_t address;
        std::size_t poolOffset;
        int length;
    };

    [[noreturn]] static void overlapAt(std::uint64_t address)
    {
        throw FirmwareFormatError(QStringLiteral("HEX contains overlapping data at 0x%1.")
                                      .arg(QString::number(address, 16).toUpper()));
    }

    std::map<std::uint64_t, std::uint64_t> _runs; // start -> end (exclusive), disjoint, never adjacent
    std::vector<Slice> _slices;
    std::vector<std::uint8_t> _pool;
};

} // namespace

FirmwareImage FirmwareImage::fromHexFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw FirmwareFileError(QStringLiteral("Cannot open %1: %2").arg(path, file.errorString()));
    const QByteArray raw = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw FirmwareFileError(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));

    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder.decode(raw);
    if (decoder.hasError())
        throw FirmwareFileError(QStringLiteral("%1 is not valid UTF-8 text.").arg(path));

    // Qt hands out paths with '/', a Windows path typed or pasted by a user has '\'.
    const qsizetype slash = std::max(path.lastIndexOf(u'/'), path.lastIndexOf(u'\\'));
    return fromHexText(text, path.mid(slash + 1));
}

FirmwareImage FirmwareImage::fromHexText(QStringView text, const QString &fileName)
{
    DataCollector data(text.size());
    std::uint64_t base = 0;
    bool eofSeen = false;
    std::uint8_t record[kMaxRecordBytes];

    const qsizetype textSize = text.size();
    qsizetype lineStart = 0;
    while (lineStart <= textSize) {
        qsizetype lineEnd = text.indexOf(u'\n', lineStart);
        if (lineEnd < 0)
            lineEnd = textSize;
        // A CR before the LF is white space and goes with the trim.
        const QStringView line = trimmed(text.sliced(lineStart, lineEnd - lineStart));
        lineStart = lineEnd + 1;
        if (line.isEmpty())
            continue;

        if (eofSeen)
            fail("HEX contains records after EOF.");
        if (line.front() != u':')
            fail("HEX record does not start with colon.");
        const qsizetype digits = line.size() - 1;
        if (digits % 2 != 0)
            fail("HEX record has an odd number of digits.");

        // Every pair is checked before the length, so a long line still reports a bad digit.
        const qsizetype count = digits / 2;
        const bool tooLong = count > kMaxRecordBytes;
        const char16_t *p = line.utf16() + 1;
        for (qsizetype i = 0; i < count; ++i) {
            const int high = hexDigit(p[2 * i]);
            const int low = hexDigit(p[2 * i + 1]);
            if (high < 0 || low < 0)
                fail("HEX record contains non-hex characters.");
            if (!tooLong)
                record[i] = static_cast<std::uint8_t>(high << 4 | low);
        }
        if (count < 5 || tooLong || count != record[0] + 5)
            fail("HEX record length is invalid.");
        unsigned sum = 0;
        for (qsizetype i = 0; i < count; ++i)
            sum += record[i];
        if ((sum & 0xFF) != 0)
            fail("HEX record checksum is invalid.");

        const int length = record[0];
        const unsigned offset = unsigned(record[1]) << 8 | record[2];
        const std::uint8_t *payload = record + 4;
        switch (record[3]) {
        case 0x00:
            if (offset + unsigned(length) > 0x10000)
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
        default:
            throw FirmwareFormatError(QStringLiteral("Unsupported HEX record type 0x%1.")
                                          .arg(record[3], 2, 16, QLatin1Char('0'))
                                          .toUpper());
        }
    }

    if (!eofSeen || data.empty())
        fail("HEX is missing EOF or application data.");
    if (data.lowest() != linkAddress || data.highest() >= endAddress)
        fail("Application must be linked at 0x08004000 and remain below 0x0801A800.");

    FirmwareImage image;
    image._fileName = fileName;
    image._size = static_cast<qsizetype>(data.highest() - linkAddress + 1);
    image._bytes = QByteArray(image._size, '\xFF');
    data.copyInto(image._bytes.data(), linkAddress);

    if (image._size < minSize)
        fail("Firmware identity block is missing.");
    const std::uint32_t magic = _getLe32(image._bytes, 0x200);
    const std::uint32_t productCode = _getLe32(image._bytes, 0x204);
    const std::uint32_t version = _getLe32(image._bytes, 0x208);
    if (magic != kIdentityMagic || productCode > 0xFFFF || version > 0xFFFF)
        fail("Firmware identity block is invalid.");

    const std::uint32_t stackPointer = _getLe32(image._bytes, 0);
    const std::uint32_t resetHandler = _getLe32(image._bytes, 4);
    const std::uint32_t resetTarget = resetHandler & ~1u;
    const bool stackOk = stackPointer >= kStackPointerMin && stackPointer <= kStackPointerMax && stackPointer % 8 == 0;
    // Cortex-M runs Thumb code only: bit 0 of a vector must be set.
    const bool resetOk = (resetHandler & 1u) != 0 && resetTarget >= linkAddress
                         && resetTarget < linkAddress + static_cast<std::uint64_t>(image._size);
    if (!stackOk || !resetOk)
        fail("Application vector table is invalid.");

    image._productCode = static_cast<int>(productCode);
    image._version = static_cast<int>(version);
    image._crc32Value = _crc32(image._bytes);
    return image;
}

std::uint32_t FirmwareImage::_getLe32(const QByteArray &bytes, qsizetype offset)
{
    const auto *p = reinterpret_cast<const std::uint8_t *>(bytes.constData() + offset);
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

std::uint32_t FirmwareImage::_crc32(const QByteArray &bytes)
{
    // The image is at most 90 KiB, well inside zlib's uInt length.
    return static_cast<std::uint32_t>(
        ::crc32(::crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef *>(bytes.constData()),
                static_cast<uInt>(bytes.size())));
}

} // namespace zelk
