/*
 * Builds the bus frames and spells bytes out as hex. Each builder lays out sync, length and body
 * and ends in withChecksum, which has to come last because the CRC covers all bytes before it. In
 * the fixed frames the length is a literal that counts the bytes between itself and the checksum,
 * so it must change along with the body.
 */
#include "protocol/frames.h"

#include <stdexcept>

#include "protocol/checksum.h"

namespace zelk {

namespace {
// Keeps the low eight bits: -2 becomes 0xFE, 300 becomes 0x2C.
char byteOf(int value) { return static_cast<char>(value & 0xFF); }
} // namespace

bool isTwoByteOrder(int order)
{
    // An order not listed here has its value cut to one byte by buildSetFrame.
    switch (order) {
    case 16: case 17: case 18: case 19: case 26: case 28:
    case 176: case 177: case 178: case 180: case 181: case 182:
    case 183: case 184: case 186: case 187: case 189: case 190:
        return true;
    default:
        return false;
    }
}

QByteArray withChecksum(QByteArray frame)
{
    frame.append(static_cast<char>(crc8Maxim(frame)));
    return frame;
}

QByteArray buildGetFrame(int address, int order)
{
    const char body[] = {byteOf(sync::Get), 0x05, 0x00, byteOf(address), byteOf(order), 0x00, 0x00};
    return withChecksum(QByteArray(body, sizeof body));
}

QByteArray buildSetFrame(int order, int value, int address)
{
    char hi = 0, lo = 0;
    // A one-byte value travels in the first value byte with the second zero. 1500 for order 16
    // goes out as 05 DC, 1 for order 5 as 01 00.
    if (isTwoByteOrder(order)) {
        hi = byteOf(value >> 8);
        lo = byteOf(value);
    } else {
        hi = byteOf(value);
    }
    const char body[] = {byteOf(sync::Set), 0x05, 0x00, byteOf(address), byteOf(order), hi, lo};
    return withChecksum(QByteArray(body, sizeof body));
}

QByteArray buildParamWriteFrame(int label, int address)
{
    // The label sits in the last byte. buildSetFrame would put it one byte earlier, as 8 is a
    // one-byte order, so it cannot stand in here.
    const char body[] = {byteOf(sync::Set), 0x05, 0x00, byteOf(address), 0x08, 0x00, byteOf(label)};
    return withChecksum(QByteArray(body, sizeof body));
}

QByteArray buildParameterResetFrame(int address)
{
    const char body[] = {byteOf(sync::Set), 0x05, 0x00, byteOf(address), 0x07, 0x00, 0x01};
    return withChecksum(QByteArray(body, sizeof body));
}

QByteArray buildIdChangeFrame(int currentAddress, int newId)
{
    const char body[] = {byteOf(sync::Set), 0x05, 0x00, byteOf(currentAddress), 0x03, byteOf(newId), 0x00};
    return withChecksum(QByteArray(body, sizeof body));
}

QByteArray buildIdAssignmentFrame(int key, int targetId, int step)
{
    // The key takes the tag's place and the address byte is 0.
    const char body[] = {byteOf(sync::Set), 0x05, byteOf(key), 0x00, 0x2D, byteOf(targetId), byteOf(step)};
    return withChecksum(QByteArray(body, sizeof body));
}

QByteArray buildSynchroTableReadFrame(int address, int offset)
{
    // The offset has ten bits: the top two go below a set bit 7, the low eight follow. 0x123 gives
    // 81 23.
    const char body[] = {byteOf(sync::Get), 0x05, 0x00, byteOf(address), byteOf(0xBF),
                         byteOf(0x80 | ((offset >> 8) & 0x03)), byteOf(offset)};
    return withChecksum(QByteArray(body, sizeof body));
}

QByteArray buildPositionFrame(int servoId, int position)
{
    // Masking drops the Sub ID bits if a full address is passed.
    const char body[] = {byteOf(sync::Position), 0x08, 0x01, 0x01, byteOf(servoId & 0x3F), 0x00,
                         byteOf(position >> 8), byteOf(position), 0x00, 0x00};
    return withChecksum(QByteArray(body, sizeof body));
}

QByteArray buildStatusFrame(int address, int order, int hi, int lo, int tag)
{
    const char body[] = {byteOf(sync::Status), 0x05, byteOf(tag), byteOf(address), byteOf(order), byteOf(hi), byteOf(lo)};
    return withChecksum(QByteArray(body, sizeof body));
}

QByteArray buildEnvelopeFrame(std::uint8_t syncByte, int tag, int address, int order, const QByteArray &payload)
{
    // The length byte counts tag, address, order and payload and may not exceed 253.
    if (payload.size() > kMaxEnvelopePayload)
        throw std::length_error("frame payload does not fit the length byte");
    QByteArray frame;
    frame.reserve(payload.size() + 6);
    frame.append(static_cast<char>(syncByte));
    frame.append(byteOf(static_cast<int>(payload.size()) + 3));
    frame.append(byteOf(tag));
    frame.append(byteOf(address));
    frame.append(byteOf(order));
    frame.append(payload);
    return withChecksum(frame);
}

QString hexBytes(const QByteArray &bytes, bool upperCase)
{
    static const char lower[] = "0123456789abcdef";
    static const char upper[] = "0123456789ABCDEF";
    const char *digits = upperCase ? upper : lower;
    QString out;
    // Without this return the reserve below would be asked for -1 characters.
    if (bytes.isEmpty())
        return out;
    out.reserve(bytes.size() * 3 - 1);
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        if (i)
            out.append(QLatin1Char(' '));
        // Where char is signed, a byte from 0x80 up would otherwise give a negative index into
        // digits.
        const auto b = static_cast<std::uint8_t>(bytes[i]);
        out.append(QLatin1Char(digits[b >> 4]));
        out.append(QLatin1Char(digits[b & 0x0F]));
    }
    return out;
}

} // namespace zelk
