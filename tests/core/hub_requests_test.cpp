#include "catalog/parameter_catalog.h"
#include "hub/home_page_state.h"
#include "log.h"
#include "protocol/frames.h"
#include "support/coro_test.h"
#include "support/fake_serial_port.h"

#include <QTimer>
#include <gtest/gtest.h>

using namespace zelk;
using namespace zelk::test;

namespace {

QByteArray statusFrame(int address, int order, int hi, int lo, int tag = 0)
{
    return buildStatusFrame(address, order, hi, lo, tag);
}

QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (int v : values)
        out.append(static_cast<char>(v));
    return out;
}

// A hub connected to a fake port, with the console captured.
class HubFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        setLogSink([this](const QString &line) { log.append(line); });
        ASSERT_TRUE(hub._connectToPort(QStringLiteral("COM3")));
        port = provider.last;
    }
    void TearDown() override { setLogSink({}); }

    // Answers the next written frame with the given reply on the next event-loop turn.
    void replyWith(const QByteArray &reply)
    {
        port->onWrite = [this, reply](const QByteArray &) {
            QTimer::singleShot(0, [this, reply] { port->feed(reply); });
        };
    }

    int redraws = 0;
    FakePortProvider provider;
    HomePageState hub{&provider};
    FakeSerialPort *port = nullptr;
    QStringList log;
};

} // namespace

TEST_F(HubFixture, ReadDecodesReplyLogsAndBroadcasts)
{
    QStringList streamed;
    auto sub = hub.holdingGainStream().listen([&](const QString &t) { streamed.append(t); });
    replyWith(statusFrame(1, 22, 0xFB, 0x00));
    const auto value = runTask(hub.readParameter(22));
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, QStringLiteral("-5"));
    EXPECT_EQ(streamed, QStringList{QStringLiteral("-5")});
    ASSERT_EQ(port->written.size(), 1);
    EXPECT_EQ(port->written[0], bytes({0x21, 0x05, 0x00, 0x01, 0x16, 0x00, 0x00, 0x2D}));
    EXPECT_TRUE(log.contains(QStringLiteral("GET : 21 05 00 01 16 00 00 2d")));
    EXPECT_TRUE(log.contains(QStringLiteral("STATUS : ") + hexBytes(statusFrame(1, 22, 0xFB, 0x00))));
}

TEST_F(HubFixture, ReadTimesOutAndLateReplyCompletesNothing)
{
    EXPECT_FALSE(runTask(hub.readParameter(22)).has_value());
    // The slot is free again: a late reply is harmless and the next read goes out.
    port->feed(statusFrame(1, 22, 5, 0));
    replyWith(statusFrame(1, 22, 7, 0));
    EXPECT_EQ(runTask(hub.readParameter(22)), std::optional<QString>(QStringLiteral("7")));
    EXPECT_EQ(port->written.size(), 2);
}

TEST_F(HubFixture, SecondReadWhileFirstWaitsIsRefusedWithoutFrame)
{
    auto first = hub.readParameter(22);
    EXPECT_FALSE(runTask(hub.readParameter(23)).has_value());
    EXPECT_EQ(port->written.size(), 1);
    port->feed(statusFrame(1, 22, 3, 0));
    EXPECT_EQ(runTask(std::move(first)), std::optional<QString>(QStringLiteral("3")));
}

TEST_F(HubFixture, ReplyFromAnotherAddressLeavesReadWaitingButFeedsStreams)
{
    QStringList streamed;
    auto sub = hub.holdingGainStream().listen([&](const QString &t) { streamed.append(t); });
    replyWith(statusFrame(2, 22, 9, 0));
    EXPECT_FALSE(runTask(hub.readParameter(22)).has_value());
    EXPECT_EQ(streamed, QStringList{QStringLiteral("9")});
}

TEST_F(HubFixture, UnsupportedAnswerCompletesReadAndBroadcasts)
{
    QStringList streamed;
    auto sub = hub.holdingGainStream().listen([&](const QString &t) { streamed.append(t); });
    replyWith(statusFrame(1, 6, 0, 0));
    EXPECT_EQ(runTask(hub.readParameter(176)), std::optional<QString>(QStringLiteral("Unsupported")));
    replyWith(statusFrame(1, 6, 0, 0));
    EXPECT_EQ(runTask(hub.readParameter(22)), std::optional<QString>(QStringLiteral("Unsupported")));
    EXPECT_EQ(streamed, QStringList{QStringLiteral("Unsupported")});
}

TEST_F(HubFixture, WaitingSetConfirmation)
{
    struct Case
    {
        const char *what;
        int order, value;
        QByteArray reply;
        bool confirmed;
    } cases[] = {
        {"2-byte value matches", 26, -5, statusFrame(1, 26, 0xFF, 0xFB), true},
        {"2-byte value differs", 26, -5, statusFrame(1, 26, 0x00, 0xFB), false},
        {"1-byte order: any value", 22, 10, statusFrame(1, 22, 0x33, 0x44), true},
        {"other address", 22, 10, statusFrame(2, 22, 10, 0), false},
        {"other order", 22, 10, statusFrame(1, 23, 10, 0), false},
        {"foreign tag", 22, 10, statusFrame(1, 22, 10, 0, 7), false},
    };
    for (const auto &c : cases) {
        replyWith(c.reply);
        EXPECT_EQ(runTask(hub.sendSetCommandAndWait(c.order, c.value)), c.confirmed) << c.what;
    }
    EXPECT_TRUE(log.contains(QStringLiteral("SET(wait) : ") + hexBytes(buildSetFrame(26, -5, 1))));
}

TEST_F(HubFixture, ConfirmingReplyAlsoFeedsStream)
{
    QStringList streamed;
    auto sub = hub.holdingGainStream().listen([&](const QString &t) { streamed.append(t); });
    replyWith(statusFrame(1, 22, 10, 0));
    EXPECT_TRUE(runTask(hub.sendSetCommandAndWait(22, 10)));
    EXPECT_EQ(streamed, QStringList{QStringLiteral("10")});
}

TEST_F(HubFixture, ParamWriteAndWaitUsesLabelFrameAndLogPrefix)
{
    replyWith(statusFrame(5, 8, 0, 10));
    EXPECT_TRUE(runTask(hub.sendParamWriteLabelAndWaitAtAddress(5, 10)));
    EXPECT_EQ(port->written.last(), buildParamWriteFrame(10, 5));
    EXPECT_TRUE(log.contains(QStringLiteral("PARAM_WRITE(wait) : ") + hexBytes(buildParamWriteFrame(10, 5))));
}

TEST_F(HubFixture, ReadNeutralTwiceSendsOneGetAndBothGetTheValue)
{
    QList<int> streamed;
    auto sub = hub.neutralStream().listen([&](const int &v) { streamed.append(v); });
    auto a = hub.readNeutral();
    auto b = hub.readNeutral();
    EXPECT_EQ(port->written.size(), 1);
    port->feed(statusFrame(1, 17, 0x80, 0x00));
    EXPECT_EQ(runTask(std::move(a)), std::optional<int>(-32768));
    EXPECT_EQ(runTask(std::move(b)), std::optional<int>(-32768));
    EXPECT_EQ(streamed, QList<int>{-32768});
}

TEST_F(HubFixture, DispatcherFeedsTelemetryStreams)
{
    QList<int> power, position, temperature, voltage;
    auto s1 = hub.currentPowerStream().listen([&](const int &v) { power.append(v); });
    auto s2 = hub.currentPositionStream().listen([&](const int &v) { position.append(v); });
    auto s3 = hub.currentTemperatureStream().listen([&](const int &v) { temperature.append(v); });
    auto s4 = hub.servoVoltageStream().listen([&](const int &v) { voltage.append(v); });
    port->feed(statusFrame(1, 33, 0x12, 0x34) + statusFrame(1, 32, 0x80, 0x01) + statusFrame(1, 40, 0x00, 0x2A)
               + statusFrame(1, 41, 0x1F, 0x40));
    EXPECT_EQ(power, QList<int>{0x34});
    EXPECT_EQ(position, QList<int>{0x8001});
    EXPECT_EQ(temperature, QList<int>{42});
    EXPECT_EQ(voltage, QList<int>{8000});
}

TEST_F(HubFixture, EchoedOwnFramesHaveNoEffect)
{
    replyWith(buildSetFrame(22, 10, 1)); // the adapter's own frame comes back instead of a reply
    EXPECT_FALSE(runTask(hub.sendSetCommandAndWait(22, 10)));
    for (const auto &line : log)
        EXPECT_FALSE(line.startsWith(QStringLiteral("STATUS")));
}

TEST_F(HubFixture, FailedWriteFreesSlotAndPassesError)
{
    port->failNextWrite = true;
    EXPECT_THROW(runTask(hub.readParameter(22)), SerialError);
    replyWith(statusFrame(1, 22, 1, 0));
    EXPECT_EQ(runTask(hub.readParameter(22)), std::optional<QString>(QStringLiteral("1")));
}

// While a run holds the bus nothing but its own requests goes out: a page's LOAD or SET between the
// run's frames is refused, also where the busy flag alone once let it through (an addressed request
// during synchro learning or auto travel); the run's own addressed requests carry its ticket.
TEST_F(HubFixture, BusyFlagsRefuseEveryRequestButTheRunsOwn)
{
    struct Case
    {
        const char *what;
        void (HomePageState::*set)(bool);
        BusUse run;
    } cases[] = {
        {"firmware", &HomePageState::_setFirmwareUpdateBusy, BusUse::FirmwareUpdate},
        {"synchro", &HomePageState::_setSynchroBusy, BusUse::SynchroLearning},
        {"is this you", &HomePageState::_setIsThisYouBusy, BusUse::IsThisYou},
        {"auto travel", &HomePageState::_setAutoTravelBusy, BusUse::AutoTravel},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        (hub.*c.set)(true);
        ASSERT_EQ(hub.busHolder(), std::optional<BusUse>(c.run));
        port->written.clear();
        port->onWrite = nullptr;
        EXPECT_EQ(runTask(hub.readParameter(22)), std::nullopt);
        EXPECT_EQ(runTask(hub.readParameterAtAddress(1, 22)), std::nullopt);
        hub.sendSetCommand(22, 1);
        hub.sendParamWriteLabel(1);
        EXPECT_FALSE(runTask(hub.sendSetCommandAndWaitAtAddress(1, 22, 1)));
        EXPECT_FALSE(runTask(hub.sendParamWriteLabelAndWaitAtAddress(1, 1)));
        EXPECT_EQ(runTask(hub.readScanOrder(1, 5)), std::nullopt);
        EXPECT_FALSE(hub.sendServoIdChange(1, 2));
        EXPECT_TRUE(port->written.isEmpty());

        // The run's own request goes out.
        (void)runTask(hub.sendSetCommandAndWaitAtAddress(1, 22, 1, hub.ticketOf(c.run)));
        EXPECT_EQ(port->written, (QList<QByteArray>{buildSetFrame(22, 1, 1)}));
        (hub.*c.set)(false);
        EXPECT_EQ(hub.busHolder(), std::nullopt);
    }
}

TEST_F(HubFixture, PositionCommandAfterFiveMillisecondsAndNeverToIdZero)
{
    hub.setLastA4Position(1234);
    hub.sendA4Once();
    EXPECT_TRUE(port->written.isEmpty()); // not at once
    pump(60);
    ASSERT_EQ(port->written.size(), 1);
    EXPECT_EQ(port->written[0], buildPositionFrame(1, 1234));
    EXPECT_TRUE(log.contains(QStringLiteral("0xA4 : 1234")));

    hub._setSelectedServoAddress(64);
    port->written.clear();
    hub.sendA4Once();
    pump(60);
    EXPECT_TRUE(port->written.isEmpty());
}

TEST_F(HubFixture, ParameterResetSelectsServoOneOnlyWhenSent)
{
    int redrawCount = 0;
    QObject::connect(&hub, &HomePageState::changed, [&] { ++redrawCount; });
    hub._setSelectedServoAddress(7);
    hub._setSynchroBusy(true);
    hub._onParameterResetPressed();
    EXPECT_EQ(hub.selectedServoAddress(), 7);
    EXPECT_TRUE(port->written.isEmpty());
    hub._setSynchroBusy(false);

    hub._onParameterResetPressed();
    ASSERT_EQ(port->written.size(), 1);
    EXPECT_EQ(port->written[0], buildParameterResetFrame(7));
    EXPECT_EQ(hub.selectedServoAddress(), 1);
    EXPECT_TRUE(log.contains(QStringLiteral("SET : ") + hexBytes(buildParameterResetFrame(7))));
    EXPECT_GT(redrawCount, 0);

    hub._disconnect();
    hub._setSelectedServoAddress(9);
    hub._onParameterResetPressed();
    EXPECT_EQ(hub.selectedServoAddress(), 9);
}

TEST(HubLink, PortsOrderedConnectFailureAndDisconnect)
{
    FakePortProvider provider;
    provider.names = {QStringLiteral("COM3"), QStringLiteral("COM10"), QStringLiteral("COM4")};
    HomePageState hub(&provider);
    EXPECT_EQ(hub._getAvailableComPorts(),
              (QStringList{QStringLiteral("COM10"), QStringLiteral("COM3"), QStringLiteral("COM4")}));

    QStringList failures;
    QObject::connect(&hub, &HomePageState::connectionFailed, [&](const QString &n) { failures.append(n); });
    provider.failOpen = true;
    const int key = hub.isThisYouSessionKey();
    EXPECT_FALSE(hub._connectToPort(QStringLiteral("COM3")));
    EXPECT_EQ(failures, QStringList{QStringLiteral("COM3")});
    EXPECT_FALSE(hub.isConnected());
    EXPECT_EQ(hub.isThisYouSessionKey(), key);

    provider.failOpen = false;
    ASSERT_TRUE(hub._connectToPort(QStringLiteral("COM3")));
    EXPECT_TRUE(hub.isConnected());
    EXPECT_EQ(hub.connectedPortName(), std::optional<QString>(QStringLiteral("COM3")));
    EXPECT_EQ(provider.last->baudRate(), 250000);
    EXPECT_EQ(hub.isThisYouSessionKey(), key % 255 + 1);

    // Bytes of an incomplete frame survive a disconnect and are parsed ahead of the next connection's.
    provider.last->feed(statusFrame(1, 22, 1, 0).left(3));
    hub._disconnect();
    EXPECT_FALSE(hub.isConnected());
    EXPECT_FALSE(hub.connectedPortName().has_value());
    EXPECT_EQ(hub.rxBufferBytes().size(), 3);
}

// A hub that goes away while its operations wait: every waiting operation ends with none or false,
// from the event loop, and nothing touches the freed hub (AddressSanitizer reports it otherwise).
TEST(HubLifetime, DestroyedWhileARead_AConfirmedWriteAndAScanWait)
{
    FakePortProvider provider;
    auto hub = std::make_unique<HomePageState>(&provider);
    ASSERT_TRUE(hub->_connectToPort(QStringLiteral("COM3")));
    // The port stays silent: every operation waits for its time-out.

    std::optional<std::optional<QString>> read;
    std::optional<bool> written;
    std::optional<std::optional<ServoScanResult>> scanned;
    std::exception_ptr e1, e2, e3;
    bool d1 = false, d2 = false, d3 = false;
    auto r1 = detail::capture(hub->readParameterAtAddress(1, 22), &read, &e1, &d1);
    auto r2 = detail::capture(hub->sendSetCommandAndWaitAtAddress(1, 22, 5), &written, &e2, &d2);
    auto r3 = detail::capture(hub->scanServoId(), &scanned, &e3, &d3);
    ASSERT_FALSE(d1 || d2 || d3);
    ASSERT_TRUE(hub->scanInProgress());

    hub.reset();
    ASSERT_TRUE(eventually([&] { return d1 && d2 && d3; }, 2000));
    EXPECT_FALSE(e1 || e2 || e3);
    ASSERT_TRUE(read && written && scanned);
    EXPECT_EQ(*read, std::nullopt);
    EXPECT_FALSE(*written);
    EXPECT_EQ(*scanned, std::nullopt);
    // The time-outs that were armed never fire into the freed hub.
    pump(100);
}

TEST_F(HubFixture, SpeedChangeNeedsAnOpenPortAndEmptiesTheBuffer)
{
    port->feed(bytes({0x22, 0x05, 0x00}));
    ASSERT_EQ(hub.rxBufferBytes().size(), 3);
    hub._setZelkBaudRate(500000);
    EXPECT_EQ(port->baudRate(), 500000);
    EXPECT_TRUE(hub.rxBufferBytes().isEmpty());

    hub._disconnect();
    try {
        hub._setZelkBaudRate(250000);
        FAIL() << "a speed change without a port succeeded";
    } catch (const SerialError &e) {
        EXPECT_STREQ(e.what(), "ZELK port is not open.");
    }
}
