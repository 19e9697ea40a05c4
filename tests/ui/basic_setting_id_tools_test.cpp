// The ID tools of the BASIC SETTING page: ID SCAN, SET ID and IS THIS YOU, driven through the page
// on the virtual bus (and with a scripted session where the countdown needs a steady hand).
#include "basic_setting_test_support.h"

#include "async/completer.h"
#include "catalog/parameter_catalog.h"
#include "support/fake_serial_port.h"

#include <QAccessible>

#include <chrono>

using namespace zelk;
using namespace zelk::test;
using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

// The tests press the page's buttons and compare three things: what the page shows, which address
// the hub has selected, and what the servos or the written frames say. Most run against the
// virtual bus, where servos are added first and the bus is connected when a case needs it. The
// countdown test replaces the session with a coroutine that waits on two completers, so the test
// decides when a servo is identified and when the session ends. Addresses are the ID plus 0x40 for
// each Sub ID above 1.
QString upperHex(const QByteArray &frame)
{
    QStringList bytes;
    // A char may be signed, so each byte is cast before it is formatted; 0xA1 would otherwise be a
    // negative number.
    for (char b : frame)
        bytes << QStringLiteral("%1").arg(quint8(b), 2, 16, QChar(u'0')).toUpper();
    return bytes.join(u' ');
}

// Counts the get frames for one order sent to one address: 8 bytes long, starting with 0x21, the
// address in byte 3 and the order in byte 4. The whole condition is a bool, so it adds 1 or 0.
int getsTo(const QList<QByteArray> &frames, int address, int order)
{
    int n = 0;
    for (const QByteArray &f : frames)
        n += f.size() == 8 && quint8(f[0]) == 0x21 && quint8(f[3]) == address && quint8(f[4]) == order;
    return n;
}

using IdTools = BasicSettingOnBus;

} // namespace

// ---------------------------------------------------------------- ID SCAN

TEST_F(IdTools, ScanSelectsTheFirstServoAndShowsItsIdentityAndValues)
{
    ScopedTimeScale fast(0.1);
    addServo(2, 1).setSupported(order::Version, false); // answers the product, not the version
    VirtualServo &found = addServo(3, 2, 0, 0x290, 0x102);
    // The parameter holds 16 raw bits: -10 is stored as 0xFFF6, and the page has to turn it back
    // into -10.
    found.setParameter(order::Neutral, -10 & 0xFFFF);
    found.setParameter(order::TravelPlus, 120);
    found.setParameter(order::TravelMinus, 135);
    found.setParameter(order::BeepSound, 0);
    // Sits behind the servo to be found and must not be asked, since the scan ends at the first
    // servo that answers both product and version.
    addServo(5, 1, 0, 0x200, 0x101);
    connectBus();

    ui.press("idScanButton");
    EXPECT_EQ(ui.button("idScanButton")->label(), u"SCANNING..."_s);
    ui.press("idScanButton"); // inactive while scanning
    // The checks below rely on the other values having arrived by the time the beep setting is
    // shown.
    ASSERT_TRUE(eventually([&] { return ui.beepBox()->shownText() == u"DISABLE"_s; }));

    EXPECT_EQ(ui.button("idScanButton")->label(), u"ID SCAN"_s);
    EXPECT_EQ(ui.fieldText("currentIdField"), u"3"_s);
    EXPECT_EQ(ui.fieldText("currentSubIdField"), u"2"_s);
    EXPECT_EQ(ui.identity(), u"Product 0x290 | Model ZHV_290 | Version 0x102"_s);
    EXPECT_EQ(ui.currentValues(), u"Current : -10 | Current : 120 | Current : 135"_s);
    EXPECT_EQ(hub.selectedServoAddress(), 0x43);
    EXPECT_TRUE(ui.messages.isEmpty());
    const auto frames = bus.writtenFrames();
    // A second scan would have asked address 0x01 again and made this 2.
    EXPECT_EQ(getsTo(frames, 0x01, order::Product), 1); // one scan only
    EXPECT_EQ(getsTo(frames, 0x02, order::Version), 1); // asked, and passed over
    EXPECT_EQ(getsTo(frames, 0x05, order::Product), 0);

    // The window hands the page the scanned address at its next redraw; the page then starts afresh
    // for that address.
    hub._toggleLanguage();
    EXPECT_EQ(ui.identity(), u"Product --- | Model --- | Version ---"_s);
    EXPECT_EQ(ui.fieldText("currentSubIdField"), u"2"_s);
}

TEST_F(IdTools, ScanThatFindsNothingSaysSo)
{
    struct Case
    {
        const char *name;
        std::function<void()> setUp;
    };
    // The order matters, as the cases share one page and bus: the second connects the bus and
    // marks it as taken by synchro, the third just releases it and so tests a connected bus
    // without servos.
    const Case cases[] = {
        {"not connected", [] {}},
        {"synchro owns the bus",
         [&] {
             connectBus();
             hub._setSynchroBusy(true);
         }},
        {"nobody on the bus", [&] { hub._setSynchroBusy(false); }},
    };
    ScopedTimeScale fast(0.01);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.setUp();
        // Emptied before the press, so the wait below cannot end on the message of the case
        // before.
        ui.messages.clear();
        ui.durations.clear();
        ui.press("idScanButton");
        ASSERT_TRUE(eventually([&] { return !ui.messages.isEmpty(); }));
        EXPECT_EQ(ui.messages, QStringList{u"ZELK servo was not found."_s});
        EXPECT_EQ(ui.durations, QList<int>{4000});
        EXPECT_EQ(ui.button("idScanButton")->label(), u"ID SCAN"_s);
        EXPECT_EQ(ui.identity(), u"Product --- | Model --- | Version ---"_s);
        EXPECT_EQ(ui.fieldText("currentIdField"), u"1"_s);
    }
}

// ---------------------------------------------------------------- SET ID

TEST_F(IdTools, SetIdWritesTheIdChangeFrameAndFollowsTheServo)
{
    VirtualServo &servo = addServo(1, 1);
    ui.type("targetIdField", u"7"_s);
    ui.type("targetSubIdField", u"2"_s);

    ui.press("setIdButton"); // no port yet: nothing happens
    EXPECT_TRUE(bus.writtenFrames().isEmpty());
    EXPECT_EQ(ui.fieldText("currentIdField"), u"1"_s);

    connectBus();
    ui.press("setIdButton");
    // Byte 3 is the servo's present address, 0x01, and byte 5 the new one: 0x47 is ID 7 plus 0x40
    // for Sub ID 2.
    const QByteArray frame = wireFrame({0x20, 0x05, 0x00, 0x01, 0x03, 0x47, 0x00});
    // One frame in total, so the press without a port was not kept and sent later.
    EXPECT_EQ(bus.writtenFrames(), QList<QByteArray>{frame});
    EXPECT_TRUE(log.contains(u"SET : "_s + upperHex(frame))) << log.join(u'\n').toStdString();
    EXPECT_EQ(ui.fieldText("currentIdField"), u"7"_s);
    EXPECT_EQ(ui.fieldText("currentSubIdField"), u"2"_s);
    EXPECT_EQ(hub.selectedServoAddress(), 0x47);
    // The page's fields were checked straight after the press, while the servo's own change of
    // address is waited for.
    ASSERT_TRUE(eventually([&] { return servo.address() == 0x47; }));
}

// ---------------------------------------------------------------- IS THIS YOU on the bus

namespace {

struct NumberingCase
{
    const char *name;
    bool japanese;
    const char *count;
    const char *message;
};

class IsThisYouOnBus : public BasicSettingOnBus, public ::testing::WithParamInterface<NumberingCase>
{
};

} // namespace

// The surface the user moves has two servos (ID 1 Sub ID 1 and 2); another surface has ID 3.
TEST_P(IsThisYouOnBus, NumbersTheServosOfTheMovedSurface)
{
    const NumberingCase &c = GetParam();
    ScopedTimeScale fast(0.01);
    bus.setInteractive(true);
    VirtualServo &first = addServo(1, 1, 1);
    VirtualServo &second = addServo(1, 2, 1);
    VirtualServo &other = addServo(3, 1, 2);
    bus.setMovedSurface(1);
    connectBus();
    if (c.japanese)
        hub._toggleLanguage();
    ui.type("targetIdField", u"4"_s);

    ui.press("isThisYouButton");
    ASSERT_TRUE(ui.waitForDialog(u"servoCountDialog"_s));
    PageDriver::choose(ui.topDialog()->findChild<ZelkSelectBox *>(), QString::fromLatin1(c.count));
    ui.pressDialogButton(c.japanese ? u"割り当て開始"_s : u"Start Assignment"_s);
    ASSERT_TRUE(ui.waitForDialog(u"isThisYouProgressDialog"_s));
    // The user cannot end a session from this dialog: it refuses to be dismissed and has no
    // buttons.
    EXPECT_FALSE(ui.topDialog()->isDismissible());
    EXPECT_TRUE(ui.dialogButtons().isEmpty());
    ASSERT_TRUE(ui.waitForNoDialog());
    ASSERT_TRUE(eventually([&] { return !ui.messages.isEmpty(); }));

    EXPECT_EQ(ui.messages, QStringList{QString::fromUtf8(c.message)});
    EXPECT_EQ(ui.durations, QList<int>{5000});
    EXPECT_EQ(ui.fieldText("currentIdField"), u"4"_s);
    EXPECT_EQ(ui.fieldText("currentSubIdField"), u"1"_s);
    EXPECT_EQ(hub.selectedServoAddress(), 4);
    // Target ID 4 gives 0x04 for Sub ID 1 and 0x04 + 0x40 = 0x44 for Sub ID 2. The servo on
    // surface 2 was not moved and keeps 0x03.
    EXPECT_EQ(first.address(), 0x04);
    EXPECT_EQ(second.address(), 0x44);
    EXPECT_EQ(other.address(), 0x03);
    EXPECT_FALSE(page->state()._isThisYouRunning);
}

// The moved surface has two servos in all four rows. With count 2 the session completes; with 3 it
// ends on the missing one, and the two already numbered keep their new addresses.
INSTANTIATE_TEST_SUITE_P(
    CompleteAndPartial, IsThisYouOnBus,
    ::testing::Values(
        NumberingCase{"Both", false, "2", "Assigned 2 servos to ID 4 / Sub ID 1-2."},
        NumberingCase{"ThirdSilent", false, "3",
                      "Assigned 2 of 3 servos. The session ended because the next servo was not identified."},
        NumberingCase{"BothJapanese", true, "2", "2 個のサーボを ID 4 / Sub ID 1〜2 に割り当てました。"},
        NumberingCase{"ThirdSilentJapanese", true, "3",
                      "2 / 3 個まで割り当てました。次のサーボを確認できなかったため終了しました。"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(IdTools, CountDialogCancelSendsNothing)
{
    addServo(1, 1);
    connectBus();
    ui.press("isThisYouButton");
    ASSERT_TRUE(ui.waitForDialog(u"servoCountDialog"_s));
    EXPECT_EQ(ui.dialogTexts(), u"Servo ID Assignment\n"
                                u"Select the number of servos connected to this control surface.\n"
                                u"Servo count\n"
                                u"Servos will be assigned to ID 1 starting from Sub ID 1."_s);
    EXPECT_EQ(ui.dialogButtons(), (QStringList{u"Cancel"_s, u"Start Assignment"_s}));
    // A screen reader hears the drop-down by its row and its choice.
    auto *count = ui.topDialog()->findChild<ZelkSelectBox *>();
    ASSERT_NE(count, nullptr);
    QAccessibleInterface *a = QAccessible::queryAccessibleInterface(count->comboBox());
    EXPECT_EQ(a->text(QAccessible::Name), u"Servo count"_s);
    EXPECT_EQ(a->text(QAccessible::Description), u"1"_s);
    ui.pressDialogButton(u"Cancel"_s);
    ASSERT_TRUE(ui.waitForNoDialog());

    // Escape (a dismissible dialog) counts as Cancel too.
    ui.press("isThisYouButton");
    ASSERT_TRUE(ui.waitForDialog(u"servoCountDialog"_s));
    QTest::keyClick(ui.topDialog(), Qt::Key_Escape);
    ASSERT_TRUE(ui.waitForNoDialog());
    // A frame sent late after either cancel would arrive here and fail the check below.
    pump(10);

    EXPECT_TRUE(bus.writtenFrames().isEmpty());
    EXPECT_TRUE(ui.messages.isEmpty());
    EXPECT_FALSE(page->state()._isThisYouRunning);
}

TEST_F(IdTools, RefusedSessionReportsNoneAssigned)
{
    addServo(1, 1);
    connectBus();
    // The count dialog still opens while synchro has the bus; the refusal shows after Start
    // Assignment, as a session that assigned nobody.
    hub._setSynchroBusy(true);
    ui.type("targetIdField", u"9"_s);
    ui.press("isThisYouButton");
    ASSERT_TRUE(ui.waitForDialog(u"servoCountDialog"_s));
    ui.pressDialogButton(u"Start Assignment"_s);
    ASSERT_TRUE(eventually([&] { return !ui.messages.isEmpty(); }));
    EXPECT_EQ(ui.messages,
              QStringList{u"Assigned 0 of 1 servos. The session ended because the next servo was not identified."_s});
    // With nothing assigned, target 9 must not become the current ID.
    EXPECT_EQ(ui.fieldText("currentIdField"), u"1"_s);
    EXPECT_EQ(hub.selectedServoAddress(), 1);
    EXPECT_EQ(ui.topDialog(), nullptr);
}

// ---------------------------------------------------------------- IS THIS YOU, scripted session

namespace {

// A session the test steps through: each servo is identified when the test says so.
class IsThisYouScripted : public ::testing::Test
{
protected:
    IsThisYouScripted()
    {
        port.open();
        BasicSettingOps ops;
        // A plain lambda that hands over to a member coroutine. Were the lambda itself the
        // coroutine, its captures would be gone if the function object were destroyed while it was
        // suspended.
        ops.runIsThisYouAssignmentSession = [this](int targetId, int count, std::function<void(int)> progress) {
            calls << QStringLiteral("RUN %1 %2").arg(targetId).arg(count);
            return session(std::move(progress));
        };
        ops._setSelectedServoAddress = [this](int address) { calls << QStringLiteral("SELECT %1").arg(address); };
        ui.place(new BasicSettingPage(ops, nullptr, ui.showMessage(), &ui.window));
        page = static_cast<BasicSettingPage *>(ui.page);
        HubView view;
        view.port = &port;
        page->setHubView(view);
    }
    ~IsThisYouScripted() override
    {
        // Lets a session still suspended at either wait run to its end while the members it uses
        // exist; false makes it skip the servo. pump() gives the resumed coroutine time to finish.
        identified.complete(false);
        ended.complete(true);
        pump(5);
    }

    // Plays the session in two waits: identified releases the first servo, ended lets the session
    // return. progress is taken by value, so the coroutine keeps its own copy across the waits.
    // The result is {0x01} or empty, whatever count was asked for.
    QCoro::Task<QList<int>> session(std::function<void(int)> progress)
    {
        QList<int> result;
        if (co_await identified.wait(1h, nullptr) == std::optional<bool>(true)) {
            result << 0x01;
            // The labels are read next with no wait in between, so progress() has to update them
            // itself before it returns, and the countdown gets no chance to tick first.
            progress(1);
            // What the dialog shows right after the servo was identified.
            seenAfterFirst = ui.dialogLabel("assignedLabel") + u" | "_s + ui.dialogLabel("waitingLabel");
        }
        co_await ended.wait(1h, nullptr);
        co_return result;
    }
    QString waiting() const { return ui.dialogLabel("waitingLabel"); }

    test::FakeSerialPort port;
    Completer<bool> identified;
    Completer<bool> ended;
    QStringList calls;
    QString seenAfterFirst;
    // Declared after the port, the completers and the records, so it is destroyed before them,
    // along with the window and the page whose callbacks use them.
    PageDriver ui;
    BasicSettingPage *page = nullptr;
};

} // namespace

// Follows one run: down from 15 to 0, a stay at 0, back to 15 when a servo is identified, then on
// to 14. The completers hold the session open, so reaching 0 does not end it.
TEST_F(IsThisYouScripted, CountdownRestsAtZeroAndRestartsForEachServo)
{
    ScopedTimeScale fast(0.01);
    ui.type("targetIdField", QString()); // an empty target means ID 1
    ui.press("isThisYouButton");
    ASSERT_TRUE(ui.waitForDialog(u"servoCountDialog"_s));
    PageDriver::choose(ui.topDialog()->findChild<ZelkSelectBox *>(), u"2"_s);
    ui.pressDialogButton(u"Start Assignment"_s);
    ASSERT_TRUE(ui.waitForDialog(u"isThisYouProgressDialog"_s));
    EXPECT_EQ(calls, QStringList{u"RUN 1 2"_s});
    EXPECT_EQ(ui.dialogTexts(), u"Assigning Servo IDs\n"
                                u"Move the target control surface back and forth repeatedly by hand.\n"
                                u"Assigned: 0 / 2\n"
                                u"Waiting for the next servo: 15 s"_s);

    ui.press("isThisYouButton"); // inactive while the run lasts
    EXPECT_EQ(ui.topDialog()->objectName(), u"isThisYouProgressDialog"_s);

    ASSERT_TRUE(eventually([&] { return waiting() == u"Waiting for the next servo: 0 s"_s; }));
    // A countdown without a floor would show negative seconds after this.
    pump(60); // several more ticks
    EXPECT_EQ(waiting(), u"Waiting for the next servo: 0 s"_s);

    identified.complete(true);
    ASSERT_TRUE(eventually([&] { return !seenAfterFirst.isEmpty(); }));
    EXPECT_EQ(seenAfterFirst, u"Assigned: 1 / 2 | Waiting for the next servo: 15 s"_s);
    // Reaching 14 shows that the countdown runs again, not just that the label was rewritten.
    EXPECT_TRUE(eventually([&] { return waiting() == u"Waiting for the next servo: 14 s"_s; }));

    // The session returns one address where two were asked for, which the page reports as a
    // partial result.
    ended.complete(true);
    ASSERT_TRUE(ui.waitForNoDialog());
    ASSERT_TRUE(eventually([&] { return !ui.messages.isEmpty(); }));
    EXPECT_EQ(ui.messages,
              QStringList{u"Assigned 1 of 2 servos. The session ended because the next servo was not identified."_s});
    // The selection comes after the session and takes the address of the first servo assigned,
    // 0x01.
    EXPECT_EQ(calls, (QStringList{u"RUN 1 2"_s, u"SELECT 1"_s}));
    EXPECT_EQ(ui.fieldText("currentIdField"), u"1"_s);
    EXPECT_EQ(ui.fieldText("currentSubIdField"), u"1"_s);
}
