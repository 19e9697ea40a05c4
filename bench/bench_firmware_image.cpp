/*
 * Builds one Intel HEX text in memory and times turning it into a firmware image along three
 * routes: from a QString, from a file on disk, and through the bare parser on raw bytes. The
 * routes share the same cached text and report their rate in bytes of that text, so their figures
 * compare directly. The first two also parse once more after timing to check the image's size and
 * block count.
 */
#include "firmware/firmware_image.h"

#include <QFile>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <cstdio>

using namespace zelk;

namespace {

// The largest image (0x16800 bytes) as a linker writes it: 16-byte data records, an extended
// linear address record per 64 KiB, a start address and EOF. About 250 KB of text.
QByteArray largestHex()
{
    constexpr std::uint32_t link = 0x08004000;
    constexpr int size = 0x16800;
    QByteArray image(size, '\0');
    for (int i = 0; i < size; ++i)
        image[i] = static_cast<char>(i * 131 + (i >> 8));
    auto putLe32 = [&image](int at, std::uint32_t v) {
        for (int k = 0; k < 4; ++k)
            image[at + k] = static_cast<char>(v >> (8 * k));
    };
    // These words overwrite the fill pattern, so they must come after the loop above. The low byte
    // goes first: 0x08004101 at offset 4 is stored as 01 41 00 08.
    putLe32(0, 0x20007FC0);
    putLe32(4, 0x08004101);
    putLe32(0x200, 0x46574944);
    putLe32(0x204, 0x1234);
    putLe32(0x208, 0x0102);

    QByteArray text;
    auto record = [&text](int type, std::uint32_t offset, const char *data, int length) {
        QByteArray raw;
        raw.append(static_cast<char>(length)).append(static_cast<char>(offset >> 8));
        raw.append(static_cast<char>(offset)).append(static_cast<char>(type)).append(data, length);
        int sum = 0;
        for (const char c : raw)
            sum += static_cast<unsigned char>(c);
        // Makes the record's bytes add up to 0 modulo 256. The EOF record sums to 1, so its last
        // byte is FF and the line reads :00000001FF.
        raw.append(static_cast<char>(-sum));
        text += ':' + raw.toHex().toUpper() + "\r\n";
    };
    // No 16-bit upper half equals this, so an address record precedes the first data record; the
    // second follows at 0x08010000, 0xC000 bytes into the image.
    std::uint32_t upper = 0xFFFFFFFF;
    for (int at = 0; at < size; at += 16) {
        const std::uint32_t address = link + static_cast<std::uint32_t>(at);
        if (address >> 16 != upper) {
            upper = address >> 16;
            const char ela[] = {static_cast<char>(upper >> 8), static_cast<char>(upper)};
            record(4, 0, ela, 2);
        }
        record(0, address & 0xFFFF, image.constData() + at, 16);
    }
    const char start[] = {0x08, 0x00, 0x41, 0x01};
    record(5, 0, start, 4);
    record(1, 0, nullptr, 0);
    return text;
}

const QByteArray &hexText()
{
    // Built on the first call, which each benchmark makes before its timed loop, so generating the
    // text is not measured.
    static const QByteArray text = largestHex();
    return text;
}

void checkLargest(benchmark::State &state, const FirmwareImage &image)
{
    if (image.size() != 0x16800 || image.blockCount() != 401)
        state.SkipWithError("unexpected image");
}

// What the online download does: the text is already in memory as a QString.
void BM_FirmwareImageFromHexText(benchmark::State &state)
{
    const QString text = QString::fromLatin1(hexText());
    for (auto _ : state) {
        const FirmwareImage image = FirmwareImage::fromHexText(text, QStringLiteral("largest.hex"));
        benchmark::DoNotOptimize(image.crc32());
    }
    checkLargest(state, FirmwareImage::fromHexText(text, {}));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * hexText().size());
}
BENCHMARK(BM_FirmwareImageFromHexText)->Unit(benchmark::kMicrosecond);

// What the local file button does: read, check UTF-8, parse, validate, CRC.
void BM_FirmwareImageFromHexFile(benchmark::State &state)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("largest.hex"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(hexText()) != hexText().size()) {
        state.SkipWithError("cannot write the HEX file");
        return;
    }
    // Flushes QFile's buffer; otherwise the loop, which opens the path anew, could read a
    // truncated file.
    file.close();
    for (auto _ : state) {
        const FirmwareImage image = FirmwareImage::fromHexFile(path);
        benchmark::DoNotOptimize(image.crc32());
    }
    checkLargest(state, FirmwareImage::fromHexFile(path));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * hexText().size());
}
BENCHMARK(BM_FirmwareImageFromHexFile)->Unit(benchmark::kMicrosecond);

// The Qt-free parser alone on UTF-8 bytes, as zelk-cli uses it.
void BM_FirmwareParseHexUtf8(benchmark::State &state)
{
    // Borrows the static text's buffer without copying it.
    const std::string_view text(hexText().constData(), static_cast<std::size_t>(hexText().size()));
    for (auto _ : state) {
        const firmware::ParsedImage image = firmware::parseHex(text);
        benchmark::DoNotOptimize(image.crc32);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * hexText().size());
}
BENCHMARK(BM_FirmwareParseHexUtf8)->Unit(benchmark::kMicrosecond);

} // namespace
