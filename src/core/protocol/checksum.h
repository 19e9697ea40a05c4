#pragma once

#include <QByteArray>
#include <cstddef>
#include <cstdint>

namespace zelk {

// CRC-8/MAXIM (poly 0x31 reflected = 0x8C, init 0, no final XOR) over every byte of a frame
// from the sync byte up to the last body byte.
std::uint8_t crc8Maxim(const std::uint8_t *data, std::size_t size);

inline std::uint8_t crc8Maxim(const QByteArray &bytes)
{
    return crc8Maxim(reinterpret_cast<const std::uint8_t *>(bytes.constData()),
                     static_cast<std::size_t>(bytes.size()));
}

} // namespace zelk
