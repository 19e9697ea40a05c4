#pragma once
// A small application image as an Intel HEX file would give it, for the update runs that go through
// a pseudo-terminal or a network port.

#include "firmware/firmware_image.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cstdint>

namespace zelk::simtest {

inline QString hexRecordLine(const QByteArray &raw)
{
    int sum = 0;
    for (char c : raw)
        sum += static_cast<std::uint8_t>(c);
    return u':' + QString::fromLatin1(QByteArray(raw + static_cast<char>(-sum)).toHex().toUpper());
}

// A valid vector table (stack in RAM, reset handler in the image) and the identity block at 0x200.
inline FirmwareImage makeTestFirmwareImage(qsizetype size, int product, int version)
{
    QByteArray image(size, '\0');
    for (qsizetype i = 0; i < size; ++i)
        image[i] = static_cast<char>((i * 7 + 3) & 0xFF);
    const auto putLe32 = [&image](qsizetype at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            image[at + i] = static_cast<char>(v >> (8 * i));
    };
    putLe32(0, 0x20007FC0);
    putLe32(4, 0x08004101);
    putLe32(0x200, 0x46574944);
    putLe32(0x204, std::uint32_t(product));
    putLe32(0x208, std::uint32_t(version));
    QStringList lines;
    lines << hexRecordLine(QByteArray::fromHex("020000040800"));
    for (qsizetype done = 0; done < size;) {
        const std::uint32_t at = 0x4000 + std::uint32_t(done); // stays below 0x10000 for small images
        const qsizetype n = std::min<qsizetype>(32, size - done);
        QByteArray record;
        record.append(static_cast<char>(n));
        record.append(static_cast<char>((at >> 8) & 0xFF));
        record.append(static_cast<char>(at & 0xFF));
        record.append('\0');
        lines << hexRecordLine(record + image.mid(done, n));
        done += n;
    }
    lines << QStringLiteral(":00000001FF");
    return FirmwareImage::fromHexText(lines.join(u'\n'), QStringLiteral("app.hex"));
}

} // namespace zelk::simtest
