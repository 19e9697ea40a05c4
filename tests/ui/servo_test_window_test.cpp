// SERVO TEST in the whole window on the virtual bus while its streams run on the link's thread:
// what STOP, leaving the tab, disconnecting, pulling the adapter and closing the window leave on the
// wire and in the log (nothing of the stream after any of them, and nothing touched once gone).
#include "home_page.h"
#include "hub/home_page_state.h"
#include "link/frame_schedule.h"
#include "log.h"
#include "pages/servo_test_page.h"
#include "sim/virtual_serial_port.h"
#include "sim/virtual_servo_bus.h"
#include "support/coro_test.h"
#include "widgets/zelk_button.h"

#include <QPointer>
#include <QTabBar>
#include <QTest>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>

using namespace zelk;
using namespace zelk::test;

namespace {

constexpr int kServoTestTab = 5;
const QString kMark = QStringLiteral("---- mark ----");

bool isPosition(const QByteArray &frame) { return frame.size() == 11 && static_cast<quint8>(frame[0]) == 0xA4; }
int positionOf(const QByteArray &frame) { return static_cast<quint8>(frame[6]) * 256 + static_cast<quint8>(frame[7]); }
bool isStreamLine(const QString &line)
{
    // Its frames, and whatever it logs when a frame cannot go out.
    return line.startsWith(QStringLiteral("SERVO TEST")) || line.startsWith(QStringLiteral("GET : "))
           || line.contains(QStringLiteral("write failed"));
}

class ServoTestWindow : public ::testing::Test
{
protected:
    ServoTestWindow()
    {
        // Lines come from the link's thread too.
        setLogSink([this](const QString &line) {
            std::lock_guard lock(_mutex);
            _log << line;
        });
        populateDefaultServos(bus);
        window = std::make_unique<HomePage>(hub);
        window->resize(980, 740);
        window->show();
    }
    ~ServoTestWindow() override
    {
        window.reset();
        hub._disconnect();
        setLogSink({});
    }

    QStringList log() const
    {
        std::lock_guard lock(_mutex);
        return _log;
    }
    // The log lines of the stream after the mark.
    QStringList streamLinesAfterMark() const
    {
        const QStringList lines = log();
        const qsizetype mark = lines.lastIndexOf(kMark);
        QStringList out;
        for (qsizetype i = mark + 1; mark >= 0 && i < lines.size(); ++i)
            if (isStreamLine(lines[i]))
                out << lines[i];
        return out;
    }
    qsizetype framesOnTheBus() const { return bus.writtenFrames().size(); }

    // Connected, on SERVO TEST, SINE WAVE streaming.
    void startSine()
    {
        ASSERT_TRUE(hub._connectToPort(VirtualSerialPort::portName()));
        window->tabBar()->setCurrentIndex(kServoTestTab);
        page = qobject_cast<CommunicationPage *>(window->page(kServoTestTab));
        ASSERT_NE(page, nullptr);
        QTest::mouseClick(page->button(QStringLiteral("SINE WAVE")), Qt::LeftButton);
        ASSERT_TRUE(eventually([&] {
            qsizetype n = 0;
            for (const auto &frame : bus.writtenFrames())
                n += isPosition(frame) ? 1 : 0;
            return n >= 10;
        }));
    }

    // Whatever the stream wrote before this point reaches the bus (handed over on this thread);
    // from here on the bus and the log must stay quiet for the stream.
    void expectSilenceAfter(const char *what)
    {
        logLine(kMark);
        QCoreApplication::processEvents();
        const qsizetype frames = framesOnTheBus();
        pump(200); // more than ten periods
        EXPECT_EQ(framesOnTheBus(), frames) << what << ": nothing reaches the bus";
        EXPECT_EQ(streamLinesAfterMark(), QStringList()) << what << ": nothing is written or logged";
    }

    ScopedTimeScale _scale{1.0}; // the polls' 4 ms offsets as they really are
    mutable std::mutex _mutex;
    QStringList _log;
    VirtualServoBus bus;
    VirtualBusPortProvider provider{&bus};
    HomePageState hub{&provider};
    std::unique_ptr<HomePage> window;
    QPointer<CommunicationPage> page;
};

TEST_F(ServoTestWindow, StopEndsTheMotionAtOnceAndTheStreamHoldsNeutralInLogOrder)
{
    startSine();
    QTest::mouseClick(page->button(QStringLiteral("STOP")), Qt::LeftButton);
    logLine(kMark);
    ASSERT_TRUE(eventually([&] { return streamLinesAfterMark().count(QStringLiteral("SERVO TEST A4 : 32768")) >= 5; }));
    window->tabBar()->setCurrentIndex(0);
    QCoreApplication::processEvents();

    // After STOP every command is neutral: no value of the sine goes out behind it.
    const QStringList after = streamLinesAfterMark();
    for (const QString &line : after) {
        if (line.startsWith(QStringLiteral("SERVO TEST A4 : "))) {
            EXPECT_EQ(line, QStringLiteral("SERVO TEST A4 : 32768"));
        }
    }

    // The log has every command the bus got, in the bus's order, and each of its two polls behind it.
    QList<int> logged;
    for (const QString &line : log()) {
        if (line.startsWith(QStringLiteral("SERVO TEST A4 : ")))
            logged << line.mid(16).toInt();
    }
    QList<int> onTheBus;
    for (const auto &frame : bus.writtenFrames()) {
        if (isPosition(frame))
            onTheBus << positionOf(frame);
    }
    EXPECT_EQ(logged, onTheBus);
    // Between two commands the fast polls come in their order, 0x20 then 0x21 (a slot the machine
    // held up past the next command loses its polls, never their order); slow polls fall between.
    QList<QList<int>> polls;
    for (const QString &line : log()) {
        if (line.startsWith(QStringLiteral("SERVO TEST A4 : "))) {
            polls.append(QList<int>{});
        } else if (line.startsWith(QStringLiteral("GET : ")) && !polls.isEmpty()) {
            const int order = line.mid(6).split(u' ').value(4).toInt(nullptr, 16);
            if (order == 0x20 || order == 0x21)
                polls.last() << order;
        }
    }
    int complete = 0;
    for (const auto &slot : polls) {
        EXPECT_EQ(slot, QList<int>({0x20, 0x21}).mid(0, slot.size()));
        complete += slot.size() == 2 ? 1 : 0;
    }
    EXPECT_GE(complete, 3) << "the polls go out behind the commands";
}

TEST_F(ServoTestWindow, LeavingTheTabEndsTheStreamsBeforeThePageGoes)
{
    startSine();
    window->tabBar()->setCurrentIndex(0);
    expectSilenceAfter("tab left");
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(page.isNull()) << "the page is gone; the link's thread did not use it afterwards";
    EXPECT_TRUE(hub.isConnected());
}

TEST_F(ServoTestWindow, DisconnectingEndsTheStreamsAndTheClosedPortGetsNothing)
{
    startSine();
    hub._disconnect();
    expectSilenceAfter("disconnected");
    ASSERT_FALSE(page.isNull());
    EXPECT_TRUE(page->motionRunning()) << "the page stays as it was, without a port";

    // Connecting again starts the stream afresh on the new port.
    const qsizetype before = framesOnTheBus();
    ASSERT_TRUE(hub._connectToPort(VirtualSerialPort::portName()));
    ASSERT_TRUE(eventually([&] { return framesOnTheBus() > before + 5; }));
}

TEST_F(ServoTestWindow, APulledAdapterEndsTheStreamsAndTheProgramGoesOn)
{
    startSine();
    const std::weak_ptr<FrameSchedule> schedule = hub.port()->scheduleHandle();
    bus.unplug();
    expectSilenceAfter("adapter pulled");
    EXPECT_EQ(log().mid(log().lastIndexOf(kMark) + 1), QStringList()) << "nothing at all is logged";
    // The port's schedule ended with the adapter: no stream keeps trying.
    const auto running = schedule.lock();
    ASSERT_TRUE(running);
    EXPECT_TRUE(running->isHalted());
    EXPECT_EQ(running->streamCount(), 0);
    ASSERT_FALSE(page.isNull());

    // Leaving the tab and closing the window afterwards touch nothing that is gone.
    window->tabBar()->setCurrentIndex(0);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(page.isNull());
    hub._disconnect();
    bus.plugIn();
    ASSERT_TRUE(hub._connectToPort(VirtualSerialPort::portName()));
    window->tabBar()->setCurrentIndex(kServoTestTab);
    page = qobject_cast<CommunicationPage *>(window->page(kServoTestTab));
    ASSERT_NE(page, nullptr);
    QTest::mouseClick(page->button(QStringLiteral("STOP")), Qt::LeftButton);
    const qsizetype before = framesOnTheBus();
    ASSERT_TRUE(eventually([&] { return framesOnTheBus() > before + 5; })) << "a new adapter streams again";
}

TEST_F(ServoTestWindow, ClosingTheWindowWhileStreamingLeavesNothingRunning)
{
    startSine();
    window.reset();
    expectSilenceAfter("window closed");
    EXPECT_TRUE(page.isNull());
}

} // namespace
