// The full-bus scan: the hub's operation and the `scan` command on a virtual bus with wire time and
// the servos' default latency, as `--port VIRTUAL` gives it.
#include "cli_test_support.h"

#include "async/clock.h"
#include "catalog/servo_product_catalog.h"
#include "hub/home_page_state.h"
#include "sim/virtual_serial_port.h"
#include "sim/virtual_servo_bus.h"

#include <QJsonArray>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>

using namespace zelk;
using namespace zelk::cli;
using namespace zelk::clitest;
using namespace std::chrono_literals;

namespace {

// Written out here: the default servos' addresses, products and versions are what the user sees.
struct Expected
{
    // Sub ID less one in the top two bits, ID in the low six: 0x41 is ID 1 Sub ID 2, and 0xF2 is
    // (3 << 6) | 50, ID 50 Sub ID 4.
    int address;
    int id;
    int subId;
};

// Upper-cases and pads the digits before the prefix joins them, so the x stays small: 0x290 gives
// "0x0290". A value of more than four digits is not cut.
QString hex16(int v) { return QStringLiteral("0x") + QString::number(v, 16).toUpper().rightJustified(4, u'0'); }

// Holds the scan as a coroutine that a test can leave suspended. `*result` stays empty until the
// scan returns, which tells a scan that ended with nothing from one that never ended. `probes` and
// `result` must outlive the task, since it writes through them after each resumption.
QCoro::Task<> scanInto(HomePageState *hub, int *probes, std::optional<QList<ServoScanResult>> *result)
{
    *result = co_await hub->scanAllServos(HomePageState::kDefaultBusScanWait, [probes](int) { ++*probes; });
}

// Each test gets a fresh bus. The hubs are locals of the test bodies, so they go away before the
// bus and the port provider they use.
class BusScan : public ::testing::Test
{
protected:
    QuietLog quiet;
    VirtualServoBus bus;
    // Keeps a pointer to `bus`, so it has to be declared after it: members are destroyed in
    // reverse order.
    VirtualBusPortProvider ports{&bus};

    // Blocks the test while a nested event loop drives the scan to its end, so signal handlers of
    // the test run during this call. Pass `progress` to collect the probed addresses in order.
    QList<ServoScanResult> scanWithHub(HomePageState &hub, QList<int> *progress = nullptr)
    {
        return QCoro::waitFor(hub.scanAllServos(HomePageState::kDefaultBusScanWait, [progress](int address) {
            if (progress)
                progress->append(address);
        }));
    }
};

TEST_F(BusScan, HubFindsEveryServoInAddressOrderAndKeepsTheSelection)
{
    populateDefaultServos(bus);
    bus.addServo(0xF2, 0x2FF, 0x0107, false); // ID 50 Sub ID 4, the last address probed
    HomePageState hub(&ports);
    ASSERT_TRUE(hub._connectToPort(VirtualSerialPort::portName()));
    // No servo sits at address 7, so a scan that moved the selection to one it probed or found
    // would show in the check further down.
    hub._setSelectedServoAddress(7);

    // When each product probe went out.
    QList<double> probeAt;
    // Byte 4 of a frame is the order, and 5 asks for the product; version requests are left out so
    // that there is one stamp per address.
    const auto stamp = QObject::connect(&bus, &VirtualServoBus::frameWritten, &bus, [&](const QByteArray &frame) {
        if (static_cast<std::uint8_t>(frame[4]) == 5)
            probeAt << Clock::nowMs();
    });
    QList<int> progress;
    const QList<ServoScanResult> found = scanWithHub(hub, &progress);
    // The handler refers to the local `probeAt`, while the bus lives on after this body; the
    // connection must not outlast the list.
    QObject::disconnect(stamp);

    QList<ServoScanResult> expected;
    // Scan order is not numeric order: 0x41 is ID 1 and so comes before 0x03, which is ID 3.
    for (const int address : {0x01, 0x41, 0x03, 0xF2}) {
        const VirtualServo *servo = bus.servoAt(address);
        ASSERT_NE(servo, nullptr);
        expected.append(ServoScanResult{address, servo->productCode(), servo->version()});
    }
    EXPECT_EQ(found, expected);
    // ID-major, Sub ID within: 1/1, 1/2, 1/3, 1/4, 2/1, ... 50/4.
    ASSERT_EQ(progress.size(), 200);
    EXPECT_EQ(progress.mid(0, 5), (QList<int>{0x01, 0x41, 0x81, 0xC1, 0x02}));
    EXPECT_EQ(progress.last(), 0xF2);
    EXPECT_EQ(hub.selectedServoAddress(), 7);
    EXPECT_FALSE(hub.scanInProgress());

    // Paced by the wire: a probe waits for the one before and its reply to be off the line (8 + 8
    // bytes at 250 kbps, 0.64 ms) plus the servo's allowance (1.3 ms), and for nothing more.
    ASSERT_EQ(probeAt.size(), 200);
    QList<double> gaps;
    for (qsizetype i = 1; i < probeAt.size(); ++i)
        gaps << probeAt[i] - probeAt[i - 1];
    // Sorted, the first of the 199 gaps is the shortest and index 99 the median. The lower limit,
    // 1.89 ms, binds every gap; the upper one binds only the median, so a few pauses of a busy
    // machine do not fail the test.
    std::sort(gaps.begin(), gaps.end());
    EXPECT_GE(gaps.first(), 0.64 + 1.3 - 0.05) << "a probe before the last one's reply could be off the line";
    EXPECT_LT(gaps[gaps.size() / 2], 8.0) << "a few milliseconds per address, not a time-out's worth";
}

// A USB adapter holds short replies back for its latency timer (16 ms by default on common FTDI
// chips), so each reply reaches the port only after several later probes went out. The scan still
// counts each for the address it carries and finds every servo, at the first and the last address too,
// while the servos' own reply time varies.
TEST_F(BusScan, EveryServoIsFoundBehindAnAdapterThatHoldsRepliesBack)
{
    const int addresses[] = {0x01, 0x41, 0x97, 0xF2}; // 1/1, 1/2, 23/3, 50/4
    // All four share a product code, but each version carries its address (0x41 gives 0x0141), so
    // a late reply credited to the wrong address shows as a wrong version.
    for (const int address : addresses)
        bus.addServo(address, 0x290, 0x0100 + address, true);
    bus.setServoLatency(300us);
    bus.setServoLatencyJitter(900us);
    struct Case
    {
        const char *name;
        std::chrono::microseconds latency;
        std::chrono::microseconds jitter;
    };
    const Case cases[] = {{"1 ms adapter", 1000us, 250us}, {"16 ms adapter", 16000us, 4000us}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bus.setAdapterLatency(c.latency, c.jitter);
        HomePageState hub(&ports);
        ASSERT_TRUE(hub._connectToPort(VirtualSerialPort::portName()));
        // The bus is shared by both cases, so frames written before this scan must be dropped or
        // the counts below would include them.
        bus.clearWritten();
        const QList<ServoScanResult> found = scanWithHub(hub);
        QList<ServoScanResult> expected;
        for (const int address : addresses)
            expected.append(ServoScanResult{address, 0x290, 0x0100 + address});
        EXPECT_EQ(found, expected);
        // Each address asked for its product once, each servo for its version once.
        int products = 0;
        int versions = 0;
        // Whatever is not a product request counts as a version request, so a repeated probe or a
        // stray order of another kind also breaks the totals.
        for (const QByteArray &frame : bus.writtenFrames())
            (static_cast<std::uint8_t>(frame[4]) == 5 ? products : versions)++;
        EXPECT_EQ(products, 200);
        EXPECT_EQ(versions, 4);
    }
}

TEST_F(BusScan, ServoThatDoesNotAnswerItsVersionIsPassedOver)
{
    populateDefaultServos(bus);
    // Order 4 is the version. This servo still gives its product, which alone is not enough to be
    // listed.
    bus.servoAt(0x41)->setSupported(4, false);
    HomePageState hub(&ports);
    ASSERT_TRUE(hub._connectToPort(VirtualSerialPort::portName()));
    const QList<ServoScanResult> found = scanWithHub(hub);
    ASSERT_EQ(found.size(), 2);
    EXPECT_EQ(found[0].address, 0x01);
    EXPECT_EQ(found[1].address, 0x03);
}

TEST_F(BusScan, RefusedWhileTheBusIsOwnedOrAScanRuns)
{
    populateDefaultServos(bus);
    struct Case
    {
        const char *name;
        // Applied after the hub has connected, so that each case differs from a hub ready to scan
        // in one respect only.
        std::function<void(HomePageState &)> arrange;
    };
    const QList<Case> cases{
        {"firmware update", [](HomePageState &h) { h._setFirmwareUpdateBusy(true); }},
        {"synchro", [](HomePageState &h) { h._setSynchroBusy(true); }},
        {"IS THIS YOU", [](HomePageState &h) { h._setIsThisYouBusy(true); }},
        {"not connected", [](HomePageState &h) { h._disconnect(); }},
    };
    for (const Case &c : cases) {
        // A new hub per case keeps one case's busy flag from causing the refusal in the next.
        HomePageState hub(&ports);
        ASSERT_TRUE(hub._connectToPort(VirtualSerialPort::portName()));
        bus.clearWritten();
        c.arrange(hub);
        EXPECT_TRUE(scanWithHub(hub).isEmpty()) << c.name;
        // An empty result could also come from a scan that failed; no frame on the bus shows that
        // it never began.
        EXPECT_TRUE(bus.writtenFrames().isEmpty()) << c.name;
        EXPECT_FALSE(hub.scanInProgress()) << c.name;
    }

    // A second scan while one runs (the ID scan or another full scan) is refused at once.
    HomePageState hub(&ports);
    ASSERT_TRUE(hub._connectToPort(VirtualSerialPort::portName()));
    // The task starts running at the call, not when it is awaited, so the flag is already up on
    // the next line. It is kept in `first` to be finished later.
    auto first = hub.scanServoId(); // runs until its first wait
    ASSERT_TRUE(hub.scanInProgress());
    EXPECT_TRUE(scanWithHub(hub).isEmpty());
    EXPECT_TRUE(hub.scanInProgress()); // the refusal leaves the running scan's flag alone
    const auto firstFound = test::runTask(std::move(first));
    ASSERT_TRUE(firstFound.has_value());
    EXPECT_EQ(firstFound->address, 0x01);
    EXPECT_FALSE(hub.scanInProgress());
}

TEST_F(BusScan, HubGoingAwayMidScanEndsItQuietly)
{
    populateDefaultServos(bus);
    auto hub = std::make_unique<HomePageState>(&ports);
    ASSERT_TRUE(hub->_connectToPort(VirtualSerialPort::portName()));
    int probes = 0;
    std::optional<QList<ServoScanResult>> result;
    auto scan = scanInto(hub.get(), &probes, &result);
    // By the tenth probe the addresses of all three default servos have been asked: 0x01 is the
    // first, 0x41 the second and 0x03 the ninth. The result must still be empty, not a partial
    // list.
    ASSERT_TRUE(test::eventually([&] { return probes >= 10; }));
    hub.reset();
    test::runTask(std::move(scan));
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->isEmpty());
}

TEST_F(BusScan, AdapterPulledMidScanIsAFailureOfTheCommand)
{
    populateDefaultServos(bus);
    int gets = 0;
    QObject::connect(&bus, &VirtualServoBus::frameWritten, &bus, [&](const QByteArray &) {
        // The equality makes this fire once. Frame 20 falls after the default servos were probed
        // but long before address 200, so the command must fail without printing what it may have
        // found.
        if (++gets == 20)
            bus.unplug();
    });
    const CliRun r = run(QStringLiteral("scan"), {QStringLiteral("--port"), QStringLiteral("VIRTUAL")}, &ports);
    EXPECT_EQ(r.code, kExitFailed);
    EXPECT_TRUE(r.err.startsWith(QStringLiteral("zelk-cli scan: "))) << r.err.toStdString();
    EXPECT_TRUE(r.out.isEmpty());
}

TEST_F(BusScan, CommandListsTheDefaultServosInBothForms)
{
    populateDefaultServos(bus);
    const Expected expected[] = {{0x01, 1, 1}, {0x41, 1, 2}, {0x03, 3, 1}};

    const CliRun plain = run(QStringLiteral("scan"), {QStringLiteral("--port"), QStringLiteral("VIRTUAL")}, &ports);
    ASSERT_EQ(plain.code, kExitOk) << plain.err.toStdString();
    const QStringList lines = plain.out.split(u'\n', Qt::SkipEmptyParts);
    // A heading, three servos and the closing count.
    ASSERT_EQ(lines.size(), 5) << plain.out.toStdString();
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("ADDRESS")));
    for (int i = 0; i < 3; ++i) {
        const VirtualServo *servo = bus.servoAt(expected[i].address);
        const QStringList fields = lines[i + 1].split(u' ', Qt::SkipEmptyParts);
        // Columns are padded with spaces, so empty parts are skipped; six fields also means that
        // no model name here contains a space.
        ASSERT_EQ(fields.size(), 6) << lines[i + 1].toStdString();
        EXPECT_EQ(fields[0].toInt(), expected[i].address);
        EXPECT_EQ(fields[1].toInt(), expected[i].id);
        EXPECT_EQ(fields[2].toInt(), expected[i].subId);
        EXPECT_EQ(fields[3], hex16(servo->productCode()));
        EXPECT_EQ(fields[4], servoModelName(servo->productCode()).value_or(QStringLiteral("UNKNOWN")));
        EXPECT_EQ(fields[5], hex16(servo->version()));
    }
    EXPECT_EQ(lines[4], QStringLiteral("3 servos found."));

    // Covers the other spelling of the port option, with an equals sign, and a fractional wait.
    const CliRun json = run(QStringLiteral("scan"), {QStringLiteral("--json"), QStringLiteral("--port=VIRTUAL"),
                                                  QStringLiteral("--wait-ms"), QStringLiteral("2.5")},
                         &ports);
    ASSERT_EQ(json.code, kExitOk);
    const QJsonArray servos = json.json().value(QStringLiteral("servos")).toArray();
    ASSERT_EQ(servos.size(), 3) << json.out.toStdString();
    for (int i = 0; i < 3; ++i) {
        const VirtualServo *servo = bus.servoAt(expected[i].address);
        const QJsonObject s = servos[i].toObject();
        EXPECT_EQ(s.value(QStringLiteral("address")).toInt(), expected[i].address);
        EXPECT_EQ(s.value(QStringLiteral("id")).toInt(), expected[i].id);
        EXPECT_EQ(s.value(QStringLiteral("subId")).toInt(), expected[i].subId);
        // The JSON form carries plain numbers: toInt() on a text such as "0x0290" would give 0 and
        // fail here.
        EXPECT_EQ(s.value(QStringLiteral("productCode")).toInt(), servo->productCode());
        EXPECT_EQ(s.value(QStringLiteral("model")).toString(), servoModelName(servo->productCode()).value_or(QString()));
        EXPECT_EQ(s.value(QStringLiteral("version")).toInt(), servo->version());
    }
    EXPECT_FALSE(json.json().contains(QStringLiteral("error")));
}

TEST_F(BusScan, CommandFindsAServoAddedAtTheLastAddressAndAnUnknownProduct)
{
    bus.addServo(0xF2, 0x0999, 0x0001, false);
    const CliRun r = run(QStringLiteral("scan"), {QStringLiteral("--port"), QStringLiteral("VIRTUAL"), QStringLiteral("--json")}, &ports);
    ASSERT_EQ(r.code, kExitOk);
    const QJsonArray servos = r.json().value(QStringLiteral("servos")).toArray();
    ASSERT_EQ(servos.size(), 1);
    const QJsonObject s = servos[0].toObject();
    EXPECT_EQ(s.value(QStringLiteral("id")).toInt(), 50);
    EXPECT_EQ(s.value(QStringLiteral("subId")).toInt(), 4);
    // The key must be present with a null value; a missing key would be undefined, for which
    // isNull() is false.
    EXPECT_TRUE(s.value(QStringLiteral("model")).isNull());

    const CliRun plain = run(QStringLiteral("scan"), {QStringLiteral("--port"), QStringLiteral("VIRTUAL")}, &ports);
    EXPECT_TRUE(plain.out.contains(QStringLiteral("UNKNOWN"))) << plain.out.toStdString();
    EXPECT_TRUE(plain.out.contains(QStringLiteral("1 servo found.")));
}

TEST_F(BusScan, SilentBusIsAFailureInBothForms)
{
    const CliRun plain = run(QStringLiteral("scan"), {QStringLiteral("--port"), QStringLiteral("VIRTUAL")}, &ports);
    EXPECT_EQ(plain.code, kExitFailed);
    EXPECT_TRUE(plain.out.isEmpty());
    EXPECT_EQ(plain.err, QStringLiteral("zelk-cli scan: No servo answered.\n"));
    // Every address was asked once, for its product (order 5), in scan order: ID-major, Sub ID
    // within. The version (order 4) is asked only of a servo that gave its product.
    const QList<QByteArray> frames = bus.writtenFrames();
    ASSERT_EQ(frames.size(), 200);
    // The loop compares seven bytes of each frame, so the eighth is checked here alone, for
    // address 0x01.
    EXPECT_EQ(frames.first(), QByteArray::fromHex("2105000105000083")) << frames.first().toHex(' ').toStdString();
    int index = 0;
    for (int id = 1; id <= 50; ++id) {
        for (int subId = 1; subId <= 4; ++subId, ++index) {
            const int address = ((subId - 1) << 6) | id;
            const QByteArray &frame = frames[index];
            ASSERT_EQ(frame.size(), 8) << index;
            // Byte 3 of the template is the address; the rest is the same for every probe. `index`
            // runs through both loops, so ID 2 Sub ID 1 is frame 4.
            EXPECT_EQ(frame.left(7), QByteArray::fromHex("21050000050000").replace(3, 1, QByteArray(1, char(address))))
                << "ID " << id << " Sub ID " << subId << ": " << frame.toHex(' ').toStdString();
        }
    }

    const CliRun json = run(QStringLiteral("scan"), {QStringLiteral("--port"), QStringLiteral("VIRTUAL"), QStringLiteral("--json")}, &ports);
    EXPECT_EQ(json.code, kExitFailed);
    // Even on failure the output is a full document, with an empty list beside the error, so a
    // reader can parse it either way.
    EXPECT_EQ(json.json(), (QJsonObject{{QStringLiteral("servos"), QJsonArray()},
                                        {QStringLiteral("error"), QStringLiteral("No servo answered.")}}));
}

TEST_F(BusScan, TerminalSeesProgressThatIsWipedBeforeTheList)
{
    populateDefaultServos(bus);
    const CliRun r = run(QStringLiteral("scan"), {QStringLiteral("--port"), QStringLiteral("VIRTUAL")}, &ports, true);
    ASSERT_EQ(r.code, kExitOk);
    EXPECT_TRUE(r.out.contains(QStringLiteral("\rScanning ID 50 Sub ID 4 ...")));
    // The list starts after the last wipe.
    const QString afterWipe = r.out.mid(r.out.lastIndexOf(QStringLiteral("\r\x1b[K")) + 4);
    EXPECT_TRUE(afterWipe.startsWith(QStringLiteral("ADDRESS"))) << afterWipe.toStdString();
}

} // namespace
