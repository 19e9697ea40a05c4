// The virtual bus on a pseudo-terminal, driven from the slave side the way any serial program would:
// plain POSIX calls, and the hub on a port over those calls.
#include <QtGlobal>

#if defined(Q_OS_UNIX)

#include "hub/home_page_state.h"
#include "log.h"
#include "sim/pty_line_speed.h"
#include "sim/pty_virtual_bus.h"
#include "sim/virtual_servo_bus.h"
#include "pty_slave_client.h"
#include "sim_test_support.h"
#include "support/coro_test.h"
#include "test_firmware_image.h"

#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

using namespace zelk;
using namespace zelk::simtest;

namespace {

// Wire frames written out here rather than built by the code under test.
const QByteArray kGet22At1 = bytes({0x21, 0x05, 0x00, 0x01, 0x16, 0x00, 0x00, 0x2D});
// Byte 3 is the address, byte 4 the order (0x16 = 22) and byte 5 the low byte of the value (0x28 =
// 40, the default). The last byte is the check byte, so it changes with the address.
const QByteArray kReply22At1 = bytes({0x22, 0x05, 0x00, 0x01, 0x16, 0x28, 0x00, 0xDD});
const QByteArray kGet22At3 = bytes({0x21, 0x05, 0x00, 0x03, 0x16, 0x00, 0x00, 0x2A});
const QByteArray kReply22At3 = bytes({0x22, 0x05, 0x00, 0x03, 0x16, 0x28, 0x00, 0xDA});
// The check byte has to be right here, so that silence can only be due to the address.
const QByteArray kGet22At5 = withCrc({0x21, 0x05, 0x00, 0x05, 0x16, 0x00, 0x00}); // nobody there

class PtyVirtualBusTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        populateDefaultServos(bus);
        QObject::connect(&bus, &VirtualServoBus::frameWritten, &bus, [this](const QByteArray &) { ++heard; });
        // Connected before open(), so that speeds records every change from the first one on. The
        // speed test counts on this.
        QObject::connect(&pty, &PtyVirtualBus::lineBaudRateChanged, &pty, [this](int baud) { speeds.append(baud); });
        ASSERT_TRUE(pty.open()) << pty.errorString().toStdString();
        ASSERT_TRUE(pty.slavePath().startsWith(QLatin1String("/dev/"))) << pty.slavePath().toStdString();
    }

    // The bus took in another frame the program wrote (heard or not by the servos).
    bool waitUntilHeard(int count) { return pumpUntil([&] { return heard >= count; }, 5000); }
    // The client's speed call returns before the bus side has noticed the change, so tests wait
    // here before they send. A frame sent earlier could be judged at the old speed.
    bool waitForSpeed(int baud) { return pumpUntil([&] { return pty.lineBaudRate() == baud; }, 5000); }

    VirtualServoBus bus;
    // Declared after the bus it serves, so it is destroyed before it.
    PtyVirtualBus pty{&bus};
    int heard = 0;
    QList<int> speeds;
};

} // namespace

TEST_F(PtyVirtualBusTest, ServosAnswerOnlyTheirOwnAddress)
{
    SlaveClient client(pty.slavePath());
    ASSERT_TRUE(client.isOpen());
    ASSERT_TRUE(waitForSpeed(250000));

    // The frame to the empty address goes first: had anyone answered it, its reply would come first.
    ASSERT_TRUE(client.send(kGet22At5));
    ASSERT_TRUE(client.send(kGet22At1));
    ASSERT_TRUE(client.waitForFrames(1));
    ASSERT_TRUE(client.send(kGet22At3));
    ASSERT_TRUE(client.waitForFrames(2));
    EXPECT_EQ(client.frames, (QList<QByteArray>{kReply22At1, kReply22At3}));
    // The frames are only what the cutter made of the bytes. Comparing the raw bytes as well also
    // catches an echo of the requests or stray bytes between replies.
    EXPECT_EQ(client.received, kReply22At1 + kReply22At3) << "nothing but the replies on the line";
}

TEST_F(PtyVirtualBusTest, SpeedFollowsTheSlaveAndServosHearOnlyTheirOwn)
{
    SlaveClient client(pty.slavePath());
    ASSERT_TRUE(client.isOpen());
    ASSERT_TRUE(waitForSpeed(250000));

    for (const int wrong : {500000, 115200, 9600}) {
        SCOPED_TRACE(wrong);
        client.frames.clear();
        ASSERT_TRUE(client.setSpeed(wrong));
        ASSERT_TRUE(waitForSpeed(wrong));
        EXPECT_EQ(speeds.last(), wrong);

        // The count is taken before sending, so the wait below is for this frame and not an
        // earlier one. Without that wait the speed could go back to 250000 while the frame is
        // still queued, and the servo might answer it after all.
        const int before = heard;
        ASSERT_TRUE(client.send(kGet22At1));
        ASSERT_TRUE(waitUntilHeard(before + 1)) << "the frame reached the bus";

        // Back at the servos' speed, the next frame is answered; the one before never was.
        ASSERT_TRUE(client.setSpeed(250000));
        ASSERT_TRUE(waitForSpeed(250000));
        ASSERT_TRUE(client.send(kGet22At3));
        ASSERT_TRUE(client.waitForFrames(1));
        // An answer to the frame sent at the wrong speed would stand ahead of this one, so the
        // exact list also proves the silence.
        EXPECT_EQ(client.frames, QList<QByteArray>{kReply22At3});
    }
    // One change at the first open plus one return in each of three rounds makes four. A signal
    // repeated without a real change would push the count higher.
    EXPECT_EQ(speeds.count(250000), 4) << "one change each way, after the first open";
}

TEST_F(PtyVirtualBusTest, ServesOneProgramAfterAnother)
{
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // The client closes the slave at the end of each round, so the bus has to live through
        // times when nobody has the terminal open.
        SlaveClient client(pty.slavePath());
        ASSERT_TRUE(client.isOpen());
        ASSERT_TRUE(waitForSpeed(250000));
        ASSERT_TRUE(client.send(kGet22At1));
        ASSERT_TRUE(client.waitForFrames(1));
        EXPECT_EQ(client.frames.front(), kReply22At1);
        // The next program starts at the terminal's speed of the moment: make it differ each round.
        client.setSpeed(115200);
        // The bus has to have seen 115200 before the round ends. Otherwise the next round's wait
        // for 250000 could pass on the old value, before the new client's setting is noticed.
        ASSERT_TRUE(waitForSpeed(115200));
    }
    EXPECT_TRUE(pty.isOpen());
}

TEST_F(PtyVirtualBusTest, RepliesNobodyReadsAreDroppedWithoutStallingTheBus)
{
    bus.setZeroLatency(true);
    SlaveClient client(pty.slavePath());
    ASSERT_TRUE(client.isOpen());
    ASSERT_TRUE(waitForSpeed(250000));
    // Far more replies than a terminal queues (some 70 KB on Linux), none of them read.
    constexpr int kBurst = 100;
    // 12000 requests with 8-byte replies make 96000 bytes, well past the queue size given above.
    constexpr int kFrames = 12000;
    QByteArray burst;
    for (int i = 0; i < kBurst; ++i)
        burst += kGet22At1;
    // sent is the running total, compared with heard, which starts at zero. Waiting after each
    // burst of 800 bytes proves that requests are still taken in when the replies no longer fit.
    for (int sent = kBurst; sent <= kFrames; sent += kBurst) {
        ASSERT_TRUE(client.sendAll(burst));
        ASSERT_TRUE(waitUntilHeard(sent));
    }
    ASSERT_TRUE(pumpUntil([&] { return pty.droppedReplyBytes() > 0; }, 5000));

    // Once the program reads again, it is answered.
    client.poll();
    client.frames.clear();
    ASSERT_TRUE(client.send(kGet22At3));
    // Looks for the reply anywhere in the list, since replies to the earlier burst may still come
    // in ahead of it.
    ASSERT_TRUE(pumpUntil([&] {
        client.poll();
        return client.frames.contains(kReply22At3);
    }, 5000));
}

TEST_F(PtyVirtualBusTest, LinkPointsAtTheSlaveAndGoesWithTheBus)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString link = dir.filePath(QStringLiteral("zelk-bus"));
    const QString stale = dir.filePath(QStringLiteral("stale"));
    const QString file = dir.filePath(QStringLiteral("a-file"));
    // A link left behind by an earlier run: its target does not exist. Such a link is replaced,
    // while a regular file at the path makes open() fail.
    ASSERT_TRUE(QFile::link(QStringLiteral("/nonexistent/pts/99"), stale));
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("keep me");
    }

    struct Case
    {
        QString path;
        bool opens;
    };
    for (const Case &c : {Case{link, true}, Case{stale, true}, Case{file, false}}) {
        SCOPED_TRACE(c.path.toStdString());
        // Each case gets its own bus and terminal, beside the fixture's, so that the link's life
        // can be followed from open() to destruction.
        VirtualServoBus otherBus;
        populateDefaultServos(otherBus);
        auto served = std::make_unique<PtyVirtualBus>(&otherBus);
        ASSERT_EQ(served->open(c.path), c.opens) << served->errorString().toStdString();
        if (!c.opens) {
            EXPECT_FALSE(served->isOpen());
            EXPECT_FALSE(served->errorString().isEmpty());
            QFile f(c.path);
            ASSERT_TRUE(f.open(QIODevice::ReadOnly));
            EXPECT_EQ(f.readAll(), QByteArray("keep me")) << "a file in the way is left alone";
            continue;
        }
        EXPECT_EQ(QFileInfo(c.path).symLinkTarget(), served->slavePath());
        {
            // Opens the terminal through the link, as a user would. The inner scope closes the
            // client before the bus is destroyed.
            SlaveClient client(c.path);
            ASSERT_TRUE(client.isOpen());
            ASSERT_TRUE(pumpUntil([&] { return served->lineBaudRate() == 250000; }, 5000));
            ASSERT_TRUE(client.send(kGet22At1));
            ASSERT_TRUE(client.waitForFrames(1));
            EXPECT_EQ(client.frames.front(), kReply22At1);
        }
        served.reset();
        // Asks isSymLink() and not exists(), because exists() follows the link and would also be
        // false for a dangling link left behind.
        EXPECT_FALSE(QFileInfo(c.path).isSymLink()) << "the link goes with the bus";
    }
}

// A terminal opened as a serial port with plain POSIX calls: what a serial library does on any Unix.
// (libserialport itself refuses pseudo-terminals on Linux: it looks each port up in sysfs.)
class TtyPort final : public SerialPort
{
public:
    explicit TtyPort(QString path) : _path(std::move(path)) {}
    ~TtyPort() override { close(); }

    QString name() const override { return _path; }
    bool open() override
    {
        // O_NONBLOCK lets the read loop in startReading() end when the queue is empty instead of
        // hanging the event loop. O_NOCTTY keeps the terminal from becoming the test's controlling
        // terminal.
        _fd = ::open(QFile::encodeName(_path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (_fd < 0)
            return false;
        // Raw mode turns off echo, line buffering and the translation of control characters, which
        // would otherwise alter binary frames. The speed is left to configure().
        struct termios tio {};
        ::tcgetattr(_fd, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(_fd, TCSANOW, &tio);
        return true;
    }
    bool isOpen() const override { return _fd >= 0; }
    void configure(int baudRate) override
    {
        // Once the speed is set, input that arrived before the change is thrown away. _baud is
        // updated last, so it keeps the old speed if the change fails.
        if (_fd < 0 || !pty::setLineBaudRate(_fd, baudRate))
            throw SerialError("cannot set the speed");
        ::tcflush(_fd, TCIFLUSH);
        _baud = baudRate;
    }
    int baudRate() const override { return _baud; }
    void startReading() override
    {
        _notifier = std::make_unique<QSocketNotifier>(_fd, QSocketNotifier::Read);
        QObject::connect(_notifier.get(), &QSocketNotifier::activated, this, [this] {
            char buffer[512];
            ssize_t n;
            // Reads until nothing is left. A chunk holds at most 512 bytes and may end in the
            // middle of a frame, so the receiver has to join the pieces.
            while ((n = ::read(_fd, buffer, sizeof buffer)) > 0)
                emit dataReceived(QByteArray(buffer, n));
        });
    }
    void stopReading() override { _notifier.reset(); }
    void write(const QByteArray &bytes) override
    {
        // A partial write counts as a failure too; the rest is not retried.
        if (_fd < 0 || ::write(_fd, bytes.constData(), size_t(bytes.size())) != bytes.size())
            throw SerialError("write failed");
    }
    void close() override
    {
        // The notifier watches the descriptor by number, so it goes before the descriptor is
        // closed. Resetting _fd makes a second close() harmless, which matters as the destructor
        // calls it again.
        _notifier.reset();
        if (_fd >= 0)
            ::close(_fd);
        _fd = -1;
    }
    QString errorString() const override { return QString::fromLocal8Bit(std::strerror(errno)); }

private:
    QString _path;
    int _fd = -1;
    int _baud = 0;
    std::unique_ptr<QSocketNotifier> _notifier;
};

class TtyPortProvider : public SerialPortProvider
{
public:
    // The list can stay empty because the hub connects to the name it is given without needing it
    // listed.
    QStringList availablePorts() const override { return {}; }
    std::unique_ptr<SerialPort> createPort(const QString &name) override { return std::make_unique<TtyPort>(name); }
};

// The hub on the slave, as the window would open a USB adapter: it reads a parameter at 250 kbps and
// writes new firmware through the boot loader at 500 kbps.
TEST_F(PtyVirtualBusTest, HubReadsAndUpdatesFirmwareThroughTheTerminal)
{
    setLogSink([](const QString &) {});
    TtyPortProvider ports;
    HomePageState hub(&ports);
    ASSERT_TRUE(hub._connectToPort(pty.slavePath()));
    ASSERT_TRUE(waitForSpeed(250000));
    EXPECT_EQ(zelk::test::runTask(hub.readParameter(22)), std::optional<QString>(QStringLiteral("40")));

    constexpr int kProduct = 0x290;
    // Differs from the 0x0102 the default servo starts with, so the version check below can only
    // pass if the image was really written.
    constexpr int kNewVersion = 0x0203;
    const FirmwareUpdateResult result = zelk::test::runTask(
        hub.startFirmwareUpdate(makeTestFirmwareImage(524, kProduct, kNewVersion), {}), 60000);
    EXPECT_TRUE(result.success) << result.message.toStdString();
    EXPECT_TRUE(speeds.contains(500000)) << "the boot loader was reached at 500 kbps";
    EXPECT_EQ(pty.lineBaudRate(), 250000) << "and the line came back to 250 kbps";
    // The servo is looked up again by address after the update, and not through a pointer kept
    // from before.
    ASSERT_NE(bus.servoAt(0x01), nullptr);
    EXPECT_EQ(bus.servoAt(0x01)->version(), kNewVersion);
    EXPECT_EQ(zelk::test::runTask(hub.readParameter(22)), std::optional<QString>(QStringLiteral("40")))
        << "the new application answers at its factory address";
    hub._disconnect();
    setLogSink({});
}

#endif
