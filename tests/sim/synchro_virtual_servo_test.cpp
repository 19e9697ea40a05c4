// The virtual FOC servos learn: clearing, the learning flag, the table built from the sweeps they
// hear, chunked read-back, and the named ways they fail.
#include "hub/home_page_state.h"
#include "log.h"
#include "sim/virtual_serial_port.h"
#include "sim/virtual_servo_bus.h"
#include "support/coro_test.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace zelk;
using namespace zelk::test;

namespace {

std::optional<QString> text(const char *s) { return QString::fromLatin1(s); }

class LearningOnBus : public ::testing::Test
{
protected:
    void SetUp() override
    {
        setLogSink([](const QString &) {});
        bus.setZeroLatency(true);
        populateDefaultServos(bus);
        ASSERT_TRUE(hub._connectToPort(QStringLiteral("VIRTUAL")));
    }
    void TearDown() override { setLogSink({}); }

    bool set(int address, int order, int value) { return runTask(hub.sendSetCommandAndWaitAtAddress(address, order, value)); }
    std::optional<QString> read(int address, int order) { return runTask(hub.readParameterAtAddress(address, order)); }

    // 215 raw position commands from one position to another, as a sweep sends them.
    void sweep(int from, int to)
    {
        hub._setSynchroBusy(true);
        hub._setSynchroA4Allowed(true);
        for (int i = 0; i <= 214; ++i)
            hub.sendA4PositionRaw(0x01, static_cast<int>(std::lround(from + (to - from) * i / 214.0)));
        hub._setSynchroBusy(false);
        pump(5);
    }

    // The whole table in chunks, or none when a chunk does not come.
    std::optional<QList<double>> readTable(int address)
    {
        QList<double> table;
        while (table.size() < 1024) {
            const auto chunk = runTask(hub.readSynchroTableChunkAtAddress(address, static_cast<int>(table.size())));
            if (!chunk || chunk->isEmpty())
                return std::nullopt;
            table.append(*chunk);
        }
        return table;
    }

    ScopedTimeScale fast{0.2};
    VirtualServoBus bus;
    VirtualBusPortProvider provider{&bus};
    HomePageState hub{&provider};
};

} // namespace

TEST_F(LearningOnBus, ServosLearnFromTheSweepTheyHearWhileLearningIsOn)
{
    for (int address : {0x01, 0x41}) {
        EXPECT_TRUE(set(address, 0xC0, 1));
        EXPECT_TRUE(set(address, 0x2A, 1));
        EXPECT_EQ(read(address, 0x2A), text("1"));
    }
    // 20000 / 16 = 1250 -> entry 312.5; 40000 / 16 = 2500 -> entry 625.
    sweep(20000, 40000);
    for (int address : {0x01, 0x41}) {
        EXPECT_TRUE(set(address, 0x2A, 0));
        EXPECT_EQ(read(address, 0x2A), text("0"));
    }
    sweep(60000, 0); // heard while not learning: changes nothing

    const auto master = readTable(0x01);
    const auto slave = readTable(0x41);
    ASSERT_TRUE(master && slave);
    ASSERT_EQ(master->size(), 1024);
    ASSERT_EQ(slave->size(), 1024);
    // The master is the reference: no correction across the swept part.
    for (int i : {313, 400, 500, 625})
        EXPECT_NEAR(master->at(i), 4 * i, 0.05) << i;
    // The slave sits a little off, and not by a constant amount.
    for (int i : {313, 500, 625})
        EXPECT_NEAR(slave->at(i), 4 * i + 6 + 0.03 * (4 * i - 2048), 0.06) << i;
    EXPECT_GT(std::abs((slave->at(625) - 2500) - (slave->at(313) - 1252)), 3.0);
    // Outside the swept part the table stays flat at the nearest learned entry.
    EXPECT_DOUBLE_EQ(master->at(0), master->at(313));
    EXPECT_DOUBLE_EQ(master->at(1023), master->at(625));
    EXPECT_DOUBLE_EQ(slave->at(100), slave->at(313));

    // Clearing forgets: the table is the diagonal again.
    EXPECT_TRUE(set(0x41, 0xC0, 1));
    const auto cleared = readTable(0x41);
    ASSERT_TRUE(cleared);
    EXPECT_DOUBLE_EQ(cleared->at(500), 2000.0);
    EXPECT_DOUBLE_EQ(cleared->at(1023), 4092.0);
}

TEST_F(LearningOnBus, ChunksCarryUpTo27ValuesAndTheLastOneTheRest)
{
    const auto first = runTask(hub.readSynchroTableChunkAtAddress(0x41, 0));
    const auto last = runTask(hub.readSynchroTableChunkAtAddress(0x41, 999));
    ASSERT_TRUE(first && last);
    EXPECT_EQ(first->size(), 27);
    EXPECT_EQ(last->size(), 25);
    EXPECT_DOUBLE_EQ(last->back(), 4092.0);
}

TEST_F(LearningOnBus, ServoWithoutFocAnswersLearningWithOrder6)
{
    EXPECT_EQ(read(0x03, 0x2A), text("Unsupported"));
    EXPECT_FALSE(set(0x03, 0x2A, 1));
    EXPECT_FALSE(set(0x03, 0xC0, 1));
    EXPECT_EQ(runTask(hub.readSynchroTableChunkAtAddress(0x03, 0)), std::nullopt);
}

TEST_F(LearningOnBus, LearningFlagFaults)
{
    struct Case
    {
        const char *what;
        SynchroFault fault;
        const char *afterFirstSet;
        const char *afterSecondSet;
    } cases[] = {
        {"well", SynchroFault::None, "1", "1"},
        {"never confirms", SynchroFault::NeverConfirmsLearning, "0", "0"},
        {"confirms on the second SET", SynchroFault::ConfirmsOnSecondSet, "0", "1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        bus.servoAt(0x41)->synchro().setFault(c.fault);
        // The SET itself is always acknowledged.
        EXPECT_TRUE(set(0x41, 0x2A, 1));
        EXPECT_EQ(read(0x41, 0x2A), text(c.afterFirstSet));
        EXPECT_TRUE(set(0x41, 0x2A, 1));
        EXPECT_EQ(read(0x41, 0x2A), text(c.afterSecondSet));
        // Switching off always works, and starts the count again.
        EXPECT_TRUE(set(0x41, 0x2A, 0));
        EXPECT_EQ(read(0x41, 0x2A), text("0"));
    }
}

TEST_F(LearningOnBus, SpoiledChunksAreIgnoredAndTheRetryLoads)
{
    for (auto fault : {SynchroFault::ChunkCountTooLarge, SynchroFault::ChunkWrongLength, SynchroFault::ChunkWrongOffset}) {
        SCOPED_TRACE(static_cast<int>(fault));
        bus.servoAt(0x41)->synchro().setFault(fault);
        for (int offset : {27 * static_cast<int>(fault), 999}) {
            EXPECT_EQ(runTask(hub.readSynchroTableChunkAtAddress(0x41, offset)), std::nullopt);
            const auto retry = runTask(hub.readSynchroTableChunkAtAddress(0x41, offset));
            ASSERT_TRUE(retry);
            EXPECT_EQ(retry->size(), std::min(27, 1024 - offset));
            EXPECT_DOUBLE_EQ(retry->front(), 4.0 * offset);
        }
    }
}

TEST_F(LearningOnBus, TableThatNeverLoads)
{
    bus.servoAt(0x41)->synchro().setFault(SynchroFault::TableNeverLoads);
    for (int attempt = 0; attempt < 3; ++attempt)
        EXPECT_EQ(runTask(hub.readSynchroTableChunkAtAddress(0x41, 0)), std::nullopt);
    EXPECT_TRUE(runTask(hub.readSynchroTableChunkAtAddress(0x01, 0)).has_value());
}

TEST_F(LearningOnBus, InteractiveSurfaceIsFoundElsewhereUntilItIsCommanded)
{
    bus.setInteractive(true);
    // Nobody can move a virtual surface by hand: each look finds it at Upper, then at Lower.
    EXPECT_EQ(read(0x01, 0x20), text("44768"));
    EXPECT_EQ(read(0x01, 0x20), text("20768"));
    EXPECT_EQ(read(0x01, 0x20), text("44768"));
    // Once the servo holds a commanded position it stays where it was sent.
    hub.sendA4PositionRaw(0x01, 30000);
    pump(600);
    EXPECT_EQ(read(0x01, 0x20), text("30000"));
    EXPECT_EQ(read(0x01, 0x20), text("30000"));
}
