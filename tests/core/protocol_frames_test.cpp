/*
 * Pins the bytes that the frame builders produce, along with the checksum, hex and address
 * helpers. In SET and GET frames byte 0 is 0x20 or 0x21, byte 1 the length, byte 4 the order,
 * bytes 5 and 6 the value, and the last byte a CRC-8 of those before it. The length is 3 less than
 * the whole frame, so an 8-byte frame carries 5.
 */
#include "protocol/address.h"
#include "protocol/checksum.h"
#include "protocol/frames.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace zelk;

namespace {
// Taking int lets a list hold values such as 0xFF, which would be a narrowing error in a list of
// signed char.
QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (int v : values)
        out.append(static_cast<char>(v));
    return out;
}
} // namespace

TEST(Checksum, KnownValues)
{
    EXPECT_EQ(crc8Maxim(QByteArray()), 0x00);
    EXPECT_EQ(crc8Maxim(QByteArrayLiteral("123456789")), 0xA1);
}

struct FrameCase
{
    const char *what;
    QByteArray built;
    QByteArray expected;
};

TEST(Frames, WorkedExamplesAreByteExact)
{
    const FrameCase cases[] = {
        {"GET 22 @1", buildGetFrame(1, 22), bytes({0x21, 0x05, 0x00, 0x01, 0x16, 0x00, 0x00, 0x2D})},
        {"SET 22=10 @1", buildSetFrame(22, 10, 1), bytes({0x20, 0x05, 0x00, 0x01, 0x16, 0x0A, 0x00, 0xF7})},
        {"SET 17=300 @1", buildSetFrame(17, 300, 1), bytes({0x20, 0x05, 0x00, 0x01, 0x11, 0x01, 0x2C, 0x2E})},
        {"PARAM_WRITE 10 @1", buildParamWriteFrame(10, 1), bytes({0x20, 0x05, 0x00, 0x01, 0x08, 0x00, 0x0A, 0xD0})},
        {"reset @1", buildParameterResetFrame(1), bytes({0x20, 0x05, 0x00, 0x01, 0x07, 0x00, 0x01, 0xAF})},
        {"A4 32767 @1", buildPositionFrame(1, 32767),
         bytes({0xA4, 0x08, 0x01, 0x01, 0x01, 0x00, 0x7F, 0xFF, 0x00, 0x00, 0x2D})},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.built.toHex(' '), c.expected.toHex(' ')) << c.what;
}

TEST(Frames, ValuePlacementFollowsOrderWidth)
{
    // 2-byte orders: high byte first.
    for (int o : {16, 17, 18, 19, 26, 28, 176, 177, 178, 180, 181, 182, 183, 184, 186, 187, 189, 190}) {
        const QByteArray f = buildSetFrame(o, 0x1234, 1);
        EXPECT_EQ(static_cast<quint8>(f[5]), 0x12) << o;
        EXPECT_EQ(static_cast<quint8>(f[6]), 0x34) << o;
    }
    // Everything else is 1 byte wide: value in byte 5, only its low 8 bits.
    for (int o : {3, 22, 29, 39, 179, 185, 188, 192}) {
        const QByteArray f = buildSetFrame(o, 0x1234, 1);
        EXPECT_EQ(static_cast<quint8>(f[5]), 0x34) << o;
        EXPECT_EQ(static_cast<quint8>(f[6]), 0x00) << o;
    }
    // Negative values go out as two's complement in the order's own width: -1 in one byte is FF
    // 00, with no sign carried into byte 6, and -5 in two bytes is FF FB.
    const QByteArray minusOne = buildSetFrame(22, -1, 1);
    EXPECT_EQ(static_cast<quint8>(minusOne[5]), 0xFF);
    EXPECT_EQ(static_cast<quint8>(minusOne[6]), 0x00);
    const QByteArray minusFive = buildSetFrame(26, -5, 1);
    EXPECT_EQ(static_cast<quint8>(minusFive[5]), 0xFF);
    EXPECT_EQ(static_cast<quint8>(minusFive[6]), 0xFB);
    EXPECT_EQ(crc8Maxim(minusFive.left(7)), static_cast<quint8>(minusFive[7]));
}

TEST(Frames, OtherKinds)
{
    // Twenty characters are seven bytes, 7 * 2 digits and 6 spaces, so the checksum is left out of
    // the comparison.
    EXPECT_EQ(hexBytes(buildIdChangeFrame(1, 5)).left(20), QStringLiteral("20 05 00 01 03 05 00"));
    EXPECT_EQ(hexBytes(buildIdAssignmentFrame(0x7B, 12, 2)).left(20), QStringLiteral("20 05 7b 00 2d 0c 02"));
    // 0x3FF goes out as 83 FF, that is 0x8000 | 0x03FF: the top bit is set besides the value.
    EXPECT_EQ(hexBytes(buildSynchroTableReadFrame(1, 0x3FF)).left(20), QStringLiteral("21 05 00 01 bf 83 ff"));
    EXPECT_EQ(hexBytes(buildEnvelopeFrame(0x21, 1, 1, 0xA0, QByteArray(2, '\0'))).left(20),
              QStringLiteral("21 05 01 01 a0 00 00"));
    // Position commands carry the ID without Sub ID bits.
    EXPECT_EQ(static_cast<quint8>(buildPositionFrame(65 & 0x3F, 100)[4]), 1);
}

TEST(Frames, EnvelopeLengthByteLimit)
{
    // 250 payload bytes give the largest length byte, 253; one more would wrap it to 0.
    const QByteArray largest = buildEnvelopeFrame(0x20, 1, 1, 0xA1, QByteArray(250, '\x5a'));
    EXPECT_EQ(largest.size(), 256);
    EXPECT_EQ(static_cast<quint8>(largest[1]), 253);
    EXPECT_EQ(crc8Maxim(largest.left(255)), static_cast<quint8>(largest[255]));
    EXPECT_THROW(buildEnvelopeFrame(0x20, 1, 1, 0xA1, QByteArray(251, '\x5a')), std::length_error);
    // 509 + 3 is 512, whose low 8 bits are 0, so the limit has to be tested on the full size, not
    // on the length byte.
    EXPECT_THROW(buildEnvelopeFrame(0x20, 1, 1, 0xA1, QByteArray(509, '\x5a')), std::length_error);
}

TEST(Frames, HexFormatter)
{
    EXPECT_EQ(hexBytes(bytes({0x0a, 0xff, 0x00})), QStringLiteral("0a ff 00"));
    EXPECT_EQ(hexBytes(bytes({0x0a, 0xff, 0x00}), true), QStringLiteral("0A FF 00"));
    EXPECT_EQ(hexBytes(QByteArray()), QString());
}

TEST(Address, IdAndSubId)
{
    // The low 6 bits are the ID and the top 2 bits the Sub ID less one: 0xC5 is 3 * 64 + 5, giving
    // ID 5 and Sub ID 4, and makeAddress(3, 2) is 1 * 64 + 3 = 67.
    EXPECT_EQ(servoIdOf(0xC5), 5);
    EXPECT_EQ(subIdOf(0xC5), 4);
    EXPECT_EQ(makeAddress(3, 2), 67);
    EXPECT_EQ(servoIdOf(64), 0);
}
