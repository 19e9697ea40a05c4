#include "catalog/parameter_catalog.h"
#include "hub/home_page_state.h"
#include "log.h"
#include "protocol/address.h"
#include "protocol/frames.h"
#include "support/coro_test.h"
#include "support/fake_serial_port.h"

#include <QSet>
#include <QTimer>
#include <gtest/gtest.h>

using namespace zelk;
using namespace zelk::test;

namespace {

// A hub on a fake port whose "servos" answer GETs of the given orders at the given addresses.
class IdToolsFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        setLogSink([this](const QString &line) { log.append(line); });
        ASSERT_TRUE(hub._connectToPort(QStringLiteral("COM3")));
        port = provider.last;
        port->onWrite = [this](const QByteArray &f) {
            const int sync = static_cast<quint8>(f[0]), address = static_cast<quint8>(f[3]), o = static_cast<quint8>(f[4]);
            if (sync != 0x21 || !answers.contains({address, o}))
                return;
            const QByteArray reply = buildStatusFrame(address, o, 0x02, o == order::Product ? 0x10 : 0x07);
            QTimer::singleShot(0, [this, reply] { port->feed(reply); });
        };
    }
    void TearDown() override { setLogSink({}); }

    int probesSent() const
    {
        int n = 0;
        for (const auto &f : port->written)
            n += static_cast<quint8>(f[0]) == 0x21;
        return n;
    }

    FakePortProvider provider;
    HomePageState hub{&provider};
    FakeSerialPort *port = nullptr;
    QSet<std::pair<int, int>> answers;
    QStringList log;
};

} // namespace

TEST_F(IdToolsFixture, ScanFindsFirstServoThatAnswersBothOrders)
{
    ScopedTimeScale fast(0.05);
    const int id3sub2 = makeAddress(3, 2), id5 = makeAddress(5, 1), id2sub4 = makeAddress(2, 4);
    answers = {{id2sub4, order::Product}, // product but no version: passed over
               {id3sub2, order::Product}, {id3sub2, order::Version},
               {id5, order::Product}, {id5, order::Version}};
    // What the pages see at each redraw: the scan takes the bus and gives it back; the servo it
    // found is selected after that, without a redraw: the pages learn of it at the next one.
    QList<std::pair<bool, int>> redraws;
    QObject::connect(&hub, &HomePageState::changed,
                     [&] { redraws.append({hub.scanInProgress(), hub.selectedServoAddress()}); });
    const auto found = runTask(hub.scanServoId());
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, (ServoScanResult{id3sub2, 0x210, 0x207}));
    EXPECT_EQ(hub.selectedServoAddress(), id3sub2);
    EXPECT_EQ(redraws, (QList<std::pair<bool, int>>{{true, 1}, {false, 1}}));
    EXPECT_FALSE(hub.scanInProgress());
    // ID 1 and 2 (4 Sub IDs each, the one at ID 2 Sub ID 4 probed twice), then ID 3 Sub ID 1 and 2.
    EXPECT_EQ(probesSent(), 4 + 4 + 1 + 1 + 2);
    EXPECT_TRUE(log.contains(QStringLiteral("GET : ") + hexBytes(buildGetFrame(1, 5))));
}

TEST_F(IdToolsFixture, ScanRefusedWhileBusyOrRunning)
{
    hub._setSynchroBusy(true);
    EXPECT_FALSE(runTask(hub.scanServoId()).has_value());
    hub._setSynchroBusy(false);
    hub._setFirmwareUpdateBusy(true);
    EXPECT_FALSE(runTask(hub.scanServoId()).has_value());
    hub._setFirmwareUpdateBusy(false);
    EXPECT_TRUE(port->written.isEmpty());

    ScopedTimeScale fast(0.01);
    auto first = hub.scanServoId();
    EXPECT_FALSE(runTask(hub.scanServoId()).has_value()); // second scan while one runs
    EXPECT_FALSE(runTask(std::move(first)).has_value());  // nobody on the bus: all 200 probes
    EXPECT_EQ(probesSent(), 200);
}

namespace {
// Answers each IS THIS YOU step with the given address byte (none = silent) after a short delay.
struct StepAnswers
{
    FakeSerialPort *port;
    QList<std::optional<int>> addresses;
    int stepOffset = 0; // -1 answers as if to the previous step
    int keyOffset = 0;

    void install()
    {
        port->onWrite = [this](const QByteArray &f) {
            if (static_cast<quint8>(f[4]) != 0x2D || f[6] == 0)
                return;
            const int k = f[6];
            if (k - 1 >= addresses.size() || !addresses[k - 1])
                return;
            const QByteArray reply = buildStatusFrame(*addresses[k - 1], 0x2D, f[5], k + stepOffset,
                                                      (static_cast<quint8>(f[2]) + keyOffset) & 0xFF);
            FakeSerialPort *p = port;
            QTimer::singleShot(5, [p, reply] { p->feed(reply); });
        };
    }
};
} // namespace

TEST_F(IdToolsFixture, IsThisYouNumbersServosInTurn)
{
    ScopedTimeScale fast(0.02);
    StepAnswers answers{port, {0x07, 0x47}};
    answers.install();
    const int keyBefore = hub.isThisYouSessionKey();
    QList<int> progress;
    bool busyDuringRun = false;
    QObject::connect(&hub, &HomePageState::changed, [&] { busyDuringRun |= hub.isThisYouBusy(); });
    const auto result = runTask(hub.runIsThisYouAssignmentSession(7, 2, [&](int n) { progress.append(n); }));
    EXPECT_EQ(result, (QList<int>{0x07, 0x47}));
    EXPECT_EQ(progress, (QList<int>{1, 2}));
    EXPECT_TRUE(busyDuringRun);
    EXPECT_FALSE(hub.isThisYouBusy());
    const int key = keyBefore % 255 + 1;
    EXPECT_EQ(hub.isThisYouSessionKey(), key);
    ASSERT_EQ(port->written.size(), 3);
    EXPECT_EQ(port->written[0], buildIdAssignmentFrame(key, 7, 0));
    EXPECT_EQ(port->written[2], buildIdAssignmentFrame(key, 7, 2));
    EXPECT_TRUE(log.contains(QStringLiteral("IS THIS YOU SESSION START : ") + hexBytes(buildIdAssignmentFrame(key, 7, 0))));
    EXPECT_TRUE(log.contains(QStringLiteral("IS THIS YOU [2/2] : ") + hexBytes(buildIdAssignmentFrame(key, 7, 2))));
}

TEST_F(IdToolsFixture, IsThisYouEndsAtFirstUnansweredStep)
{
    struct Case
    {
        const char *what;
        QList<std::optional<int>> answers;
        int stepOffset, keyOffset;
        QList<int> expected;
    } cases[] = {
        {"third silent", {0x05, 0x45, std::nullopt}, 0, 0, {0x05, 0x45}},
        {"answers to the previous step", {0x05, 0x45, 0x85}, -1, 0, {}},
        {"another key", {0x05, 0x45, 0x85}, 0, 1, {}},
    };
    ScopedTimeScale fast(0.002);
    for (const auto &c : cases) {
        StepAnswers answers{port, c.answers, c.stepOffset, c.keyOffset};
        answers.install();
        EXPECT_EQ(runTask(hub.runIsThisYouAssignmentSession(5, 3, {})), c.expected) << c.what;
    }
}

TEST_F(IdToolsFixture, IsThisYouKeysFollowOneAnotherAndWrapAfter255)
{
    ScopedTimeScale fast(0.001);
    while (hub.isThisYouSessionKey() != 254)
        hub._nextIsThisYouSessionKey();
    (void)runTask(hub.runIsThisYouAssignmentSession(1, 1, {}));
    EXPECT_EQ(hub.isThisYouSessionKey(), 255);
    (void)runTask(hub.runIsThisYouAssignmentSession(1, 1, {}));
    EXPECT_EQ(hub.isThisYouSessionKey(), 1);
    EXPECT_EQ(static_cast<quint8>(port->written[0][2]), 255);
    EXPECT_EQ(static_cast<quint8>(port->written[2][2]), 1);
}

TEST_F(IdToolsFixture, IsThisYouRefusedWhileBusyAndClearsBusyOnWriteFailure)
{
    hub._setSynchroBusy(true);
    EXPECT_TRUE(runTask(hub.runIsThisYouAssignmentSession(1, 2, {})).isEmpty());
    EXPECT_TRUE(port->written.isEmpty());
    hub._setSynchroBusy(false);

    port->failNextWrite = true;
    EXPECT_THROW(runTask(hub.runIsThisYouAssignmentSession(1, 2, {})), SerialError);
    EXPECT_FALSE(hub.isThisYouBusy());
}

TEST_F(IdToolsFixture, IsThisYouEndedEarlyKeepsWhatWasNumberedAndSendsNoMoreSteps)
{
    // At full time: only the end, not the 15.3 s step time-out, finishes these runs within the limit.
    struct Case
    {
        const char *what;
        int endAtStep;       // the end is asked for as this step goes out (0: after the first answer)
        bool answeredFirst;  // the servo's answer to that step is in before the end
        QList<int> expected;
        int framesWritten;
    } cases[] = {
        {"in the pause after an answer", 0, false, {0x05}, 2},
        {"while a step waits", 2, false, {0x05}, 3},
        {"after the step was answered", 2, true, {0x05, 0x45}, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        port->written.clear();
        port->onWrite = [&](const QByteArray &f) {
            const int k = f[6];
            if (static_cast<quint8>(f[4]) != 0x2D || k == 0)
                return;
            const QByteArray answer = buildStatusFrame(k == 1 ? 0x05 : 0x45, 0x2D, f[5], k, static_cast<quint8>(f[2]));
            if (k == 1) {
                QTimer::singleShot(5, [this, answer] { port->feed(answer); });
            } else if (k == c.endAtStep) {
                if (c.answeredFirst)
                    port->feed(answer);
                hub.endIsThisYouSession();
            }
        };
        const std::function<void(int)> progress = [&](int n) {
            if (c.endAtStep == 0 && n == 1)
                hub.endIsThisYouSession();
        };
        EXPECT_EQ(runTask(hub.runIsThisYouAssignmentSession(5, 3, progress), 5000), c.expected);
        EXPECT_EQ(port->written.size(), c.framesWritten);
        EXPECT_FALSE(hub.isThisYouBusy());
    }
    // Without a session it does nothing, and the next session runs in full.
    hub.endIsThisYouSession();
    port->onWrite = {};
    ScopedTimeScale fast(0.002);
    port->written.clear();
    EXPECT_TRUE(runTask(hub.runIsThisYouAssignmentSession(5, 2, {})).isEmpty());
    EXPECT_EQ(port->written.size(), 2) << "the step went out and was waited out";
}
