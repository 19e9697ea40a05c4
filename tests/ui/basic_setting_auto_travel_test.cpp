// The AUTO TRAVEL wizard of the BASIC SETTING page on the virtual bus: who takes part, the step
// dialogs, the cancels on each way out, the read-back and the completion dialog.
#include "basic_setting_test_support.h"

#include "catalog/parameter_catalog.h"

using namespace zelk;
using namespace zelk::test;
using namespace Qt::StringLiterals;

namespace {

// The tests check the wizard from two sides: the dialogs, messages and values the page shows, and
// the AUTO TRAVEL sets written to the bus, listed as address:value. Dialog presses move a run from
// step to step. In the frames, 0 is the probe, 1 to 3 are the captures sent by the OK of that
// step, and 255 cancels. An address is the ID plus 0x40 for each Sub ID above 1, so ID 7 gives 7,
// 71, 135 and 199.
constexpr int kCentre = 32768;

class AutoTravel : public BasicSettingOnBus
{
protected:
    // Servos of ID 7 at the given Sub IDs, all on one surface; the page addresses ID 7 Sub ID 3.
    void surfaceWith(const QList<int> &subIds)
    {
        for (int subId : subIds)
            addServo(7, subId, 1);
        connectBus();
        // 0x87 is 7 + 2 * 0x40, so Sub ID 3 is selected whichever Sub IDs were added; with {1, 2}
        // no servo sits at the selected address.
        hub._setSelectedServoAddress(0x87);
        bus.clearWritten();
    }
    // The step dialogs share one object name, so the name alone could match the step before; the
    // start of the text tells them apart.
    bool waitForStep(const char16_t *title)
    {
        return ui.waitForDialog(u"autoTravelStepDialog"_s)
               && eventually([&] { return ui.dialogTexts().startsWith(QString::fromUtf16(title)); });
    }
    bool finished() { return eventually([&] { return !page->state()._autoTravelRunning; }); }
    static QString current(int wire) { return u"Current : "_s + QString::number(wire); }
};

} // namespace

TEST_F(AutoTravel, ServosOfTheSurfaceCaptureWhatTheHandShows)
{
    ScopedTimeScale fast(0.1);
    surfaceWith({1, 2, 3});
    // The extra 500 and 1000 give each servo its own captures: offset 100 puts them at 32868,
    // 33368 and 33868. The extremes used below, 12768 and 53768, stay within 16 bits.
    const auto placeAll = [&](int offset) {
        bus.placeByHand(0x07, kCentre + offset);
        bus.placeByHand(0x47, kCentre + offset + 500);
        bus.placeByHand(0x87, kCentre + offset + 1000);
    };

    ui.press("autoTravelButton");
    ASSERT_TRUE(waitForStep(u"1. Neutral"));
    EXPECT_TRUE(hub.autoTravelBusy());
    EXPECT_FALSE(ui.topDialog()->isDismissible());
    EXPECT_EQ(ui.dialogTexts(),
              u"1. Neutral\nMove the control surface by hand to the Neutral position, then press OK."_s);
    EXPECT_EQ(ui.dialogButtons(), (QStringList{u"Cancel"_s, u"OK"_s}));
    ui.press("autoTravelButton"); // a second press during the run does nothing
    placeAll(100);
    ui.pressDialogButton(u"OK"_s);

    ASSERT_TRUE(waitForStep(u"2. Upper"));
    EXPECT_EQ(ui.dialogTexts(), u"2. Upper\nMove the control surface by hand to the Upper position, then press OK."_s);
    placeAll(20000);
    ui.pressDialogButton(u"OK"_s);

    ASSERT_TRUE(waitForStep(u"3. Lower"));
    EXPECT_EQ(ui.dialogTexts(), u"3. Lower\nMove the control surface by hand to the Lower position, then press OK."_s);
    placeAll(-20000);
    ui.pressDialogButton(u"OK"_s);

    ASSERT_TRUE(ui.waitForDialog(u"autoTravelCompleteDialog"_s));
    EXPECT_EQ(ui.dialogTexts(), u"Setup complete\n"
                                u"Neutral and Travel were set for Sub ID 1, 2, 3.\n"
                                u"Angle Mode is set to 180 degrees."_s);
    EXPECT_EQ(ui.dialogButtons(), QStringList{u"OK"_s});
    // Read back from the selected servo, ID 7 Sub ID 3, whose captures differ from the others'.
    const VirtualServo &third = *bus.servoAt(0x87);
    EXPECT_NE(third.parameter(order::Neutral), bus.servoAt(0x07)->parameter(order::Neutral));
    // Neutral is signed but held as 16 raw bits, so a held 65526 has to be shown as -10; the two
    // travel values are compared as they are held.
    EXPECT_EQ(ui.currentValues(), current(qint16(*third.parameter(order::Neutral))) + u" | "_s
                                      + current(*third.parameter(order::TravelPlus)) + u" | "_s
                                      + current(*third.parameter(order::TravelMinus)));
    // Showing the completion dialog does not end the run; its OK does.
    EXPECT_TRUE(page->state()._autoTravelRunning);

    ui.pressDialogButton(u"OK"_s);
    ASSERT_TRUE(finished());
    EXPECT_FALSE(hub.autoTravelBusy());
    EXPECT_EQ(ui.topDialog(), nullptr);
    EXPECT_TRUE(ui.messages.isEmpty());
    // A step reaches the three servos before the next step starts. Address 199 is probed but has
    // no servo, so it gets no capture. The single set of probes shows that the second press
    // started nothing, and no 255 follows a completed run.
    EXPECT_EQ(setsOf(order::AutoTravel), (QStringList{u"7:0"_s, u"71:0"_s, u"135:0"_s, u"199:0"_s, // probes
                                                      u"7:1"_s, u"71:1"_s, u"135:1"_s, u"7:2"_s, u"71:2"_s,
                                                      u"135:2"_s, u"7:3"_s, u"71:3"_s, u"135:3"_s}));
}

namespace {

struct WayOut
{
    // Becomes part of the test's name, so it may hold just letters, digits and underscores.
    const char *name;
    QList<int> subIds;
    // The dialog buttons pressed in turn; before the step given, the servo at silencedAddress stops
    // answering (0 = nobody).
    QStringList presses;
    // Steps count from 1, so 0 matches none of them and nobody is silenced.
    int silencedBeforeStep;
    int silencedAddress;
    const char *message; // "" = none
    QStringList frames;
};

class AutoTravelWayOut : public AutoTravel, public ::testing::WithParamInterface<WayOut>
{
};

} // namespace

TEST_P(AutoTravelWayOut, CancelsTheParticipantsAndFreesTheBus)
{
    const WayOut &c = GetParam();
    ScopedTimeScale fast(0.1);
    surfaceWith(c.subIds);
    ui.press("autoTravelButton");
    int step = 1;
    for (const QString &button : c.presses) {
        ASSERT_TRUE(ui.waitForDialog(u"autoTravelStepDialog"_s));
        ASSERT_TRUE(eventually([&] { return ui.dialogTexts().startsWith(QString::number(step) + u'.'); }));
        // The servo falls silent while the step's dialog is open, so it has answered the probe but
        // will not answer the capture that OK sends.
        if (step == c.silencedBeforeStep)
            bus.servoAt(c.silencedAddress)->setFailureMode(FailureMode::NoReply);
        ui.pressDialogButton(button);
        ++step;
    }
    ASSERT_TRUE(finished());
    // Gives a late dialog, message or frame the chance to appear before the checks below.
    pump(10);
    EXPECT_EQ(ui.topDialog(), nullptr);
    EXPECT_FALSE(hub.autoTravelBusy());
    const QString message = QString::fromLatin1(c.message);
    EXPECT_EQ(ui.messages, message.isEmpty() ? QStringList{} : QStringList{message});
    EXPECT_EQ(setsOf(order::AutoTravel), c.frames);
    EXPECT_EQ(ui.currentValues(), u"Current : -- | Current : -- | Current : --"_s);
}

// The cancels go to the servos that answered the probe, which leaves out 199 and, in the first
// row, 7. The silent 71 in CaptureFails is cancelled too. CancelAtStep2 has no capture 2, because
// Cancel takes the place of the OK that would send it.
INSTANTIATE_TEST_SUITE_P(
    AutoTravel, AutoTravelWayOut,
    ::testing::Values(
        // Sub ID 1 missing: cancelled before the message and again in the clean-up.
        WayOut{"NoSubId1", {2, 3}, {}, 0, 0, "Failed to read current AUTO NEUTRAL / TRAVEL START (Sub ID1) value.",
               {u"7:0"_s, u"71:0"_s, u"135:0"_s, u"199:0"_s, u"71:255"_s, u"135:255"_s, u"71:255"_s, u"135:255"_s}},
        // Sub ID 2 does not acknowledge capture 1: Sub ID 3 is never asked, all are cancelled once.
        WayOut{"CaptureFails", {1, 2, 3}, {u"OK"_s}, 1, 0x47, "Failed to read current NEUTRAL CAPTURE value.",
               {u"7:0"_s, u"71:0"_s, u"135:0"_s, u"199:0"_s, u"7:1"_s, u"71:1"_s, u"7:255"_s, u"71:255"_s,
                u"135:255"_s}},
        WayOut{"CancelAtStep2", {1, 2}, {u"OK"_s, u"Cancel"_s}, 0, 0, "",
               {u"7:0"_s, u"71:0"_s, u"135:0"_s, u"199:0"_s, u"7:1"_s, u"71:1"_s, u"7:255"_s, u"71:255"_s}}),
    [](const auto &info) { return std::string(info.param.name); });

// Without connectBus() no probe is answered, which ends the run with the same message as a missing
// Sub ID 1 on a connected bus.
TEST_F(AutoTravel, NobodyAnswersWithoutAPort)
{
    ScopedTimeScale fast(0.1);
    ui.press("autoTravelButton");
    ASSERT_TRUE(finished());
    EXPECT_EQ(ui.messages, QStringList{u"Failed to read current AUTO NEUTRAL / TRAVEL START (Sub ID1) value."_s});
    EXPECT_FALSE(hub.autoTravelBusy());
}

TEST_F(AutoTravel, JapaneseDialogs)
{
    ScopedTimeScale fast(0.1);
    surfaceWith({1, 2});
    hub._toggleLanguage();
    ui.press("autoTravelButton");
    const char16_t *steps[] = {u"1. ニュートラル\n翼面を手でニュートラル位置に合わせて、OKを押してください。",
                               u"2. Upper位置\n翼面を手でUpper位置に合わせて、OKを押してください。",
                               u"3. Lower位置\n翼面を手でLower位置に合わせて、OKを押してください。"};
    for (const char16_t *texts : steps) {
        ASSERT_TRUE(waitForStep(texts));
        EXPECT_EQ(ui.dialogTexts(), QString::fromUtf16(texts));
        EXPECT_EQ(ui.dialogButtons(), (QStringList{u"中止"_s, u"OK"_s}));
        ui.pressDialogButton(u"OK"_s);
    }
    ASSERT_TRUE(ui.waitForDialog(u"autoTravelCompleteDialog"_s));
    EXPECT_EQ(ui.dialogTexts(), u"設定完了\n"
                                u"Sub ID 1, 2 のニュートラルとトラベルを設定しました。\n"
                                u"Angle Modeは180°に設定されています。"_s);
    ui.pressDialogButton(u"OK"_s);
    ASSERT_TRUE(finished());
}

TEST_F(AutoTravel, PageGoneMidRunStillCancelsAndFreesTheBus)
{
    ScopedTimeScale fast(0.1);
    surfaceWith({1, 2});
    ui.press("autoTravelButton");
    ASSERT_TRUE(waitForStep(u"1. Neutral"));
    // The open dialog outlives the page, so its OK can still be pressed. The fixture's pointer is
    // cleared because the deleted page must not be read again.
    delete ui.page;
    page = nullptr;
    ui.pressDialogButton(u"OK"_s);
    // Asks the hub, because finished() would read through the null page.
    ASSERT_TRUE(eventually([&] { return !hub.autoTravelBusy(); }));
    pump(10);
    EXPECT_EQ(ui.topDialog(), nullptr);
    // The OK still sends capture 1 to both servos; then the cancels come instead of step 2.
    EXPECT_EQ(setsOf(order::AutoTravel), (QStringList{u"7:0"_s, u"71:0"_s, u"135:0"_s, u"199:0"_s, u"7:1"_s,
                                                      u"71:1"_s, u"7:255"_s, u"71:255"_s}));
}
