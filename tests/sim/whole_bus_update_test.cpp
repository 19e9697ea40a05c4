// Every servo of a bus updated with its settings kept, through the real hub on the virtual servo bus:
// the plan, the end state, and a cut in each phase continued from the journal to the same end state.
// Waits run twenty times faster.
#include "async/clock.h"
#include "hub/home_page_state.h"
#include "hub/whole_bus_update.h"
#include "log.h"
#include "sim/demo_firmware_server.h"
#include "sim/virtual_serial_port.h"
#include "sim/virtual_servo_bus.h"
#include "support/coro_test.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>

using namespace zelk;
using namespace zelk::test;

namespace {

// Wire facts written out here rather than taken from the code under test.
constexpr int kFoc = 0x290;
constexpr int kPlain = 0x200;
constexpr int kOld = 0x0102;
constexpr int kNew = 0x0205;
constexpr int kHoldingGain = 22;
constexpr int kDampingGain = 24;
constexpr int kAlarmLevel = 27;
constexpr int kSyncSet = 0x20;
constexpr int kSyncGet = 0x21;
constexpr int kIdOrder = 3;
constexpr int kOrderBlock = 0xA1;
constexpr int kOrderCommit = 0xA2;
constexpr int k1_1 = 0x01;
constexpr int k2_1 = 0x02;
constexpr int k2_2 = 0x42;
constexpr int k3_1 = 0x03;
constexpr int kAside = 0xF2; // ID 50 / Sub ID 4: the last free address

int byteAt(const QByteArray &frame, int i) { return static_cast<unsigned char>(frame.at(i)); }

class WholeBusUpdate : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // A home of its own: the kept settings go to the data folder under it.
        qputenv("HOME", dir.filePath(QStringLiteral("home")).toLocal8Bit());
        setLogSink([](const QString &) {});
        // Three servos of one product with settings of their own, one of another product.
        tuned(k1_1, kFoc, {{kHoldingGain, 31}, {kDampingGain, 7}});
        tuned(k2_1, kFoc, {{kHoldingGain, 61}, {kAlarmLevel, 12}});
        tuned(k2_2, kFoc, {{kHoldingGain, 45}, {kDampingGain, 3}});
        tuned(k3_1, kPlain, {{kAlarmLevel, 5}});
        QObject::connect(&bus, &VirtualServoBus::frameWritten, &bus, [this](const QByteArray &frame) {
            if (onFrame)
                onFrame(frame);
        });
        ASSERT_TRUE(hub._connectToPort(QStringLiteral("VIRTUAL")));
        const QString hex = DemoFirmwareServer::firmwareHex(kFoc, kNew, 4096);
        images = {BusUpdateImage{FirmwareImage::fromHexText(hex, QStringLiteral("new.hex")), hex}};
    }
    void TearDown() override
    {
        setLogSink({});
        qputenv("HOME", previousHome);
    }

    void tuned(int address, int product, const QList<std::pair<int, int>> &values)
    {
        VirtualServo &servo = bus.addServo(address, product, kOld, product == kFoc);
        for (const auto &[order, value] : values) {
            servo.restoreParameter(order, value, value);
            expected[address] << std::make_pair(order, value);
        }
    }
    QList<ServoScanResult> scan() { return runTask(hub.scanAllServos(HomePageState::kDefaultBusScanWait, {})); }
    BusUpdateResult start(const QList<int> &ticked)
    {
        const BusUpdateJournal plan = planBusUpdate(scan(), images, ticked, QStringLiteral("VIRTUAL"));
        return runTask(WholeBusUpdateRun::start(&hub, plan, images, {}, {}, folder()), 60000);
    }
    BusUpdateResult resume()
    {
        return runTask(WholeBusUpdateRun::resume(&hub, {}, {}, folder()), 60000);
    }
    QString folder() const { return dir.filePath(QStringLiteral("journal")); }
    bool journalExists() const { return QFile::exists(busUpdateJournalPath(folder())); }

    // Every servo of the product at its old address with its old values (saved: they survive a power
    // cycle) and the new firmware; the other product untouched.
    void expectEndState()
    {
        for (const int address : {k1_1, k2_1, k2_2}) {
            SCOPED_TRACE(address);
            VirtualServo *servo = bus.servoAt(address);
            ASSERT_TRUE(servo);
            EXPECT_EQ(servo->productCode(), kFoc);
            EXPECT_EQ(servo->version(), kNew);
            EXPECT_FALSE(servo->inBootLoader());
            servo->powerCycle(0);
            for (const auto &[order, value] : expected.value(address))
                EXPECT_EQ(servo->parameter(order), value) << order;
        }
        EXPECT_EQ(bus.servos().size(), 4);
        EXPECT_FALSE(bus.servoAt(kAside));
        EXPECT_EQ(bus.servoAt(k3_1)->version(), kOld);
        EXPECT_EQ(bus.servoAt(k3_1)->parameter(kAlarmLevel), 5);
        EXPECT_FALSE(journalExists());
    }

    QTemporaryDir dir;
    const QByteArray previousHome = qgetenv("HOME");
    ScopedTimeScale fast{0.05};
    VirtualServoBus bus;
    VirtualBusPortProvider provider{&bus};
    HomePageState hub{&provider};
    QList<BusUpdateImage> images;
    QMap<int, QList<std::pair<int, int>>> expected;
    std::function<void(const QByteArray &)> onFrame;
};

} // namespace

TEST(WholeBusUpdatePlan, FactoryAddressFirstAndAServoThereMovedAsideOnlyWhenNeeded)
{
    const QString hex = DemoFirmwareServer::firmwareHex(kFoc, kNew, 1024);
    const QList<BusUpdateImage> images{{FirmwareImage::fromHexText(hex, QStringLiteral("new.hex")), hex}};
    const QList<ServoScanResult> bus{{k1_1, kFoc, kOld}, {k2_1, kFoc, kNew}, {k2_2, kFoc, 0x0301}, {k3_1, kPlain, kOld}};
    const QList<BusUpdateCandidate> candidates = busUpdateCandidates(bus, images);
    ASSERT_EQ(candidates.size(), 3);
    // Older: ticked by default; equal and newer: listed, not ticked.
    EXPECT_TRUE(candidates[0].tickedByDefault());
    EXPECT_FALSE(candidates[1].tickedByDefault());
    EXPECT_FALSE(candidates[2].tickedByDefault());

    const struct
    {
        QList<int> ticked;
        QList<int> order;
        int asideBefore; // -1: nobody moves
    } cases[] = {
        {{k2_2, k1_1, k2_1}, {k1_1, k2_1, k2_2}, 1}, // 1/1 first, then moved aside for the rest
        {{k2_1}, {k2_1}, 0},                          // 1/1 not updated: aside before the first
        {{k1_1}, {k1_1}, -1},                         // alone: nothing to make room for
    };
    for (const auto &c : cases) {
        const BusUpdateJournal plan = planBusUpdate(bus, images, c.ticked, QStringLiteral("VIRTUAL"));
        QList<int> order;
        for (const auto &servo : plan.servos)
            order << servo.address;
        EXPECT_EQ(order, c.order);
        EXPECT_EQ(plan.aside.has_value(), c.asideBefore >= 0);
        if (plan.aside) {
            EXPECT_EQ(plan.aside->beforeServo, c.asideBefore);
            EXPECT_EQ(plan.aside->to, kAside);
            EXPECT_EQ(plan.aside->productCode, kFoc);
        }
        // Through the journal's file and back.
        const BusUpdateJournal back = BusUpdateJournal::fromJson(plan.toJson());
        EXPECT_EQ(back.servos.size(), plan.servos.size());
        EXPECT_EQ(back.aside.has_value(), plan.aside.has_value());
    }
    EXPECT_THROW(planBusUpdate(bus, images, {k3_1}, QString()), BusUpdateJournalError);
}

TEST(WholeBusUpdatePlan, AJournalPointingOutsideItsFolderIsRefused)
{
    const QByteArray json = R"({"format":"zelk-bus-update","formatVersion":1,
        "images":[{"productCode":656,"version":517,"file":"../../.bashrc"}],
        "servos":[{"address":2,"productCode":656,"oldVersion":258,"newVersion":517,"step":"pending"}]})";
    EXPECT_THROW(BusUpdateJournal::fromJson(json), BusUpdateJournalError);
}

TEST_F(WholeBusUpdate, EveryServoEndsAtItsAddressWithItsSettingsAndTheOtherProductIsOnlyRead)
{
    const BusUpdateResult result = start({k1_1, k2_1, k2_2});
    ASSERT_TRUE(result.success) << result.message.toStdString();
    expectEndState();
    for (const QByteArray &frame : bus.writtenFrames()) {
        if (byteAt(frame, 3) == k3_1) {
            EXPECT_EQ(byteAt(frame, 0), kSyncGet) << frame.toHex().toStdString();
        }
    }
    // Each servo's kept settings are gone with the journal.
    EXPECT_TRUE(QDir(HomePageState::keptSettingsFolder()).entryList(QDir::Files).isEmpty());
}

// The adapter pulled once in each phase, then the run continued from its journal: the same end state.
TEST_F(WholeBusUpdate, ACutInEachPhaseIsContinuedToTheSameEndState)
{
    struct Case
    {
        const char *phase;
        std::function<bool(const QByteArray &frame, int &seen)> pullAt; // true: pull the adapter after this frame
    };
    const auto isSet = [](const QByteArray &f, int to, int order) {
        return byteAt(f, 0) == kSyncSet && byteAt(f, 3) == to && byteAt(f, 4) == order;
    };
    const Case cases[] = {
        {"moving aside", [&](const QByteArray &f, int &) { return isSet(f, k1_1, kIdOrder) && byteAt(f, 5) == kAside; }},
        {"saving", [](const QByteArray &f, int &seen) { return byteAt(f, 0) == kSyncGet && byteAt(f, 3) == k2_1 && ++seen == 12; }},
        {"transfer", [](const QByteArray &f, int &seen) { return byteAt(f, 3) == k2_1 && byteAt(f, 4) == kOrderBlock && ++seen == 5; }},
        {"waiting for the reboot",
         [](const QByteArray &f, int &seen) {
             if (byteAt(f, 3) == k2_1 && byteAt(f, 4) == kOrderCommit)
                 seen = 1;
             return seen == 1 && byteAt(f, 0) == kSyncGet && byteAt(f, 3) == k1_1;
         }},
        {"writing back",
         [&](const QByteArray &f, int &seen) {
             if (byteAt(f, 3) == k2_1 && byteAt(f, 4) == kOrderCommit)
                 seen = 1;
             return seen >= 1 && byteAt(f, 0) == kSyncSet && byteAt(f, 3) == k1_1 && ++seen == 8;
         }},
        {"moving back", [&](const QByteArray &f, int &) { return isSet(f, kAside, kIdOrder); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.phase);
        // A fresh bench and journal for each.
        bus.clearServos();
        expected.clear();
        tuned(k1_1, kFoc, {{kHoldingGain, 31}, {kDampingGain, 7}});
        tuned(k2_1, kFoc, {{kHoldingGain, 61}, {kAlarmLevel, 12}});
        tuned(k2_2, kFoc, {{kHoldingGain, 45}, {kDampingGain, 3}});
        tuned(k3_1, kPlain, {{kAlarmLevel, 5}});
        QDir(folder()).removeRecursively();
        bus.clearWritten();

        int seen = 0;
        bool pulled = false;
        onFrame = [&](const QByteArray &frame) {
            if (!pulled && c.pullAt(frame, seen)) {
                pulled = true;
                bus.unplug();
            }
        };
        const BusUpdateResult cut = start({k1_1, k2_1, k2_2});
        onFrame = {};
        ASSERT_TRUE(pulled);
        EXPECT_FALSE(cut.success);
        EXPECT_TRUE(cut.journalKept);
        EXPECT_TRUE(journalExists());
        EXPECT_TRUE(cut.message.contains(QStringLiteral("Where each servo stands:"))) << cut.message.toStdString();

        // Plugged in again, as after a restart: the journal is continued.
        bus.plugIn();
        hub._disconnect();
        ASSERT_TRUE(hub._connectToPort(QStringLiteral("VIRTUAL")));
        const BusUpdateResult resumed = resume();
        ASSERT_TRUE(resumed.success) << resumed.message.toStdString();
        expectEndState();
        for (const QByteArray &frame : bus.writtenFrames()) {
            if (byteAt(frame, 3) == k3_1) {
                EXPECT_EQ(byteAt(frame, 0), kSyncGet) << frame.toHex().toStdString();
            }
        }
    }
}

// Cancel stops after the servo being updated; the servo moved aside goes back and nothing is left to
// continue.
TEST_F(WholeBusUpdate, CancelStopsBetweenServosAndPutsTheMovedServoBack)
{
    bool asked = false;
    onFrame = [&](const QByteArray &frame) {
        // During 2/1's transfer: it still runs to its end.
        if (!asked && byteAt(frame, 3) == k2_1 && byteAt(frame, 4) == kOrderBlock) {
            asked = true;
            hub.cancelFirmwareUpdate();
        }
    };
    const BusUpdateResult result = start({k1_1, k2_1, k2_2});
    EXPECT_TRUE(result.cancelled) << result.message.toStdString();
    EXPECT_FALSE(result.success);
    EXPECT_EQ(bus.servoAt(k1_1)->version(), kNew);
    EXPECT_EQ(bus.servoAt(k2_1)->version(), kNew);
    EXPECT_EQ(bus.servoAt(k2_2)->version(), kOld);
    EXPECT_FALSE(bus.servoAt(kAside));
    EXPECT_FALSE(journalExists());
    // Nothing is left to continue.
    const BusUpdateResult again = resume();
    EXPECT_FALSE(again.success);
    EXPECT_EQ(again.message, QStringLiteral("There is no cut-off update of every servo to continue."));
}

TEST_F(WholeBusUpdate, ANewUpdateWaitsForTheCutOneAndHoldsTheBus)
{
    onFrame = [this](const QByteArray &frame) {
        if (byteAt(frame, 3) == k2_1 && byteAt(frame, 4) == kOrderBlock)
            bus.unplug();
    };
    EXPECT_FALSE(start({k2_1}).success);
    onFrame = {};
    bus.plugIn();
    hub._disconnect();
    ASSERT_TRUE(hub._connectToPort(QStringLiteral("VIRTUAL")));
    const BusUpdateResult refused = start({k2_2});
    EXPECT_EQ(refused.message, QStringLiteral("An update of every servo was cut off and has to be continued first."));
    EXPECT_TRUE(refused.journalKept);

    // While the continued run holds the bus, a page's request and another run are refused.
    bool done = false;
    bool checked = false;
    onFrame = [&](const QByteArray &) {
        if (checked)
            return;
        checked = true;
        EXPECT_EQ(hub.busHolder(), std::optional<BusUse>(BusUse::WholeBusUpdate));
        EXPECT_TRUE(hub.firmwareUpdateBusy());
        EXPECT_TRUE(hub.busRefusal(BusUse::PageRequest));
    };
    const auto whole = [&]() -> QCoro::Task<> {
        const BusUpdateResult r = co_await WholeBusUpdateRun::resume(&hub, {}, {}, folder());
        EXPECT_TRUE(r.success) << r.message.toStdString();
        done = true;
    };
    auto running = whole();
    ASSERT_TRUE(eventually([&] { return done; }, 60000));
    EXPECT_TRUE(checked);
    EXPECT_FALSE(hub.busHolder());
    EXPECT_EQ(bus.servoAt(k2_1)->version(), kNew);
}
