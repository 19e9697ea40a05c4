// The synchro family of the hub: the raw position stream of the sweeps and the table chunk reads
// with their reply matching.
#include "async/clock.h"
#include "hub/home_page_state.h"
#include "log.h"
#include "sim_test_support.h"
#include "support/coro_test.h"
#include "support/fake_serial_port.h"

#include <QTimer>
#include <mutex>
#include <gtest/gtest.h>

using namespace zelk;
using namespace zelk::test;
using zelk::simtest::bytes;
using zelk::simtest::withCrc;

namespace {

// A chunk reply as a servo sends it: values in tenths, the request's bytes 5 and 6 echoed.
QByteArray chunkReply(int address, int byte5, int byte6, int countByte, const QList<int> &words, int tag = 0)
{
    // The length byte counts what follows it up to but not including the CRC, so with three words
    // it is 2 * 3 + 6 = 12. The count byte is passed in separately from the words, which lets a
    // test build a reply whose count and payload disagree.
    QList<int> body{0x22, 2 * static_cast<int>(words.size()) + 6, tag, address, 0xBF, byte5, byte6, countByte};
    // Words go out high byte first: 40955 is 0x9FFB and becomes 9F FB.
    for (int w : words) {
        body.append(w >> 8);
        body.append(w & 0xFF);
    }
    QByteArray raw;
    for (int b : body)
        raw.append(static_cast<char>(b));
    // The checksum runs bit by bit from zero, low bit first, over all bytes before it, the same
    // way withCrc does it. It has to be added last, so that a deliberately wrong reply still
    // carries a valid CRC and is judged on its content.
    unsigned crc = 0;
    for (char ch : raw) {
        crc ^= static_cast<unsigned char>(ch);
        for (int i = 0; i < 8; ++i)
            crc = (crc & 1u) ? (crc >> 1) ^ 0x8Cu : crc >> 1;
    }
    raw.append(static_cast<char>(crc));
    return raw;
}

// Distinct values one whole unit apart once decoded: words(2, 100) is 100 and 110, which read back
// as 10.0 and 11.0.
QList<int> words(int count, int first)
{
    QList<int> out;
    for (int i = 0; i < count; ++i)
        out.append(first + 10 * i);
    return out;
}

// Holds one hub connected to a fake port. The hub is declared after the provider it points to, so
// it is destroyed first.
class SynchroHub : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The sink writes into a member of this fixture, so TearDown must take it out before the
        // members are destroyed.
        setLogSink([this](const QString &line) { log.append(line); });
        ASSERT_TRUE(hub._connectToPort(QStringLiteral("COM3")));
        // The provider's last port is picked up only after connecting. The pointer does not own
        // the port and is dead once the hub disconnects.
        port = provider.last;
    }
    void TearDown() override { setLogSink({}); }

    // Every written frame is answered with these bytes on the next event-loop turn.
    void answerWith(QList<QByteArray> replies)
    {
        // The replies are copied into the handler and sent again for each write until another
        // handler replaces it. The zero timer lets the write call return before its answer
        // arrives, and using the port as the timer's context drops the answer if the port is
        // destroyed first.
        port->onWrite = [this, replies](const QByteArray &) {
            QTimer::singleShot(0, port, [this, replies] {
                for (const auto &r : replies)
                    port->feed(r);
            });
        };
    }

    ScopedTimeScale fast{0.25};
    FakePortProvider provider;
    HomePageState hub{&provider};
    FakeSerialPort *port = nullptr;
    QStringList log;
};

} // namespace

// Each case gets its own hub and port, because the setup steps leave flags set or the link closed.
// Address 0x41 goes out as ID 1, while 0x40 has nothing left but ID 0 and is refused. Positions
// are limited to 16 bits, so 70000 is sent as FF FF and -3 as 00 00.
TEST_F(SynchroHub, RawPositionFollowsItsFiveRules)
{
    struct Case
    {
        const char *what;
        std::function<void(HomePageState &)> setUp;
        int address;
        int position;
        // No value means that nothing at all may be written.
        std::optional<QByteArray> frame;
        // Only the closed sweep gate leaves a line in the log; the other refusals are silent.
        bool blockedLine;
    } cases[] = {
        {"free bus, Sub ID of the address ignored", [](HomePageState &) {}, 0x41, 0x1234,
         withCrc({0xA4, 0x08, 0x01, 0x01, 0x01, 0x00, 0x12, 0x34, 0x00, 0x00}), false},
        {"clamped above", [](HomePageState &) {}, 0x05, 70000,
         withCrc({0xA4, 0x08, 0x01, 0x01, 0x05, 0x00, 0xFF, 0xFF, 0x00, 0x00}), false},
        {"clamped below", [](HomePageState &) {}, 0x05, -3,
         withCrc({0xA4, 0x08, 0x01, 0x01, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00}), false},
        {"ID 0", [](HomePageState &) {}, 0x40, 100, std::nullopt, false},
        {"synchro busy during a sweep",
         [](HomePageState &h) {
             h._setSynchroBusy(true);
             h._setSynchroA4Allowed(true);
         },
         0x01, 0x8000, withCrc({0xA4, 0x08, 0x01, 0x01, 0x01, 0x00, 0x80, 0x00, 0x00, 0x00}), false},
        {"synchro busy outside a sweep", [](HomePageState &h) { h._setSynchroBusy(true); }, 0x01, 0x8000,
         std::nullopt, true},
        {"firmware update", [](HomePageState &h) { h._setFirmwareUpdateBusy(true); }, 0x01, 1, std::nullopt, false},
        {"IS THIS YOU", [](HomePageState &h) { h._setIsThisYouBusy(true); }, 0x01, 1, std::nullopt, false},
        {"auto travel", [](HomePageState &h) { h._setAutoTravelBusy(true); }, 0x01, 1, std::nullopt, false},
        {"disconnected", [](HomePageState &h) { h._disconnect(); }, 0x01, 1, std::nullopt, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        FakePortProvider p;
        HomePageState h(&p);
        ASSERT_TRUE(h._connectToPort(QStringLiteral("COM3")));
        // Drops what connecting may have logged. The case's setup runs after this, so a line
        // logged by it would count in the checks below.
        log.clear();
        // Kept here: disconnecting destroys the port.
        QList<QByteArray> written;
        p.last->onWrite = [&written](const QByteArray &b) { written.append(b); };
        c.setUp(h);
        h.sendA4PositionRaw(c.address, c.position);
        if (c.frame) {
            // The frame is expected without running the event loop: a raw position is written
            // before the call returns. The size is asserted because the next line indexes the
            // list.
            ASSERT_EQ(written.size(), 1);
            EXPECT_EQ(written[0], *c.frame);
        } else {
            EXPECT_TRUE(written.isEmpty());
        }
        EXPECT_EQ(log.contains(QStringLiteral("SYNCHRO A4 BLOCKED (outside sweep)")), c.blockedLine);
        EXPECT_EQ(log.size(), c.blockedLine ? 1 : 0) << "raw positions are not logged";
    }
}

// Counts the changed signals to show that a redraw follows a real change of the busy flag and not
// each setter call.
TEST_F(SynchroHub, ClearingSynchroBusyAlsoClosesTheSweepGate)
{
    int redraws = 0;
    QObject::connect(&hub, &HomePageState::changed, [&] { ++redraws; });
    hub._setSynchroBusy(true);
    hub._setSynchroA4Allowed(true);
    // Two setters have run but only one signal is expected, so opening the gate does not ask for a
    // redraw.
    EXPECT_EQ(redraws, 1);
    hub._setSynchroBusy(true);
    EXPECT_EQ(redraws, 1) << "no redraw without a change";
    EXPECT_TRUE(hub.synchroA4Allowed());
    hub._setSynchroBusy(false);
    EXPECT_FALSE(hub.synchroA4Allowed());
    // The flag and the gate went down together, with a single signal.
    EXPECT_EQ(redraws, 2);
    // Clearing the flag closes the gate even when it was clear already.
    hub._setSynchroA4Allowed(true);
    hub._setSynchroBusy(false);
    EXPECT_FALSE(hub.synchroA4Allowed());
}

TEST_F(SynchroHub, WhileSynchroHoldsTheBusPlainRequestsAreRefusedAndAddressedOnesPass)
{
    hub._setSynchroBusy(true);
    EXPECT_EQ(runTask(hub.readParameter(22)), std::nullopt);
    hub.sendSetCommand(22, 1);
    hub.sendParamWriteLabel(1);
    hub._onParameterResetPressed();
    EXPECT_TRUE(port->written.isEmpty());
    hub.sendA4Once();
    // Gives a send that was merely postponed the chance to show up before the port is checked
    // again.
    pump(20);
    EXPECT_TRUE(port->written.isEmpty());

    // Addressed requests pass with the wizard's ticket, and only with it.
    EXPECT_EQ(runTask(hub.readParameterAtAddress(0x41, 0x2A)), std::nullopt);
    EXPECT_TRUE(port->written.isEmpty());
    // The value bytes 01 00 must read back as 1, not 256.
    answerWith({withCrc({0x22, 0x05, 0x00, 0x41, 0x2A, 0x01, 0x00})});
    EXPECT_EQ(runTask(hub.readParameterAtAddress(0x41, 0x2A, hub.ticketOf(BusUse::SynchroLearning))),
              std::optional<QString>(QStringLiteral("1")));
}

// Offset 999 is 0x3E7. Its high part 3 is joined with the flag 0x80 to give 0x83, and the low byte
// is E7. The reply must echo both bytes. Its words are tenths, so 40955 decodes to 4095.5.
TEST_F(SynchroHub, ChunkRequestIsByteExactAndDecodesTenths)
{
    hub._setSynchroBusy(true); // the wizard's own reads are not refused
    answerWith({chunkReply(0x41, 0x83, 0xE7, 3, {0, 40955, 12345})});
    const auto values = runTask(hub.readSynchroTableChunkAtAddress(0x41, 999, hub.ticketOf(BusUse::SynchroLearning)));
    ASSERT_EQ(port->written.size(), 1);
    EXPECT_EQ(port->written[0], withCrc({0x21, 0x05, 0x00, 0x41, 0xBF, 0x83, 0xE7}));
    ASSERT_TRUE(values.has_value());
    EXPECT_EQ(*values, (QList<double>{0.0, 4095.5, 1234.5}));
    EXPECT_TRUE(log.filter(QStringLiteral("21 05 00 41 bf")).isEmpty()) << "chunk requests are not logged";
}

// Each reply has a valid CRC and, measured against a read of offset 6 at address 0x41, one thing
// wrong with it. The case with 28 words really carries 28, so only the limit of 27 can reject it.
TEST_F(SynchroHub, ChunkRepliesThatFailATestAreIgnored)
{
    struct Case
    {
        const char *what;
        QByteArray reply;
    } cases[] = {
        {"other address", chunkReply(0x01, 0x80, 0x06, 2, words(2, 100))},
        {"offset 5 echoed for 6", chunkReply(0x41, 0x80, 0x05, 2, words(2, 100))},
        {"offset flag missing", chunkReply(0x41, 0x00, 0x06, 2, words(2, 100))},
        {"n = 28", chunkReply(0x41, 0x80, 0x06, 28, words(28, 100))},
        {"fewer values than n", chunkReply(0x41, 0x80, 0x06, 3, words(2, 100))},
        {"more values than n", chunkReply(0x41, 0x80, 0x06, 1, words(2, 100))},
        {"status tag 2", chunkReply(0x41, 0x80, 0x06, 2, words(2, 100), 2)},
        {"plain 8-byte status", withCrc({0x22, 0x05, 0x00, 0x41, 0xBF, 0x80, 0x06})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        answerWith({c.reply});
        EXPECT_EQ(runTask(hub.readSynchroTableChunkAtAddress(0x41, 6)), std::nullopt);
    }
    // A bad reply followed by the good one: the good one still completes the read.
    answerWith({chunkReply(0x41, 0x80, 0x05, 2, words(2, 100)), chunkReply(0x41, 0x80, 0x06, 27, words(27, 7))});
    // The bad reply must not end the read, or the good one behind it would find nobody waiting.
    const auto values = runTask(hub.readSynchroTableChunkAtAddress(0x41, 6));
    ASSERT_TRUE(values.has_value());
    EXPECT_EQ(values->size(), 27);
    EXPECT_DOUBLE_EQ(values->front(), 0.7);
    // The last of 27 words is 7 + 26 * 10 = 267, hence 26.7.
    EXPECT_DOUBLE_EQ(values->back(), 26.7);
}

// The table has entries 0 to 1023, so -1 and 1024 are the nearest offsets outside it.
TEST_F(SynchroHub, ChunkReadIsRefusedWithoutSending)
{
    struct Case
    {
        const char *what;
        std::function<void(HomePageState &)> setUp;
        int offset;
    } cases[] = {
        {"offset below 0", [](HomePageState &) {}, -1},
        {"offset above 1023", [](HomePageState &) {}, 1024},
        {"firmware update", [](HomePageState &h) { h._setFirmwareUpdateBusy(true); }, 0},
        {"disconnected", [](HomePageState &h) { h._disconnect(); }, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        FakePortProvider p;
        HomePageState h(&p);
        ASSERT_TRUE(h._connectToPort(QStringLiteral("COM3")));
        QList<QByteArray> written;
        p.last->onWrite = [&written](const QByteArray &b) { written.append(b); };
        c.setUp(h);
        EXPECT_EQ(runTask(h.readSynchroTableChunkAtAddress(0x01, c.offset)), std::nullopt);
        // An unanswered read yields no value either, so the empty result alone would not prove a
        // refusal. That nothing was written does.
        EXPECT_TRUE(written.isEmpty());
    }
}

TEST_F(SynchroHub, SecondChunkReadWhileOneIsPendingGetsNothing)
{
    // The read starts when it is called, not when it is awaited: it already holds the slot and has
    // sent its request before runTask sees it.
    auto first = hub.readSynchroTableChunkAtAddress(0x01, 0);
    EXPECT_EQ(runTask(hub.readSynchroTableChunkAtAddress(0x01, 27)), std::nullopt);
    EXPECT_EQ(port->written.size(), 1);
    port->feed(chunkReply(0x01, 0x80, 0x00, 1, {5}));
    // The reply came in before anyone waited for this task, so the task has to keep its result
    // until now.
    EXPECT_EQ(runTask(std::move(first)), std::optional<QList<double>>(QList<double>{0.5}));
    // The slot is free again afterwards, and a late duplicate does nothing.
    port->feed(chunkReply(0x01, 0x80, 0x00, 1, {5}));
    // Offset 27 is 0x1B. The duplicate for offset 0 must neither occupy the slot nor be taken as
    // the answer to this read.
    answerWith({chunkReply(0x01, 0x80, 0x1B, 1, {9})});
    EXPECT_EQ(runTask(hub.readSynchroTableChunkAtAddress(0x01, 27)), std::optional<QList<double>>(QList<double>{0.9}));
}

// The error has to reach the caller and the slot must be released on that path too. If it stayed
// taken, the second read would get nothing, as a read does while another is pending.
TEST_F(SynchroHub, FailedChunkWriteFreesTheSlotAndPassesTheError)
{
    port->failNextWrite = true;
    EXPECT_THROW(runTask(hub.readSynchroTableChunkAtAddress(0x01, 0)), SerialError);
    answerWith({chunkReply(0x01, 0x80, 0x00, 1, {5})});
    EXPECT_TRUE(runTask(hub.readSynchroTableChunkAtAddress(0x01, 0)).has_value());
}

// ---------------------------------------------------------------- sweeps on the link's schedule

namespace {
// Takes a position already limited to 0..65535. The masks would wrap a larger one, so callers pass
// 0xFFFF for 70000.
QByteArray rawPosition(int id, int position)
{
    return withCrc({0xA4, 0x08, 0x01, 0x01, id, 0x00, (position >> 8) & 0xFF, position & 0xFF, 0x00, 0x00});
}
} // namespace

// A sweep puts each position through the same checks as a single raw position. Refused positions
// still use up their step, and a sweep refused from the outset reports true like one that was
// sent.
TEST_F(SynchroHub, ASweepSendsItsPositionsAStepApartThroughTheRawPositionsGate)
{
    struct Case
    {
        const char *what;
        std::function<void(HomePageState &)> setUp;
        int address;
        bool sent;
        bool blockedLines;
    } cases[] = {
        {"free bus, Sub ID of the address ignored", [](HomePageState &) {}, 0x41, true, false},
        {"synchro busy during a sweep",
         [](HomePageState &h) {
             h._setSynchroBusy(true);
             h._setSynchroA4Allowed(true);
         },
         0x01, true, false},
        {"synchro busy outside a sweep", [](HomePageState &h) { h._setSynchroBusy(true); }, 0x01, false, true},
        {"firmware update", [](HomePageState &h) { h._setFirmwareUpdateBusy(true); }, 0x01, false, false},
        {"IS THIS YOU", [](HomePageState &h) { h._setIsThisYouBusy(true); }, 0x01, false, false},
        {"auto travel", [](HomePageState &h) { h._setAutoTravelBusy(true); }, 0x01, false, false},
        {"ID 0", [](HomePageState &) {}, 0x40, false, false},
        {"disconnected", [](HomePageState &h) { h._disconnect(); }, 0x01, false, false},
    };
    // The two values out of range show that a sweep clamps as well: 70000 becomes 0xFFFF and -3
    // becomes 0.
    const QList<int> positions{0x1234, 70000, -3, 0x8000};
    const QList<QByteArray> frames{rawPosition(1, 0x1234), rawPosition(1, 0xFFFF), rawPosition(1, 0),
                                   rawPosition(1, 0x8000)};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        FakePortProvider p;
        HomePageState h(&p);
        ASSERT_TRUE(h._connectToPort(QStringLiteral("COM3")));
        log.clear();
        QList<QByteArray> written; // kept here: disconnecting destroys the port
        p.last->onWrite = [&](const QByteArray &b) { written.append(b); };
        c.setUp(h);
        const double start = Clock::nowMs();
        EXPECT_TRUE(runTask(h.sendA4Sweep(c.address, positions, std::chrono::milliseconds(14))));
        // Four positions have three gaps, so at least 42 ms less 2 ms of tolerance must pass.
        EXPECT_GE(Clock::nowMs() - start, 3 * 14 - 2) << "a sweep takes its time, sent or not";
        EXPECT_EQ(written, c.sent ? frames : QList<QByteArray>());
        // One line for each of the four blocked positions, not one for the sweep.
        EXPECT_EQ(log.count(QStringLiteral("SYNCHRO A4 BLOCKED (outside sweep)")), c.blockedLines ? 4 : 0);
        EXPECT_EQ(log.size(), c.blockedLines ? 4 : 0) << "sweep frames are not logged";
    }
}

// Interrupts a running sweep after at least five frames and checks both how the sweep ends and
// that nothing more is written. Closing the gate or releasing synchro midway ends it with false, a
// disconnect lets it run out and return true, and a refused write throws.
TEST_F(SynchroHub, WhatHappensMidSweepDecidesItsRest)
{
    struct Case
    {
        const char *what;
        bool anyThread; // the port takes writes from the link's thread itself
        std::function<void(HomePageState &, FakeSerialPort &)> midway;
        int framesAfter; // frames written after the midway step
        // RanThrough means the sweep returned true, Stopped that it returned false, Threw that a
        // SerialError came out of it.
        enum { RanThrough, Stopped, Threw } ends;
    } cases[] = {
        {"gate closed", false, [](HomePageState &h, FakeSerialPort &) { h._setSynchroA4Allowed(false); }, 0,
         Case::Stopped},
        {"synchro released", false, [](HomePageState &h, FakeSerialPort &) { h._setSynchroBusy(false); }, 0,
         Case::Stopped},
        {"disconnected", false, [](HomePageState &h, FakeSerialPort &) { h._disconnect(); }, 0, Case::RanThrough},
        {"disconnected (link thread writes)", true, [](HomePageState &h, FakeSerialPort &) { h._disconnect(); }, 0,
         Case::RanThrough},
        {"write refused (link thread writes)", true,
         [](HomePageState &, FakeSerialPort &port) { port.failNextWrite = true; }, 0, Case::Threw},
    };
    // Long enough that the gate reopens well before the end even when a loaded machine runs the
    // reopening timer late.
    QList<int> positions;
    // The values rise by exactly one, so order, repeats and gaps can be read from the frames
    // alone.
    for (int i = 0; i < 60; ++i)
        positions << 1000 + i;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        FakePortProvider p;
        p.writesFromAnyThread = c.anyThread;
        HomePageState h(&p);
        ASSERT_TRUE(h._connectToPort(QStringLiteral("COM3")));
        FakeSerialPort *port = p.last;
        h._setSynchroBusy(true);
        h._setSynchroA4Allowed(true);
        // In the cases where the link's thread writes, the handler runs there while the test
        // thread counts, so both take this lock.
        std::mutex mutex;
        QList<QByteArray> written;
        port->onWrite = [&](const QByteArray &b) {
            std::lock_guard lock(mutex);
            written.append(b);
        };
        const auto count = [&] {
            std::lock_guard lock(mutex);
            return written.size();
        };
        qsizetype atMidway = -1;
        QTimer poll;
        // Fires while runTask below is running the event loop. The value -1 marks the step as not
        // yet done, so it happens once however often the timer fires.
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (atMidway < 0 && count() >= 5) {
                c.midway(h, *port);
                // Counted after the step, so a frame that the other thread wrote while the step
                // was running is not blamed on the sweep's rest.
                atMidway = count();
            }
        });
        poll.start(1);
        bool threw = false;
        bool ran = false;
        try {
            ran = runTask(h.sendA4Sweep(0x01, positions, std::chrono::milliseconds(14)));
        } catch (const SerialError &) {
            threw = true;
        }
        poll.stop();
        // If the sweep had ended before the step took place, the checks below would say nothing.
        ASSERT_GE(atMidway, 5);
        // Leaves time for stray frames to turn up before they are counted.
        pump(60);
        EXPECT_EQ(count() - atMidway, c.framesAfter);
        EXPECT_EQ(threw, c.ends == Case::Threw);
        // ran stays false when the sweep throws, so this holds for the throwing case as well.
        EXPECT_EQ(ran, c.ends == Case::RanThrough);
        // Taken only after the last call to count(), which locks the same non-recursive mutex.
        std::lock_guard lock(mutex);
        // One below the first position, so the first frame passes the strictly rising check too.
        int last = 999;
        for (const QByteArray &frame : written) {
            // The casts matter where char is signed: 1000 is 03 E8, and E8 would otherwise count
            // as -24 instead of 232.
            const int value = static_cast<quint8>(frame[6]) * 256 + static_cast<quint8>(frame[7]);
            // Rebuilding the frame from its own position checks the remaining bytes and the CRC.
            EXPECT_EQ(frame, rawPosition(1, value));
            EXPECT_GT(value, last) << "in order, none twice";
            last = value;
        }
        if (c.framesAfter == 0) {
            // Five frames without a gap end at 1004, and 1004 - 999 is 5. A skipped position would
            // make the difference larger than the number of frames.
            EXPECT_EQ(last - 999, written.size()) << "none skipped before";
        }
    }
}
