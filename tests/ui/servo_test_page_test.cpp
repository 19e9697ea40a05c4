// The SERVO TEST page: its own position commands and polls on the port, the automatic motions, the
// reactions to busy and to the port, the telemetry panel, and the page on the virtual servo bus.
#include "home_page.h"
#include "hub/home_page_state.h"
#include "pages/page_factories.h"
#include "servo_test_page_support.h"
#include "sim/virtual_serial_port.h"
#include "sim/virtual_servo_bus.h"
#include "widgets/servo_joystick.h"
#include "widgets/telemetry_line_graph.h"
#include "widgets/zelk_textfield.h"

#include <QAccessible>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QTabBar>

#include <cmath>

using namespace zelk;
using namespace zelk::test;

namespace {

using ServoTestPage = ServoTestPageFixture;

// The runs of equal consecutive values: value and the scaled time its first frame went out.
struct Run
{
    int value;
    double startMs;
};
QList<Run> runsOf(const QList<Written> &frames)
{
    QList<Run> runs;
    for (const auto &w : frames)
        if (runs.isEmpty() || runs.last().value != w.position())
            runs.append({w.position(), w.atMs});
    return runs;
}

void typeInto(ZelkTextField *field, const QString &text)
{
    field->lineEdit()->setFocus();
    field->lineEdit()->selectAll();
    QTest::keyClick(field->lineEdit(), Qt::Key_Delete);
    QTest::keyClicks(field->lineEdit(), text);
}

} // namespace

// ---------------------------------------------------------------- encoding

TEST(ServoTestEncoding, CommandAndSwingRangeGiveThePositionValue)
{
    struct Case
    {
        double command, swing;
        int value;
    } cases[] = {
        {0.0, 100, 32768},  {0.0, 0, 32768},  {0.0, 150, 32768}, // 32767.5 rounds away from zero
        {1.0, 100, 51492},  {-1.0, 100, 14043}, {0.5, 100, 42130}, {-0.5, 100, 23405},
        {1.0, 150, 60854},  {-1.0, 150, 4681}, {1.0, 0, 32768},
        {2.0, 100, 51492},  {-7.0, 100, 14043}, // the command is clamped
        {1.0, 400, 65535},  {-1.0, 400, 0},     // the pulse is clamped to 800 ... 2200
    };
    for (const auto &c : cases)
        EXPECT_EQ(CommunicationPage::_convertTo16bit(c.command, c.swing), c.value) << c.command << " @ " << c.swing;
}

// ---------------------------------------------------------------- cadence and frames

TEST_F(ServoTestPage, AFreshTabWithAnOpenPortSendsOnlyTheSlowPolls)
{
    makePage();
    ASSERT_TRUE(eventually([&] { return written().size() >= 3; }));
    EXPECT_TRUE(positions().isEmpty()) << "no position command before the user does anything";
    EXPECT_FALSE(page->isStreaming());
    EXPECT_EQ(getOrders().mid(0, 3), (QList<int>{0x29, 0x28, 0x29}));
    EXPECT_EQ(written()[0].bytes, getFrame(0x01, 0x29));
    EXPECT_EQ(written()[1].bytes, getFrame(0x01, 0x28));
    EXPECT_TRUE(logLines().contains(QStringLiteral("GET : 21 05 00 01 29 00 00 AC"))) << logLines().join(u'\n').toStdString();
}

TEST_F(ServoTestPage, StopStreamsNeutralWithTwoPollsBehindEachCommand)
{
    makePage();
    typeInto(page->swingRangeField(), QStringLiteral("37"));
    press(QStringLiteral("STOP"));
    ASSERT_FALSE(positions().isEmpty()) << "the first command goes out at once";
    EXPECT_EQ(written().last().bytes, positionFrame(0x01, kNeutral));
    ASSERT_TRUE(waitForPositions(6));
    page.reset();

    EXPECT_EQ(positionValues(), QList<int>(positionValues().size(), kNeutral));
    EXPECT_EQ(stored.first(), kNeutral);
    EXPECT_TRUE(logLines().contains(QStringLiteral("SERVO TEST A4 : 32768")));
    // Apart from the slow polls, every slot is the command, then GET 0x20, then GET 0x21. (A poll
    // that a loaded machine delays past the next command is dropped with its slot; the order holds.)
    QList<QList<int>> slotFrames;
    for (const auto &w : written()) {
        if (w.isPosition())
            slotFrames.append(QList<int>{0xA4});
        else if (w.isGet() && (w.order() == 0x20 || w.order() == 0x21) && !slotFrames.isEmpty())
            slotFrames.last().append(w.order());
    }
    int complete = 0;
    for (const auto &slot : slotFrames) {
        const QList<int> full{0xA4, 0x20, 0x21};
        EXPECT_EQ(slot, full.mid(0, slot.size()));
        complete += slot == full ? 1 : 0;
    }
    EXPECT_GE(complete, 1);
}

TEST_F(ServoTestPage, PositionFramesCarryTheIdAndGetFramesTheWholeAddress)
{
    makePage(true, 0x81); // ID 1, Sub ID 3
    press(QStringLiteral("STOP"));
    ASSERT_TRUE(eventually([&] { return getOrders().contains(0x21); }));
    EXPECT_EQ(written().first().bytes, positionFrame(0x01, kNeutral));
    for (const auto &w : written()) {
        if (w.isGet()) {
            EXPECT_EQ(w.bytes, getFrame(0x81, w.order()));
        }
    }

    // Address 64 is ID 0: no position command is ever sent to it, the polls still are.
    HubView v = view;
    v.selectedServoAddress = 0x40;
    setView(v);
    // A frame of the old address may be on its way on the link's thread; once a poll to the new
    // address went out, it is behind us.
    const auto polledNewAddress = [&] {
        for (const auto &w : written())
            if (w.bytes == getFrame(0x40, 0x20) || w.bytes == getFrame(0x40, 0x21))
                return true;
        return false;
    };
    ASSERT_TRUE(eventually(polledNewAddress));
    clearWritten();
    ASSERT_TRUE(eventually([&] { return getOrders().contains(0x29) || getOrders().contains(0x28); }));
    ASSERT_TRUE(eventually([&] { return getOrders().contains(0x21); }));
    EXPECT_TRUE(positions().isEmpty());
}

TEST_F(ServoTestPage, SwingRangeIsClampedAndShownAsStored)
{
    makePage();
    struct Case
    {
        const char *typed;
        double stored;
        const char *shown;
        int fullRight;
    } cases[] = {
        {"200", 150, "150", 60854}, {"300", 150, "150", 60854}, // still corrected when the value stays
        {"", 0, "0", kNeutral},     {"0", 0, "0", kNeutral},     {"50", 50, "50", kHalfRight},
    };
    QTest::mousePress(page->joystick(), Qt::LeftButton, {}, QPoint(100, 88));
    QTest::mouseMove(page->joystick(), QPoint(190, 88));
    for (const auto &c : cases) {
        typeInto(page->swingRangeField(), QString::fromLatin1(c.typed));
        EXPECT_EQ(page->swingRange(), c.stored) << c.typed;
        EXPECT_EQ(page->swingRangeField()->text(), QString::fromLatin1(c.shown)) << c.typed;
        const qsizetype before = positions().size();
        ASSERT_TRUE(waitForPositions(before + 1));
        EXPECT_EQ(positions().last().position(), c.fullRight) << c.typed;
    }
}

TEST_F(ServoTestPage, SwingRangeEditIsNamedByItsLabelNotItsValue)
{
    makePage();
    auto *edit = page->swingRangeField()->findChild<QLineEdit *>();
    ASSERT_NE(edit, nullptr);
    typeInto(page->swingRangeField(), QStringLiteral("42"));
    EXPECT_EQ(edit->accessibleName(), QStringLiteral("Swing Range"));
}

TEST_F(ServoTestPage, AWriteTheAdapterRefusesIsLoggedAndStreamingGoesOn)
{
    makePage();
    press(QStringLiteral("STOP"));
    const qsizetype before = positions().size();
    port.failNextWrite = true;
    ASSERT_TRUE(waitForPositions(before + 2));
    EXPECT_TRUE(logLines().filter(QStringLiteral("SERVO TEST write failed")).size() == 1) << logLines().join(u'\n').toStdString();
    EXPECT_TRUE(page->isStreaming());
}

// ---------------------------------------------------------------- motions

class ServoTestMotionTiming : public ServoTestPageFixture
{
protected:
    ServoTestMotionTiming() : ServoTestPageFixture(0.5) {}
};

TEST_F(ServoTestMotionTiming, StepHoldsMinusOneForASecondThenHalfSeconds)
{
    makePage();
    press(QStringLiteral("STEP"));
    ASSERT_TRUE(eventually([&] { return runsOf(positions()).size() >= 6; }));
    const auto runs = runsOf(positions());
    QList<int> values;
    for (const auto &r : runs)
        values << r.value;
    EXPECT_EQ(values.mid(0, 6), (QList<int>{kFullLeft, kNeutral, kFullRight, kNeutral, kFullLeft, kNeutral}));
    // -1 holds for two steps (about 1000 ms), then each value for one (about 500 ms). A loaded
    // machine can only make a change late, lengthening the run before it and shortening the one it
    // starts; the first run stays about twice as long as the others.
    const double first = runs[1].startMs - runs[0].startMs;
    for (int i = 2; i < 6; ++i)
        EXPECT_GT(first, 1.25 * (runs[i].startMs - runs[i - 1].startMs)) << "run " << i;
}

TEST_F(ServoTestPage, QuickThenSlowRestartsAtMinusOneWithTheNewStepCount)
{
    makePage();
    press(QStringLiteral("QUICK"));
    ASSERT_TRUE(eventually([&] { return page->commandPosition() > 0.3; }));
    // QUICK climbs 2/71 of full travel per tick.
    // Under load a tick may come late (the same command twice, or two steps at once): the smallest
    // rise is a whole number of steps.
    const auto quick = positionValues();
    int quickStep = 0;
    for (qsizetype i = quick.size() - 1; i > 0; --i) {
        const int rise = quick[i] - quick[i - 1];
        if (rise > 0 && (quickStep == 0 || rise < quickStep))
            quickStep = rise;
    }
    const int ticks = std::max(1, static_cast<int>(std::lround(quickStep / 528.0)));
    EXPECT_NEAR(quickStep, 528 * ticks, 3 * ticks);

    // Marked before the press: the press itself may run a tick that already sends SLOW's first value.
    const qsizetype mark = positions().size();
    press(QStringLiteral("SLOW"));
    // SLOW starts again at -1. Its ticks and the bus slots are two 14 ms grids: when a loaded
    // machine holds the window's thread up, the tick that sets -1 may be followed at once by the
    // next, and the slot in between carries the second step. Never later than that.
    const auto restartIn = [](const QList<int> &values) {
        return std::find_if(values.begin(), values.end(), [](int v) { return v <= kFullLeft + 2 * 53; }) - values.begin();
    };
    ASSERT_TRUE(eventually([&] {
        const auto values = positionValues().mid(mark);
        return restartIn(values) + 12 <= values.size();
    })) << "SLOW starts again at -1";
    const auto slow = positionValues().mid(mark);
    const qsizetype restart = restartIn(slow);
    for (qsizetype i = restart + 1; i < slow.size(); ++i) {
        const int step = slow[i] - slow[i - 1];
        EXPECT_GE(step, 0) << "going up";
        // A loaded machine may hold a slot or a few up (their ticks' values never go out); still
        // far from QUICK's 528 per tick.
        EXPECT_LT(step, 528 / 2) << "about 52 per tick (2/714 of full travel), not QUICK's 528";
    }
    EXPECT_GT(slow.last(), kFullLeft);
}

TEST_F(ServoTestPage, SineWaveStartsAtZeroAndRises)
{
    makePage();
    press(QStringLiteral("SINE WAVE"));
    ASSERT_TRUE(eventually([&] { return page->commandPosition() > 0.2; }));
    const auto values = positionValues();
    EXPECT_EQ(values.first(), kNeutral);
    for (qsizetype i = 1; i < values.size(); ++i)
        EXPECT_GE(values[i], values[i - 1]);
}

TEST_F(ServoTestPage, BusyStaircaseEndsWhenAnotherMotionStarts)
{
    makePage();
    press(QStringLiteral("BUSY"));
    ASSERT_TRUE(eventually([&] { return runsOf(positions()).size() >= 3; }));
    QList<int> first;
    for (const auto &r : runsOf(positions()).mid(0, 3))
        first << r.value;
    EXPECT_EQ(first, (QList<int>{kFullLeft, 15916, 17788})) << "-1.0, -0.9, -0.8";
    const int generation = page->motionGeneration();

    press(QStringLiteral("STEP"));
    EXPECT_NE(page->motionGeneration(), generation);
    const qsizetype mark = positions().size();
    pump(150); // several BUSY steps at this scale, well inside STEP's first second
    const auto after = positionValues().mid(mark);
    ASSERT_FALSE(after.isEmpty());
    EXPECT_EQ(after, QList<int>(after.size(), kFullLeft)) << "STEP alone holds -1";
}

TEST_F(ServoTestPage, StopEndsAMotionAndHoldsNeutral)
{
    makePage();
    press(QStringLiteral("SINE WAVE"));
    ASSERT_TRUE(eventually([&] { return page->commandPosition() > 0.2; }));
    press(QStringLiteral("STOP"));
    EXPECT_FALSE(page->motionRunning());
    const qsizetype mark = positions().size();
    ASSERT_TRUE(waitForPositions(mark + 5));
    const auto after = positionValues().mid(mark);
    EXPECT_EQ(after, QList<int>(after.size(), kNeutral));
}

// ---------------------------------------------------------------- busy and port

TEST_F(ServoTestPage, ALongOperationElsewherePausesTheStreamAndTheSineResumesAtItsPhase)
{
    makePage();
    press(QStringLiteral("SINE WAVE"));
    ASSERT_TRUE(waitForPositions(4));

    HubView busy = view;
    busy.synchroBusy = true;
    busy.port = nullptr; // the hub takes the port away while it is busy
    setView(busy);
    EXPECT_FALSE(page->isStreaming());
    const double phaseAtPause = page->commandPosition();
    clearWritten();
    pump(150);
    EXPECT_TRUE(written().isEmpty()) << "nothing at all while busy";
    EXPECT_NE(page->commandPosition(), phaseAtPause) << "the sine keeps running unseen";

    HubView idle = busy;
    idle.synchroBusy = false;
    idle.port = &port;
    setView(idle);
    ASSERT_FALSE(positions().isEmpty()) << "streaming resumes at once";
    EXPECT_EQ(positions().first().position(), CommunicationPage::_convertTo16bit(page->commandPosition(), 100));
    EXPECT_NE(positions().first().position(), kNeutral) << "not restarted from zero";
    EXPECT_TRUE(page->motionRunning());
}

// A firmware update, and any other run that holds the bus (a scan, a settings file written from
// the Servos window), takes the port: nothing goes out for the run's length, the page says why, and
// the stream comes back after it.
TEST_F(ServoTestPage, ARunOnTheBusTakesThePortWithoutStoppingTheTimers)
{
    struct Case
    {
        const char *what;
        bool firmwareFlag;
        std::optional<BusUse> holder;
        const char *shown;
    } cases[] = {
        {"firmware update flag", true, std::nullopt, ""},
        {"bus scan", false, BusUse::BusScan, "Paused: The bus scan is using the bus. The stream goes on when it ends."},
        {"file written to a servo", false, BusUse::ProfileWrite,
         "Paused: Writing a file to a servo is using the bus. The stream goes on when it ends."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        makePage();
        press(QStringLiteral("STOP"));
        EXPECT_FALSE(page->busPausedLabel()->isVisible());
        const HubView idle = view;
        HubView held = view;
        held.firmwareUpdateBusy = c.firmwareFlag; // the page sees the port absent, but it is not "busy"
        held.busHolder = c.holder;
        held.busMessage = c.holder ? busHolderMessage(*c.holder, false) : QString();
        setView(held);
        EXPECT_TRUE(page->isStreaming());
        EXPECT_EQ(page->busPausedLabel()->text(), QString::fromUtf8(c.shown));
        EXPECT_EQ(page->busPausedLabel()->accessibleName(), QString::fromUtf8(c.shown));
        clearWritten();
        pump(100);
        EXPECT_TRUE(written().isEmpty());
        setView(idle);
        EXPECT_TRUE(page->busPausedLabel()->text().isEmpty());
        ASSERT_TRUE(waitForPositions(2));
    }
}

TEST_F(ServoTestPage, ConnectingWhileTheTabIsOpenStartsTheStream)
{
    makePage(false);
    pump(50);
    EXPECT_TRUE(written().isEmpty());
    HubView connected = view;
    connected.isConnected = true;
    connected.port = &port;
    setView(connected);
    ASSERT_FALSE(positions().isEmpty());
    EXPECT_EQ(positions().first().bytes, positionFrame(0x01, kNeutral));
    EXPECT_TRUE(page->isStreaming());
}

TEST_F(ServoTestPage, LeavingTheTabStopsEverythingAndReturningStartsAfresh)
{
    FakePortProvider provider;
    HomePageState hub(&provider);
    HomePage window(hub);
    window.show();
    ASSERT_TRUE(hub._connectToPort(QStringLiteral("COM3")));
    FakeSerialPort *hubPort = provider.last;
    window.tabBar()->setCurrentIndex(5);
    auto *servoTest = qobject_cast<CommunicationPage *>(window.page(5));
    ASSERT_NE(servoTest, nullptr);
    QTest::mouseClick(servoTest->button(QStringLiteral("SINE WAVE")), Qt::LeftButton);
    typeInto(servoTest->swingRangeField(), QStringLiteral("20"));
    QTest::mouseClick(servoTest->button(QStringLiteral("CENTER SPRING : ON")), Qt::LeftButton);
    ASSERT_TRUE(eventually([&] { return hub.lastA4Position() != 32767; })) << "the hub keeps the last position";

    QPointer<TabPage> left = window.page(5);
    window.tabBar()->setCurrentIndex(0);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(left.isNull());
    hubPort->written.clear();
    pump(300);
    EXPECT_TRUE(hubPort->written.isEmpty()) << "nothing is sent once the tab is left";

    window.tabBar()->setCurrentIndex(5);
    auto *fresh = qobject_cast<CommunicationPage *>(window.page(5));
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->swingRange(), 100.0);
    EXPECT_EQ(fresh->swingRangeField()->text(), QStringLiteral("100"));
    EXPECT_TRUE(fresh->centerSpring());
    EXPECT_EQ(fresh->commandPosition(), 0.0);
    EXPECT_FALSE(fresh->isStreaming());
    EXPECT_FALSE(fresh->motionRunning());
}

// ---------------------------------------------------------------- telemetry

TEST_F(ServoTestPage, TelemetryShowsTheStreamsValues)
{
    makePage(false);
    const auto text = [&](const QString &initial) {
        for (auto *l : page->findChildren<QLabel *>())
            if (l->text() == initial)
                return true;
        return false;
    };
    EXPECT_TRUE(text(QStringLiteral("32767")));
    EXPECT_TRUE(text(QStringLiteral("0 ℃")));
    EXPECT_TRUE(text(QStringLiteral("0.000 V")));
    EXPECT_TRUE(page->positionHistory().isEmpty());

    struct Case
    {
        int millivolts;
        const char *shown;
    } voltages[] = {{7400, "7.400 V"}, {5, "0.005 V"}, {65535, "65.535 V"}};
    for (const auto &c : voltages) {
        voltageStream.add(c.millivolts);
        EXPECT_TRUE(text(QString::fromUtf8(c.shown))) << c.shown;
    }
    temperatureStream.add(31);
    EXPECT_TRUE(text(QStringLiteral("31 ℃")));
    powerStream.add(150);
    EXPECT_TRUE(text(QStringLiteral("150")));
    EXPECT_EQ(page->powerHistory(), QList<double>{150});

    for (int i = 1; i <= 61; ++i)
        positionStream.add(i * 1000);
    EXPECT_TRUE(text(QStringLiteral("61000")));

    // A screen reader reads each value described by its row.
    const auto heard = [&](const QString &shown) -> QString {
        for (auto *l : page->findChildren<QLabel *>())
            if (l->text() == shown) {
                QAccessibleInterface *a = QAccessible::queryAccessibleInterface(l);
                return a->text(QAccessible::Name) + u" / " + a->text(QAccessible::Description);
            }
        return QString();
    };
    EXPECT_EQ(heard(QStringLiteral("61000")), QStringLiteral("61000 / Current Position"));
    EXPECT_EQ(heard(QStringLiteral("150")), QStringLiteral("150 / Current Power"));
    EXPECT_EQ(heard(QStringLiteral("31 ℃")), QStringLiteral("31 ℃ / Servo Temperature"));
    EXPECT_EQ(heard(QStringLiteral("65.535 V")), QStringLiteral("65.535 V / Servo Voltage"));
    ASSERT_EQ(page->positionHistory().size(), 60);
    EXPECT_EQ(page->positionHistory().first(), 2000) << "the oldest value is gone";
    EXPECT_EQ(page->positionHistory().last(), 61000);
    EXPECT_EQ(page->positionGraph()->values(), page->positionHistory());

    page.reset();
    positionStream.add(5); // after the page is gone: dropped, nothing touched
    EXPECT_EQ(positionStream.listenerCount(), 0u);
}

TEST(TelemetryLineGraph, TraceSpansTheWidthNewestAtTheRightEdge)
{
    struct Case
    {
        int index, count;
        double value;
        QPointF point;
    } cases[] = {
        {0, 2, 0, {0, 60}},          {1, 2, 65535, {180, 0}},
        {59, 60, 32767, {180, 60 - 32767.0 / 65535 * 60}}, {1, 60, 0, {180.0 / 59, 60}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(TelemetryLineGraphPainter::pointAt(c.index, c.count, c.value, 0, 65535, 180, 60), c.point);
    EXPECT_GT(TelemetryLineGraphPainter::pointAt(0, 2, 32767, 0, 65535, 180, 60).y(), 30.0) << "just below the mid line";
    // A span of zero counts as one.
    EXPECT_EQ(TelemetryLineGraphPainter::pointAt(0, 2, 1, 5, 5, 180, 60).y(), 60 + 4 * 60.0);

    // The first value draws nothing; the second draws a line across the whole canvas.
    const auto render = [](const QList<double> &values) {
        QImage image(180, 60, QImage::Format_ARGB32);
        image.fill(Qt::black);
        QPainter p(&image);
        TelemetryLineGraphPainter(values, 0, 65535).paint(p, 180, 60);
        return image;
    };
    const auto bright = [](const QImage &image, int x, int y) { return qRed(image.pixel(x, y)) > 180; };
    const QImage one = render({0});
    const QImage two = render({0, 65535});
    for (int x : {30, 90, 150}) {
        const int y = 60 - x / 3; // the diagonal from bottom left to top right
        EXPECT_FALSE(bright(one, x, y)) << x;
        EXPECT_TRUE(bright(two, x, y)) << x;
    }
    EXPECT_FALSE(bright(one, 90, 30)) << "the mid line is faint";
}

// ---------------------------------------------------------------- on the virtual servo bus

TEST(ServoTestOnVirtualBus, TheSelectedServoFollowsAndTelemetryArrives)
{
    ScopedTimeScale scale(0.5);
    setLogSink([](const QString &) {});
    VirtualServoBus bus;
    populateDefaultServos(bus);
    VirtualBusPortProvider provider(&bus);
    HomePageState hub(&provider);
    ASSERT_TRUE(hub._connectToPort(VirtualSerialPort::portName()));
    {
        std::unique_ptr<TabPage> page(createServoTestPage(PageContext{hub, {}}, nullptr));
        auto *servoTest = qobject_cast<CommunicationPage *>(page.get());
        ASSERT_NE(servoTest, nullptr);
        page->setHubView(hubViewOf(hub));
        QTest::mousePress(servoTest->joystick(), Qt::LeftButton, {}, QPoint(100, 88));
        ASSERT_TRUE(eventually([&] { return servoTest->powerHistory().size() >= 3; }));
        const int heldAtCentre = servoTest->currentPower();
        QTest::mouseMove(servoTest->joystick(), QPoint(200, 88));
        ASSERT_EQ(servoTest->commandPosition(), 1.0);
        ASSERT_TRUE(eventually([&] { return servoTest->currentPower() > 100; })) << "moving takes power";

        ASSERT_TRUE(eventually([&] { return servoTest->currentPosition() == kFullRight; }))
            << servoTest->currentPosition();
        EXPECT_TRUE(bus.writtenFrames().contains(positionFrame(0x01, kFullRight)));
        EXPECT_EQ(bus.servoAt(0x41)->targetPosition(), kFullRight) << "every Sub ID of the ID";
        EXPECT_EQ(bus.servoAt(0x03)->targetPosition(), 32768) << "another ID ignores it";
        EXPECT_GE(servoTest->positionHistory().size(), 2);
        EXPECT_LT(servoTest->positionHistory().first(), kFullRight) << "the graph shows the way there";
        ASSERT_TRUE(eventually([&] { return servoTest->currentPower() < 100; }));
        EXPECT_GT(servoTest->currentPower(), heldAtCentre) << "holding a deflected surface takes more";
        ASSERT_TRUE(eventually([&] { return servoTest->servoVoltage() > 0 && servoTest->temperature() > 0; }));
        EXPECT_EQ(hub.lastA4Position(), kFullRight);
    }
    setLogSink({});
}

// The page's own stream, on the compressed clock: a position command every 14 ms, and behind each
// its two polls, the first at least 4 ms and the second at least 8 ms after it (the servo's reply to
// one poll must be off the half-duplex line before the next goes out). Written out here: a period or
// an offset changed in the page shows. At real time, so that a loaded machine's wake-up jitter is
// not magnified.
class ServoTestPageAtRealTime : public ServoTestPageFixture
{
protected:
    ServoTestPageAtRealTime() : ServoTestPageFixture(1.0) {}
};

TEST_F(ServoTestPageAtRealTime, TheStreamKeepsItsPeriodAndItsPollsTheirOffsets)
{
    makePage();
    press(QStringLiteral("STOP"));
    ASSERT_TRUE(waitForPositions(40));
    const QList<Written> sent = written();
    QList<double> periods;
    double lastCommand = -1;
    int slotsWithBothPolls = 0;
    for (qsizetype i = 0; i < sent.size(); ++i) {
        if (!sent[i].isPosition())
            continue;
        if (lastCommand >= 0)
            periods << sent[i].atMs - lastCommand;
        lastCommand = sent[i].atMs;
        std::optional<double> poll1, poll2;
        for (qsizetype j = i + 1; j < sent.size() && !sent[j].isPosition(); ++j) {
            if (sent[j].isGet() && sent[j].order() == 0x20 && !poll1)
                poll1 = sent[j].atMs - sent[i].atMs;
            if (sent[j].isGet() && sent[j].order() == 0x21 && !poll2)
                poll2 = sent[j].atMs - sent[i].atMs;
        }
        if (poll1) {
            EXPECT_GE(*poll1, 4.0 - 0.05) << "first poll too close to its command";
        }
        if (poll2) {
            EXPECT_GE(*poll2, 8.0 - 0.05) << "second poll too close to its command";
        }
        slotsWithBothPolls += poll1 && poll2 ? 1 : 0;
    }
    ASSERT_GE(periods.size(), 30);
    std::sort(periods.begin(), periods.end());
    EXPECT_NEAR(periods[periods.size() / 2], 14.0, 0.5) << "the command period at the median";
    EXPECT_GE(slotsWithBothPolls, 10);
}
