#pragma once

namespace zelk {

// One address byte: bits 0..5 the servo ID, bits 6..7 the Sub ID minus one.
constexpr int servoIdOf(int address) { return address & 0x3F; }
constexpr int subIdOf(int address) { return ((address & 0xFF) >> 6) + 1; }
constexpr int makeAddress(int id, int subId) { return (((subId - 1) & 0x03) << 6) | (id & 0x3F); }

} // namespace zelk
