// The link's frame schedule on a fake port, on the compressed clock: frames byte for byte, their
// spacing, the log in wire order, gates, stopping, and what a stall leaves behind (never a burst).
#include "async/clock.h"
#include "link/frame_schedule.h"
#include "log.h"
#include "support/coro_test.h"
#include "support/fake_serial_port.h"

#include <QTest>
#include <QThread>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

using namespace zelk;
using namespace zelk::test;

namespace {

struct Stamped
{
    double atMs;
    QByteArray bytes;
};

class FrameScheduleTest : public ::testing::Test
{
protected:
    FrameScheduleTest() : _scale(1.0)
    {
        setLogSink([this](const QString &line) {
            std::lock_guard lock(_mutex);
            _log << line;
        });
        port.writesFromAnyThread = true;
        port.open();
        port.onWrite = [this](const QByteArray &bytes) {
            {
                std::lock_guard lock(_mutex);
                _frames.append({Clock::nowMs(), bytes});
            }
            // A stalled adapter (or a thread the machine did not run) holds this one write up.
            if (const int stall = stallNextWriteMs.exchange(0); stall > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(stall));
        };
    }
    ~FrameScheduleTest() override
    {
        port.close();
        setLogSink({});
    }

    QList<Stamped> frames() const
    {
        std::lock_guard lock(_mutex);
        return _frames;
    }
    QStringList logLines() const
    {
        std::lock_guard lock(_mutex);
        return _log;
    }
    static ScheduledFrame frame(char kind, int n)
    {
        const QByteArray bytes = QByteArray(1, kind) + QByteArray::number(n);
        return {bytes, QStringLiteral("FRAME : ") + QString::fromLatin1(bytes), n};
    }
    // No burst and nothing early: in any stretch of time no more commands went out than 14 ms slots
    // fit in it, plus one for a slot that went out late (up to half a period) just before the next
    // one on time. Holds however late a loaded machine runs the thread; a stall caught up breaks it.
    void expectNoMoreCommandsThanSlots(char kind) const
    {
        QList<double> at;
        for (const auto &f : frames())
            if (f.bytes[0] == kind)
                at << f.atMs;
        ASSERT_GE(at.size(), 2);
        for (qsizetype i = 0; i < at.size(); ++i)
            for (qsizetype j = i + 1; j < at.size(); ++j) {
                const double fit = std::floor((at[j] - at[i]) / 14.0) + 2;
                EXPECT_LE(double(j - i + 1), fit)
                    << j - i + 1 << " commands in " << at[j] - at[i] << " ms, from " << at[i] - at[0] << " ms";
            }
    }
    static QList<double> gaps(const QList<Stamped> &list, char kind)
    {
        QList<double> out;
        double last = -1;
        for (const auto &f : list) {
            if (f.bytes[0] != kind)
                continue;
            if (last >= 0)
                out << f.atMs - last;
            last = f.atMs;
        }
        return out;
    }
    static double median(QList<double> values)
    {
        std::sort(values.begin(), values.end());
        return values.isEmpty() ? 0.0 : values[values.size() / 2];
    }

    ScopedTimeScale _scale;
    mutable std::mutex _mutex;
    QList<Stamped> _frames;
    QStringList _log;
    FakeSerialPort port;
    std::atomic<int> stallNextWriteMs{0};
};

TEST_F(FrameScheduleTest, AGroupSendsItsFramesInOrderAtTheirOffsetsEveryPeriod)
{
    StreamPlan plan;
    plan.kind = StreamPlan::Kind::Group;
    plan.periodMs = 14;
    plan.frames = {frame('A', 1), frame('B', 2), frame('C', 3)};
    plan.offsetsMs = {0, 4, 8};
    plan.sendFirstNow = true;
    const int id = port.schedule().start(plan);
    ASSERT_GT(id, 0);
    ASSERT_EQ(frames().size(), 1) << "the first frame is out when start returns";
    ASSERT_TRUE(eventually([&] { return gaps(frames(), 'A').size() >= 30; }));
    port.schedule().stop(id);
    const auto sent = frames();

    // Byte for byte, A B C in every slot (a slot the machine held up may lose its polls, never
    // their order).
    int complete = 0;
    for (qsizetype i = 0; i < sent.size(); ++i) {
        if (sent[i].bytes != "A1")
            continue;
        const bool full = i + 2 < sent.size() && sent[i + 1].bytes == "B2" && sent[i + 2].bytes == "C3";
        complete += full ? 1 : 0;
        if (!full && i + 1 < sent.size()) {
            EXPECT_TRUE(sent[i + 1].bytes == "A1" || sent[i + 1].bytes == "B2") << i;
        }
    }
    // A loaded machine may hold the thread up past a slot's polls now and then.
    EXPECT_GE(complete, 3);
    // What the schedule promises, whatever the machine's load: never early (no more commands than
    // slots have come due, so a period too short or a burst shows), and the polls never closer to
    // their command than their offsets. How late frames go on a busy machine is the benchmark's.
    expectNoMoreCommandsThanSlots('A');
    for (qsizetype i = 0; i + 2 < sent.size(); ++i)
        if (sent[i].bytes == "A1" && sent[i + 1].bytes == "B2" && sent[i + 2].bytes == "C3") {
            EXPECT_GE(sent[i + 1].atMs - sent[i].atMs, 4.0 - 0.05);
            EXPECT_GE(sent[i + 2].atMs - sent[i].atMs, 8.0 - 0.05);
        }
}

TEST_F(FrameScheduleTest, TheLogHasEveryFrameInWireOrderWithTheWindowsOwnWritesBetween)
{
    StreamPlan plan;
    plan.kind = StreamPlan::Kind::Group;
    plan.periodMs = 14;
    plan.frames = {frame('A', 1), frame('B', 2)};
    plan.offsetsMs = {0, 4};
    const int id = port.schedule().start(plan);
    const auto streamFrames = [&] {
        const auto sent = frames();
        return std::count_if(sent.begin(), sent.end(), [](const Stamped &f) { return f.bytes[0] != 'W'; });
    };
    // The window's own writes go on beside the stream until both have written plenty (however
    // slowly a loaded machine runs either thread).
    for (int i = 0; i < 20 || streamFrames() < 16; ++i) {
        ASSERT_LT(i, 5000);
        port.writeAndLog(QByteArray("W") + QByteArray::number(i), QStringLiteral("FRAME : W%1").arg(i));
        QThread::msleep(3);
    }
    port.schedule().stop(id);
    QStringList expected;
    for (const auto &f : frames())
        expected << QStringLiteral("FRAME : ") + QString::fromLatin1(f.bytes);
    EXPECT_EQ(logLines(), expected);
}

TEST_F(FrameScheduleTest, WhatTheNextFramesCarryChangesWhileTheStreamRuns)
{
    StreamPlan plan;
    plan.kind = StreamPlan::Kind::Group;
    plan.periodMs = 14;
    plan.frames = {frame('A', 1)};
    plan.offsetsMs = {0};
    QList<int> sentValues;
    QObject context;
    plan.context = &context;
    plan.onSent = [&](int index, int value, double) {
        EXPECT_EQ(index, 0);
        sentValues << value;
    };
    const int id = port.schedule().start(plan);
    ASSERT_TRUE(eventually([&] { return sentValues.size() >= 3; }));
    port.schedule().setFrame(id, 0, frame('A', 2));
    ASSERT_TRUE(eventually([&] { return sentValues.contains(2) && sentValues.last() == 2 && sentValues.size() >= 6; }));
    port.schedule().stop(id);
    const auto sent = frames();
    const auto firstNew = std::find_if(sent.begin(), sent.end(), [](const Stamped &f) { return f.bytes == "A2"; });
    ASSERT_NE(firstNew, sent.end());
    EXPECT_TRUE(std::all_of(firstNew, sent.end(), [](const Stamped &f) { return f.bytes == "A2"; }));
}

TEST_F(FrameScheduleTest, GatesDecideEachFrameAtItsTime)
{
    struct Case
    {
        StreamGate gate;
        bool written;
        bool blockedLines;
    } cases[] = {
        {StreamGate::Open, true, false},
        {StreamGate::Silent, false, false},
        {StreamGate::Blocked, false, true},
    };
    for (const auto &c : cases) {
        port.written.clear();
        { std::lock_guard lock(_mutex); _log.clear(); _frames.clear(); }
        StreamPlan plan;
        plan.kind = StreamPlan::Kind::Sequence;
        plan.periodMs = 14;
        for (int i = 0; i < 5; ++i)
            plan.frames << frame('S', i);
        plan.gate = c.gate;
        plan.blockedLine = QStringLiteral("BLOCKED");
        bool finished = false, ranThrough = false;
        QObject context;
        plan.context = &context;
        plan.onFinished = [&](bool ran, const QString &) {
            finished = true;
            ranThrough = ran;
        };
        port.schedule().start(plan);
        ASSERT_TRUE(eventually([&] { return finished; }));
        EXPECT_TRUE(ranThrough);
        EXPECT_EQ(frames().size(), c.written ? 5 : 0) << int(c.gate);
        EXPECT_EQ(logLines().count(QStringLiteral("BLOCKED")), c.blockedLines ? 5 : 0) << int(c.gate);
    }
}

TEST_F(FrameScheduleTest, NothingIsWrittenOnceStoppedOrClosed)
{
    for (const bool close : {false, true}) {
        StreamPlan plan;
        plan.kind = StreamPlan::Kind::Group;
        plan.periodMs = 14;
        plan.frames = {frame('A', 1), frame('B', 2)};
        plan.offsetsMs = {0, 4};
        bool finished = false;
        QObject context;
        plan.context = &context;
        plan.onFinished = [&](bool ran, const QString &) {
            finished = true;
            EXPECT_FALSE(ran);
        };
        const int id = port.schedule().start(plan);
        ASSERT_TRUE(eventually([&] { return frames().size() >= 6; }));
        if (close)
            port.close();
        else
            port.schedule().stop(id);
        const auto count = frames().size();
        QTest::qWait(150);
        EXPECT_EQ(frames().size(), count) << (close ? "closed" : "stopped");
        EXPECT_TRUE(finished);
        EXPECT_FALSE(port.schedule().isRunning(id));
    }
    EXPECT_EQ(port.schedule().start(StreamPlan{StreamPlan::Kind::Group, 14, 0, {frame('A', 1)}}), 0)
        << "a closed port's schedule takes no streams";
}

TEST_F(FrameScheduleTest, AStallMidSequenceSendsTheNextFrameAtOnceAndTheRestAPeriodApart)
{
    StreamPlan plan;
    plan.kind = StreamPlan::Kind::Sequence;
    plan.periodMs = 14;
    for (int i = 0; i < 20; ++i)
        plan.frames << ScheduledFrame{QByteArray("S") + QByteArray::number(i), QString(), i};
    plan.sendFirstNow = true;
    bool finished = false, ranThrough = false;
    QObject context;
    plan.context = &context;
    plan.onFinished = [&](bool ran, const QString &) {
        finished = true;
        ranThrough = ran;
    };
    port.onWrite = [this, inner = port.onWrite](const QByteArray &bytes) {
        if (bytes == "S5")
            stallNextWriteMs = 60; // four periods
        inner(bytes);
    };
    port.schedule().start(plan);
    ASSERT_TRUE(eventually([&] { return finished; }));
    EXPECT_TRUE(ranThrough);
    const auto sent = frames();
    ASSERT_EQ(sent.size(), 20) << "every frame of the sequence goes out";
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(sent[i].bytes, QByteArray("S") + QByteArray::number(i));
    const auto spacing = gaps(sent, 'S');
    // No burst: however late the thread was, no two frames back to back (half a period allows for a
    // machine that holds the thread up between a frame's due time and its stamp).
    EXPECT_GE(*std::min_element(spacing.begin(), spacing.end()), 7.0);
    EXPECT_GE(spacing[5], 55.0) << "the stall itself";
    EXPECT_GE(sent.last().atMs - sent.first().atMs, 19 * 14 + 40.0) << "the sequence ends later instead";
}

TEST_F(FrameScheduleTest, AStallInAGroupSkipsTheMissedSlotsInsteadOfBursting)
{
    StreamPlan plan;
    plan.kind = StreamPlan::Kind::Group;
    plan.periodMs = 14;
    plan.frames = {frame('A', 1), frame('B', 2), frame('C', 3)};
    plan.offsetsMs = {0, 4, 8};
    const int id = port.schedule().start(plan);
    ASSERT_TRUE(eventually([&] { return frames().size() >= 9; }));
    stallNextWriteMs = 60;
    ASSERT_TRUE(eventually([&] { return gaps(frames(), 'A').size() >= 20; }));
    port.schedule().stop(id);
    const auto spacing = gaps(frames(), 'A');
    EXPECT_GE(*std::max_element(spacing.begin(), spacing.end()), 40.0) << "the slots of the stall are gone";
    // A slot goes out up to half a period late, the next one on time; the rest is the machine's
    // jitter between a frame's due time and its stamp here.
    EXPECT_GE(*std::min_element(spacing.begin(), spacing.end()), 3.5) << "never two commands back to back";
    expectNoMoreCommandsThanSlots('A');
}

TEST_F(FrameScheduleTest, ARefusedWriteIsLoggedAndTheStreamGoesOnOrEnds)
{
    for (const bool endOnError : {false, true}) {
        { std::lock_guard lock(_mutex); _log.clear(); _frames.clear(); }
        StreamPlan plan;
        plan.kind = StreamPlan::Kind::Sequence;
        plan.periodMs = 14;
        plan.frames = {frame('S', 0), frame('S', 1), frame('S', 2)};
        plan.writeFailedPrefix = QStringLiteral("write failed: ");
        plan.endOnWriteError = endOnError;
        bool finished = false;
        QString error;
        QObject context;
        plan.context = &context;
        plan.onFinished = [&](bool, const QString &e) {
            finished = true;
            error = e;
        };
        port.failNextWrite = true;
        port.schedule().start(plan);
        ASSERT_TRUE(eventually([&] { return finished; }));
        EXPECT_EQ(logLines().filter(QStringLiteral("write failed: write failed")).size(), 1);
        EXPECT_EQ(frames().size(), endOnError ? 0 : 2);
        EXPECT_EQ(error, endOnError ? QStringLiteral("write failed") : QString());
    }
}

// A writer that fails with something other than the port's own error (a driver's exception, anything
// thrown) is a refused write like any other: logged, the stream goes on or ends as it says, and the
// schedule can still be stopped and halted (nothing is left marked as being written).
TEST_F(FrameScheduleTest, AWriterThatThrowsAnythingIsARefusedWrite)
{
    struct Case
    {
        const char *what;
        std::function<void()> fail;
        const char *logged;
    } cases[] = {
        {"a standard exception", [] { throw std::runtime_error("driver fault"); }, "write failed: driver fault"},
        {"anything else", [] { throw 42; }, "write failed: unknown error"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        { std::lock_guard lock(_mutex); _log.clear(); _frames.clear(); }
        std::atomic<int> throws{0};
        port.onWrite = [&](const QByteArray &) {
            if (throws++ < 2)
                c.fail();
        };
        StreamPlan plan;
        plan.kind = StreamPlan::Kind::Group;
        plan.periodMs = 14;
        plan.frames = {frame('G', 0)};
        plan.offsetsMs = {0};
        plan.writeFailedPrefix = QStringLiteral("write failed: ");
        const int id = port.schedule().start(plan);
        ASSERT_TRUE(eventually([&] { return throws.load() > 4; }));
        EXPECT_EQ(logLines().filter(QString::fromUtf8(c.logged)).size(), 2);
        port.schedule().stop(id); // returns: no frame is left marked as in flight
        EXPECT_FALSE(port.schedule().isRunning(id));
    }
}

// A stream started on a halted schedule (the port closing, a pulled adapter) is told at once that it
// did not run, so whoever waits for its end does not wait for a time-out.
TEST_F(FrameScheduleTest, AStreamOnAHaltedScheduleIsToldAtOnce)
{
    port.schedule().halt();
    StreamPlan plan;
    plan.kind = StreamPlan::Kind::Sequence;
    plan.periodMs = 14;
    plan.frames = {frame('S', 0), frame('S', 1)};
    QObject context;
    plan.context = &context;
    std::optional<bool> ranThrough;
    plan.onFinished = [&](bool ran, const QString &) { ranThrough = ran; };
    EXPECT_EQ(port.schedule().start(plan), 0);
    ASSERT_TRUE(eventually([&] { return ranThrough.has_value(); }, 2000));
    EXPECT_FALSE(*ranThrough);
    EXPECT_TRUE(frames().isEmpty());
}

// Closing a stream's gate returns only once a frame of it that the link's thread is writing is out:
// from then on the bus belongs to whoever closed it.
TEST_F(FrameScheduleTest, ClosingTheGateWaitsForTheFrameInFlight)
{
    std::atomic<bool> inWrite{false};
    std::atomic<bool> release{false};
    std::atomic<bool> written{false};
    port.onWrite = [&](const QByteArray &) {
        if (written)
            return;
        inWrite = true;
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        written = true;
    };
    StreamPlan plan;
    plan.kind = StreamPlan::Kind::Group;
    plan.periodMs = 14;
    plan.frames = {frame('G', 0)};
    plan.offsetsMs = {0};
    const int id = port.schedule().start(plan);
    ASSERT_TRUE(eventually([&] { return inWrite.load(); }));
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        release = true;
    });
    port.schedule().setGate(id, StreamGate::Silent);
    EXPECT_TRUE(written.load()) << "the gate closed while its frame was still being written";
    releaser.join();
    const qsizetype after = frames().size();
    pump(60);
    EXPECT_EQ(frames().size(), after) << "nothing of a closed stream";
    port.schedule().stop(id);
}

// A port that lives on one thread (a network link) gets each due frame handed over to that thread.
// Frames still on their way there when the stream stops (or the port closes) are dropped: nothing
// of a stopped stream reaches the port.
TEST(FrameScheduleOnOneThread, FramesAreHandedOverInOrderAndNoneAfterStop)
{
    ScopedTimeScale scale(0.5);
    setLogSink([](const QString &) {});
    for (const bool close : {false, true}) {
        FakeSerialPort port; // writes only on this thread
        port.open();
        const QThread *const mine = QThread::currentThread();
        bool elsewhere = false;
        port.onWrite = [&](const QByteArray &) { elsewhere = elsewhere || QThread::currentThread() != mine; };
        StreamPlan plan;
        plan.kind = StreamPlan::Kind::Group;
        plan.periodMs = 14;
        plan.frames = {ScheduledFrame{"A", {}, 0}, ScheduledFrame{"B", {}, 0}};
        plan.offsetsMs = {0, 4};
        const int id = port.schedule().start(plan);
        ASSERT_TRUE(eventually([&] { return port.written.size() >= 6; }));
        EXPECT_FALSE(elsewhere);
        EXPECT_EQ(port.written.first(), "A");
        for (qsizetype i = 0; i + 1 < port.written.size(); ++i)
            EXPECT_FALSE(port.written[i] == "B" && port.written[i + 1] == "B") << "each B behind its A";

        // This thread is held up while frames fall due: they wait in its queue.
        QThread::msleep(40);
        const qsizetype before = port.written.size();
        ASSERT_GT(port.schedule().framesGiven(), before) << "frames are waiting to be written, or this tests nothing";
        if (close)
            port.close();
        else
            port.schedule().stop(id);
        pump(100);
        EXPECT_EQ(port.written.size(), before) << (close ? "closed" : "stopped");
    }
    // The same for a stream whose gate closes (a run took the bus): what waits in the queue is dropped.
    {
        FakeSerialPort port;
        port.open();
        StreamPlan plan;
        plan.kind = StreamPlan::Kind::Group;
        plan.periodMs = 14;
        plan.frames = {ScheduledFrame{"A", {}, 0}};
        plan.offsetsMs = {0};
        const int id = port.schedule().start(plan);
        ASSERT_TRUE(eventually([&] { return port.written.size() >= 2; }));
        QThread::msleep(40);
        const qsizetype before = port.written.size();
        ASSERT_GT(port.schedule().framesGiven(), before) << "frames are waiting to be written, or this tests nothing";
        port.schedule().setGate(id, StreamGate::Silent);
        pump(100);
        EXPECT_EQ(port.written.size(), before) << "gate closed";
        port.schedule().setGate(id, StreamGate::Open);
        ASSERT_TRUE(eventually([&] { return port.written.size() > before; })) << "and open again";
        port.close();
    }
    setLogSink({});
}

} // namespace
