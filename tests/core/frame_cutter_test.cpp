#include "protocol/checksum.h"
#include "protocol/frame_cutter.h"
#include "protocol/frames.h"

#include <QList>
#include <gtest/gtest.h>

using namespace zelk;

namespace {
QByteArray status(int address, int order, int hi, int lo)
{
    return buildStatusFrame(address, order, hi, lo);
}

struct Collector
{
    FrameCutter cutter;
    QList<QByteArray> frames;
    void feed(const QByteArray &chunk)
    {
        cutter.feed(chunk, [this](const QByteArray &f) { frames.append(f); });
    }
};
} // namespace

TEST(FrameCutter, TwoFramesInOneChunkInOrder)
{
    Collector c;
    const QByteArray a = status(1, 22, 5, 0), b = status(2, 23, 6, 0);
    c.feed(a + b);
    ASSERT_EQ(c.frames.size(), 2);
    EXPECT_EQ(c.frames[0], a);
    EXPECT_EQ(c.frames[1], b);
    EXPECT_EQ(c.cutter.pendingSize(), 0);
}

TEST(FrameCutter, FrameSplitOverThreeChunksArrivesWithLastByte)
{
    Collector c;
    const QByteArray f = status(1, 22, 5, 0);
    c.feed(f.left(1));
    EXPECT_TRUE(c.frames.isEmpty());
    EXPECT_EQ(c.cutter.pendingSize(), 1); // a lone sync byte waits for its length byte
    c.feed(f.mid(1, 4));
    EXPECT_TRUE(c.frames.isEmpty());
    c.feed(f.mid(5));
    ASSERT_EQ(c.frames.size(), 1);
    EXPECT_EQ(c.frames[0], f);
}

TEST(FrameCutter, ResynchronisesOneByteAtATime)
{
    const QByteArray good = status(1, 22, 5, 0);
    QByteArray badCrc = good;
    badCrc[7] = static_cast<char>(badCrc[7] ^ 0x01);
    struct Case
    {
        const char *what;
        QByteArray input;
    } cases[] = {
        {"garbage byte first", QByteArray(1, '\x55') + good},
        {"length 0", QByteArray("\x22\x00", 2) + good},
        {"length 254", QByteArray("\x22\xFE", 2) + good},
        {"length 255", QByteArray("\x22\xFF", 2) + good},
        // A damaged frame whose checksum fails, with a valid frame starting inside it.
        {"frame inside bad checksum", QByteArray("\x22\x05\x00", 3) + good},
        {"bad checksum then good", badCrc + good},
    };
    for (const auto &c : cases) {
        Collector col;
        col.feed(c.input);
        ASSERT_EQ(col.frames.size(), 1) << c.what;
        EXPECT_EQ(col.frames[0], good) << c.what;
    }
}

TEST(FrameCutter, OwnFramesAreCutToo)
{
    // SET frames coming back on the line are verified frames; the caller decides to drop them.
    Collector c;
    c.feed(buildSetFrame(22, 10, 1) + buildPositionFrame(1, 32767) + status(1, 22, 10, 0));
    ASSERT_EQ(c.frames.size(), 3);
    EXPECT_EQ(static_cast<quint8>(c.frames[0][0]), 0x20);
    EXPECT_EQ(static_cast<quint8>(c.frames[1][0]), 0xA4);
    EXPECT_EQ(static_cast<quint8>(c.frames[2][0]), 0x22);
}

TEST(FrameCutter, LargeGarbageChunkStillFindsTrailingFrame)
{
    // 0x22 bytes with plausible length bytes: every start must be tried and dropped.
    QByteArray garbage;
    for (int i = 0; i < 200000; ++i)
        garbage.append(static_cast<char>(i % 2 ? 0x40 : 0x22));
    const QByteArray good = status(3, 32, 1, 2);
    Collector c;
    c.feed(garbage + good);
    // The last plausible starts claim up to 67 bytes and wait for them; the good frame is not lost.
    EXPECT_TRUE(c.frames.isEmpty());
    EXPECT_LE(c.cutter.pendingSize(), 256);
    c.feed(QByteArray(70, '\0'));
    ASSERT_EQ(c.frames.size(), 1);
    EXPECT_EQ(c.frames[0], good);
}
