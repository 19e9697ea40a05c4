// The real hub talking to the virtual bus through the port provider, as the program does with
// --virtual-bus.
#include "hub/home_page_state.h"
#include "log.h"
#include "sim/virtual_serial_port.h"
#include "sim/virtual_servo_bus.h"
#include "sim_test_support.h"
#include "support/coro_test.h"
#include "support/fake_serial_port.h"

#include <gtest/gtest.h>

using namespace zelk;
using namespace zelk::test;

namespace {

// Wraps the expected text in an optional so it compares directly with what a read returns. A read
// that got no reply gives std::nullopt, which is different from any text, even "Unsupported".
std::optional<QString> text(const char *s) { return QString::fromLatin1(s); }

// The default servos; the hub connected to "VIRTUAL".
class HubOnBus : public ::testing::Test
{
protected:
    void SetUp() override
    {
        setLogSink([](const QString &) {});
        populateDefaultServos(bus);
        ASSERT_TRUE(hub._connectToPort(QStringLiteral("VIRTUAL")));
    }
    void TearDown() override { setLogSink({}); }

    // These three are built top to bottom and destroyed bottom to top. The provider holds a
    // pointer to the bus and the hub one to the provider, so the hub has to go first; keep this
    // order.
    VirtualServoBus bus;
    VirtualBusPortProvider provider{&bus};
    HomePageState hub{&provider};
};

class HubRoundTrip : public HubOnBus, public ::testing::WithParamInterface<bool>
{
};

} // namespace

TEST_P(HubRoundTrip, ReadsWritesAndSaves)
{
    bus.setZeroLatency(GetParam());
    EXPECT_EQ(hub._getAvailableComPorts(), QStringList{QStringLiteral("VIRTUAL")});
    EXPECT_EQ(runTask(hub.readParameter(22)), text("40"));
    EXPECT_TRUE(runTask(hub.sendSetCommandAndWait(22, -5)));
    EXPECT_EQ(runTask(hub.readParameter(22)), text("-5"));
    // The servo keeps a negative value as its low byte: 256 - 5 = 251 = 0xFB. The hub turns it
    // back into "-5" when it reads.
    EXPECT_EQ(bus.servoAt(0x01)->parameter(22), 0xFB);

    EXPECT_TRUE(runTask(hub.sendSetCommandAndWait(17, 300)));
    EXPECT_EQ(runTask(hub.readNeutral()), std::optional<int>(300));
    // Setting a value and saving it are separate commands. Label 5 is the one that puts order 17
    // into the saved store, which savedParameter() reads apart from the working value.
    EXPECT_TRUE(runTask(hub.sendParamWriteLabelAndWaitAtAddress(0x01, 5)));
    EXPECT_EQ(bus.servoAt(0x01)->savedParameter(17), 300);

    EXPECT_EQ(runTask(hub.readParameter(176)), text("0.500"));
    // readParameter() asks the selected servo, here 3, which replies that it lacks order 176. The
    // next read names 0x41 itself and so does not depend on the selection.
    hub._setSelectedServoAddress(0x03);
    EXPECT_EQ(runTask(hub.readParameter(176)), text("Unsupported"));
    EXPECT_EQ(runTask(hub.readParameterAtAddress(0x41, 181)), text("-1.250"));
}

INSTANTIATE_TEST_SUITE_P(WireTimeAndZeroLatency, HubRoundTrip, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "ZeroLatency" : "WireTime"; });

// ---------------------------------------------------------------- failure modes, walked through

TEST_F(HubOnBus, NoReplyTimesOutAlthoughTheServoActed)
{
    bus.setFailureMode(FailureMode::NoReply);
    EXPECT_EQ(runTask(hub.readParameter(22)), std::nullopt);
    // A false result means only that no confirmation came. The value 10 has still reached the
    // servo, as the next line shows, so callers cannot take false to mean "unchanged".
    EXPECT_FALSE(runTask(hub.sendSetCommandAndWait(22, 10)));
    EXPECT_EQ(bus.servoAt(0x01)->parameter(22), 10);
}

TEST_F(HubOnBus, ReplyOnlyOnRetryAnswersTheSecondAsking)
{
    bus.setFailureMode(FailureMode::ReplyOnlyOnRetry);
    // The first asking is lost and the same request sent again gets its answer. Order 23 is then a
    // different request, so its first asking is lost too.
    EXPECT_EQ(runTask(hub.readParameter(22)), std::nullopt);
    EXPECT_EQ(runTask(hub.readParameter(22)), text("40"));
    EXPECT_EQ(runTask(hub.readParameter(23)), std::nullopt) << "a new request is lost again";
}

TEST_F(HubOnBus, BadChecksumRepliesAreDropped)
{
    bus.setFailureMode(FailureMode::BadChecksum);
    EXPECT_EQ(runTask(hub.readParameter(22)), std::nullopt);
    bus.setFailureMode(FailureMode::None);
    // The same order is read again once replies are good, which shows that the dropped reply left
    // nothing behind to disturb the next request.
    EXPECT_EQ(runTask(hub.readParameter(22)), text("40"));
}

TEST_F(HubOnBus, AnswerWithThePreviousStepFeedsStreamsButCompletesNothing)
{
    QStringList holdingGain;
    // Each request is answered with the reply to the one before it. While order 23 is awaited, the
    // reply for order 22 arrives: the stream passes on its "40", but the waiting read does not
    // accept it and times out. Asking for 23 again brings the reply to the first 23, which does
    // fit.
    auto sub = hub.holdingGainStream().listen([&](const QString &t) { holdingGain.append(t); });
    bus.setFailureMode(FailureMode::AnswerWithPreviousStep);
    EXPECT_EQ(runTask(hub.readParameter(22)), std::nullopt) << "nothing came before";
    EXPECT_EQ(runTask(hub.readParameter(23)), std::nullopt) << "answered with order 22";
    EXPECT_EQ(holdingGain, QStringList{QStringLiteral("40")});
    EXPECT_EQ(runTask(hub.readParameter(23)), text("20")) << "the stale answer now fits";
}

// ---------------------------------------------------------------- other scenarios

TEST_F(HubOnBus, UnpluggedAdapterMakesTheReadThrow)
{
    bus.unplug();
    EXPECT_TRUE(hub.isConnected()) << "the user disconnects";
    // A lost adapter raises SerialError out of the read, unlike a silent servo, which gives
    // std::nullopt.
    EXPECT_THROW(runTask(hub.readParameter(22)), SerialError);
}

TEST_F(HubOnBus, ParameterResetMovesTheServoToAddressOne)
{
    bus.clearServos();
    bus.addServo(0x43, 0x290, 0x0102, true).setParameter(22, 10);
    hub._setSelectedServoAddress(0x43);
    hub.sendParameterResetCommand();
    // The read names no address, so it succeeds only if the hub's selection still matches the
    // servo after the reset. Getting 40 instead of the 10 set above shows that the default came
    // back.
    EXPECT_EQ(runTask(hub.readParameter(22)), text("40"));
}

TEST_F(HubOnBus, AutoTravelAcknowledgesAndCaptures)
{
    // The wizard's start probes: Sub IDs 1 and 2 of ID 1 take part, Sub ID 3 is absent.
    EXPECT_TRUE(runTask(hub.sendSetCommandAndWaitAtAddress(0x01, 46, 0)));
    // Sub IDs are 0x40 apart in the address: 0x01, 0x41 and 0x81 are Sub IDs 1, 2 and 3 of ID 1.
    EXPECT_TRUE(runTask(hub.sendSetCommandAndWaitAtAddress(0x41, 46, 0)));
    EXPECT_FALSE(runTask(hub.sendSetCommandAndWaitAtAddress(0x81, 46, 0)));

    const int centre = 32768;
    const struct
    {
        int stage;
        int position;
    } stages[] = {{1, centre - 200}, {2, centre - 200 + 8192}, {3, centre - 200 - 16384}};
    for (const auto &s : stages) {
        for (int address : {0x01, 0x41}) {
            // The servo captures where it stands when the stage command arrives, so it has to be
            // placed first.
            ASSERT_TRUE(bus.placeByHand(address, s.position));
            EXPECT_TRUE(runTask(hub.sendSetCommandAndWaitAtAddress(address, 46, s.stage))) << s.stage;
        }
    }
    // Neutral is kept relative to the centre: 32568 - 32768 = -200. The two travels below are
    // distances from neutral in units of 256: 8192 / 256 = 32 and 16384 / 256 = 64.
    EXPECT_EQ(runTask(hub.readParameterAtAddress(0x41, 17)), text("-200"));
    EXPECT_EQ(runTask(hub.readParameterAtAddress(0x41, 18)), text("32"));
    EXPECT_EQ(runTask(hub.readParameterAtAddress(0x41, 19)), text("64"));
    EXPECT_EQ(runTask(hub.readParameterAtAddress(0x01, 29)), text("1"));
}

TEST_F(HubOnBus, AutoTravelCancelIsAcknowledgedAndUndoesTheCapture)
{
    EXPECT_TRUE(runTask(hub.sendSetCommandAndWaitAtAddress(0x01, 46, 0)));
    ASSERT_TRUE(bus.placeByHand(0x01, 40000));
    EXPECT_TRUE(runTask(hub.sendSetCommandAndWaitAtAddress(0x01, 46, 1)));
    EXPECT_TRUE(runTask(hub.sendSetCommandAndWaitAtAddress(0x01, 46, 255)));
    // Stage 1 captured a neutral of 40000 - 32768 = 7232. Stage 255 cancels, and order 17 is back
    // at 0.
    EXPECT_EQ(runTask(hub.readParameterAtAddress(0x01, 17)), text("0"));
}

TEST(InteractiveVirtualBus, OffersVirtualAfterTheRealPortsAndPretendsTheHandMoves)
{
    setLogSink([](const QString &) {});
    auto provider = makeInteractiveVirtualBusProvider(std::make_unique<FakePortProvider>());
    EXPECT_EQ(provider->availablePorts(),
              (QStringList{QStringLiteral("COM10"), QStringLiteral("COM3"), QStringLiteral("VIRTUAL")}));
    // The hub keeps using the provider through a plain pointer, so the provider is declared first
    // and outlives it.
    HomePageState hub(provider.get());
    ASSERT_TRUE(hub._connectToPort(QStringLiteral("VIRTUAL")));
    for (int stage : {0, 1, 2, 3})
        EXPECT_TRUE(runTask(hub.sendSetCommandAndWaitAtAddress(0x01, 46, stage))) << stage;
    // Nobody can move a virtual surface, so the servo makes up neutral, upper and lower positions:
    // 160 above the centre, then 26000 above and 24000 below that.
    EXPECT_EQ(runTask(hub.readParameterAtAddress(0x01, 17)), text("160"));
    // Travels are rounded to the nearest unit of 256: 26000 / 256 = 101.6 gives 102, and 24000 /
    // 256 = 93.75 gives 94.
    EXPECT_EQ(runTask(hub.readParameterAtAddress(0x01, 18)), text("102"));
    EXPECT_EQ(runTask(hub.readParameterAtAddress(0x01, 19)), text("94"));
    setLogSink({});
}
