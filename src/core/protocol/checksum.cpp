/*
 * Computes the frame checksum one byte at a time from a 256-entry table built at compile time.
 */
#include "protocol/checksum.h"

#include <array>

namespace zelk {

namespace {

constexpr std::array<std::uint8_t, 256> makeTable()
{
    std::array<std::uint8_t, 256> table{};
    for (int i = 0; i < 256; ++i) {
        // Eight right shifts, folding in 0x8C whenever a 1 drops out: entry 0x01 ends as 0x5E.
        std::uint8_t crc = static_cast<std::uint8_t>(i);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x01) ? static_cast<std::uint8_t>((crc >> 1) ^ 0x8C) : static_cast<std::uint8_t>(crc >> 1);
        table[static_cast<std::size_t>(i)] = crc;
    }
    return table;
}

constexpr auto kTable = makeTable();

} // namespace

std::uint8_t crc8Maxim(const std::uint8_t *data, std::size_t size)
{
    std::uint8_t crc = 0;
    for (std::size_t i = 0; i < size; ++i)
        crc = kTable[crc ^ data[i]];
    return crc;
}

} // namespace zelk
