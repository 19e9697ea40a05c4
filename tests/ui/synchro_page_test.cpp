// The SYNCHRO page: the wizard on the virtual bus (detection, copying, capture, learning, tables,
// cancel at any wait) and the learning run against scripted servos.
#include "async/clock.h"
#include "home_page.h"
#include "hub/home_page_state.h"
#include "log.h"
#include "my_app.h"
#include "pages/synchro_page.h"
#include "sim/virtual_serial_port.h"
#include "sim/virtual_servo_bus.h"
#include "support/coro_test.h"
#include "support/fake_serial_port.h"
#include "widgets/synchro_load_graph.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QProcessEnvironment>
#include <QScopeGuard>
#include <QSet>
#include <QTabBar>
#include <QTimer>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

using namespace zelk;
using namespace zelk::test;
using namespace Qt::StringLiterals;

namespace {

// The 26 settings the master hands its slaves, in the order they are read and written; written out
// here so that a changed, reordered or duplicated entry of the page's list shows.
const QList<int> kMasterSettingOrders{22,  23,  24,  26,  27,  28,  30,  29,  31,  37,  36,  176, 177,
                                      178, 179, 180, 181, 182, 183, 184, 185, 186, 187, 188, 189, 190};

// Finds a button by its visible text or accessible name, so the caller must pass the text of the
// language the page shows at that moment. The first match wins, and nullptr means that the current
// screen has no such button.
QAbstractButton *buttonOf(QWidget &page, const QString &text)
{
    for (auto *b : page.findChildren<QAbstractButton *>()) {
        if (b->text() == text || b->accessibleName() == text)
            return b;
    }
    return nullptr;
}

// click() on a disabled button does nothing, so that case is reported as false instead of passing
// unnoticed. The click handler runs before press returns: a step change made without waiting can
// be checked on the next line.
bool press(QWidget &page, const QString &text)
{
    auto *b = buttonOf(page, text);
    if (!b || !b->isEnabled())
        return false;
    b->click();
    return true;
}

// A missing label and an empty one both give an empty string, so a check against real text also
// proves that the label is there.
QString labelText(QWidget &page, const char *name)
{
    auto *label = page.findChild<QLabel *>(QString::fromLatin1(name));
    return label ? label->text() : QString();
}

int a4Frames(const QList<QByteArray> &frames)
{
    // QByteArray holds plain char, which may be signed; without the cast 0xA4 would compare as a
    // negative number and match nothing. The first byte is read without a size check, so frames
    // must not be empty.
    return static_cast<int>(std::count_if(frames.begin(), frames.end(),
                                          [](const QByteArray &f) { return static_cast<quint8>(f[0]) == 0xA4; }));
}

// GET frames (0x21) of one order.
int getFrames(const QList<QByteArray> &frames, int order)
{
    return static_cast<int>(std::count_if(frames.begin(), frames.end(), [order](const QByteArray &f) {
        // The length is tested first because the order sits in the fifth byte.
        return f.size() >= 5 && static_cast<quint8>(f[0]) == 0x21 && static_cast<quint8>(f[4]) == order;
    }));
}

// Screens of a walk through, for looking at them: saved only when ZELK_SYNCHRO_SHOTS names a folder.
void shoot(SynchroPage &page, const QString &name)
{
    const QString dir = QProcessEnvironment::systemEnvironment().value(u"ZELK_SYNCHRO_SHOTS"_s);
    if (dir.isEmpty())
        return;
    page.resize(980, 640);
    // The page's own view is copied and put back at the end, so the text checks that follow still
    // meet the language they expect. A second call with the same name overwrites the earlier pair
    // of images.
    const HubView view = page.hubView();
    for (bool japanese : {view.isJapanese, !view.isJapanese}) {
        HubView shown = view;
        shown.isJapanese = japanese;
        page.setHubView(shown);
        page.grab().save(dir + u'/' + name + (japanese ? u"_ja.png"_s : u"_en.png"_s));
    }
    page.setHubView(view);
}

// The page bound to a real hub on the virtual bus (the default servos), as the window binds it.
class SynchroOnBus : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The empty sink swallows log output during the test. TearDown takes it out after the page
        // is gone, so anything logged while the page is destroyed is still swallowed.
        setLogSink([](const QString &) {});
        bus.setZeroLatency(true);
        populateDefaultServos(bus);
    }
    void TearDown() override
    {
        page.reset();
        setLogSink({});
    }
    void open()
    {
        // A fatal ASSERT returns from this helper only, not from the test that called it, and
        // needs the helper to return void.
        ASSERT_TRUE(hub._connectToPort(u"VIRTUAL"_s));
        page = std::make_unique<SynchroPage>(synchroOpsOf(hub));
        // The page as context object ends the connection with it, but only in the QObject part of
        // its destruction. A change signalled earlier, while the page lets go of the bus, would
        // still arrive; reset() has cleared the pointer by then, so the test for page drops it.
        QObject::connect(&hub, &HomePageState::changed, page.get(), [this] {
            if (page)
                page->setHubView(hubViewOf(hub));
        });
        // The hub connected before the signal was wired up, so the page needs this first view by
        // hand to learn of the connection.
        page->setHubView(hubViewOf(hub));
    }
    SynchroStep step() const { return page->state().step; }
    // Steps that depend on replies change while the event loop runs, so they are waited for, up to
    // the limit, instead of checked at once.
    bool reach(SynchroStep s, int limitMs = 20000) { return eventually([&] { return step() == s; }, limitMs); }
    QString status() const { return page->state().statusText; }

    // From idle to the given instruction step with the default hand positions.
    void walkTo(SynchroStep target)
    {
        // The button texts are English, so the page must show English. Each early return leaves
        // the wizard on the target screen with its button not yet pressed; a target other than the
        // ones tested for goes on to ready.
        ASSERT_TRUE(press(*page, u"Synchro Start"_s));
        if (target == SynchroStep::connectMaster)
            return;
        ASSERT_TRUE(press(*page, u"Connected"_s));
        ASSERT_TRUE(reach(SynchroStep::connectSlave)) << status().toStdString();
        if (target == SynchroStep::connectSlave)
            return;
        ASSERT_TRUE(press(*page, u"Connected"_s));
        ASSERT_TRUE(reach(SynchroStep::moveUpper)) << status().toStdString();
        if (target == SynchroStep::moveUpper)
            return;
        // The surface is placed before OK because the press reads the master's position.
        bus.placeByHand(0x01, upperHand);
        ASSERT_TRUE(press(*page, u"OK"_s));
        ASSERT_TRUE(reach(SynchroStep::moveLower)) << status().toStdString();
        bus.placeByHand(0x01, lowerHand);
        ASSERT_TRUE(press(*page, u"OK"_s));
        ASSERT_TRUE(reach(SynchroStep::ready)) << status().toStdString();
    }

    // Upper and Lower must differ, since identical positions stop the wizard.
    int upperHand = 40000;
    int lowerHand = 25000;
    // Shortens the program's waits tenfold: a 40 ms read limit becomes 4 ms.
    ScopedTimeScale fast{0.1};
    // The order matters, since each of these refers to an earlier one and members are destroyed in
    // reverse: the page goes before the hub, and the hub before the port provider and the bus.
    VirtualServoBus bus;
    VirtualBusPortProvider provider{&bus};
    HomePageState hub{&provider};
    std::unique_ptr<SynchroPage> page;
};

} // namespace

// ---------------------------------------------------------------- the whole wizard

TEST_F(SynchroOnBus, WholeWizardLearnsAndShowsTwoCurves)
{
    bus.servoAt(0x01)->setParameter(22, 55);  // a master setting the slave must take over
    bus.servoAt(0x01)->setParameter(29, 0);   // MOTION ANGLE copied, then forced to 1
    // Master and slave start apart, 55 against 12, so a saved 55 on the slave can come only from
    // the copy.
    bus.servoAt(0x41)->setParameter(22, 12);
    open();
    shoot(*page, u"0_idle"_s);
    ASSERT_TRUE(press(*page, u"Synchro Start"_s));
    EXPECT_EQ(labelText(*page, "synchroTitle"), u"1. Connect Master Servo"_s);
    EXPECT_EQ(labelText(*page, "synchroBody"), u"Connect the Master servo (ID1 - Sub ID1)."_s);
    shoot(*page, u"1_master"_s);
    // The wizard holds the bus from here on: other tabs are blocked and plain requests refused.
    EXPECT_TRUE(hub.synchroBusy());
    EXPECT_TRUE(hubViewOf(hub).synchroBusy);
    EXPECT_FALSE(hub.parameterResetAvailable());
    EXPECT_EQ(runTask(hub.readParameter(22)), std::nullopt);

    ASSERT_TRUE(press(*page, u"Connected"_s));
    ASSERT_TRUE(reach(SynchroStep::connectSlave));
    // The model is shown in hexadecimal and the version in decimal: 258 is 0x0102.
    EXPECT_EQ(labelText(*page, "cardMaster"), u"ID1 - Sub ID1   ZHV_290 (0x0290)   Ver 258"_s);
    EXPECT_EQ(labelText(*page, "cardSlaves"), u"---"_s);
    shoot(*page, u"2_slaves"_s);
    ASSERT_TRUE(press(*page, u"Connected"_s));
    ASSERT_TRUE(reach(SynchroStep::moveUpper)) << status().toStdString();
    EXPECT_EQ(labelText(*page, "cardSlaves"), u"ID1 - Sub ID2   ZHV_290 (0x0290)   Ver 258"_s);
    // The saved values are checked, not just the current ones: the settings have to be stored in
    // the servo as well as set.
    EXPECT_EQ(bus.servoAt(0x41)->savedParameter(22), 55);
    EXPECT_EQ(bus.servoAt(0x01)->savedParameter(29), 1);
    EXPECT_EQ(bus.servoAt(0x41)->savedParameter(29), 1);
    shoot(*page, u"3_upper"_s);

    bus.placeByHand(0x01, upperHand);
    ASSERT_TRUE(press(*page, u"OK"_s));
    ASSERT_TRUE(reach(SynchroStep::moveLower));
    shoot(*page, u"4_lower"_s);
    bus.placeByHand(0x01, lowerHand);
    ASSERT_TRUE(press(*page, u"OK"_s));
    ASSERT_TRUE(reach(SynchroStep::ready));
    EXPECT_TRUE(labelText(*page, "synchroBody").startsWith(u"Upper = 40000\nLower = 25000\n\nPress Start Learning"_s));
    shoot(*page, u"5_ready"_s);

    // Forgets the frames of detection and copying, so the count after the run covers the run
    // alone.
    bus.clearWritten();
    ASSERT_TRUE(press(*page, u"Start Learning"_s));
    ASSERT_TRUE(eventually([&] { return page->state().cycle == 2; }, 20000));
    EXPECT_EQ(labelText(*page, "synchroCycle"), u"Cycle 2 / 5"_s);
    EXPECT_TRUE(hub.synchroBusy());
    shoot(*page, u"6_learning"_s);
    ASSERT_TRUE(reach(SynchroStep::complete, 60000)) << status().toStdString();
    shoot(*page, u"7_complete"_s);

    // One sweep to Lower and five cycles of two sweeps make 11 sweeps of 215 frames, 2365 in all.
    EXPECT_EQ(a4Frames(bus.writtenFrames()), 11 * 215);
    EXPECT_EQ(page->state().tables.keys(), (QList<int>{1, 2}));
    EXPECT_EQ(page->state().tables[1].size(), 1024);
    EXPECT_EQ(status(), u"Synchro learning completed."_s);
    EXPECT_EQ(labelText(*page, "synchroNote"), u"Loaded learning data from Sub ID 1, 2."_s);
    ASSERT_NE(page->graph(), nullptr);
    EXPECT_NE(page->graph()->checkBoxOf(1), nullptr);
    EXPECT_NE(page->graph()->checkBoxOf(2), nullptr);
    // The slave's curve is not the master's: the graph has something to show.
    EXPECT_GT(std::abs(page->state().tables[2][500] - page->state().tables[1][500]), 3.0);
    EXPECT_FALSE(hub.synchroBusy());
    EXPECT_FALSE(hub.synchroA4Allowed());
    EXPECT_EQ(bus.servoAt(0x01)->synchro().learningFlag(), 0);
    EXPECT_EQ(bus.servoAt(0x41)->synchro().learningFlag(), 0);

    // The hub's change signal brings the new view to the page, which rewrites its labels from the
    // state it kept. From here on the buttons carry Japanese text, so press needs it too.
    hub._toggleLanguage();
    EXPECT_EQ(labelText(*page, "synchroNote"), u"Sub ID 1, 2から学習データをロードしました。"_s);
    EXPECT_EQ(labelText(*page, "synchroTitle"), u"シンクロ学習完了"_s);
    shoot(*page, u"7_complete"_s);
    ASSERT_TRUE(press(*page, u"もう一度実行"_s));
    EXPECT_EQ(step(), SynchroStep::connectMaster);
    EXPECT_TRUE(page->state().tables.isEmpty());
    shoot(*page, u"1_master"_s);
}

TEST_F(SynchroOnBus, DetectionOutcomes)
{
    // One way through detection. The slaves count covers those accepted before the wizard stopped:
    // a Sub ID3 of another version ends it with Sub ID2 already counted, and a Sub ID4 behind an
    // empty Sub ID3 is left out. The Sub ID is the top two bits of the address plus one, so 0x41
    // is Sub ID2, 0x81 is Sub ID3 and 0xC1 is Sub ID4.
    struct Case
    {
        const char *what;
        std::function<void(VirtualServoBus &, HomePageState &)> setUp;
        SynchroStep end;
        QString message;
        int slaves;
    } cases[] = {
        {"ID 0 becomes ID 1", [](VirtualServoBus &, HomePageState &h) { h._setSelectedServoAddress(0x40); },
         SynchroStep::moveUpper, QString(), 1},
        {"master without FOC", [](VirtualServoBus &, HomePageState &h) { h._setSelectedServoAddress(0x03); },
         SynchroStep::legacy, u"FOC_LEARNING is unsupported. This servo was detected as a conventional servo."_s, 0},
        {"silent master", [](VirtualServoBus &, HomePageState &h) { h._setSelectedServoAddress(0x05); },
         SynchroStep::legacy, u"FOC_LEARNING timed out. This servo was detected as a conventional servo."_s, 0},
        {"Sub ID2 missing", [](VirtualServoBus &b, HomePageState &) { b.removeServo(0x41); }, SynchroStep::error,
         u"Sub ID2 is required, but no servo was detected."_s, 0},
        {"Sub ID2 without FOC",
         [](VirtualServoBus &b, HomePageState &) {
             // The replacement has the address, model and version of the default slave, so the
             // lack of FOC support is the one difference that can stop the wizard.
             b.removeServo(0x41);
             b.addServo(0x41, 0x290, 0x0102, false);
         },
         SynchroStep::error, u"A servo is present at Sub ID2, but it does not support FOC_LEARNING."_s, 0},
        {"Sub ID2 and Sub ID4, none at 3", [](VirtualServoBus &b, HomePageState &) { b.addServo(0xC1, 0x290, 0x0102, true); },
         SynchroStep::moveUpper, QString(), 1},
        {"Sub ID3 of another version",
         [](VirtualServoBus &b, HomePageState &) { b.addServo(0x81, 0x290, 0x0103, true); }, SynchroStep::error,
         u"Master and Sub ID3 Model / Version do not match. Learning has been stopped."_s, 1},
    };
    open();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The cases change the bus and the selected address, so both are set back before the next
        // change is applied.
        bus.clearServos();
        populateDefaultServos(bus);
        hub._setSelectedServoAddress(0x01);
        c.setUp(bus, hub);
        ASSERT_TRUE(press(*page, u"Synchro Start"_s));
        ASSERT_TRUE(press(*page, u"Connected"_s));
        // Waits for the end of detectingMaster rather than for one given step, because it may lead
        // to connectSlave or straight to legacy.
        ASSERT_TRUE(eventually([&] { return step() != SynchroStep::detectingMaster; }));
        if (step() == SynchroStep::connectSlave) {
            ASSERT_TRUE(press(*page, u"Connected"_s));
            ASSERT_TRUE(eventually([&] { return step() != SynchroStep::checkingSlave; }));
        }
        EXPECT_EQ(step(), c.end);
        EXPECT_EQ(status(), c.message);
        EXPECT_EQ(page->state().slaves.size(), c.slaves);
        // The low six bits are the ID. Selected address 0x40 has ID 0, which the wizard replaces
        // by 1; 0x03 and 0x05 keep 3 and 5.
        const int selectedId = hub.selectedServoAddress() & 0x3F;
        EXPECT_EQ(page->state().masterAddress, selectedId == 0 ? 1 : selectedId);
        // moveUpper is a screen inside the wizard, so the bus stays held there; the legacy and
        // error screens have given it back.
        const bool released = c.end == SynchroStep::legacy || c.end == SynchroStep::error;
        EXPECT_EQ(hub.synchroBusy(), !released);
        if (c.end == SynchroStep::legacy) {
            EXPECT_EQ(labelText(*page, "synchroTitle"), u"Conventional Servo Detected"_s);
        } else if (c.end == SynchroStep::error) {
            EXPECT_EQ(labelText(*page, "synchroTitle"), u"Synchro Stopped"_s);
        }
        // Back to the start for the next case.
        if (!press(*page, u"Back"_s))
            runTask(page->_cancelWizard());
        // Where no Back button can be pressed, the wizard was ended by _cancelWizard, which
        // runTask sees through to its end. The next case can start only from idle with the bus
        // free.
        ASSERT_EQ(step(), SynchroStep::idle);
        ASSERT_FALSE(hub.synchroBusy());
    }
}

TEST_F(SynchroOnBus, UnsupportedMasterSettingIsNotCopied)
{
    bus.servoAt(0x01)->setSupported(183, false);
    bus.servoAt(0x41)->setParameter(183, 777);
    // Order 184 follows the unsupported 183 in the list: its arrival at the slave shows that the
    // gap is skipped and the copying goes on.
    bus.servoAt(0x01)->setParameter(184, 1234);
    open();
    bus.clearWritten();
    walkTo(SynchroStep::moveUpper);
    EXPECT_EQ(bus.servoAt(0x41)->parameter(183), 777);
    EXPECT_EQ(bus.servoAt(0x41)->savedParameter(184), 1234);
    // A first byte of 0x20 marks a SET, as 0x21 marks a GET. Looking at the frames also rules out
    // a write that happened to carry the slave's own 777.
    for (const auto &f : bus.writtenFrames())
        EXPECT_FALSE(static_cast<quint8>(f[0]) == 0x20 && static_cast<quint8>(f[4]) == 183) << "order 183 written";
}

TEST_F(SynchroOnBus, IdenticalUpperAndLowerStopTheWizard)
{
    open();
    walkTo(SynchroStep::moveUpper);
    bus.placeByHand(0x01, 30000);
    ASSERT_TRUE(press(*page, u"OK"_s));
    ASSERT_TRUE(reach(SynchroStep::moveLower));
    // The surface has not been moved since Upper was captured, so Lower reads the same 30000.
    ASSERT_TRUE(press(*page, u"OK"_s));
    ASSERT_TRUE(reach(SynchroStep::error));
    EXPECT_EQ(status(), u"Upper and Lower positions are identical. Move the control surface through a usable range and try again."_s);
    EXPECT_FALSE(hub.synchroBusy());
    // The card stays: master and slave were found.
    EXPECT_NE(page->findChild<QLabel *>(u"cardMaster"_s), nullptr);
}

TEST_F(SynchroOnBus, CancelDuringTheSlaveScanReturnsAtOnce)
{
    open();
    walkTo(SynchroStep::connectSlave);
    ASSERT_TRUE(press(*page, u"Connected"_s));
    // No event loop has run since the press, so the scan is still waiting for a read here and
    // Cancel meets it in that wait.
    ASSERT_EQ(step(), SynchroStep::checkingSlave);
    const auto sentBefore = bus.writtenFrames().size();
    ASSERT_TRUE(press(*page, u"Cancel"_s));
    EXPECT_EQ(step(), SynchroStep::idle);
    EXPECT_FALSE(hub.synchroBusy());
    // Until the scan's read is back a new wizard waits, so the old scan cannot run on in it.
    ASSERT_TRUE(press(*page, u"Synchro Start"_s));
    EXPECT_EQ(step(), SynchroStep::idle);
    // Lets the pending read finish. The old scan has to notice that it was cancelled: no further
    // frame, no change of step, no message.
    pump(100);
    EXPECT_EQ(bus.writtenFrames().size(), sentBefore) << "the scan stops after its current read";
    EXPECT_EQ(step(), SynchroStep::idle);
    EXPECT_TRUE(status().isEmpty());
    ASSERT_TRUE(press(*page, u"Synchro Start"_s));
    EXPECT_EQ(step(), SynchroStep::connectMaster);
}

TEST_F(SynchroOnBus, CancelDuringASweepStopsTheFramesAndSwitchesLearningOff)
{
    // This slave takes learning only at the second SET: it still joins the learning set.
    bus.servoAt(0x41)->synchro().setFault(SynchroFault::ConfirmsOnSecondSet);
    open();
    walkTo(SynchroStep::ready);
    bus.clearWritten();
    ASSERT_TRUE(press(*page, u"Start Learning"_s));
    // The first 215 frames are the sweep to Lower, so a count above 265 puts Cancel well inside
    // the first learning cycle, with frames still to come.
    ASSERT_TRUE(eventually([&] { return page->state().cycle == 1 && a4Frames(bus.writtenFrames()) > 215 + 50; }, 20000));
    EXPECT_EQ(page->state().learningSet, (QSet<int>{0x01, 0x41}));
    EXPECT_EQ(bus.servoAt(0x41)->synchro().learningFlag(), 1);
    EXPECT_TRUE(hub.synchroA4Allowed());
    ASSERT_TRUE(press(*page, u"Cancel"_s));
    // The gate is closed by the press itself, before any wait, which is what keeps later sweep
    // frames from going out.
    EXPECT_FALSE(hub.synchroA4Allowed());
    // The sweep's frames go out on the link's thread and reach the virtual bus through the event
    // loop: what was written before Cancel arrives now, nothing after it.
    QCoreApplication::processEvents();
    const int sent = a4Frames(bus.writtenFrames());
    ASSERT_TRUE(reach(SynchroStep::idle));
    EXPECT_EQ(a4Frames(bus.writtenFrames()), sent);
    EXPECT_TRUE(page->state().learningSet.isEmpty());
    EXPECT_EQ(bus.servoAt(0x01)->synchro().learningFlag(), 0);
    EXPECT_EQ(bus.servoAt(0x41)->synchro().learningFlag(), 0);
    EXPECT_FALSE(hub.synchroBusy());
    // Reaching idle would not by itself reveal a sweep that lives on, so some time passes before
    // the count is compared once more.
    pump(200);
    EXPECT_EQ(a4Frames(bus.writtenFrames()), sent);
}

TEST_F(SynchroOnBus, CancelWorksAgainAfterAWriteFailedDuringCancel)
{
    open();
    walkTo(SynchroStep::ready);
    ASSERT_TRUE(press(*page, u"Start Learning"_s));
    ASSERT_TRUE(eventually([&] { return page->state().cycle == 1; }, 20000)) << status().toStdString();
    // The sweep sends nothing once Cancel is pressed: the next write is Cancel's learning off.
    bus.failNextWrite();
    ASSERT_TRUE(press(*page, u"Cancel"_s));
    // Cancel could not switch learning off, so it ends on the error screen with the message of the
    // failed write instead of at idle; the bus is given back all the same.
    ASSERT_TRUE(reach(SynchroStep::error)) << status().toStdString();
    EXPECT_EQ(status(), u"write failed"_s);
    EXPECT_FALSE(hub.synchroBusy());
    ASSERT_TRUE(press(*page, u"Back"_s));

    // The next run's Cancel, during its automatic motion, still switches learning off.
    walkTo(SynchroStep::ready);
    ASSERT_TRUE(press(*page, u"Start Learning"_s));
    ASSERT_TRUE(eventually([&] { return page->state().cycle == 1; }, 20000)) << status().toStdString();
    // The slave has to be learning now, or its flag being 0 at the end would prove nothing.
    ASSERT_EQ(bus.servoAt(0x41)->synchro().learningFlag(), 1);
    ASSERT_TRUE(press(*page, u"Cancel"_s));
    ASSERT_TRUE(reach(SynchroStep::idle)) << status().toStdString();
    EXPECT_FALSE(hub.synchroBusy());
    EXPECT_EQ(bus.servoAt(0x01)->synchro().learningFlag(), 0);
    EXPECT_EQ(bus.servoAt(0x41)->synchro().learningFlag(), 0);
}

TEST_F(SynchroOnBus, CapturePressedTwiceWhileItsReadWaitsReadsOnce)
{
    // The cases follow each other in one wizard: the first ends on the screen where the second
    // begins.
    struct Case
    {
        SynchroStep at;
        SynchroStep next;
        int hand;
    } cases[] = {{SynchroStep::moveUpper, SynchroStep::moveLower, 41000},
                 {SynchroStep::moveLower, SynchroStep::ready, 23000}};
    open();
    walkTo(SynchroStep::moveUpper);
    for (const auto &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.at));
        ASSERT_EQ(step(), c.at);
        bus.placeByHand(0x01, c.hand);
        bus.clearWritten();
        // Both presses before the first reply is back.
        ASSERT_TRUE(press(*page, u"OK"_s));
        // The button stays enabled while the read waits, so the page itself has to ignore the
        // second press. If it counted for the next step, Lower would be taken from the same spot
        // as Upper and the wizard would stop.
        ASSERT_TRUE(press(*page, u"OK"_s));
        ASSERT_TRUE(eventually([&] { return step() != c.at; })) << status().toStdString();
        pump(50);
        EXPECT_EQ(step(), c.next) << status().toStdString();
        // Order 0x20 is the position; a single GET means that the second press asked for nothing.
        EXPECT_EQ(getFrames(bus.writtenFrames(), 0x20), 1);
        EXPECT_TRUE(hub.synchroBusy()) << "the wizard still holds the bus";
    }
    EXPECT_EQ(page->state().upper, 41000);
    EXPECT_EQ(page->state().lower, 23000);
}

TEST_F(SynchroOnBus, SlaveThatNeverConfirmsLearning)
{
    bus.servoAt(0x41)->synchro().setFault(SynchroFault::NeverConfirmsLearning);
    open();
    walkTo(SynchroStep::ready);
    ASSERT_TRUE(press(*page, u"Start Learning"_s));
    ASSERT_TRUE(reach(SynchroStep::error, 20000));
    EXPECT_EQ(status(), u"Could not confirm FOC_LEARNING = 1 on Sub ID2."_s);
    EXPECT_EQ(bus.servoAt(0x01)->synchro().learningFlag(), 0) << "the master is switched off again";
    EXPECT_TRUE(page->state().learningSet.isEmpty());
    EXPECT_FALSE(hub.synchroBusy());
    // Only the sweep to Lower moved the surface; no learning cycle began.
    EXPECT_EQ(page->state().cycle, 0);
}

TEST_F(SynchroOnBus, TablesLoadThroughSpoiledChunksAndNoteTheOneThatNeverLoads)
{
    // Same model and version as the master, so Sub ID3 is accepted and takes part in the run.
    bus.addServo(0x81, 0x290, 0x0102, true);
    bus.servoAt(0x41)->synchro().setFault(SynchroFault::ChunkWrongOffset);
    bus.servoAt(0x81)->synchro().setFault(SynchroFault::TableNeverLoads);
    open();
    walkTo(SynchroStep::ready);
    ASSERT_TRUE(press(*page, u"Start Learning"_s));
    // Loading is a step in passing: it is caught here, before the wait for complete, because its
    // title is gone afterwards.
    ASSERT_TRUE(reach(SynchroStep::loadingTable, 60000));
    EXPECT_EQ(labelText(*page, "synchroTitle"), u"Loading Learning Data"_s);
    shoot(*page, u"6_loading"_s);
    ASSERT_TRUE(reach(SynchroStep::complete, 60000));
    EXPECT_EQ(page->state().tables.keys(), (QList<int>{1, 2}));
    EXPECT_EQ(labelText(*page, "synchroNote"),
              u"Learning completed, but learning data could not be loaded from Sub ID 3."_s);
    // At least one table loaded: the completion text stays on its own line.
    EXPECT_EQ(status(), u"Synchro learning completed."_s);
    // Progress ends at 1 although one of the three tables was abandoned.
    EXPECT_EQ(page->state().loadProgress, 1.0);
}

TEST_F(SynchroOnBus, PageGoingAwayReleasesTheBus)
{
    open();
    walkTo(SynchroStep::connectSlave);
    ASSERT_TRUE(press(*page, u"Connected"_s));
    ASSERT_TRUE(hub.synchroBusy());
    page.reset(); // in the middle of the slave scan
    // The gate is closed as soon as the page is gone, while the busy flag is checked after the
    // pump, since it may be cleared only once the pending read has ended.
    EXPECT_FALSE(hub.synchroA4Allowed());
    pump(100); // the scan's pending read ends without touching the page
    EXPECT_FALSE(hub.synchroBusy());
}

TEST_F(SynchroOnBus, NotConnected)
{
    // The page is built by hand because open() would connect the hub first.
    page = std::make_unique<SynchroPage>(synchroOpsOf(hub));
    page->setHubView(hubViewOf(hub));
    EXPECT_FALSE(buttonOf(*page, u"Synchro Start"_s)->isEnabled());
    EXPECT_NE(page->findChildren<QLabel *>().size(), 0);
    bool warned = false;
    for (auto *l : page->findChildren<QLabel *>())
        warned = warned || l->text() == u"ZELK is not connected."_s;
    EXPECT_TRUE(warned);
    // The button is disabled, so the start is called directly to reach the page's own check of the
    // connection.
    page->_startWizard();
    EXPECT_EQ(step(), SynchroStep::error);
    EXPECT_EQ(status(), u"Connect the ZELK adapter before starting Synchro."_s);
    EXPECT_FALSE(hub.synchroBusy());
}

// ---------------------------------------------------------------- the learning run, scripted

namespace {

// These three wrap a value in a task that is finished when it is returned, since a QCoro task
// starts at once and they never suspend. The awaiting page goes on without a turn of the event
// loop.
QCoro::Task<std::optional<QString>> readyText(std::optional<QString> v) { co_return v; }
QCoro::Task<std::optional<QList<double>>> readyChunk(std::optional<QList<double>> v) { co_return v; }
QCoro::Task<bool> readyBool(bool v) { co_return v; }

// Servos that answer from a table of texts, at once or (with a latency) after a while; SETs are kept
// and read back.
struct ScriptedServos
{
    // Address, then order, then the text the servo replies. An order that is not listed gets no
    // reply, which is how a test makes a read fail.
    QMap<int, QMap<int, QString>> reads;
    QList<std::pair<int, int>> readLog;
    QList<std::tuple<int, int, int>> sets;
    QList<int> positions;
    // Runs parallel to positions: whether the gate was open when that frame went out.
    QList<bool> gateAtSend;
    bool gate = false;
    // The page clears the busy flag after it is gone, perhaps after this object too.
    std::shared_ptr<bool> busy = std::make_shared<bool>(false);
    QList<std::pair<int, int>> chunkReads;
    // By default every chunk carries 27 values, even past the end of the table.
    std::function<std::optional<QList<double>>(int, int)> chunk = [](int, int offset) {
        // Entry n holds 4 n + 0.5, so a chunk joined at the wrong place would show in the values;
        // the last entry, 1023, is 4092.5.
        QList<double> v;
        for (int k = 0; k < 27; ++k)
            v.append(4.0 * (offset + k) + 0.5);
        return std::optional<QList<double>>(v);
    };
    // Non-zero: every read and SET takes this long, and one asked for while another of its kind is
    // under way is refused at once, as the hub refuses a second request for a busy slot.
    std::chrono::milliseconds latency{0};
    int readsUnderWay = 0;
    int setsUnderWay = 0;
    int refused = 0;
    // Position reads wait while this is set.
    bool holdPositionReads = false;
    // These servos acknowledge FOC_LEARNING = 0 but go on learning.
    QSet<int> keepsLearning;
    // Called as each SET goes out.
    std::function<void(int address, int order, int value)> onSet;

    void addServo(int address)
    {
        auto &r = reads[address];
        // Below, 656 is 0x290 and 258 is 0x0102, the same model and version for each servo, so the
        // match check passes. No position is given: until a test sets order 0x20, reading it
        // fails.
        r[0x2A] = u"0"_s;
        r[0x05] = u"656"_s;
        r[0x04] = u"258"_s;
        for (int o : kMasterSettingOrders)
            r[o] = isX1000(o) ? u"1.000"_s : u"1"_s;
    }
    // The scaled orders travel as thousandths and are read back as text with three decimals, so
    // "1.000" goes with the wire value 1000.
    static bool isX1000(int o) { return (o >= 176 && o <= 190) && o != 179 && o != 185 && o != 188; }
    bool idle() const { return readsUnderWay == 0 && setsUnderWay == 0; }

    std::optional<QString> answer(int a, int ord) const
    {
        // value() gives an empty map for an unknown address, so a missing servo and a missing
        // order both end as no reply.
        return reads.value(a).contains(ord) ? std::optional<QString>(reads[a][ord]) : std::nullopt;
    }
    bool take(int a, int ord, int value)
    {
        if (!reads.contains(a))
            return false;
        // Ignored SETs are still acknowledged. Order 0xC0 leaves no value to read back; a servo in
        // keepsLearning leaves 0x2A as it was, so only the read-back can reveal that it did not
        // switch off.
        const bool ignored = ord == 0xC0 || (ord == 0x2A && value == 0 && keepsLearning.contains(a));
        if (!ignored)
            reads[a][ord] = isX1000(ord) ? QString::number(value / 1000.0, 'f', 3) : QString::number(value);
        return true;
    }
    QCoro::Task<std::optional<QString>> read(int a, int ord)
    {
        // There is one slot for all servos, so a read of another address is refused too. Refused
        // requests are counted but kept out of readLog.
        if (readsUnderWay > 0) {
            ++refused;
            co_return std::nullopt;
        }
        readLog.append({a, ord});
        ++readsUnderWay;
        co_await sleepFor(latency);
        // Held reads poll the flag, so clearing it lets them finish. The answer is looked up after
        // the wait, so a reply changed in the meantime counts.
        while (ord == 0x20 && holdPositionReads)
            co_await sleepFor(std::chrono::milliseconds(10));
        --readsUnderWay;
        co_return answer(a, ord);
    }
    QCoro::Task<bool> set(int a, int ord, int value)
    {
        if (setsUnderWay > 0) {
            ++refused;
            co_return false;
        }
        // The SET is logged and reported to onSet before the servo takes the value, so a test can
        // act between a SET and its effect.
        sets.append({a, ord, value});
        if (onSet)
            onSet(a, ord, value);
        ++setsUnderWay;
        co_await sleepFor(latency);
        --setsUnderWay;
        co_return take(a, ord, value);
    }

    // Like the hub: one frame per step while the gate stays open; closing it ends the sweep.
    QCoro::Task<bool> runSweep(QList<int> sweep, std::chrono::milliseconds step)
    {
        for (qsizetype i = 0; i < sweep.size(); ++i) {
            // The gate is looked at before each frame, so closing it during a wait stops the next
            // frame and gives false. No wait follows the last frame.
            if (!gate)
                co_return false;
            positions.append(sweep[i]);
            gateAtSend.append(gate);
            if (i + 1 < sweep.size())
                co_await sleepFor(step);
        }
        co_return true;
    }

    SynchroOps ops()
    {
        // Most of these lambdas keep a pointer to this object, so it has to outlive the page's
        // requests and stay at its address; the busy flag is shared by ownership instead.
        SynchroOps o;
        o.readParameterAtAddress = [this](int a, int ord) {
            // Without latency the answer is given at once and is not counted as under way. A
            // position read that is held has to take the waiting path even then.
            if (latency.count() == 0 && !(ord == 0x20 && holdPositionReads)) {
                readLog.append({a, ord});
                return readyText(answer(a, ord));
            }
            return read(a, ord);
        };
        o.readSynchroTableChunkAtAddress = [this](int a, int offset) {
            chunkReads.append({a, offset});
            return readyChunk(chunk(a, offset));
        };
        o.sendSetCommandAndWaitAtAddress = [this](int a, int ord, int value) {
            if (latency.count() == 0) {
                sets.append({a, ord, value});
                if (onSet)
                    onSet(a, ord, value);
                return readyBool(take(a, ord, value));
            }
            return set(a, ord, value);
        };
        o.sendParamWriteLabelAndWaitAtAddress = [this](int a, int) { return readyBool(reads.contains(a)); };
        o.sendA4PositionRaw = [this](int, int position) {
            positions.append(position);
            gateAtSend.append(gate);
        };
        o.sendA4Sweep = [this](int, QList<int> sweep, std::chrono::milliseconds step) { return runSweep(sweep, step); };
        o._setSynchroA4Allowed = [this](bool on) { gate = on; };
        o._setSynchroBusy = [busy = busy](bool on) { *busy = on; };
        return o;
    }
};

class SynchroScripted : public ::testing::Test
{
protected:
    ~SynchroScripted() override
    {
        // Requests still under way refer to the servos: let them end first.
        page.reset();
        // A held read would never end otherwise, and the wait for idle would run to its limit.
        servos.holdPositionReads = false;
        eventually([&] { return servos.idle(); });
    }
    // Tests that replace servos halfway call this again themselves, to bring the master and one
    // slave back.
    void SetUp() override
    {
        servos.addServo(0x01);
        servos.addServo(0x41);
    }
    void open()
    {
        // Replaces the page of an earlier pass. The view is kept between calls, so a language set
        // before still applies to the new page.
        page = std::make_unique<SynchroPage>(servos.ops());
        view.isConnected = true;
        page->setHubView(view);
    }
    // Walks to the ready screen with the given hand positions.
    void ready(int upper, int lower)
    {
        open();
        ASSERT_TRUE(press(*page, u"Synchro Start"_s));
        ASSERT_TRUE(press(*page, u"Connected"_s));
        ASSERT_TRUE(eventually([&] { return page->state().step == SynchroStep::connectSlave; }));
        ASSERT_TRUE(press(*page, u"Connected"_s));
        ASSERT_TRUE(eventually([&] { return page->state().step == SynchroStep::moveUpper; }))
            << page->state().statusText.toStdString();
        // The reply is changed before the press, because OK starts the position read at once.
        servos.reads[0x01][0x20] = QString::number(upper);
        ASSERT_TRUE(press(*page, u"OK"_s));
        ASSERT_TRUE(eventually([&] { return page->state().step == SynchroStep::moveLower; }));
        servos.reads[0x01][0x20] = QString::number(lower);
        ASSERT_TRUE(press(*page, u"OK"_s));
        ASSERT_TRUE(eventually([&] { return page->state().step == SynchroStep::ready; }));
        servos.reads[0x01][0x20] = u"30000"_s; // where the run finds the surface
    }
    bool finish()
    {
        // Accepts each way a run can end, Cancel's idle included, so the caller has to check which
        // one it was.
        return eventually([&] {
            const auto s = page->state().step;
            return s == SynchroStep::complete || s == SynchroStep::error || s == SynchroStep::idle;
        }, 30000);
    }

    ScopedTimeScale fast{0.01};
    ScriptedServos servos;
    HubView view;
    std::unique_ptr<SynchroPage> page;
};

} // namespace

TEST_F(SynchroScripted, SweepsRunBetweenTheCapturedPositionsEitherWayRound)
{
    for (auto [upper, lower] : {std::pair{40000, 20000}, std::pair{20000, 40000}}) {
        SCOPED_TRACE(upper);
        // Assigning into the same object keeps the address that the old page's callbacks hold,
        // while the new busy flag is a separate one: the old page, which lives on until ready()
        // replaces it, cannot write to it.
        servos = ScriptedServos();
        SetUp();
        ready(upper, lower);
        ASSERT_TRUE(press(*page, u"Start Learning"_s));
        ASSERT_TRUE(finish());
        ASSERT_EQ(page->state().step, SynchroStep::complete) << page->state().statusText.toStdString();
        ASSERT_EQ(servos.positions.size(), 11 * 215);
        // The run starts from the 30000 that ready() left as the position, goes to Lower, then to
        // Upper and back five times. Each sweep begins where the one before it ended.
        QList<std::pair<int, int>> sweeps{{30000, lower}};
        for (int n = 0; n < 5; ++n)
            sweeps << std::pair{lower, upper} << std::pair{upper, lower};
        for (int k = 0; k < sweeps.size(); ++k) {
            EXPECT_EQ(servos.positions[215 * k], sweeps[k].first) << k;
            EXPECT_EQ(servos.positions[215 * k + 214], sweeps[k].second) << k;
            // The frames of a sweep count from 0 to 214, so 107 is the middle: on the way from
            // 30000 to 20000 it must be 25000.
            const int middle = servos.positions[215 * k + 107];
            EXPECT_EQ(middle, (sweeps[k].first + sweeps[k].second) / 2) << k;
        }
        EXPECT_FALSE(servos.gateAtSend.contains(false)) << "every frame went out during a sweep";
        EXPECT_FALSE(servos.gate);
        EXPECT_FALSE(*servos.busy);
        // Every servo was cleared, switched on and off again.
        for (int a : {0x01, 0x41}) {
            EXPECT_TRUE(servos.sets.contains(std::tuple{a, 0xC0, 1}));
            EXPECT_TRUE(servos.sets.contains(std::tuple{a, 0x2A, 1}));
            EXPECT_EQ(servos.reads[a][0x2A], u"0"_s);
        }
        // Chunks of 27 from 0 to 999; the last one gives only the 25 the table still needs.
        QList<int> offsets;
        for (const auto &[a, offset] : servos.chunkReads)
            if (a == 0x41)
                offsets.append(offset);
        // 37 chunks of 27 cover entries 0 to 998, so the 38th starts at 999 and its 25th value is
        // entry 1023.
        ASSERT_EQ(offsets.size(), 38);
        EXPECT_EQ(offsets.back(), 999);
        EXPECT_EQ(page->state().tables[2].size(), 1024);
        EXPECT_DOUBLE_EQ(page->state().tables[2].back(), 4.0 * 1023 + 0.5);
        EXPECT_EQ(page->state().cycle, 5);
        EXPECT_EQ(page->state().learningProgress, 1.0);
    }
}

TEST_F(SynchroScripted, MasterPositionUnreadableMovesNothing)
{
    ready(40000, 20000);
    // Removed after both captures, so it is the run's own read of the start position that fails;
    // without a start there is nothing to sweep from.
    servos.reads[0x01].remove(0x20);
    ASSERT_TRUE(press(*page, u"Start Learning"_s));
    ASSERT_TRUE(finish());
    EXPECT_EQ(page->state().step, SynchroStep::error);
    EXPECT_EQ(page->state().statusText, u"Could not read the Master position."_s);
    EXPECT_TRUE(servos.positions.isEmpty());
    EXPECT_FALSE(*servos.busy);
}

TEST_F(SynchroScripted, MotionAngleIsCopiedThenForcedTo180Degrees)
{
    servos.reads[0x01][29] = u"0"_s;
    servos.reads[0x41][29] = u"2"_s;
    ready(40000, 20000);
    // The places in the SET log give the order. Forcing has to come last, or the copied 0 would
    // overwrite the 1. indexOf gives -1 when a SET is absent, hence the lower bound below.
    const auto copied = servos.sets.indexOf(std::tuple{0x41, 29, 0});
    const auto forced = servos.sets.indexOf(std::tuple{0x41, 29, 1});
    ASSERT_GE(copied, 0);
    EXPECT_GT(forced, copied);
    EXPECT_TRUE(servos.sets.contains(std::tuple{0x01, 29, 1}));
    // The copies carry the wire values: thousandths for the scaled orders.
    EXPECT_TRUE(servos.sets.contains(std::tuple{0x41, 176, 1000}));
}

TEST_F(SynchroScripted, TableThatNeverLoadsIsNotedAndTheRunStillCompletes)
{
    servos.chunk = [](int address, int offset) -> std::optional<QList<double>> {
        if (address == 0x41)
            return std::nullopt;
        return QList<double>(27, 4.0 * offset);
    };
    ready(40000, 20000);
    ASSERT_TRUE(press(*page, u"Start Learning"_s));
    ASSERT_TRUE(finish());
    ASSERT_EQ(page->state().step, SynchroStep::complete);
    EXPECT_EQ(servos.chunkReads.count({0x41, 0}), 3) << "three attempts, then the table is abandoned";
    EXPECT_EQ(page->state().tables.keys(), QList<int>{1});
    EXPECT_EQ(labelText(*page, "synchroNote"), u"Learning completed, but learning data could not be loaded from Sub ID 2."_s);
    EXPECT_EQ(page->state().statusText, u"Synchro learning completed."_s);

    // Nothing loads at all: the note joins the completion text and there is no graph.
    servos.chunk = [](int, int) { return std::optional<QList<double>>(); };
    // ready() opens a fresh page on the same servos, so no table of the first run is left in the
    // state.
    ready(40000, 20000);
    ASSERT_TRUE(press(*page, u"Start Learning"_s));
    ASSERT_TRUE(finish());
    EXPECT_EQ(page->state().statusText,
              u"Synchro learning completed.\nLearning completed, but learning data could not be loaded from Sub ID 1, 2."_s);
    EXPECT_EQ(page->graph(), nullptr);
}

TEST_F(SynchroScripted, NoteListsEveryLoadedSubIdAndFollowsTheLanguage)
{
    servos.addServo(0x81);
    ready(40000, 20000);
    ASSERT_TRUE(press(*page, u"Start Learning"_s));
    ASSERT_TRUE(finish());
    ASSERT_EQ(page->state().step, SynchroStep::complete);
    EXPECT_EQ(page->_tableGraphNote(), u"Loaded learning data from Sub ID 1, 2, 3."_s);
    view.isJapanese = true;
    page->setHubView(view);
    EXPECT_EQ(labelText(*page, "synchroNote"), u"Sub ID 1, 2, 3から学習データをロードしました。"_s);
    EXPECT_EQ(page->state().tables.size(), 3);
    // Unticking a Sub ID in the legend is kept by the page.
    page->graph()->checkBoxOf(2)->setChecked(false);
    EXPECT_FALSE(page->state().visible.value(2));
    EXPECT_FALSE(page->graph()->visibleSubIds().contains(2));
}

TEST_F(SynchroScripted, MasterSettingsAreReadAndCopiedInTheirOrder)
{
    servos.addServo(0x81);
    ready(40000, 20000);
    QList<int> readAtMaster;
    // The log also holds reads that are not settings, so those are filtered out. A setting read
    // twice or out of place makes the lists differ.
    for (const auto &[address, o] : servos.readLog)
        if (address == 0x01 && kMasterSettingOrders.contains(o))
            readAtMaster.append(o);
    EXPECT_EQ(readAtMaster, kMasterSettingOrders);
    for (int slave : {0x41, 0x81}) {
        QList<int> written;
        // No filter on the order here: the wizard stops before learning, so the settings are all
        // that a slave is sent.
        for (const auto &[address, o, value] : servos.sets)
            if (address == slave)
                written.append(o);
        // The copies, then MOTION ANGLE forced to 180 degrees.
        EXPECT_EQ(written, kMasterSettingOrders + QList<int>{29}) << slave;
    }
}

TEST_F(SynchroScripted, NoStepMovesOnAfterAFailure)
{
    for (const SynchroStep at : {SynchroStep::moveUpper, SynchroStep::moveLower}) {
        SCOPED_TRACE(static_cast<int>(at));
        open();
        ASSERT_TRUE(press(*page, u"Synchro Start"_s));
        ASSERT_TRUE(press(*page, u"Connected"_s));
        ASSERT_TRUE(eventually([&] { return page->state().step == SynchroStep::connectSlave; }));
        ASSERT_TRUE(press(*page, u"Connected"_s));
        ASSERT_TRUE(eventually([&] { return page->state().step == SynchroStep::moveUpper; }));
        servos.reads[0x01][0x20] = u"40000"_s;
        if (at == SynchroStep::moveLower) {
            ASSERT_TRUE(press(*page, u"OK"_s));
            ASSERT_TRUE(eventually([&] { return page->state().step == SynchroStep::moveLower; }));
            servos.reads[0x01][0x20] = u"20000"_s;
        }
        // The capture's read has to be under way when the failure comes, so it is held back and
        // its start is awaited.
        servos.holdPositionReads = true;
        ASSERT_TRUE(press(*page, u"OK"_s));
        ASSERT_TRUE(eventually([&] { return servos.readsUnderWay == 1; }));
        // Something else stops the wizard while the capture's read waits.
        page->_fail(u"Stopped."_s);
        // Now the reply does arrive; the capture must drop it instead of storing the position or
        // leaving the error screen.
        servos.holdPositionReads = false;
        ASSERT_TRUE(eventually([&] { return servos.idle(); }));
        pump(20);
        EXPECT_EQ(page->state().step, SynchroStep::error);
        EXPECT_EQ(page->state().statusText, u"Stopped."_s);
        EXPECT_FALSE(*servos.busy);
        EXPECT_EQ(at == SynchroStep::moveUpper ? page->state().upper : page->state().lower, std::nullopt);
    }
}

TEST_F(SynchroScripted, CancelDuringTheRunsSwitchOffWaitsForItAndNamesTheServoLeftLearning)
{
    struct Case
    {
        bool japanese;
        QString startLearning;
        QString cancel;
        QString message;
    } cases[] = {
        {false, u"Start Learning"_s, u"Cancel"_s, u"Servo ID 1 / Sub ID 3 did not confirm learning off."_s},
        {true, u"シンクロ開始"_s, u"中止"_s, u"サーボ ID 1 / Sub ID 3 の学習停止を確認できませんでした。"_s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.japanese);
        servos = ScriptedServos();
        SetUp();
        servos.addServo(0x81);
        // Sub ID 3 acknowledges the switch-off but still reads back as learning, so it is the
        // servo the message has to name.
        servos.keepsLearning = {0x81};
        ready(40000, 20000);
        // The language changes after ready(), which presses English texts; for the same reason the
        // Japanese case comes last.
        view.isJapanese = c.japanese;
        page->setHubView(view);
        // Requests take their time from here on; the hub would refuse one that overlaps another.
        servos.latency = std::chrono::milliseconds(60);
        qsizetype pressedAt = -1;
        servos.onSet = [&](int, int o, int value) {
            // Cancel while the run itself switches learning off.
            if (o == 0x2A && value == 0 && pressedAt < 0) {
                // The SET that triggers this is already in the list, so the index points at the
                // first one after it.
                pressedAt = servos.sets.size();
                // Queued rather than pressed here, because this call sits inside the run's own
                // SET; the press then comes from the event loop. The page as context drops the
                // timer if the page goes first.
                QTimer::singleShot(0, page.get(), [&] { ASSERT_TRUE(press(*page, c.cancel)); });
            }
        };
        ASSERT_TRUE(press(*page, c.startLearning));
        ASSERT_TRUE(finish());
        ASSERT_TRUE(eventually([&] { return servos.idle(); }));
        ASSERT_GE(pressedAt, 0);
        EXPECT_EQ(page->state().step, SynchroStep::error);
        EXPECT_EQ(page->state().statusText, c.message);
        EXPECT_EQ(servos.refused, 0) << "Cancel waited until the run had stopped";
        // Cancel switched learning off on every servo of the run, and the others took it.
        QSet<int> offAfterCancel;
        for (const auto &[address, o, value] : servos.sets.mid(pressedAt))
            if (o == 0x2A && value == 0)
                offAfterCancel.insert(address);
        EXPECT_EQ(offAfterCancel, (QSet<int>{0x01, 0x41, 0x81}));
        EXPECT_EQ(servos.reads[0x01][0x2A], u"0"_s);
        EXPECT_EQ(servos.reads[0x41][0x2A], u"0"_s);
        EXPECT_FALSE(*servos.busy);
        EXPECT_FALSE(servos.gate);
    }
}

TEST_F(SynchroScripted, CancelWhileLearningIsSwitchedOnSwitchesEveryServoOfTheRunOff)
{
    ready(40000, 20000);
    servos.latency = std::chrono::milliseconds(20);
    bool pressed = false;
    servos.onSet = [&](int address, int o, int value) {
        // The slave takes the SET; Cancel comes before its read-back.
        if (address == 0x41 && o == 0x2A && value == 1 && !pressed) {
            // Keeps a repeated SET from pressing Cancel a second time.
            pressed = true;
            QTimer::singleShot(0, page.get(), [&] { ASSERT_TRUE(press(*page, u"Cancel"_s)); });
        }
    };
    ASSERT_TRUE(press(*page, u"Start Learning"_s));
    ASSERT_TRUE(finish());
    ASSERT_TRUE(eventually([&] { return servos.idle(); }));
    ASSERT_TRUE(pressed);
    EXPECT_EQ(page->state().step, SynchroStep::idle) << page->state().statusText.toStdString();
    EXPECT_EQ(servos.reads[0x01][0x2A], u"0"_s);
    EXPECT_EQ(servos.reads[0x41][0x2A], u"0"_s) << "the slave was learning without having confirmed it";
    EXPECT_EQ(servos.refused, 0);
    EXPECT_TRUE(page->state().learningSet.isEmpty());
    EXPECT_FALSE(*servos.busy);
    EXPECT_EQ(page->state().cycle, 0);
}

TEST_F(SynchroScripted, CompleteScreenShowsTheWholeGraphAboveStartAgain)
{
    // The window's font, and the room the window gives a page.
    const QFont before = QApplication::font();
    // The application font is shared by the whole process, so it is put back however the test
    // ends.
    const auto restore = qScopeGuard([&] { QApplication::setFont(before); });
    QFont uiFont(QString::fromLatin1(kUiFontFamily));
    uiFont.setPointSizeF(10);
    QApplication::setFont(uiFont);
    QSize room;
    {
        // A real window is built only to measure the room its layout gives a page, and is gone
        // before the page under test is shown.
        FakePortProvider ports;
        HomePageState hub(&ports);
        HomePage window(hub);
        window.setFixedSize(980, 740);
        window.show();
        window.tabBar()->setCurrentIndex(4);
        pump(20);
        room = window.page(4)->size();
    }
    ASSERT_GT(room.height(), 500);

    ready(40000, 20000);
    ASSERT_TRUE(press(*page, u"Start Learning"_s));
    ASSERT_TRUE(finish());
    ASSERT_EQ(page->state().step, SynchroStep::complete);
    page->setFixedSize(room);
    // visibleRegion() is empty for a hidden widget, so the page has to be shown.
    page->show();
    for (bool japanese : {false, true}) {
        SCOPED_TRACE(japanese);
        view.isJapanese = japanese;
        page->setHubView(view);
        // Lets the layout settle after the change of texts, which may need different room in the
        // two languages.
        pump(30);
        SynchroLoadGraph *graph = page->graph();
        QWidget *again = page->startAgainButton();
        ASSERT_NE(graph, nullptr);
        ASSERT_NE(again, nullptr);
        ASSERT_TRUE(again->isVisible());
        // Both boxes are mapped into page coordinates, since positions relative to different
        // parents could not be compared.
        const QRect graphBox(graph->mapTo(page.get(), QPoint(0, 0)), graph->size());
        const QRect button(again->mapTo(page.get(), QPoint(0, 0)), again->size());
        EXPECT_LE(graphBox.bottom(), button.top()) << "the button sits below the graph";
        EXPECT_TRUE(page->rect().contains(button)) << "the button is on the page";
        // Both whole on screen, axis and X labels included, without scrolling.
        EXPECT_TRUE(graph->rect().contains(graph->plot()->geometry())) << "the plot is inside its box";
        // visibleRegion() is clipped by the parents, so equality with the widget's own rectangle
        // means that no part is cut off or scrolled away.
        EXPECT_EQ(graph->visibleRegion().boundingRect(), graph->rect());
        EXPECT_EQ(graph->plot()->visibleRegion().boundingRect(), graph->plot()->rect());
        EXPECT_EQ(again->visibleRegion().boundingRect(), again->rect());
        const QString dir = QProcessEnvironment::systemEnvironment().value(u"ZELK_SYNCHRO_SHOTS"_s);
        if (!dir.isEmpty())
            page->grab().save(dir + (japanese ? u"/8_complete_in_room_ja.png"_s : u"/8_complete_in_room_en.png"_s));
    }
}

TEST(SynchroTexts, WireValuesNamesAndLabels)
{
    // Blanks around a number are accepted, scaled orders are multiplied by 1000 and rounded, and
    // other text gives no value. "0.0005" becomes 0.5 and then 1, while "1.5" is refused for order
    // 22, which takes whole numbers.
    struct Wire
    {
        int order;
        const char *text;
        std::optional<int> value;
    } wires[] = {
        {22, " -5 ", -5}, {176, "20.000", 20000}, {181, "-1.250", -1250}, {183, "0.0005", 1},
        {22, "Unsupported", std::nullopt}, {22, "", std::nullopt}, {22, "1.5", std::nullopt}, {190, "abc", std::nullopt},
    };
    for (const auto &w : wires)
        EXPECT_EQ(SynchroPage::_wireValueFromResponse(w.order, QString::fromLatin1(w.text)), w.value) << w.text;
    EXPECT_EQ(SynchroPage::masterSettingOrders(), kMasterSettingOrders);
    EXPECT_EQ(SynchroPage::_settingName(189), u"OUTPUT TORQUE LIMIT"_s);
    EXPECT_EQ(SynchroPage::_settingName(0x2A), u"Order 0x2A"_s);
    // 0x85 has 2 in its top two bits, which is Sub ID3, and 5 in the lower six.
    EXPECT_EQ(SynchroPage::_addressLabel(0x85), u"ID5 - Sub ID3"_s);
    EXPECT_EQ(SynchroPage::_modelLabel(std::nullopt), u"---"_s);
    EXPECT_EQ(SynchroPage::_modelLabel(0x290), u"ZHV_290 (0x0290)"_s);
    // A model without a known name falls back to its hexadecimal number in four digits.
    EXPECT_EQ(SynchroPage::_modelLabel(0xABC), u"0x0ABC"_s);
    const auto down = SynchroPage::sweepPositions(65535, 0);
    EXPECT_EQ(down.size(), 215);
    EXPECT_EQ(down.front(), 65535);
    EXPECT_EQ(down.back(), 0);
    // 215 positions make 214 steps, so position 107 between 0 and 1 lies at exactly 0.5.
    EXPECT_EQ(SynchroPage::sweepPositions(0, 1)[107], 1) << "halves away from zero";
}

TEST_F(SynchroOnBus, InteractiveBusWithWireTimeReachesTheLearningScreen)
{
    // As with --virtual-bus: replies take their wire time, and the free surface is found at made-up
    // hand positions. At the program's own time: compressed, the 40 ms read limit would leave a
    // loaded machine (or a sanitizer build) only 4 ms for a reply.
    ScopedTimeScale realTime(1.0);
    // Undoes what SetUp chose, before open() connects the hub.
    bus.setZeroLatency(false);
    bus.setInteractive(true);
    open();
    ASSERT_TRUE(press(*page, u"Synchro Start"_s));
    ASSERT_TRUE(press(*page, u"Connected"_s));
    ASSERT_TRUE(reach(SynchroStep::connectSlave)) << status().toStdString();
    ASSERT_TRUE(press(*page, u"Connected"_s));
    ASSERT_TRUE(reach(SynchroStep::moveUpper)) << status().toStdString();
    ASSERT_TRUE(press(*page, u"OK"_s));
    ASSERT_TRUE(reach(SynchroStep::moveLower)) << status().toStdString();
    ASSERT_TRUE(press(*page, u"OK"_s));
    ASSERT_TRUE(reach(SynchroStep::ready)) << status().toStdString();
    // No hand position is placed in this test: the interactive bus supplies both, 12000 above and
    // 12000 below 32768.
    EXPECT_EQ(page->state().upper, 44768);
    EXPECT_EQ(page->state().lower, 20768);
    ASSERT_TRUE(press(*page, u"Start Learning"_s));
    ASSERT_TRUE(eventually([&] { return page->state().cycle == 1; }, 20000)) << status().toStdString();
    // runTask returns when the cancel has finished, so idle and the switched-off flag can be
    // checked at once.
    runTask(page->_cancelWizard());
    EXPECT_EQ(step(), SynchroStep::idle);
    EXPECT_FALSE(hub.synchroBusy());
    EXPECT_EQ(bus.servoAt(0x41)->synchro().learningFlag(), 0);
}
