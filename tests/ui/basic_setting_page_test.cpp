// The BASIC SETTING page: its address and display rules, the parameter rows on the virtual bus,
// their failure messages, and how it follows the window's inputs.
#include "basic_setting_test_support.h"

#include "catalog/parameter_catalog.h"
#include "widgets/zelk_help.h"

#include <map>

using namespace zelk;
using namespace zelk::test;
using namespace Qt::StringLiterals;

// ---------------------------------------------------------------- pure rules

TEST(BasicSettingRules, AddressFromIdAndSubIdTexts)
{
    struct Case
    {
        const char *id;
        const char *subId;
        int address;
    };
    // The address packs both texts into one byte as ((Sub ID - 1) << 6) | ID, so "7" and "3" give
    // 0x80 | 7 = 0x87. Each text is clamped on its own, ID to 1..50 and Sub ID to 1..4: "51" and
    // "5" end as 50 and 4, which is 0xF2. Empty text and text that is not a number count as 1, so
    // "abc" with "2" gives 0x41.
    const Case cases[] = {
        {"1", "1", 0x01},  {"7", "3", 0x87}, {"50", "4", 0xF2}, {"", "", 0x01},     {"abc", "2", 0x41},
        {"51", "5", 0xF2}, {"0", "0", 0x01}, {"-3", "-1", 0x01}, {"12", "99", 0xCC},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(BasicSettingPageState::_servoAddressOf(QString::fromLatin1(c.id), QString::fromLatin1(c.subId)),
                  c.address)
            << c.id << " / " << c.subId;
    }
}

TEST(BasicSettingRules, IdentityModelAndBeepTexts)
{
    EXPECT_EQ(BasicSettingPageState::_identityHex(std::nullopt), u"---"_s);
    // Numbers are shown as upper-case hex, padded to three digits but never cut: 512 is 0x200, 5
    // becomes 0x005 and 0xFFFF keeps its four digits.
    EXPECT_EQ(BasicSettingPageState::_identityHex(512), u"0x200"_s);
    EXPECT_EQ(BasicSettingPageState::_identityHex(5), u"0x005"_s);
    EXPECT_EQ(BasicSettingPageState::_identityHex(0xabc), u"0xABC"_s);
    EXPECT_EQ(BasicSettingPageState::_identityHex(0xFFFF), u"0xFFFF"_s);

    EXPECT_EQ(BasicSettingPageState::_modelName(std::nullopt), u"---"_s);
    EXPECT_EQ(BasicSettingPageState::_modelName(0x290), u"ZHV_290"_s);
    // 530 is 0x212, a product number without a name here. It must read differently from "---",
    // which stands for no number at all.
    EXPECT_EQ(BasicSettingPageState::_modelName(530), u"UNKNOWN"_s);

    // Only 0 and 1 are translated, after trimming, so " 1 " still reads ENABLE. Any other text
    // passes through unchanged, which lets a status such as "LOAD TIMEOUT" reach the box as it is.
    const std::pair<const char *, const char *> beep[] = {
        {"0", "DISABLE"}, {" 1 ", "ENABLE"}, {"2", "2"}, {"x", "x"},
        {"Unsupported", "Unsupported"}, {"LOAD TIMEOUT", "LOAD TIMEOUT"}, {"---", "---"},
    };
    for (const auto &[in, out] : beep)
        EXPECT_EQ(BasicSettingPageState::_beepDisplayValue(QString::fromLatin1(in)), QString::fromLatin1(out)) << in;
}

// ---------------------------------------------------------------- parameter rows on the bus

namespace {

class BasicSettingRows : public BasicSettingOnBus
{
protected:
    void SetUp() override
    {
        // ID 1 with Sub ID 1 gives address (0 << 6) | 1 = 1. The bus keeps the servo; this pointer
        // lets a test set and read its parameters directly, without any frames.
        servo = &addServo(1, 1);
        connectBus();
    }
    bool idle() const
    {
        // These four flags cover the stepping, reset and beep SET operations. Direction, SET
        // buttons and beep LOAD are not tracked here, so a test of those needs the extra pump or
        // its own wait.
        const auto &s = page->state();
        return !s._neutralBusy && !s._plusTravelBusy && !s._minusTravelBusy && !s._beepBusy;
    }
    // Presses and waits until the row's operation has ended and its replies are in.
    void pressAndSettle(const char *name)
    {
        ui.press(name);
        // A failed ASSERT leaves only this helper, not the test that called it, so the checks
        // after the call still run and may report follow-on failures.
        ASSERT_TRUE(eventually([&] { return idle(); }));
        pump(15); // the position command follows 5 ms after a change
    }
    QList<int> paramWriteLabels() const
    {
        QList<int> labels;
        for (const QByteArray &f : bus.writtenFrames()) {
            // The size test comes first because bytes up to index 6 are read below. The quint8
            // casts matter where char is signed: a byte of 0x80 or more would otherwise compare as
            // a negative number.
            if (f.size() >= 8 && quint8(f[0]) == 0x20 && quint8(f[4]) == 8)
                labels << quint8(f[6]);
        }
        return labels;
    }

    VirtualServo *servo = nullptr;
};

} // namespace

TEST_F(BasicSettingRows, NeutralStepsFromTheServosValueAndClamps)
{
    struct Case
    {
        int before;
        const char *step;
        const char *button;
        int after;
    };
    // An empty step counts as 4, so 100 goes down to 96. Results are held to the signed 16-bit
    // range: 32767 + 10 stays 32767 and -32768 - 4 stays -32768.
    const Case cases[] = {
        {100, "4", "neutralIncrease", 104},         {100, "", "neutralDecrease", 96},
        {0, "250", "neutralDecrease", -250},        {32767, "10", "neutralIncrease", 32767},
        {-32768, "4", "neutralDecrease", -32768},
        // Steps of many digits clamp before the sum, which must not overflow.
        {100, "9223372036854775807", "neutralIncrease", 32767}, {100, "99999999999999999999", "neutralDecrease", -32768},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.button + QStringLiteral(" from %1 by '%2'").arg(c.before).arg(QString::fromLatin1(c.step)).toStdString());
        // The servo stores the raw 16-bit word, so a negative value goes in masked: -32768 becomes
        // 0x8000. The page has to turn it back into a signed number before it adds the step.
        servo->setParameter(order::Neutral, c.before & 0xFFFF);
        ui.type("neutralStep", QString::fromLatin1(c.step));
        // Every case expects the same position line, so the log is emptied first; a line left by
        // the previous case would otherwise satisfy the check.
        log.clear();
        pressAndSettle(c.button);
        // Servo and label hold the same value in two forms. For -250 the servo has 65286 (0xFF06)
        // while the label shows -250.
        EXPECT_EQ(servo->parameter(order::Neutral), c.after & 0xFFFF);
        EXPECT_EQ(ui.label("neutralCurrent"), QStringLiteral("Current : %1").arg(c.after));
        // The position command is expected even when the value was already at its limit and did
        // not move, as in the 32767 + 10 case.
        EXPECT_TRUE(log.contains(QStringLiteral("0xA4 : 32767"))) << log.join(u'\n').toStdString();
    }
    EXPECT_TRUE(ui.messages.isEmpty());
}

TEST_F(BasicSettingRows, TravelStepsClampToTheUnsignedRange)
{
    struct Case
    {
        int order;
        int before;
        const char *step;
        const char *button;
        int after;
        const char *display;
    };
    // Travel is unsigned, 0 to 65535, so 2 - 4 stops at 0 instead of wrapping to 65534, and 65533
    // + 4 stops at 65535. Order 18 is the plus row and 19 the minus row; an empty step is 4 here
    // too.
    const Case cases[] = {
        {18, 2, "4", "plusTravelDecrease", 0, "plusTravelCurrent"},
        {18, 65533, "4", "plusTravelIncrease", 65535, "plusTravelCurrent"},
        {19, 128, "12", "minusTravelIncrease", 140, "minusTravelCurrent"},
        {19, 128, "", "minusTravelDecrease", 124, "minusTravelCurrent"},
        {18, 2, "9223372036854775807", "plusTravelIncrease", 65535, "plusTravelCurrent"},
        {19, 70, "99999999999999999999", "minusTravelDecrease", 0, "minusTravelCurrent"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.button);
        servo->setParameter(c.order, c.before);
        ui.type(c.order == 18 ? "plusTravelStep" : "minusTravelStep", QString::fromLatin1(c.step));
        pressAndSettle(c.button);
        EXPECT_EQ(servo->parameter(c.order), c.after);
        EXPECT_EQ(ui.label(c.display), QStringLiteral("Current : %1").arg(c.after));
    }
    EXPECT_TRUE(ui.messages.isEmpty());
}

TEST_F(BasicSettingRows, ResetsWriteCentreAndTravel128)
{
    // All three values start away from their reset values, so a reset that sent nothing could not
    // pass.
    servo->setParameter(order::Neutral, 500);
    servo->setParameter(order::TravelPlus, 90);
    servo->setParameter(order::TravelMinus, 150);
    pressAndSettle("neutralReset");
    pressAndSettle("plusTravelReset");
    pressAndSettle("minusTravelReset");
    EXPECT_EQ(servo->parameter(order::Neutral), 0);
    EXPECT_EQ(servo->parameter(order::TravelPlus), 128);
    EXPECT_EQ(servo->parameter(order::TravelMinus), 128);
    EXPECT_EQ(ui.currentValues(), u"Current : 0 | Current : 128 | Current : 128"_s);
}

TEST_F(BasicSettingRows, DirectionAndSetButtonsSendAtOnce)
{
    pressAndSettle("reverseButton");
    EXPECT_EQ(servo->parameter(order::Reverse), 1);
    pressAndSettle("normalButton");
    EXPECT_EQ(servo->parameter(order::Reverse), 0);
    for (const char *set : {"reverseSetButton", "neutralSet", "plusTravelSet", "minusTravelSet"})
        pressAndSettle(set);
    // Each SET button sends one write with its own label, in the order pressed. The exact list
    // also shows that the two direction buttons change the servo without sending such a write.
    EXPECT_EQ(paramWriteLabels(), (QList<int>{4, 5, 6, 7}));
}

TEST_F(BasicSettingRows, SecondPressWhileBusyIsIgnored)
{
    servo->setParameter(order::Neutral, 10);
    ui.press("neutralIncrease");
    // No wait separates the presses, so these two arrive while the first step is still running.
    // They are dropped, not queued: one SET goes out and 10 + 4 = 14 remains, where a second step
    // would give 18 and the reset 0.
    ui.press("neutralIncrease");
    ui.press("neutralReset");
    ASSERT_TRUE(eventually([&] { return idle(); }));
    pump(15);
    EXPECT_EQ(setsOf(order::Neutral).size(), 1);
    EXPECT_EQ(servo->parameter(order::Neutral), 14);
}

TEST_F(BasicSettingRows, BeepLoadShowsTheItemAndSetSavesIt)
{
    servo->setParameter(order::BeepSound, 0);
    // LOAD has no busy flag: wait for its answer on screen.
    ui.press("beepLoad");
    EXPECT_TRUE(eventually([&] { return ui.beepBox()->shownText() == u"DISABLE"_s; }));

    PageDriver::choose(ui.beepBox(), QStringLiteral("ENABLE"));
    pressAndSettle("beepSet");
    EXPECT_EQ(servo->parameter(order::BeepSound), 1);
    // The plain parameter and the saved one are checked apart because SET does two things: it
    // sends the value, then a write with label 8 that stores it.
    EXPECT_EQ(servo->savedParameter(order::BeepSound), 1);
    EXPECT_EQ(paramWriteLabels(), QList<int>{8});
}

TEST_F(BasicSettingRows, BeepLoadTimeoutLeavesNothingToSet)
{
    ScopedTimeScale fast(0.2);
    // An item is chosen first so that the "---" below can only come from the failed load clearing
    // the box.
    PageDriver::choose(ui.beepBox(), QStringLiteral("ENABLE"));
    bus.setFailureMode(FailureMode::NoReply);
    ui.press("beepLoad");
    EXPECT_TRUE(eventually([&] { return ui.beepBox()->shownText() == u"---"_s; }));
    // This drops the frames sent by the load, so the empty list below speaks for the SET press
    // alone.
    bus.clearWritten();
    pressAndSettle("beepSet");
    EXPECT_TRUE(bus.writtenFrames().isEmpty());
    EXPECT_TRUE(ui.messages.isEmpty());
}

TEST_F(BasicSettingRows, AnyNeutralReplyUpdatesTheDisplay)
{
    servo->setParameter(order::Neutral, -10 & 0xFFFF);
    // The read is started on the hub, not by a button of the page, and the label still follows it.
    // The servo holds 65526, which is -10 as a signed 16-bit value.
    EXPECT_EQ(runTask(hub.readNeutral()), -10);
    EXPECT_EQ(ui.label("neutralCurrent"), u"Current : -10"_s);

    // The page stops listening when it goes.
    EXPECT_EQ(hub.neutralStream().listenerCount(), 1u);
    // Both page pointers dangle from here on, so nothing below may use them. The fixture's link
    // from the hub's changed signal ends as well, because the page is its context object.
    delete ui.page;
    EXPECT_EQ(hub.neutralStream().listenerCount(), 0u);
    // A reply must still be handled when nobody is listening any more.
    EXPECT_EQ(runTask(hub.readNeutral()), -10);
}

// ---------------------------------------------------------------- failures, with scripted operations

namespace {

// These coroutines finish without suspending, so a scripted answer is ready as soon as the
// operation is called, with no bus or timeout involved.
QCoro::Task<std::optional<int>> readyInt(std::optional<int> v) { co_return v; }
QCoro::Task<std::optional<QString>> readyText(std::optional<QString> v) { co_return v; }
QCoro::Task<bool> readyBool(bool v) { co_return v; }

// Operations that write down each call and give scripted answers.
struct ScriptedOps
{
    QStringList calls;
    std::optional<int> neutral = 0;
    // Parameter answers by order number. An order without an entry reads as no reply, so by
    // default travel reads fail while the neutral read gives 0.
    std::map<int, std::optional<QString>> reads;
    bool confirm = true;

    // The callbacks capture this object, so it must outlive any page that holds them and must stay
    // at the same address. Its members may change at any time; the next call sees the new values.
    BasicSettingOps ops()
    {
        BasicSettingOps o;
        o.readNeutral = [this] {
            calls << QStringLiteral("GET 17");
            return readyInt(neutral);
        };
        o.readParameter = [this](int order) {
            calls << QStringLiteral("GET %1").arg(order);
            // The count check avoids adding an empty entry to the map for an order that was never
            // scripted.
            return readyText(reads.count(order) ? reads[order] : std::nullopt);
        };
        o.sendSetCommand = [this](int order, int value) { calls << QStringLiteral("SET %1 %2").arg(order).arg(value); };
        o.sendSetCommandAndWait = [this](int order, int value) {
            calls << QStringLiteral("SETW %1 %2").arg(order).arg(value);
            return readyBool(confirm);
        };
        o.sendParamWriteLabel = [this](int label) { calls << QStringLiteral("WRITE %1").arg(label); };
        o.sendA4Once = [this] { calls << QStringLiteral("A4"); };
        o._setSelectedServoAddress = [this](int address) { calls << QStringLiteral("SELECT %1").arg(address); };
        return o;
    }
};

class BasicSettingFailures : public ::testing::Test
{
protected:
    BasicSettingFailures()
    {
        ui.place(new BasicSettingPage(script.ops(), nullptr, ui.showMessage(), &ui.window));
        page = static_cast<BasicSettingPage *>(ui.page);
        page->setHubView(HubView{});
    }
    void pressAndSettle(const char *name)
    {
        ui.press(name);
        ASSERT_TRUE(eventually([&] {
            const auto &s = page->state();
            return !s._neutralBusy && !s._plusTravelBusy && !s._minusTravelBusy && !s._beepBusy;
        }));
    }

    // Declared before the driver so that it is destroyed after it: the page lives in the driver's
    // window, and its operations point into this object.
    ScriptedOps script;
    PageDriver ui;
    BasicSettingPage *page = nullptr;
};

} // namespace

TEST_F(BasicSettingFailures, EachFailureNamesWhatFailed)
{
    const std::optional<QString> none;
    struct Case
    {
        const char *button;
        std::function<void(ScriptedOps &)> script;
        const char *message; // "" = none
    };
    // Each case breaks one stage. Steps read first and then SET, so they can fail at either;
    // resets fail only at the SET. A travel row with no script gets no reply, "Unsupported" has
    // its own message, and "12x", which is not a number, ends the step silently.
    const Case cases[] = {
        {"neutralIncrease", [](ScriptedOps &s) { s.neutral.reset(); }, "Failed to read current NEUTRAL value."},
        {"neutralDecrease", [](ScriptedOps &s) { s.confirm = false; }, "Failed to read current NEUTRAL SET value."},
        {"neutralReset", [](ScriptedOps &s) { s.confirm = false; }, "Failed to read current NEUTRAL RESET value."},
        {"plusTravelIncrease", [](ScriptedOps &) {}, "Failed to read current H-TRAVEL value."},
        {"minusTravelIncrease", [](ScriptedOps &) {}, "Failed to read current L-TRAVEL value."},
        {"plusTravelDecrease", [](ScriptedOps &s) { s.reads[18] = QStringLiteral("Unsupported"); },
         "H-TRAVEL is Unsupported by this servo."},
        {"minusTravelDecrease", [](ScriptedOps &s) { s.reads[19] = QStringLiteral("12x"); }, ""},
        {"plusTravelIncrease", [](ScriptedOps &s) {
             s.reads[18] = QStringLiteral("128");
             s.confirm = false;
         },
         "Failed to read current H-TRAVEL SET value."},
        {"minusTravelReset", [](ScriptedOps &s) { s.confirm = false; }, "Failed to read current L-TRAVEL RESET value."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.button);
        // Assigning into the same object resets the answers and the call list while the page's
        // callbacks stay valid. The page itself is shared by all cases.
        script = ScriptedOps{};
        c.script(script);
        ui.messages.clear();
        ui.durations.clear();
        pressAndSettle(c.button);
        const QString expected = QString::fromLatin1(c.message);
        EXPECT_EQ(ui.messages, expected.isEmpty() ? QStringList{} : QStringList{expected});
        if (!expected.isEmpty()) {
            EXPECT_EQ(ui.durations, QList<int>{4000});
        }
        EXPECT_FALSE(script.calls.contains(u"A4"_s)) << script.calls.join(u", "_s).toStdString();
    }
    // The last plus travel case read 128 before its SET went unconfirmed, and even that value must
    // not stay on the display.
    EXPECT_EQ(ui.currentValues(), u"Current : -- | Current : -- | Current : --"_s);
}

TEST_F(BasicSettingFailures, UnsupportedTravelClearsItsDisplay)
{
    script.reads[18] = QStringLiteral("100");
    pressAndSettle("plusTravelIncrease");
    // The confirmed step fills the display first, 100 + 4 = 104, so that the "--" below is a real
    // change.
    EXPECT_EQ(ui.label("plusTravelCurrent"), u"Current : 104"_s);
    script.reads[18] = QStringLiteral("Unsupported");
    pressAndSettle("plusTravelIncrease");
    EXPECT_EQ(ui.label("plusTravelCurrent"), u"Current : --"_s);
}

TEST_F(BasicSettingFailures, UnconfirmedBeepIsNotSaved)
{
    script.confirm = false;
    PageDriver::choose(ui.beepBox(), QStringLiteral("DISABLE"));
    pressAndSettle("beepSet");
    // The whole list is compared: DISABLE is sent as value 0 to order 39, and no write may follow
    // a SET that was not confirmed.
    EXPECT_EQ(script.calls, QStringList{u"SETW 39 0"_s});
    EXPECT_EQ(ui.messages, QStringList{u"Failed to read current BEEP SOUND SET value."_s});
}

TEST_F(BasicSettingFailures, ABrokenPortIsReportedAndFreesTheRow)
{
    BasicSettingOps ops = script.ops();
    // There is no co_return in this lambda, so it is a plain function that throws during the call
    // itself, before a task exists to await. The page has to catch that and still clear its busy
    // flag.
    ops.sendSetCommandAndWait = [](int, int) -> QCoro::Task<bool> { throw SerialError("write failed"); };
    ops.sendSetCommand = [](int, int) { throw SerialError("write failed"); };
    PageDriver broken;
    broken.place(new BasicSettingPage(ops, nullptr, broken.showMessage(), &broken.window));
    auto *brokenPage = static_cast<BasicSettingPage *>(broken.page);
    brokenPage->setHubView(HubView{});
    setLogSink([](const QString &) {});
    broken.press("neutralReset");
    // Direction is sent without waiting for a confirmation. Its exception must not escape the
    // click, and it adds no message: only the reset's is expected below.
    broken.press("reverseButton");
    setLogSink({});
    EXPECT_TRUE(eventually([&] { return !brokenPage->state()._neutralBusy; }));
    EXPECT_EQ(broken.messages, QStringList{u"Failed to read current NEUTRAL RESET value."_s});
}

// ---------------------------------------------------------------- inputs from the window

TEST_F(BasicSettingRows, EditingCurrentIdMovesTheSelectedServo)
{
    servo->setParameter(order::Neutral, 77);
    EXPECT_EQ(runTask(hub.readNeutral()), 77);
    ASSERT_EQ(ui.label("neutralCurrent"), u"Current : 77"_s);

    ui.type("currentIdField", QStringLiteral("7"));
    ui.type("currentSubIdField", QStringLiteral("3"));
    // Sub ID 3 gives 2 << 6 = 0x80, and with ID 7 that is 0x87. The 77 belonged to the old
    // address, so the display must go blank.
    EXPECT_EQ(hub.selectedServoAddress(), 0x87);
    EXPECT_EQ(ui.label("neutralCurrent"), u"Current : --"_s);

    ui.type("currentIdField", QStringLiteral("0")); // refused by the field
    EXPECT_EQ(ui.fieldText("currentIdField"), u"7"_s);
    QLineEdit *idEdit = ui.field("currentIdField")->lineEdit();
    // This clears the selection and puts the cursor at the end, so the key makes 71. With the 7
    // still selected, the key would replace it with a valid ID of 1.
    idEdit->end(false);
    QTest::keyClick(idEdit, Qt::Key_1); // 71: refused too
    EXPECT_EQ(ui.fieldText("currentIdField"), u"7"_s);
    EXPECT_EQ(hub.selectedServoAddress(), 0x87);

    // Emptied while another ID is selected: addresses ID 1 and then shows it.
    ui.type("currentIdField", QString());
    // Only the ID falls back to 1; Sub ID 3 stays, so the address is 0x80 | 1 = 0x81.
    EXPECT_EQ(hub.selectedServoAddress(), 0x81);
    EXPECT_EQ(ui.fieldText("currentIdField"), u"1"_s);

    // The target fields only store what was typed.
    ui.type("targetIdField", QStringLiteral("9"));
    EXPECT_EQ(hub.selectedServoAddress(), 0x81);
    EXPECT_EQ(ui.fieldText("targetIdField"), u"9"_s);
}

TEST_F(BasicSettingRows, NewSelectedAddressClearsTheDisplays)
{
    servo->setParameter(order::TravelMinus, 100);
    pressAndSettle("minusTravelIncrease");
    ui.press("beepLoad");
    // The displays are filled before the address changes, since blank ones would prove nothing.
    // The beep load needs its own wait because idle() does not cover it.
    ASSERT_TRUE(eventually([&] { return ui.beepBox()->shownText() == u"ENABLE"_s; }));
    ASSERT_EQ(ui.label("minusTravelCurrent"), u"Current : 104"_s);

    // This time the change starts at the hub and the fields must follow: 0x45 is 0x40 | 5, so Sub
    // ID 2 and ID 5.
    hub._setSelectedServoAddress(0x45);
    EXPECT_EQ(ui.fieldText("currentIdField"), u"5"_s);
    EXPECT_EQ(ui.fieldText("currentSubIdField"), u"2"_s);
    EXPECT_EQ(ui.currentValues(), u"Current : -- | Current : -- | Current : --"_s);
    EXPECT_EQ(ui.beepBox()->shownText(), u"---"_s);
    EXPECT_EQ(ui.identity(), u"Product --- | Model --- | Version ---"_s);
}

TEST_F(BasicSettingRows, LanguageSwitchChangesTextsAndKeepsValues)
{
    servo->setParameter(order::TravelPlus, 100);
    pressAndSettle("plusTravelIncrease");
    // Icons are picked by position among the page's children, so adding or moving one shifts the
    // numbers used below. Both lambdas search again on each call and therefore see the texts after
    // the switch.
    const auto help = [&](int i) { return page->findChildren<ZelkHelpIcon *>().at(i)->message(); };
    const auto titles = [&] {
        QStringList out;
        for (auto *l : page->findChildren<QLabel *>(QStringLiteral("sectionTitle"))) {
            out << l->text();
        }
        return out;
    };
    EXPECT_EQ(titles(), (QStringList{u"Current Servo ID"_s, u"Target Servo ID"_s, u"REVERSE"_s, u"NEUTRAL"_s,
                                     u"TRAVEL ADJUST"_s, u"BEEP SOUND"_s}));
    EXPECT_EQ(help(2), u"Reverses the servo operating direction."_s);

    hub._toggleLanguage();
    EXPECT_EQ(titles(), (QStringList{u"現在のサーボID"_s, u"変更先ID"_s, u"REVERSE"_s, u"NEUTRAL"_s,
                                     u"TRAVEL ADJUST"_s, u"BEEP SOUND"_s}));
    EXPECT_EQ(help(0), u"現在通信対象になっているサーボのID/Sub IDです。ID SCANで接続中のサーボを検索します。"_s);
    EXPECT_EQ(help(5), u"サーボモータから鳴るビープ音の有効・無効を切り替えます。"_s);
    EXPECT_EQ(ui.button("autoTravelButton")->label(), u"自動設定"_s);
    // The label is rebuilt in the new language around the value it held, and an unread row keeps
    // its "--".
    EXPECT_EQ(ui.label("plusTravelCurrent"), u"現在値 : 104"_s);
    EXPECT_EQ(ui.label("neutralCurrent"), u"現在値 : --"_s);
    EXPECT_EQ(ui.button("idScanButton")->label(), u"ID SCAN"_s);
}
