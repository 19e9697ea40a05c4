// A servo left waiting in its boot loader: found by the hub's one query at 500 kbps, restored by a run
// that starts at the erase, and found by the boot loader scan over a range of addresses.
#include "hub/home_page_state.h"
#include "log.h"
#include "sim/virtual_serial_port.h"
#include "sim/virtual_servo_bus.h"
#include "support/coro_test.h"
#include "test_firmware_image.h"

#include <gtest/gtest.h>

using namespace zelk;
using namespace zelk::test;
using zelk::simtest::makeTestFirmwareImage;

namespace {

// Wire facts written out here rather than taken from the code under test.
constexpr int kProduct = 0x290;
constexpr int kOtherProduct = 0x200;
constexpr int kOldVersion = 0x0102;
constexpr int kNewVersion = 0x0203;
constexpr int kStatusQuery = 0xA3;
constexpr int kRequest = 0xA0;
constexpr int kBlock = 0xA1;

// Pairs each frame with the speed the port had when it was written, since the bytes alone do not
// show whether a frame went out at 250 or 500 kbps.
struct Sent
{
    QByteArray frame;
    int baud = 0;
    // QByteArray holds plain char, which can be signed: without the cast 0xA3 would come out as
    // -93 instead of 163 and match no constant above. The frame must have at least five bytes.
    int order() const { return static_cast<std::uint8_t>(frame[4]); }
    int address() const { return static_cast<std::uint8_t>(frame[3]); }
};

// One servo at ID 3 Sub ID 3 with the old firmware; waits run ten times faster.
class BootLoaderRestore : public ::testing::Test
{
public:
    void SetUp() override
    {
        setLogSink([](const QString &) {});
        servo = &bus.addServo(kAddress, kProduct, kOldVersion, true);
        // The recorder listens to the bus rather than to the hub, so frames from a second hub on
        // the same bus are recorded too, with this hub's baud rate. A frame written while this hub
        // has no port gets 0.
        QObject::connect(&bus, &VirtualServoBus::frameWritten, &bus, [this](const QByteArray &frame) {
            sent.append(Sent{frame, hub.port() ? hub.port()->baudRate() : 0});
        });
        ASSERT_TRUE(hub._connectToPort(VirtualSerialPort::portName()));
        // findWaitingBootLoader() and startFirmwareUpdate() take no address; they work on the
        // selected servo.
        hub._setSelectedServoAddress(kAddress);
    }
    void TearDown() override { setLogSink({}); }

    // An update whose image does not take in flash: the servo keeps waiting in its boot loader.
    void leaveInBootLoader()
    {
        servo->firmware().faults().corruptFlash = true;
        const auto result = runTask(hub.startFirmwareUpdate(makeTestFirmwareImage(524, kProduct, kNewVersion), {}), 60000);
        ASSERT_EQ(result.message, QStringLiteral("Firmware verification failed: CRC"));
        servo->firmware().faults() = {};
        ASSERT_TRUE(servo->inBootLoader());
        // The failed update's frames are dropped, so that sent[0] is the first frame of whatever
        // the test does next.
        sent.clear();
    }
    QList<Sent> withOrder(int order) const
    {
        QList<Sent> out;
        for (const Sent &s : sent)
            if (s.order() == order)
                out.append(s);
        return out;
    }

    static constexpr int kAddress = 0xC3;
    // Declared first, so the shorter waits apply before the bus and the hub are built and until
    // both are gone. The provider points to the bus and the hub to the provider, so their order
    // matters too.
    ScopedTimeScale fast{0.1};
    VirtualServoBus bus;
    VirtualBusPortProvider provider{&bus};
    HomePageState hub{&provider};
    VirtualServo *servo = nullptr;
    QList<Sent> sent;
};

} // namespace

// The cases share one fixture and run in order: the first needs the application still running, the
// second leaves the servo in its boot loader, and the third removes it. A new case starts from
// what the one before it left.
TEST_F(BootLoaderRestore, OneQueryAtFiveHundredAndThePortBackAtTwoHundredFifty)
{
    struct Case
    {
        const char *name;
        std::function<void(BootLoaderRestore &)> arrange;
        bool found;
    };
    const Case cases[] = {
        {"application running (it answers nothing at 500 kbps)", [](BootLoaderRestore &) {}, false},
        {"servo waiting in its boot loader", [](BootLoaderRestore &t) { t.leaveInBootLoader(); }, true},
        {"no servo at all", [](BootLoaderRestore &t) { t.bus.clearServos(); }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange(*this);
        sent.clear();
        // Counts every changed signal, not only those about being busy, so any emission beyond the
        // expected two fails the test.
        int busyChanges = 0;
        const auto watch = QObject::connect(&hub, &HomePageState::changed, [&] { ++busyChanges; });
        EXPECT_EQ(runTask(hub.findWaitingBootLoader()), c.found);
        // The lambda holds a reference to the counter of this loop pass, so the connection has to
        // end before the counter does.
        QObject::disconnect(watch);
        ASSERT_EQ(sent.size(), 1);
        EXPECT_EQ(sent[0].order(), kStatusQuery);
        EXPECT_EQ(sent[0].address(), kAddress);
        EXPECT_EQ(sent[0].baud, 500000);
        EXPECT_EQ(sent[0].frame.size(), 10);
        EXPECT_EQ(hub.port()->baudRate(), 250000);
        EXPECT_FALSE(hub.firmwareUpdateBusy());
        EXPECT_EQ(busyChanges, 2) << "the bus was owned while the port ran at 500 kbps";
    }
}

TEST_F(BootLoaderRestore, RefusedWithoutAFrameWhileTheBusIsOwned)
{
    const std::function<void(HomePageState &)> owners[] = {
        [](HomePageState &h) { h._setSynchroBusy(true); },
        [](HomePageState &h) { h._setIsThisYouBusy(true); },
        [](HomePageState &h) { h._setFirmwareUpdateBusy(true); },
        [](HomePageState &h) { h._disconnect(); },
    };
    for (const auto &own : owners) {
        VirtualBusPortProvider ports(&bus);
        // A new hub for each entry keeps one busy flag from hiding the next. The last entry owns
        // nothing but closes the port, which has to give the same empty answers.
        HomePageState other(&ports);
        ASSERT_TRUE(other._connectToPort(VirtualSerialPort::portName()));
        own(other);
        sent.clear();
        EXPECT_FALSE(runTask(other.findWaitingBootLoader()));
        EXPECT_TRUE(runTask(other.scanWaitingBootLoaders(1, 255)).isEmpty());
        // Runs the event loop a little longer, so that a frame sent late would still be seen.
        pump(20);
        EXPECT_TRUE(sent.isEmpty());
    }
}

TEST_F(BootLoaderRestore, RestoreStartsAtTheEraseWithoutAskingTheApplication)
{
    leaveInBootLoader();
    QList<FirmwareUpdateProgress> progress;
    // The last argument, true, asks for the restore; leaveInBootLoader() leaves it out and gets a
    // normal update.
    const auto result = runTask(hub.startFirmwareUpdate(makeTestFirmwareImage(524, kProduct, kNewVersion),
                                                        [&](const FirmwareUpdateProgress &p) { progress.append(p); },
                                                        true),
                                60000);
    ASSERT_TRUE(result.success) << result.message.toStdString();
    // No REQUEST at 250 kbps: the status query at 500 kbps comes first, then the erase.
    ASSERT_GE(sent.size(), 3);
    EXPECT_EQ(sent[0].order(), kStatusQuery);
    EXPECT_EQ(sent[0].baud, 500000);
    EXPECT_EQ(sent[1].order(), kRequest);
    EXPECT_EQ(sent[1].baud, 500000);
    for (const Sent &s : sent)
        EXPECT_NE(s.baud, 250000) << "order " << s.order();
    // The image made with 524 goes out in three blocks. Every block frame counts, so a block sent
    // twice would fail here as well.
    EXPECT_EQ(withOrder(kBlock).size(), 3);
    EXPECT_FALSE(servo->inBootLoader());
    EXPECT_EQ(servo->firmware().installedVersion(), kNewVersion);
    EXPECT_EQ(progress.front().message, QStringLiteral("The servo is waiting in its bootloader. Resuming the update..."));
    EXPECT_EQ(hub.port()->baudRate(), 250000);
}

TEST_F(BootLoaderRestore, AnotherProductsFileIsRefusedAndTheRightOneThenRestores)
{
    leaveInBootLoader();
    const auto refused =
        runTask(hub.startFirmwareUpdate(makeTestFirmwareImage(524, kOtherProduct, kNewVersion), {}, true), 60000);
    EXPECT_FALSE(refused.success);
    EXPECT_EQ(refused.message, QStringLiteral("Bootloader rejected FWUP REQUEST: PRODUCT"));
    // The boot loader refuses at the REQUEST, so no data block may follow it.
    EXPECT_TRUE(withOrder(kBlock).isEmpty());
    EXPECT_TRUE(servo->inBootLoader());
    EXPECT_EQ(hub.port()->baudRate(), 250000);
    // Still waiting, so another file can be chosen.
    EXPECT_TRUE(runTask(hub.findWaitingBootLoader()));

    const auto restored =
        runTask(hub.startFirmwareUpdate(makeTestFirmwareImage(524, kProduct, kNewVersion), {}, true), 60000);
    ASSERT_TRUE(restored.success) << restored.message.toStdString();
    EXPECT_EQ(servo->firmware().installedVersion(), kNewVersion);
    EXPECT_FALSE(servo->inBootLoader());
}

TEST_F(BootLoaderRestore, ARestoreWithNoBootLoaderThereSaysSo)
{
    bus.clearServos();
    const auto result = runTask(hub.startFirmwareUpdate(makeTestFirmwareImage(524, kProduct, kNewVersion), {}, true));
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, QStringLiteral("Bootloader did not respond at 500 kbps."));
    // Nothing in this test clears the list, so this also requires that connecting and selecting in
    // SetUp wrote no frame, and that the query is not repeated.
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0].order(), kStatusQuery);
    EXPECT_EQ(hub.port()->baudRate(), 250000);
}

// The boot loader scan finds the waiting servos wherever they are in the range, also when the adapter
// hands their replies over late, and leaves the port at the bus speed.
TEST_F(BootLoaderRestore, BootLoaderScanFindsEveryWaitingServoInTheRange)
{
    leaveInBootLoader(); // 0xC3
    // 0x01 and 0xFF are the two ends of the scanned range, so a scan that leaves out either end
    // fails.
    VirtualServo &first = bus.addServo(0x01, kProduct, kOldVersion, true);
    VirtualServo &last = bus.addServo(0xFF, kProduct, kOldVersion, true);
    bus.addServo(0x05, kProduct, kOldVersion, true); // runs its application
    for (VirtualServo *s : {&first, &last}) {
        // leaveInBootLoader() serves only the fixture's own servo. These two are brought to the
        // same state here, each selected first because the update goes to the selected servo.
        hub._setSelectedServoAddress(s->address());
        s->firmware().faults().corruptFlash = true;
        ASSERT_FALSE(runTask(hub.startFirmwareUpdate(makeTestFirmwareImage(524, kProduct, kNewVersion), {}), 60000).success);
        s->firmware().faults() = {};
        ASSERT_TRUE(s->inBootLoader());
    }
    bus.setZeroLatency(false);
    for (const int latencyUs : {0, 1000, 16000}) {
        SCOPED_TRACE(latencyUs);
        bus.setAdapterLatency(std::chrono::microseconds(latencyUs), std::chrono::microseconds(latencyUs / 4));
        sent.clear();
        QList<int> asked;
        const QList<int> found = runTask(hub.scanWaitingBootLoaders(0x01, 0xFF, [&](int a) { asked.append(a); }), 60000);
        EXPECT_EQ(found, (QList<int>{0x01, 0xC3, 0xFF}));
        // 0x01 to 0xFF inclusive is 255 addresses. The callback and the bus must both show exactly
        // that many, so a late reply may not lead to a second query.
        EXPECT_EQ(asked.size(), 255);
        EXPECT_EQ(withOrder(kStatusQuery).size(), 255);
        for (const Sent &s : sent)
            EXPECT_EQ(s.baud, 500000);
        EXPECT_EQ(hub.port()->baudRate(), 250000);
        EXPECT_FALSE(hub.firmwareUpdateBusy());
        EXPECT_FALSE(hub.scanInProgress());
    }
}
