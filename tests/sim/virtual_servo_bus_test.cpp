// The virtual bus through its port: asynchronous replies, addressing, baud rates, line faults,
// unplugging, and the IS THIS YOU controls.
#include "async/clock.h"
#include "catalog/servo_product_catalog.h"
#include "sim/virtual_serial_port.h"
#include "sim/virtual_servo_bus.h"
#include "sim_test_support.h"
#include "support/coro_test.h"
#include "support/fake_serial_port.h"

#include <gtest/gtest.h>

using namespace zelk;
using namespace zelk::simtest;

namespace {

// In these frames the fourth byte is the address, the fifth the order (0x16 is 22), then come two
// data bytes and the checksum. The reply carries 0x28, which is 40, the value a default servo
// starts with.
const QByteArray kGet22At1 = bytes({0x21, 0x05, 0x00, 0x01, 0x16, 0x00, 0x00, 0x2D});
const QByteArray kReply22At1 = bytes({0x22, 0x05, 0x00, 0x01, 0x16, 0x28, 0x00, 0xDD});
// Writes 10 over the default 40, so a test can tell from parameter 22 alone whether the frame
// reached the servo.
const QByteArray kSet22To10At1 = bytes({0x20, 0x05, 0x00, 0x01, 0x16, 0x0A, 0x00, 0xF7});
// Several tests send this request after a frame that must stay unanswered. Its reply shows that
// the line works and marks the point by which a wrong earlier reply would have shown up.
const QByteArray kGet22At3 = bytes({0x21, 0x05, 0x00, 0x03, 0x16, 0x00, 0x00, 0x2A});
const QByteArray kReply22At3 = bytes({0x22, 0x05, 0x00, 0x03, 0x16, 0x28, 0x00, 0xDA});
// Carries the position 0xEA60 (60000) for ID 1 as a whole and not for a single Sub ID, so the
// servos at 0x01 and 0x41 both take it.
const QByteArray kPositionId1At60000 = bytes({0xA4, 0x08, 0x01, 0x01, 0x01, 0x00, 0xEA, 0x60, 0x00, 0x00, 0x3A});
const QByteArray kMarker = bytes({0x55, 0xAA, 0x55});

// The default servos behind an open, configured, reading "VIRTUAL" port.
class BusFixture : public ::testing::Test
{
protected:
    // The probe is attached before reading starts so that it misses nothing, and the port runs at
    // 250000, the rate at which the default servos listen.
    void SetUp() override
    {
        populateDefaultServos(bus);
        port = provider.createPort(QStringLiteral("VIRTUAL"));
        ASSERT_TRUE(port);
        ASSERT_TRUE(port->open());
        port->configure(250000);
        probe.attach(*port);
        port->startReading();
    }

    // The address must belong to a servo on the bus at the time of the call. Addresses can change
    // during a test, so the servo is looked up anew each time.
    VirtualServo &servo(int address)
    {
        VirtualServo *s = bus.servoAt(address);
        EXPECT_NE(s, nullptr) << address;
        return *s;
    }

    // The order of the members matters. They are destroyed from the last to the first, so the port
    // goes before the probe attached to it, and the provider before the bus it points to.
    VirtualServoBus bus;
    VirtualBusPortProvider provider{&bus};
    PortProbe probe;
    std::unique_ptr<SerialPort> port;
};

} // namespace

// ---------------------------------------------------------------- provider and population

TEST(VirtualBusPortProvider, AddsVirtualAfterTheRealPorts)
{
    VirtualServoBus bus;
    // Without a base provider the virtual port is the only one, and another name gives no port at
    // all.
    VirtualBusPortProvider alone(&bus);
    EXPECT_EQ(alone.availablePorts(), QStringList{QStringLiteral("VIRTUAL")});
    EXPECT_EQ(alone.createPort(QStringLiteral("COM3")), nullptr);

    auto base = std::make_unique<test::FakePortProvider>();
    VirtualBusPortProvider withBase(&bus, std::move(base));
    EXPECT_EQ(withBase.availablePorts(),
              (QStringList{QStringLiteral("COM10"), QStringLiteral("COM3"), QStringLiteral("VIRTUAL")}));
    const auto real = withBase.createPort(QStringLiteral("COM3"));
    ASSERT_TRUE(real);
    EXPECT_EQ(real->name(), QStringLiteral("COM3"));
    // The type tells the two sources apart: a name the base provider knows must be opened there
    // and not be answered with a virtual port.
    EXPECT_EQ(dynamic_cast<VirtualSerialPort *>(real.get()), nullptr);
    const auto virtualPort = withBase.createPort(QStringLiteral("VIRTUAL"));
    ASSERT_TRUE(virtualPort);
    EXPECT_NE(dynamic_cast<VirtualSerialPort *>(virtualPort.get()), nullptr);
}

TEST(VirtualServoBus, DefaultPopulation)
{
    VirtualServoBus bus;
    populateDefaultServos(bus);
    // The addresses 0x01 and 0x41 share ID 1 and differ in the Sub ID, which sits in the top two
    // bits: 0x41 is 1 + 0x40, so Sub ID 2.
    struct Expected
    {
        int address;
        bool foc;
    } expected[] = {{0x01, true}, {0x41, true}, {0x03, false}};
    ASSERT_EQ(bus.servos().size(), 3);
    for (const auto &e : expected) {
        VirtualServo *s = bus.servoAt(e.address);
        ASSERT_NE(s, nullptr) << e.address;
        EXPECT_EQ(s->hasFoc(), e.foc) << e.address;
        EXPECT_TRUE(servoModelName(s->productCode()).has_value()) << e.address;
        EXPECT_NE(s->version(), 0) << e.address;
    }
    // The IS THIS YOU tests rely on this layout: two servos move together on one surface while the
    // third stays out of it.
    EXPECT_EQ(bus.servoAt(0x01)->surface(), bus.servoAt(0x41)->surface());
    EXPECT_NE(bus.servoAt(0x01)->surface(), bus.servoAt(0x03)->surface());
}

// ---------------------------------------------------------------- replies

TEST_F(BusFixture, RepliesArriveAfterTheWriteReturns)
{
    // Even with zero latency nothing may arrive from inside write(), so a caller can start to wait
    // for the reply after the write has returned.
    for (bool zero : {false, true}) {
        probe.clear();
        bus.setZeroLatency(zero);
        port->write(kGet22At1);
        EXPECT_TRUE(probe.received.isEmpty()) << zero;
        ASSERT_TRUE(probe.waitForFrames(1)) << zero;
        EXPECT_EQ(probe.frames, QList<QByteArray>{kReply22At1}) << zero;
    }
}

TEST_F(BusFixture, FramesGoOnlyToTheMatchingAddress)
{
    port->write(bytes({0x21, 0x05, 0x00, 0x02, 0x16, 0x00, 0x00, 0xA5})); // nobody at ID 2
    port->write(bytes({0x21, 0x05, 0x00, 0x41, 0x16, 0x00, 0x00, 0xCD}));
    port->write(kGet22At3);
    ASSERT_TRUE(probe.waitForFrames(2));
    // The whole list is compared, so a reply from the empty address or a change in the order of
    // the replies would fail here.
    EXPECT_EQ(probe.frames, (QList<QByteArray>{bytes({0x22, 0x05, 0x00, 0x41, 0x16, 0x28, 0x00, 0x3D}), kReply22At3}));
}

TEST_F(BusFixture, ARemovedServoFallsSilent)
{
    ASSERT_TRUE(bus.removeServo(0x03));
    EXPECT_EQ(bus.servoAt(0x03), nullptr);
    // The removed servo is asked first. If it still answered, its reply would come before the one
    // from 0x01 and spoil the list.
    port->write(kGet22At3);
    port->write(kGet22At1);
    ASSERT_TRUE(probe.waitForFrames(1));
    EXPECT_EQ(probe.frames, QList<QByteArray>{kReply22At1});
}

TEST_F(BusFixture, TheServoWithoutFocAnswersFocOrdersWithOrderSix)
{
    // 0xB0 is 176, an order that needs FOC. The refusal comes as order 6 and names the refused
    // order in its first data byte.
    port->write(bytes({0x21, 0x05, 0x00, 0x03, 0xB0, 0x00, 0x00, 0x0D}));
    ASSERT_TRUE(probe.waitForFrames(1));
    EXPECT_EQ(probe.frames[0], bytes({0x22, 0x05, 0x00, 0x03, 0x06, 0xB0, 0x00, 0x25}));
}

TEST_F(BusFixture, PositionCommandsMoveEveryServoOfTheIdWithoutReply)
{
    port->write(kPositionId1At60000);
    // The target changes within write() itself; only replies and the motion need the event loop.
    // That is why it can be read here without waiting.
    EXPECT_EQ(servo(0x01).targetPosition(), 60000);
    EXPECT_EQ(servo(0x41).targetPosition(), 60000);
    // ID 3 was not addressed, so its servo stays at 32768, the centre of the range from 0 to
    // 65535.
    EXPECT_EQ(servo(0x03).targetPosition(), 32768);
    port->write(kGet22At3);
    ASSERT_TRUE(probe.waitForFrames(1));
    EXPECT_EQ(probe.frames, QList<QByteArray>{kReply22At3}) << "the position command got no reply";
}

TEST_F(BusFixture, PositionFollowsOnTheClock)
{
    port->write(kPositionId1At60000);
    // The GET below must wait until the motion is over, or it would report some position on the
    // way. At the end it reads 0xEA60, high byte first, which is 60000.
    ASSERT_TRUE(pumpUntil([&] { return servo(0x01).position(Clock::nowMs()) == 60000; }));
    port->write(bytes({0x21, 0x05, 0x00, 0x01, 0x20, 0x00, 0x00, 0x22}));
    ASSERT_TRUE(probe.waitForFrames(1));
    EXPECT_EQ(probe.frames[0], bytes({0x22, 0x05, 0x00, 0x01, 0x20, 0xEA, 0x60, 0x92}));
}

TEST_F(BusFixture, RecordsTheFramesTheAdapterWrote)
{
    QList<QByteArray> signalled;
    QObject::connect(&bus, &VirtualServoBus::frameWritten, [&](const QByteArray &f) { signalled.append(f); });
    // The first write holds one whole frame and three bytes of the next, the second write the
    // other five. The bus has to find the frame borders itself and keep the unfinished part
    // between writes.
    port->write(kGet22At1 + kSet22To10At1.left(3));
    port->write(kSet22To10At1.mid(3));
    EXPECT_EQ(bus.writtenFrames(), (QList<QByteArray>{kGet22At1, kSet22To10At1}));
    EXPECT_EQ(signalled, bus.writtenFrames());
    // The raw bytes are recorded next to the frames and do not show where one write ended.
    EXPECT_EQ(bus.writtenBytes(), kGet22At1 + kSet22To10At1);
    EXPECT_EQ(servo(0x01).parameter(22), 10) << "a frame split over two writes still reaches the servo";
}

TEST_F(BusFixture, InjectedBytesArriveAsTheyAre)
{
    bus.injectBytes(kMarker);
    // The wait counts bytes and not frames, because the marker is not a complete frame.
    ASSERT_TRUE(probe.waitForBytes(3));
    EXPECT_EQ(probe.received, kMarker);
}

TEST_F(BusFixture, BytesWaitInTheDriverWhileNobodyReads)
{
    port->stopReading();
    port->write(kGet22At1);
    // Gives the reply time to reach the port, so that the silence below comes from the stopped
    // reader and not from a reply still on its way.
    test::pump(30);
    EXPECT_TRUE(probe.received.isEmpty());
    // Reading again delivers what was held back; the request is not repeated.
    port->startReading();
    ASSERT_TRUE(probe.waitForFrames(1));
    EXPECT_EQ(probe.frames[0], kReply22At1);
}

TEST_F(BusFixture, ServosAnsweringTogetherCollide)
{
    // A second servo at an address already in use is allowed, and it makes two servos answer the
    // same request at the same time.
    bus.addServo(0x01, 0x290, 0x0102, true);
    port->write(kGet22At1);
    port->write(kGet22At3);
    ASSERT_TRUE(probe.waitForFrames(1));
    EXPECT_EQ(probe.frames, QList<QByteArray>{kReply22At3});
    // The two overlapping replies take up the room of one, 8 bytes, and the good reply adds 8
    // more. Without the overlap there would be 24.
    EXPECT_EQ(probe.received.size(), 16) << "the colliding replies still put bytes on the line";
}

// ---------------------------------------------------------------- baud rates

TEST_F(BusFixture, AServoDoesNotUnderstandAnotherBaudRate)
{
    // At the wrong rate the frame is lost without an error: the write succeeds, but the servo
    // keeps its 40. The same bytes at the right rate set 10.
    port->configure(115200);
    port->write(kSet22To10At1);
    EXPECT_EQ(servo(0x01).parameter(22), 40);
    port->configure(250000);
    port->write(kSet22To10At1);
    EXPECT_EQ(servo(0x01).parameter(22), 10);
}

TEST_F(BusFixture, AServoAtItsOwnRateAnswersOnlyAtThatRate)
{
    // Only this servo changes its rate. The others stay at 250000, so no single port setting
    // reaches the whole bus any more.
    servo(0x01).setBaudRate(500000);
    port->write(kGet22At1);
    port->write(kGet22At3);
    ASSERT_TRUE(probe.waitForFrames(1));
    EXPECT_EQ(probe.frames, QList<QByteArray>{kReply22At3});
    // Empties the probe so that the next wait does not count the frame already received.
    probe.clear();
    port->configure(500000);
    port->write(kGet22At1);
    ASSERT_TRUE(probe.waitForFrames(1));
    EXPECT_EQ(probe.frames, QList<QByteArray>{kReply22At1});
}

TEST_F(BusFixture, RepliesReachAPortAtAnotherRateGarbled)
{
    port->write(kGet22At1);
    // The request went out at 250000 and was understood; only the reply meets the new rate. Its 8
    // bytes are then sampled twice as fast, 8 * 500000 / 250000 = 16, and none of them form a
    // valid frame.
    port->configure(500000); // before the reply arrives
    ASSERT_TRUE(probe.waitForBytes(1));
    EXPECT_TRUE(probe.frames.isEmpty());
    EXPECT_EQ(probe.received.size(), 16) << "twice the rate sees about twice the bytes";
}

// ---------------------------------------------------------------- line faults

TEST_F(BusFixture, SplitRepliesArriveInPiecesIntact)
{
    LineFaults faults;
    // A chance of 1.0 makes the fault certain, so the test does not depend on the random seed.
    faults.splitChance = 1.0;
    bus.setLineFaults(faults);
    port->write(kGet22At1);
    ASSERT_TRUE(probe.waitForFrames(1));
    // More than one chunk proves the split, and the joined bytes prove that nothing was lost or
    // reordered by it.
    EXPECT_GT(probe.chunks.size(), 1);
    EXPECT_EQ(probe.received, kReply22At1);
}

TEST_F(BusFixture, CorruptedRepliesFailTheirChecksum)
{
    LineFaults faults;
    faults.corruptByteChance = 1.0;
    bus.setLineFaults(faults);
    port->write(kGet22At1);
    // Corruption changes bytes but not their number, so all 8 can be waited for although no frame
    // will ever be complete and valid.
    ASSERT_TRUE(probe.waitForBytes(8));
    EXPECT_TRUE(probe.frames.isEmpty());
    EXPECT_NE(probe.received, kReply22At1);
}

TEST_F(BusFixture, DroppedBytesAndRepliesNeverArrive)
{
    struct Case
    {
        const char *what;
        // A pointer to the member lets both faults run through the same steps, each with the other
        // one left at its default.
        double LineFaults::*chance;
    } cases[] = {{"bytes", &LineFaults::dropByteChance}, {"replies", &LineFaults::dropReplyChance}};
    for (const auto &c : cases) {
        probe.clear();
        // Puts the old value back, since the previous case left 10 there and the last check would
        // then pass without a write.
        servo(0x01).setParameter(22, 40);
        LineFaults faults;
        faults.*(c.chance) = 1.0;
        bus.setLineFaults(faults);
        port->write(kSet22To10At1);
        bus.injectBytes(kMarker); // queued behind the reply on the line
        ASSERT_TRUE(probe.waitForBytes(3)) << c.what;
        // The marker arrives whole even with every reply byte dropped, so line faults do not touch
        // injected bytes. That makes it a dependable end mark.
        EXPECT_EQ(probe.received, kMarker) << c.what;
        EXPECT_EQ(servo(0x01).parameter(22), 10) << c.what << ": the servo still acted";
    }
}

TEST_F(BusFixture, EchoBringsTheAdaptersFrameBackBeforeTheReply)
{
    LineFaults faults;
    faults.echo = true;
    bus.setLineFaults(faults);
    port->write(kGet22At1);
    ASSERT_TRUE(probe.waitForFrames(2));
    // An adapter on a one-wire line hears itself, so code that waits for a reply must first get
    // past its own frame.
    EXPECT_EQ(probe.frames, (QList<QByteArray>{kGet22At1, kReply22At1}));
}

TEST(VirtualServoBus, TheSeedRepeatsTheFaults)
{
    // Each run has its own bus, port and probe, so the seed is the only thing that differs between
    // runs.
    const auto run = [](std::uint32_t seed) {
        VirtualServoBus bus;
        populateDefaultServos(bus);
        bus.setZeroLatency(true);
        LineFaults faults;
        faults.seed = seed;
        faults.splitChance = 0.5;
        faults.corruptByteChance = 0.2;
        faults.dropByteChance = 0.1;
        bus.setLineFaults(faults);
        VirtualSerialPort port(&bus);
        PortProbe probe;
        probe.attach(port);
        port.open();
        port.configure(250000);
        port.startReading();
        for (int i = 0; i < 20; ++i)
            port.write(kGet22At1);
        // With bytes dropped and corrupted at random, the number of frames or bytes to wait for is
        // unknown. The marker is queued last and arrives unharmed, so it shows that all replies
        // are through.
        bus.injectBytes(kMarker);
        EXPECT_TRUE(pumpUntil([&] { return probe.received.endsWith(kMarker); }));
        // The chunks are compared and not the joined bytes, so the places where replies were split
        // have to repeat as well.
        return probe.chunks;
    };
    const auto first = run(7);
    EXPECT_EQ(run(7), first);
    EXPECT_NE(run(8), first);
}

// ---------------------------------------------------------------- unplugging and failed writes

TEST_F(BusFixture, UnplugEndsTheReaderAndFailsWrites)
{
    // Leaves a reply on its way, so the unplugging has something to lose.
    port->write(kGet22At1);
    bus.unplug();
    EXPECT_THROW(port->write(kGet22At1), SerialError);
    // The reader ends once and with an error, which is how a waiting caller learns that the port
    // is gone.
    ASSERT_TRUE(pumpUntil([&] { return probe.readFinished == 1; }));
    EXPECT_EQ(probe.readFailed, 1);
    EXPECT_TRUE(probe.received.isEmpty()) << "the reply on its way was lost";

    auto another = provider.createPort(QStringLiteral("VIRTUAL"));
    // While unplugged, a new port can be created but not opened, and open() says so by its result
    // and not by an exception.
    EXPECT_FALSE(another->open());
    bus.plugIn();
    EXPECT_THROW(port->write(kGet22At1), SerialError) << "the old handle stays dead";
    // Only closing and opening brings the port back. The rate and the reader are then set up
    // again, as for a new port.
    port->close();
    ASSERT_TRUE(port->open());
    port->configure(250000);
    port->startReading();
    port->write(kGet22At1);
    ASSERT_TRUE(probe.waitForFrames(1));
    EXPECT_EQ(probe.frames[0], kReply22At1);
}

TEST_F(BusFixture, FailNextWriteFailsOnce)
{
    bus.failNextWrite();
    EXPECT_THROW(port->write(kSet22To10At1), SerialError);
    // The failed write never reached the servo. The fault is used up by it, and the same frame
    // gets through on the next try.
    EXPECT_EQ(servo(0x01).parameter(22), 40);
    port->write(kSet22To10At1);
    EXPECT_EQ(servo(0x01).parameter(22), 10);
}

// ---------------------------------------------------------------- IS THIS YOU

namespace {
// In these frames 0x5A is the session key, the first data byte the target ID 7 and the second the
// step, with 0 for the start. An answer carries the servo's new address: step 1 gives 0x07, step 2
// gives 0x47, which is ID 7 Sub ID 2.
const QByteArray kStart = bytes({0x20, 0x05, 0x5A, 0x00, 0x2D, 0x07, 0x00, 0xC6});
const QByteArray kStep1 = bytes({0x20, 0x05, 0x5A, 0x00, 0x2D, 0x07, 0x01, 0x98});
const QByteArray kStep2 = bytes({0x20, 0x05, 0x5A, 0x00, 0x2D, 0x07, 0x02, 0x7A});
const QByteArray kStep3 = bytes({0x20, 0x05, 0x5A, 0x00, 0x2D, 0x07, 0x03, 0x24});
const QByteArray kAnswer1 = bytes({0x22, 0x05, 0x5A, 0x07, 0x2D, 0x07, 0x01, 0x64});
const QByteArray kAnswer2 = bytes({0x22, 0x05, 0x5A, 0x47, 0x2D, 0x07, 0x02, 0x66});
} // namespace

TEST_F(BusFixture, InteractiveSurfaceAnswersOneServoPerStepInSubIdOrder)
{
    ScopedTimeScale fast(0.02); // the 1.5 s of moving the surface add nothing here
    // In this mode the bus plays the user who moves the surface and answers each step by itself,
    // so the test never calls answerIsThisYou().
    bus.setInteractive(true);
    port->write(kStart);
    port->write(kStep1);
    ASSERT_TRUE(probe.waitForFrames(1));
    EXPECT_EQ(probe.frames[0], kAnswer1);
    port->write(kStep2);
    ASSERT_TRUE(probe.waitForFrames(2));
    EXPECT_EQ(probe.frames[1], kAnswer2);
    port->write(kStep3);
    test::pump(100); // longer than the scaled answer delay: the surface has no third servo
    EXPECT_EQ(probe.frames.size(), 2);
    // Both servos now live at ID 7: the one from 0x01 as Sub ID 1 and the one from 0x41 as Sub ID
    // 2.
    EXPECT_NE(bus.servoAt(0x07), nullptr);
    EXPECT_NE(bus.servoAt(0x47), nullptr);
    EXPECT_NE(bus.servoAt(0x03), nullptr) << "the other surface was not touched";
}

TEST_F(BusFixture, IsThisYouWaitsForTheTestToMoveAServo)
{
    port->write(kStart);
    port->write(kStep1);
    test::pump(30);
    EXPECT_TRUE(probe.received.isEmpty()) << "nobody moved the surface";
    // The servo comes from Sub ID 2 but answers step 1, so it becomes 0x07 and not 0x47: the new
    // Sub ID follows the step and not the old address.
    EXPECT_TRUE(bus.answerIsThisYou(0x41));
    ASSERT_TRUE(probe.waitForFrames(1));
    EXPECT_EQ(probe.frames[0], bytes({0x22, 0x05, 0x5A, 0x07, 0x2D, 0x07, 0x01, 0x64}))
        << "any servo that heard the step may answer it";
    // The servo that moved to 0x07 keeps its surface, and the one that did not answer is still at
    // 0x01.
    EXPECT_EQ(bus.servoAt(0x07)->surface(), bus.servoAt(0x01)->surface());
}

// An answer needs a servo at the address, a started session and a step after the start. The three
// refusals take away one of these at a time.
TEST_F(BusFixture, IsThisYouAnswerNeedsAStepHeard)
{
    EXPECT_FALSE(bus.answerIsThisYou(0x01)) << "no session";
    port->write(kStart);
    EXPECT_FALSE(bus.answerIsThisYou(0x01)) << "no step yet";
    EXPECT_FALSE(bus.answerIsThisYou(0x3F)) << "no servo there";
}

TEST_F(BusFixture, IsThisYouControlledAnswersReachThePort)
{
    // A wrong answer can be asked for in the call or set as the servo's failure mode. The last
    // case calls for a correct answer and still gets the one for the previous step, byte for byte
    // the same as in the second case.
    struct Case
    {
        const char *what;
        IsThisYouAnswer how;
        FailureMode mode;
        QByteArray answer;
        int addressAfter;
    } cases[] = {
        {"answer now", IsThisYouAnswer::Correct, FailureMode::None, kAnswer1, 0x07},
        {"previous k", IsThisYouAnswer::PreviousStep, FailureMode::None,
         bytes({0x22, 0x05, 0x5A, 0x01, 0x2D, 0x07, 0x00, 0x33}), 0x01},
        {"another key", IsThisYouAnswer::OtherKey, FailureMode::None,
         bytes({0x22, 0x05, 0x5B, 0x01, 0x2D, 0x07, 0x01, 0xA0}), 0x01},
        {"failure mode: previous step", IsThisYouAnswer::Correct, FailureMode::AnswerWithPreviousStep,
         bytes({0x22, 0x05, 0x5A, 0x01, 0x2D, 0x07, 0x00, 0x33}), 0x01},
    };
    for (const auto &c : cases) {
        // A new bus for each case, because a correct answer moves the servo and ends its part in
        // the session.
        VirtualServoBus line;
        VirtualServo &servo = line.addServo(0x01, 0x290, 0x0102, true);
        servo.setFailureMode(c.mode);
        VirtualSerialPort adapter(&line);
        PortProbe heard;
        heard.attach(adapter);
        ASSERT_TRUE(adapter.open());
        adapter.configure(250000);
        adapter.startReading();
        // Start and step go out in one write; the bus separates them, and the servo handles the
        // start first.
        adapter.write(kStart + kStep1);
        ASSERT_TRUE(line.answerIsThisYou(0x01, c.how)) << c.what;
        ASSERT_TRUE(heard.waitForFrames(1)) << c.what;
        EXPECT_EQ(heard.frames[0], c.answer) << c.what;
        // Only the correct answer changes the address. After a wrong one the servo must still be
        // found at 0x01.
        EXPECT_EQ(servo.address(), c.addressAfter) << c.what;
    }
}
