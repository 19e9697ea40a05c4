// End to end through a real ser2net: the virtual bus on a pseudo-terminal, ser2net serving that
// terminal over Telnet with the COM-port option, and the hub on an rfc2217:// port. Parameters,
// speed changes, a firmware update, and ser2net going away mid-session.
#include <QtGlobal>

#if defined(Q_OS_UNIX)

#include "hub/home_page_state.h"
#include "link/network_port_provider.h"
#include "link/network_serial_port.h"
#include "log.h"
#include "sim/pty_virtual_bus.h"
#include "sim/test_firmware_image.h"
#include "sim/virtual_servo_bus.h"
#include "support/coro_test.h"
#include "support/required_tool.h"

#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

using namespace zelk;
using namespace zelk::test;
using zelk::simtest::makeTestFirmwareImage;
using namespace std::chrono_literals;

namespace {

constexpr int kProduct = 0x290; // the default servos at ID 1
// The update test compares this with the servo's version afterwards, so it proves something only
// while it differs from the version the default servos start with.
constexpr int kNewVersion = 0x0203;

// Nothing here measures time: these limits only keep a broken run from hanging on a loaded machine.
constexpr int kSer2netStartMs = 20000;
constexpr int kEventMs = 10000;

// Binding to port 0 lets the system choose a free port. The probe closes on return, so ser2net can
// bind the number itself. Zero means that listening failed, which startSer2net turns into a test
// failure.
quint16 freeLoopbackPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

// No port provider of the machine: only network addresses.
class NoMachinePorts : public SerialPortProvider
{
public:
    QStringList availablePorts() const override { return {}; }
    std::unique_ptr<SerialPort> createPort(const QString &) override { return nullptr; }
};

// Each test gets the whole chain: hub, TCP, ser2net, pseudo-terminal, virtual bus. SetUp builds it
// from the far end: the terminal must be open before ser2net can be given its path, and ser2net
// must run before the hub can negotiate.
class Ser2netEndToEnd : public ::testing::Test
{
protected:
    void SetUp() override
    {
        program = QStandardPaths::findExecutable(QStringLiteral("ser2net"));
        // Debian installs daemons in /usr/sbin, which is often not in an ordinary user's PATH.
        if (program.isEmpty())
            program = QStandardPaths::findExecutable(QStringLiteral("ser2net"), {QStringLiteral("/usr/sbin")});
        ZELK_REQUIRE_TOOL(!program.isEmpty(), "ser2net is not installed (Debian package ser2net; scripts/setup.sh installs it)");

        setLogSink([](const QString &) {});
        populateDefaultServos(bus);
        // Connected before the terminal opens, so no speed change is missed. The tests look in
        // this history for 500000 after the line has already returned to 250000.
        QObject::connect(&pty, &PtyVirtualBus::lineBaudRateChanged, &pty, [this](int baud) { speeds.append(baud); });
        ASSERT_TRUE(pty.open()) << pty.errorString().toStdString();
        ASSERT_TRUE(dir.isValid());
        // A fatal assertion inside a helper only returns from that helper; this wrapper makes
        // SetUp stop as well.
        ASSERT_NO_FATAL_FAILURE(startSer2net());
        ASSERT_NO_FATAL_FAILURE(connectHub());
    }

    // GoogleTest also calls this when SetUp failed or skipped the test, so each part is checked
    // before it is shut down.
    void TearDown() override
    {
        // The hub lets go first, while ser2net is still there to see an orderly close.
        if (hub.isConnected())
            hub._disconnect();
        if (ser2net.state() != QProcess::NotRunning) {
            ser2net.terminate();
            // SIGTERM gets five seconds, then SIGKILL. The wait below collects the killed process,
            // and returns at once if it has already ended.
            if (!ser2net.waitForFinished(5000))
                ser2net.kill();
            ser2net.waitForFinished(5000);
        }
        setLogSink({});
    }

    // Also called in the middle of a test to replace a killed ser2net: each call takes a new port
    // and rewrites the configuration, so connectHub has to follow it to pick up the new address.
    void startSer2net()
    {
        tcpPort = freeLoopbackPort();
        ASSERT_NE(tcpPort, 0);
        const QString config = dir.filePath(QStringLiteral("ser2net.yaml"));
        QFile file(config);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Text));
        // QString::arg replaces only a percent sign followed by digits, so the %YAML line stays as
        // it is. The speed given here is the one connectHub waits to see on the terminal.
        file.write(QStringLiteral("%YAML 1.1\n"
                                  "---\n"
                                  "connection: &bus\n"
                                  "  accepter: telnet(rfc2217),tcp,127.0.0.1,%1\n"
                                  "  connector: serialdev,%2,250000n81,local\n")
                       .arg(tcpPort)
                       .arg(pty.slavePath())
                       .toUtf8());
        // Closing flushes the buffered text; ser2net would otherwise start on an empty or partial
        // file.
        file.close();
        ser2net.setProcessChannelMode(QProcess::MergedChannels); // it says "Unable to start mdns": harmless
        // With -n ser2net stays in the foreground, so the state of this QProcess is the state of
        // the server itself and not of a parent that has forked and left.
        ser2net.start(program, {QStringLiteral("-n"), QStringLiteral("-d"), QStringLiteral("-c"), config,
                                QStringLiteral("-P"), dir.filePath(QStringLiteral("ser2net.pid"))});
        ASSERT_TRUE(ser2net.waitForStarted(kSer2netStartMs)) << ser2net.errorString().toStdString();
    }

    // ser2net takes a moment before it listens: try again until the port negotiates.
    void connectHub()
    {
        url = QStringLiteral("rfc2217://127.0.0.1:%1").arg(tcpPort);
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < kSer2netStartMs) {
            // A ser2net that ended, for instance over its configuration, fails here at once with
            // its output instead of using up the whole limit.
            ASSERT_EQ(ser2net.state(), QProcess::Running) << ser2net.readAll().toStdString();
            ASSERT_TRUE(hub._connectToPort(url));
            // A true result from _connectToPort does not yet mean that the far end has answered;
            // this wait decides. A port that is not ready in 3 s is dropped before the next try
            // opens another.
            if (runTask(waitUntilPortReady(hub.port(), 3s)))
                break;
            hub._disconnect();
            pump(200);
        }
        // If the time ran out, the last pass has disconnected the hub, and this stops the helper
        // before port() is used.
        ASSERT_TRUE(hub.isConnected());
        netPort = qobject_cast<NetworkSerialPort *>(hub.port());
        ASSERT_NE(netPort, nullptr);
        ASSERT_TRUE(netPort->isConnected()) << "ser2net did not accept within the limit: "
                                            << ser2net.readAll().toStdString();
        ASSERT_TRUE(eventually([&] { return pty.lineBaudRate() == 250000; }, kEventMs))
            << "ser2net set the terminal to the bus speed";
    }

    // A busy machine may stretch one round trip past the 40 ms a read allows: a few tries.
    std::optional<QString> read(int order)
    {
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (auto value = runTask(hub.readParameter(order)))
                return value;
        }
        return std::nullopt;
    }
    // Repeating is harmless when only the reply was lost, because the same value is set again.
    bool write(int order, int value)
    {
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (runTask(hub.sendSetCommandAndWait(order, value)))
                return true;
        }
        return false;
    }

    QString program;
    QTemporaryDir dir;
    VirtualServoBus bus;
    PtyVirtualBus pty{&bus};
    QList<int> speeds;
    QProcess ser2net;
    quint16 tcpPort = 0;
    QString url;
    // Members are destroyed in reverse order, so the hub goes before the provider it points to,
    // and the terminal before its bus.
    NetworkPortProvider ports{{}, std::make_unique<NoMachinePorts>()};
    HomePageState hub{&ports};
    // Borrowed from the hub and set anew by connectHub; not to be used after hub._disconnect().
    NetworkSerialPort *netPort = nullptr;
};

} // namespace

TEST_F(Ser2netEndToEnd, ReadsWritesAndChangesSpeedAtTheFarEnd)
{
    EXPECT_EQ(read(22), std::optional<QString>(QStringLiteral("40")));
    ASSERT_TRUE(write(22, 10));
    EXPECT_EQ(read(22), std::optional<QString>(QStringLiteral("10")));
    EXPECT_EQ(bus.servoAt(0x01)->parameter(22), std::optional<int>(10)) << "the servo itself holds it";

    // The speed goes through the COM-port option to ser2net, which sets it on the terminal.
    for (const int baud : {500000, 250000}) {
        SCOPED_TRACE(baud);
        hub._setZelkBaudRate(baud);
        // Two views of one change: what ser2net really set on the terminal, and what the hub's
        // port has heard back about it.
        EXPECT_TRUE(eventually([&] { return pty.lineBaudRate() == baud; }, kEventMs));
        EXPECT_TRUE(eventually([&] { return netPort->confirmedBaudRate() == baud; }, kEventMs));
    }
    EXPECT_TRUE(speeds.contains(500000));
    EXPECT_EQ(read(22), std::optional<QString>(QStringLiteral("10"))) << "back at the servos' speed";
}

TEST_F(Ser2netEndToEnd, FirmwareUpdateSwitchesTheFarEndTo500kbps)
{
    const FirmwareUpdateResult result =
        runTask(hub.startFirmwareUpdate(makeTestFirmwareImage(524, kProduct, kNewVersion), {}), 60000);
    ASSERT_TRUE(result.success) << result.message.toStdString();
    // By now the line is back at 250000, so only the recorded history can show the faster phase.
    EXPECT_TRUE(speeds.contains(500000)) << "the boot loader was reached at 500 kbps on the terminal";
    EXPECT_EQ(pty.lineBaudRate(), 250000) << "and the line came back to the bus speed";
    ASSERT_NE(bus.servoAt(0x01), nullptr);
    EXPECT_EQ(bus.servoAt(0x01)->version(), kNewVersion);
    EXPECT_EQ(read(22), std::optional<QString>(QStringLiteral("40"))) << "the new application at factory settings";
}

TEST_F(Ser2netEndToEnd, Ser2netGoingAwayEndsThePortLikeAPulledAdapter)
{
    ASSERT_EQ(read(22), std::optional<QString>(QStringLiteral("40")));
    int failed = 0;
    int finished = 0;
    QString message;
    QObject::connect(netPort, &SerialPort::readFailed, netPort, [&](const QString &m) {
        ++failed;
        message = m;
    });
    QObject::connect(netPort, &SerialPort::readFinished, netPort, [&] { ++finished; });

    // SIGKILL gives ser2net no chance to say goodbye over Telnet; the port has to notice from the
    // closed connection alone.
    ser2net.kill();
    ASSERT_TRUE(ser2net.waitForFinished(kEventMs));
    // The end of reading is awaited first, then the failures are counted: one loss must give one
    // error and one end.
    ASSERT_TRUE(eventually([&] { return finished == 1; }, kEventMs));
    EXPECT_EQ(failed, 1);
    EXPECT_FALSE(message.isEmpty());
    EXPECT_THROW(netPort->write(QByteArray::fromHex("210500011600002d")), SerialError);
    EXPECT_TRUE(hub.isConnected()) << "the user disconnects, as after a pulled adapter";

    // The terminal serves on: a new ser2net on it reaches the servos again.
    hub._disconnect();
    ASSERT_NO_FATAL_FAILURE(startSer2net());
    ASSERT_NO_FATAL_FAILURE(connectHub());
    EXPECT_EQ(read(22), std::optional<QString>(QStringLiteral("40")));
}

#endif
