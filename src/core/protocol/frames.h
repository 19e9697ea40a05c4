#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>

namespace zelk {

namespace sync {
constexpr std::uint8_t Set = 0x20;
constexpr std::uint8_t Get = 0x21;
constexpr std::uint8_t Status = 0x22;
constexpr std::uint8_t Position = 0xA4;
} // namespace sync

// Orders that a SET carries as a 16-bit value, high byte first.
bool isTwoByteOrder(int order);

// Appends the CRC-8/MAXIM of everything before it.
QByteArray withChecksum(QByteArray frameWithoutChecksum);

QByteArray buildGetFrame(int address, int order);
QByteArray buildSetFrame(int order, int value, int address);
QByteArray buildParamWriteFrame(int label, int address);
QByteArray buildParameterResetFrame(int address);
QByteArray buildIdChangeFrame(int currentAddress, int newId);
QByteArray buildIdAssignmentFrame(int key, int targetId, int step);
QByteArray buildSynchroTableReadFrame(int address, int offset);
QByteArray buildPositionFrame(int servoId, int position);
// An ordinary 8-byte STATUS reply as a servo sends it.
QByteArray buildStatusFrame(int address, int order, int hi, int lo, int tag = 0);
// The longest payload the envelope's length byte can describe.
constexpr int kMaxEnvelopePayload = 250;
// Generic frame of the common envelope: sync, length, tag, address, order, payload, checksum.
// Throws std::length_error for a payload longer than kMaxEnvelopePayload.
QByteArray buildEnvelopeFrame(std::uint8_t syncByte, int tag, int address, int order, const QByteArray &payload);

// Each byte as two hex digits joined by single blanks ("21 05 00 01 16 00 00 2d").
QString hexBytes(const QByteArray &bytes, bool upperCase = false);

} // namespace zelk
