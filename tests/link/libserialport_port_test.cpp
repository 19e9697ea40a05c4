#include "fake_libserialport.h"
#include "link/frame_schedule.h"
#include "link/libserialport_port.h"

#include <libserialport.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace zelk;

namespace {

// Lets queued chunks reach the port's signals until at least `bytes` arrived (the reader thread may
// be slow to get the processor on a loaded machine; the limit only keeps a broken run from hanging).
void pumpUntil(const QByteArray &received, qsizetype bytes, int limitMs = 5000)
{
    QElapsedTimer timer;
    timer.start();
    while (received.size() < bytes && timer.elapsed() < limitMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

class LibSerialPortTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fakesp::reset();
        ASSERT_TRUE(port.open());
        port.configure(250000);
        QObject::connect(&port, &SerialPort::dataReceived, [this](const QByteArray &chunk) { received += chunk; });
    }

    // Blocks until the reader sits inside a read that has nothing to return.
    void waitUntilReaderBlocks()
    {
        ASSERT_TRUE(fakesp::waitFor([] {
            return fakesp::state().readersInCall > 0 && fakesp::state().input.isEmpty();
        }));
    }

    LibSerialPort port{QStringLiteral("ttyUSB0")};
    QByteArray received;
};

TEST_F(LibSerialPortTest, SpeedChangeParksTheReaderAndAppliesTheLineSettings)
{
    port.startReading();
    for (int i = 0; i < 20; ++i) {
        waitUntilReaderBlocks();
        port.configure(i % 2 ? 250000 : 500000);
    }
    const auto &s = fakesp::state();
    EXPECT_EQ(s.overlaps, 0) << "configuration ran while a read was in progress";
    EXPECT_EQ(s.baudRate, 250000);
    EXPECT_EQ(s.bits, 8);
    EXPECT_EQ(s.stopBits, 1);
    EXPECT_EQ(s.parity, int(SP_PARITY_NONE));
    EXPECT_EQ(port.baudRate(), 250000);

    // The reader reads on afterwards.
    fakesp::feed(QByteArray("\x22\x05", 2));
    pumpUntil(received, 2);
    EXPECT_EQ(received, QByteArray("\x22\x05", 2));
}

TEST_F(LibSerialPortTest, ChunksReadBeforeASpeedChangeAreDropped)
{
    port.startReading();
    // Read by the reader and queued for the event loop, but not yet delivered.
    fakesp::feed(QByteArray("old-speed"));
    ASSERT_TRUE(fakesp::waitFor([] { return fakesp::state().input.isEmpty(); }));
    waitUntilReaderBlocks();
    // Still in the driver at the moment of the change.
    {
        std::lock_guard lock(fakesp::state().mutex);
        fakesp::state().input = QByteArray("in-driver");
    }
    port.configure(500000);
    EXPECT_GE(fakesp::state().inputFlushes, 1);
    fakesp::feed(QByteArray("new-speed"));
    pumpUntil(received, 9);
    EXPECT_EQ(received, QByteArray("new-speed"));
}

TEST_F(LibSerialPortTest, StalledWriteFailsWithinTheFramesWireTime)
{
    {
        std::lock_guard lock(fakesp::state().mutex);
        fakesp::state().writeStalls = true;
    }
    const QByteArray block(249, '\x20');
    try {
        port.write(block);
        FAIL() << "a stalled write was reported as written";
    } catch (const SerialError &e) {
        EXPECT_NE(QString::fromUtf8(e.what()).indexOf(QStringLiteral("not taking data")), -1) << e.what();
    }
    // 249 bytes at 250 kbaud take 9.96 ms on the wire, rounded up to 10, plus 5 ms of slack; never
    // libserialport's 0 ("forever").
    EXPECT_EQ(fakesp::state().lastWriteTimeoutMs, 15u);

    {
        std::lock_guard lock(fakesp::state().mutex);
        fakesp::state().writeStalls = false;
    }
    port.write(QByteArray("\x21\x05", 2));
    EXPECT_EQ(fakesp::state().written, QByteArray("\x21\x05", 2));
    // 2 bytes take 0.08 ms: 1 ms, plus the same slack.
    EXPECT_EQ(fakesp::state().lastWriteTimeoutMs, 6u);
}

TEST_F(LibSerialPortTest, PulledAdapterEndsTheReaderWithItsError)
{
    QSignalSpy failed(&port, &SerialPort::readFailed);
    QSignalSpy finished(&port, &SerialPort::readFinished);
    port.startReading();
    // A periodic stream runs on the link's thread, as SERVO TEST's does.
    StreamPlan plan;
    plan.kind = StreamPlan::Kind::Group;
    plan.periodMs = 5;
    plan.frames = {ScheduledFrame{QByteArray("\xA4", 1), QString(), 0}};
    plan.offsetsMs = {0};
    port.schedule().start(plan);
    ASSERT_TRUE(fakesp::waitFor([] { return fakesp::state().written.size() >= 3; }));
    waitUntilReaderBlocks();
    {
        std::lock_guard lock(fakesp::state().mutex);
        fakesp::state().unplugged = true;
    }
    fakesp::state().changed.notify_all();
    ASSERT_TRUE(finished.wait(2000));
    // The adapter's end ends its periodic frames: nothing more is tried on it.
    const auto schedule = port.scheduleHandle().lock();
    ASSERT_TRUE(schedule);
    EXPECT_TRUE(schedule->isHalted());
    EXPECT_EQ(schedule->streamCount(), 0);
    const QByteArray writtenAtEnd = [] {
        std::lock_guard lock(fakesp::state().mutex);
        return fakesp::state().written;
    }();
    QElapsedTimer quiet;
    quiet.start();
    while (quiet.elapsed() < 60)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    {
        std::lock_guard lock(fakesp::state().mutex);
        EXPECT_EQ(fakesp::state().written, writtenAtEnd);
    }
    ASSERT_EQ(failed.count(), 1);
    EXPECT_EQ(failed.at(0).at(0).toString(), QStringLiteral("Input/output error"));
    EXPECT_THROW(port.write(QByteArray("\x21", 1)), SerialError);
    EXPECT_THROW(port.configure(500000), SerialError);
    // Closing after the reader ended by itself is clean.
    port.close();
    EXPECT_FALSE(port.isOpen());
}

// A reply sent within a few milliseconds of the first request must not wait in the driver for a
// reader thread that a busy machine starts late: the port has made its first read when
// startReading returns, before any frame can go out.
TEST_F(LibSerialPortTest, TheFirstReadIsMadeBeforeStartReadingReturns)
{
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        int reads = 0;
        port.startReading();
        {
            std::lock_guard lock(fakesp::state().mutex);
            reads = fakesp::state().readsStarted;
        }
        EXPECT_GE(reads, 1);
        port.close();
        fakesp::reset();
        ASSERT_TRUE(port.open());
    }
    // What arrived before the first frame is read and delivered.
    port.configure(250000);
    fakesp::feed(QByteArray("\x22\x05", 2));
    port.startReading();
    pumpUntil(received, 2);
    EXPECT_EQ(received, QByteArray("\x22\x05", 2));
}

// Only a refusal by permission gets the advice about the dialout group; a missing or busy port is
// another problem.
TEST(LibSerialPortOpen, PermissionRefusalIsToldApartFromOtherFailures)
{
    struct Case
    {
        int code;
        bool denied;
    };
    for (const Case c : {Case{EACCES, true}, Case{ENOENT, false}, Case{EBUSY, false}}) {
        fakesp::reset();
        fakesp::state().openErrno = c.code;
        LibSerialPort port{QStringLiteral("/dev/ttyUSB0")};
        EXPECT_FALSE(port.open()) << c.code;
        EXPECT_FALSE(port.isOpen());
        EXPECT_EQ(port.openDenied(), c.denied) << c.code;
        EXPECT_EQ(port.errorString(), QString::fromLocal8Bit(std::strerror(c.code)));
    }
    // The same object opens once the user may: the refusal does not stick.
    fakesp::reset();
    fakesp::state().openErrno = EACCES;
    LibSerialPort port{QStringLiteral("/dev/ttyUSB0")};
    ASSERT_FALSE(port.open());
    fakesp::state().openErrno = 0;
    EXPECT_TRUE(port.open());
    EXPECT_FALSE(port.openDenied());
    port.close();
}

TEST(LibSerialPortOpen, AdviceNamesThePortInBothLanguages)
{
    EXPECT_EQ(openDeniedAdvice(QStringLiteral("/dev/ttyUSB0"), false),
              QStringLiteral("You may not open /dev/ttyUSB0. Add your user to the dialout group and log in again."));
    EXPECT_EQ(openDeniedAdvice(QStringLiteral("/dev/ttyUSB0"), true),
              QStringLiteral("/dev/ttyUSB0 を開く権限がありません。ユーザーを dialout グループに追加し、ログインし直してください。"));
}

// The listing asks the system without opening anything: a device file this user may not read and
// write is refused; a name that is no file here is not a permission problem.
TEST(LibSerialPortProvider, TellsWhichPortsThisUserMayNotOpen)
{
    LibSerialPortProvider provider;
    EXPECT_TRUE(provider.mayOpen(QStringLiteral("ttyNoSuchPort")));
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString open = dir.filePath(QStringLiteral("ttyOpen"));
    const QString closed = dir.filePath(QStringLiteral("ttyClosed"));
    for (const QString &path : {open, closed}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    ASSERT_TRUE(QFile::setPermissions(closed, QFileDevice::Permissions{}));
    EXPECT_TRUE(provider.mayOpen(open));
    // The system's own answer where it refuses (root may open every device file).
    if (geteuid() != 0) {
        EXPECT_FALSE(provider.mayOpen(closed));
    }

    // What the answers mean, also as root: a refusal, and a file that is gone or busy, which is not one.
    const struct
    {
        int error;
        bool mayOpen;
    } answers[] = {{0, true}, {EACCES, false}, {ENOENT, true}, {EBUSY, true}, {EPERM, true}};
    for (const auto &answer : answers) {
        QByteArray asked;
        provider.setAccessProbe([&](const QByteArray &path) {
            asked = path;
            return answer.error;
        });
        EXPECT_EQ(provider.mayOpen(closed), answer.mayOpen) << std::strerror(answer.error);
        EXPECT_EQ(asked, closed.toLocal8Bit());
    }
}

TEST(LibSerialPortProvider, ListsPortsInPlainTextOrder)
{
    LibSerialPortProvider provider;
    EXPECT_EQ(provider.availablePorts(), (QStringList{QStringLiteral("ttyACM0"), QStringLiteral("ttyUSB1")}));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
