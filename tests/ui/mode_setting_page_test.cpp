/*
 * Checks the output settings page in two ways: against fake operations that record calls as text,
 * and on a virtual bus where the frames and the servo's stored values can be read. A value reaches
 * the page from a stream, a LOAD answer, a drop-down choice or typing, is kept as display text,
 * and is turned back into a number when SET is pressed. The static conversion rules are tested on
 * their own first, then the page with its buttons, streams, help and range messages. Saving
 * follows a SET as a separate, later call, so the tests wait before they compare what was sent.
 */
#include "pages/mode_setting_page.h"
#include "pages/page_factories.h"
#include "setting_page_test_support.h"
#include "widgets/zelk_help.h"
#include "widgets/zelk_selectbox.h"
#include "widgets/zelk_textfield.h"

#include <QComboBox>
#include <QLineEdit>

#include <memory>

using namespace zelk;
using namespace zelk::test;
using namespace Qt::StringLiterals;

namespace {

// These numbers identify the parameters to the page, the streams and the servo. For 27 to 31 the
// save call uses the number minus 12, so SET 31 is followed by WRITE 19; 36 and 37 are sent
// without a save.
constexpr int kAlarmLevel = 27;
constexpr int kAlarmDelay = 28;
constexpr int kMotionAngle = 29;
constexpr int kSlowStart = 30;
constexpr int kStopMode = 31;
constexpr int kPwmMode = 36;
constexpr int kInterpolateMode = 37;
constexpr int kAllOrders[] = {kAlarmLevel, kAlarmDelay, kSlowStart, kMotionAngle, kStopMode, kInterpolateMode, kPwmMode};

// What the user sees for a value: the field's text or the drop-down's shown text.
QString shown(const OutputSettingPage &page, int order)
{
    // Typed parameters have no select box, so null here is the sign to read the text field
    // instead.
    if (ZelkSelectBox *select = page.selectBox(order))
        return select->shownText();
    return page.valueField(order)->text();
}

// Emits activated by hand, as Qt sends it for a user's choice but not when code sets the index. An
// unknown label gives index -1 and stops the helper before the signal.
void choose(ZelkSelectBox *select, const QString &label)
{
    ASSERT_NE(select, nullptr);
    QComboBox *combo = select->comboBox();
    const int index = combo->findText(label);
    ASSERT_GE(index, 0) << label.toStdString();
    emit combo->activated(index);
}

// Clears the field with real key presses before typing, so an empty text leaves an empty field,
// which one of the SET cases needs.
void type(ZelkTextField *field, const QString &text)
{
    ASSERT_NE(field, nullptr);
    field->lineEdit()->selectAll();
    QTest::keyClick(field->lineEdit(), Qt::Key_Delete);
    QTest::keyClicks(field->lineEdit(), text);
}

class ModePageFixture : public ::testing::Test
{
public:
    ModePageFixture()
    {
        TextStreams byOrder;
        // Indexing creates each stream, and the page is handed its address. Elements of a std::map
        // stay where they are when others are added, so the pointers remain valid.
        for (int o : kAllOrders)
            byOrder[o] = &streams[o];
        page = std::make_unique<OutputSettingPage>(fake.ops(), byOrder,
                                                   [this](const QString &message, int) { messages << message; });
        page->setHubView(HubView{});
        page->resize(980, 640);
        page->show();
    }

    void press(int order, const QString &label) { click(page->button(order, label)); }

    // The streams and the fake are declared before the page, so the page is destroyed first and
    // can still detach from streams that exist.
    std::map<int, BroadcastStream<QString>> streams;
    FakeSettingOps fake;
    QStringList messages;
    std::unique_ptr<OutputSettingPage> page;
};

} // namespace

TEST(ModeValueRules, ReadValueAsTheDropDownShowsIt)
{
    // A number with a matching choice becomes its label, as 2 becomes 150 deg for the motion
    // angle. Numbers without a choice, such as 5 or -1, and status texts pass through unchanged.
    const struct
    {
        int order;
        const char *text;
        const char *display;
    } cases[] = {
        {kMotionAngle, "0", "120 deg"},       {kMotionAngle, "1", "180 deg"},
        {kMotionAngle, "2", "150 deg"},       {kMotionAngle, "5", "5"},
        {kMotionAngle, "-1", "-1"},           {kMotionAngle, "Unsupported", "Unsupported"},
        {kMotionAngle, "LOAD TIMEOUT", "LOAD TIMEOUT"}, {kMotionAngle, "---", "---"},
        {kSlowStart, "0", "OFF"},             {kSlowStart, "1", "ON"},
        {kStopMode, "0", "Free"},             {kStopMode, "1", "Hold"},
        {kStopMode, "2", "2"},
        // Typed values have no choices to turn into.
        {kPwmMode, "1", "1"},                 {kAlarmLevel, "0", "0"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(OutputSettingPage::_displayForSelect(c.order, QString::fromUtf8(c.text)), QString::fromUtf8(c.display))
            << c.order << " " << c.text;
}

TEST(ModeValueRules, WireValueOfTheShownText)
{
    // Labels match regardless of case and surrounding spaces, and a plain integer is accepted even
    // when no choice has it. Other text gives no value. 2147483648 does not fit 32 bits but must
    // come through intact, so that the range check can refuse it later.
    const struct
    {
        int order;
        const char *text;
        std::optional<qint64> value;
    } cases[] = {
        {kMotionAngle, "120 deg", 0},
        {kMotionAngle, "180 deg", 1},
        {kMotionAngle, "150 deg", 2},
        {kMotionAngle, "150 DEG", 2},
        {kMotionAngle, " 180 deg ", 1},
        {kMotionAngle, "7", 7},
        {kMotionAngle, "90 deg", std::nullopt},
        {kSlowStart, "on", 1},
        {kSlowStart, "OFF", 0},
        {kStopMode, "hold", 1},
        {kStopMode, "FREE", 0},
        {kStopMode, "---", std::nullopt},
        {kStopMode, "", std::nullopt},
        {kStopMode, "Unsupported", std::nullopt},
        {kSlowStart, "LOAD TIMEOUT", std::nullopt},
        {kAlarmLevel, "50", 50},
        {kAlarmDelay, "-5", -5},
        {kAlarmDelay, " 500 ", 500},
        {kAlarmLevel, "1.5", std::nullopt},
        {kPwmMode, "ON", std::nullopt},
        {kInterpolateMode, "3", 3},
        {kInterpolateMode, "LOAD TIMEOUT", std::nullopt},
        {kAlarmDelay, "2147483648", 2147483648LL},
    };
    for (const auto &c : cases)
        EXPECT_EQ(OutputSettingPage::_rawValueFromText(c.order, QString::fromUtf8(c.text)), c.value)
            << c.order << " " << c.text;
}

TEST_F(ModePageFixture, DropDownsOfferTheirChoicesInOrder)
{
    // Writes each choice as label=value, so one comparison covers the order, the wording and the
    // number behind each label.
    const auto labels = [&](int order) {
        QStringList out;
        for (const ZelkSelectItem &item : page->selectBox(order)->selectItems())
            out << QStringLiteral("%1=%2").arg(item.label).arg(item.value);
        return out;
    };
    EXPECT_EQ(labels(kSlowStart), (QStringList{u"OFF=0"_s, u"ON=1"_s}));
    EXPECT_EQ(labels(kMotionAngle), (QStringList{u"120 deg=0"_s, u"180 deg=1"_s, u"150 deg=2"_s}));
    EXPECT_EQ(labels(kStopMode), (QStringList{u"Free=0"_s, u"Hold=1"_s}));
    for (int o : {kAlarmLevel, kAlarmDelay, kInterpolateMode, kPwmMode}) {
        EXPECT_EQ(page->selectBox(o), nullptr);
        ASSERT_NE(page->valueField(o), nullptr);
        EXPECT_EQ(page->valueField(o)->text(), u"---"_s);
    }
}

TEST_F(ModePageFixture, LoadShowsTheValueAndTheHintFollowsWhyThereIsNone)
{
    // The kept text and the visible one can differ: a motion angle of 5 is kept as 5, but the
    // drop-down has no such choice and shows dashes. An empty answer stands for a read that timed
    // out.
    const struct
    {
        int order;
        std::optional<QString> answer;
        const char *text;
        const char *seen;
    } cases[] = {
        {kMotionAngle, u"2"_s, "150 deg", "150 deg"},
        {kMotionAngle, u"5"_s, "5", "---"},
        {kMotionAngle, u"Unsupported"_s, "Unsupported", "Unsupported"},
        {kSlowStart, std::nullopt, "LOAD TIMEOUT", "LOAD TIMEOUT"},
        {kSlowStart, u"1"_s, "ON", "ON"},
        {kStopMode, u"0"_s, "Free", "Free"},
        {kAlarmLevel, u"50"_s, "50", "50"},
        {kAlarmDelay, u"-5"_s, "-5", "-5"},
        {kPwmMode, std::nullopt, "LOAD TIMEOUT", "LOAD TIMEOUT"},
        {kInterpolateMode, u"Unsupported"_s, "Unsupported", "Unsupported"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // The page is shared by the cases, so the record is emptied to hold just this LOAD.
        fake.calls.clear();
        fake.answers[c.order] = c.answer;
        press(c.order, u"LOAD"_s);
        pump(10);
        EXPECT_EQ(fake.calls, QStringList{QStringLiteral("GET %1").arg(c.order)});
        EXPECT_EQ(page->valueText(c.order), QString::fromUtf8(c.text));
        EXPECT_EQ(shown(*page, c.order), QString::fromUtf8(c.seen));
    }
    // Without a selection the drop-down says why.
    EXPECT_FALSE(page->selectBox(kMotionAngle)->selection().has_value());
    // The motion angle was last loaded as Unsupported, and the later cases touched other
    // parameters, so that reason must still be the hint.
    EXPECT_EQ(page->selectBox(kMotionAngle)->hint(), u"Unsupported"_s);
}

TEST_F(ModePageFixture, SetSendsTheWireValueAndSavesOnlyLabelledValues)
{
    // The expected calls are compared in full and in order: the value first, then the save for
    // those parameters that have one. An empty list means that SET must send nothing.
    const struct
    {
        int order;
        std::function<void(ModePageFixture &)> enter;
        QStringList calls;
    } cases[] = {
        {kStopMode, [](ModePageFixture &f) { choose(f.page->selectBox(kStopMode), u"Hold"_s); },
         {u"SET 31 1"_s, u"WRITE 19"_s}},
        {kMotionAngle, [](ModePageFixture &f) { choose(f.page->selectBox(kMotionAngle), u"180 deg"_s); },
         {u"SET 29 1"_s, u"WRITE 17"_s}},
        {kMotionAngle, [](ModePageFixture &f) { choose(f.page->selectBox(kMotionAngle), u"150 deg"_s); },
         {u"SET 29 2"_s, u"WRITE 17"_s}},
        {kSlowStart, [](ModePageFixture &f) { choose(f.page->selectBox(kSlowStart), u"OFF"_s); },
         {u"SET 30 0"_s, u"WRITE 18"_s}},
        {kAlarmLevel, [](ModePageFixture &f) { type(f.page->valueField(kAlarmLevel), u"60"_s); },
         {u"SET 27 60"_s, u"WRITE 15"_s}},
        {kAlarmDelay, [](ModePageFixture &f) { f.streams[kAlarmDelay].add(u"-5"_s); },
         {u"SET 28 -5"_s, u"WRITE 16"_s}},
        // An integer no choice has is still sent.
        {kMotionAngle, [](ModePageFixture &f) { f.streams[kMotionAngle].add(u"5"_s); },
         {u"SET 29 5"_s, u"WRITE 17"_s}},
        {kPwmMode, [](ModePageFixture &f) { type(f.page->valueField(kPwmMode), u"3"_s); }, {u"SET 36 3"_s}},
        {kInterpolateMode, [](ModePageFixture &f) { type(f.page->valueField(kInterpolateMode), u"2"_s); },
         {u"SET 37 2"_s}},
        // Nothing to send.
        {kStopMode, [](ModePageFixture &f) { f.streams[kStopMode].add(u"LOAD TIMEOUT"_s); }, {}},
        {kAlarmLevel, [](ModePageFixture &f) { type(f.page->valueField(kAlarmLevel), QString()); }, {}},
        {kPwmMode, [](ModePageFixture &f) { f.streams[kPwmMode].add(u"Unsupported"_s); }, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.calls.join(u", ").toStdString());
        // The value is entered before the record is cleared, so the comparison covers the SET
        // press and not the entering.
        c.enter(*this);
        fake.calls.clear();
        press(c.order, u"SET"_s);
        // Long enough for a PARAM_WRITE that should not come to have come.
        ASSERT_TRUE(waitUntil([&] { return fake.calls.size() >= c.calls.size(); }));
        // For the empty cases the wait above is satisfied at once, since zero calls are already
        // there. This pause is what gives an unwanted call time to appear.
        pump(30);
        EXPECT_EQ(fake.calls, c.calls);
    }
}

TEST_F(ModePageFixture, SetRefusesAValueOutsideTheParametersRange)
{
    // The limits follow each parameter's width: a signed byte for the alarm level, two signed
    // bytes for the delay, an unsigned byte for the rest. The 23-digit number is too large even
    // for 64 bits and must get the same range message.
    const struct
    {
        int order;
        const char *text;
        const char *message;
    } cases[] = {
        {kAlarmLevel, "200", "Enter a value from -128 to 127."},
        {kAlarmDelay, "40000", "Enter a value from -32768 to 32767."},
        {kAlarmDelay, "2147483648", "Enter a value from -32768 to 32767."},
        {kPwmMode, "256", "Enter a value from 0 to 255."},
        {kInterpolateMode, "99999999999999999999999", "Enter a value from 0 to 255."},
        {kMotionAngle, "300", "Enter a value from 0 to 255."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        messages.clear();
        // A drop-down cannot be typed into, so its out-of-range value, 300, arrives through the
        // stream instead.
        if (ZelkTextField *field = page->valueField(c.order))
            type(field, QString::fromUtf8(c.text));
        else
            streams[c.order].add(QString::fromUtf8(c.text));
        fake.calls.clear();
        press(c.order, u"SET"_s);
        pump(30);
        EXPECT_TRUE(fake.calls.isEmpty()) << fake.calls.join(u", ").toStdString();
        EXPECT_EQ(messages, QStringList{QString::fromUtf8(c.message)});
    }
    // The edges of the ranges still go out as before.
    messages.clear();
    type(page->valueField(kAlarmLevel), u"127"_s);
    press(kAlarmLevel, u"SET"_s);
    type(page->valueField(kPwmMode), u"255"_s);
    press(kPwmMode, u"SET"_s);
    // Three calls are due: two values and one save, as the PWM mode has none. The save for 27
    // comes after the second value because it is delayed and both buttons are pressed before it is
    // due.
    ASSERT_TRUE(waitUntil([&] { return fake.calls.size() >= 3; }));
    pump(30);
    EXPECT_EQ(fake.calls, (QStringList{u"SET 27 127"_s, u"SET 36 255"_s, u"WRITE 15"_s}));
    EXPECT_TRUE(messages.isEmpty());
}

TEST_F(ModePageFixture, StreamsFeedTheirValuesAndDropDownsShowLabels)
{
    const struct
    {
        int order;
        const char *streamed;
        const char *text;
    } cases[] = {
        {kAlarmLevel, "51", "51"},     {kAlarmDelay, "-5", "-5"}, {kSlowStart, "1", "ON"},
        {kMotionAngle, "1", "180 deg"}, {kStopMode, "0", "Free"},   {kInterpolateMode, "1", "1"},
        {kPwmMode, "2", "2"},
    };
    // Feeds all the streams before checking any, so a value that leaked into another parameter's
    // display would show up.
    for (const auto &c : cases)
        streams[c.order].add(QString::fromUtf8(c.streamed));
    for (const auto &c : cases) {
        EXPECT_EQ(page->valueText(c.order), QString::fromUtf8(c.text)) << c.order;
        EXPECT_EQ(shown(*page, c.order), QString::fromUtf8(c.text)) << c.order;
    }

    // Destroying the page must remove its listeners; one left behind would be called for a page
    // that no longer exists.
    page.reset();
    for (int o : kAllOrders)
        EXPECT_EQ(streams[o].listenerCount(), 0u) << o;
}

TEST_F(ModePageFixture, ChoosingKeepsTheChoiceAcrossOtherUpdates)
{
    choose(page->selectBox(kMotionAngle), u"150 deg"_s);
    EXPECT_EQ(page->valueText(kMotionAngle), u"150 deg"_s);
    // Neither another parameter's value nor a language change may reset a choice the user has made
    // but not yet sent.
    streams[kStopMode].add(u"1"_s);
    page->setHubView(HubView{.isJapanese = true});
    EXPECT_EQ(shown(*page, kMotionAngle), u"150 deg"_s);
}

TEST_F(ModePageFixture, HelpFollowsTheLanguage)
{
    SettingBlock *alarm = page->block(kAlarmLevel);
    // Alarm level and alarm delay share one block, and so one title and help text.
    EXPECT_EQ(page->block(kAlarmDelay), alarm);
    EXPECT_EQ(alarm->helpIcon()->message(),
              u"Sets the alarm threshold and the delay from detection until the alarm is activated."_s);
    // Collected in the order of kAllOrders; the loop further down walks the same array with a
    // running index, so each Japanese text is compared with its own English one.
    QStringList english;
    for (int o : kAllOrders)
        english << page->block(o)->helpIcon()->message();

    page->setHubView(HubView{.isJapanese = true});
    EXPECT_EQ(alarm->helpIcon()->message(), u"アラームの判定レベルと、条件成立からアラームを出すまでの遅延を設定します。"_s);
    EXPECT_EQ(page->block(kPwmMode)->helpIcon()->message(),
              u"PWM入力に関する動作モードを設定します。使用する受信機・入力方式に合わせて選択します。"_s);
    for (int i = 0; int o : kAllOrders)
        EXPECT_NE(page->block(o)->helpIcon()->message(), english[i++]) << o;
    // Titles, unlike the help texts, stay in English.
    EXPECT_EQ(page->block(kStopMode)->title(), u"STOP MODE"_s);
}

// ---------------------------------------------------------------- through the hub

class ModePageOnBus : public ::testing::Test
{
protected:
    ModePageOnBus()
    {
        // The factory gets no parent widget, so the unique_ptr is the page's owner. The bus is
        // declared before the page and therefore outlives it.
        page.reset(createModeSettingPage(PageContext{net.hub, {}}, nullptr));
        page->setHubView(HubView{.isConnected = true});
        page->show();
    }
    // The unchecked cast is valid only while the factory returns an OutputSettingPage for this
    // tab.
    OutputSettingPage &mode() { return static_cast<OutputSettingPage &>(*page); }
    void press(int order, const QString &label) { click(mode().button(order, label)); }

    VirtualBusHub net;
    std::unique_ptr<TabPage> page;
};

TEST_F(ModePageOnBus, StopModeChosenAndSaved)
{
    ASSERT_TRUE(net.connected);
    choose(mode().selectBox(kStopMode), u"Free"_s);
    press(kStopMode, u"SET"_s);
    ASSERT_TRUE(net.settle(2));
    // The fifth byte of the first frame is the parameter, 0x1F for 31, followed by the value 0 for
    // Free. The second frame is the save and carries 0x13, which is 19.
    EXPECT_EQ(net.frames(), (QList<QByteArray>{frameOf({0x20, 0x05, 0x00, 0x01, 0x1F, 0x00, 0x00, 0x9E}),
                                               frameOf({0x20, 0x05, 0x00, 0x01, 0x08, 0x00, 0x13, 0xD1})}));
    EXPECT_EQ(net.servo(1).savedParameter(kStopMode), 0);
    EXPECT_TRUE(net.log.contains(u"SET : 20 05 00 01 08 00 13 d1"_s));
}

TEST_F(ModePageOnBus, MotionAngleLoadShowsTheChoiceOrTheRawNumber)
{
    net.servo(1).setParameter(kMotionAngle, 2);
    press(kMotionAngle, u"LOAD"_s);
    // Dashes are the text before any answer, so a change from them marks the first LOAD as done.
    // The second LOAD must wait for its own value, as the text is then already 150 deg.
    ASSERT_TRUE(waitUntil([&] { return mode().valueText(kMotionAngle) != u"---"_s; }));
    EXPECT_EQ(shown(mode(), kMotionAngle), u"150 deg"_s);

    net.servo(1).setParameter(kMotionAngle, 5);
    press(kMotionAngle, u"LOAD"_s);
    ASSERT_TRUE(waitUntil([&] { return mode().valueText(kMotionAngle) == u"5"_s; }));
    EXPECT_EQ(shown(mode(), kMotionAngle), u"---"_s);

    // SET of the shown text sends it back as it came.
    press(kMotionAngle, u"SET"_s);
    // Four frames are expected: two loads, the SET and its save. Index 2 is therefore the SET,
    // with 0x1D for parameter 29 and the raw 5 as its value.
    ASSERT_TRUE(net.settle(4));
    EXPECT_EQ(net.frames().value(2), frameOf({0x20, 0x05, 0x00, 0x01, 0x1D, 0x05, 0x00, 0x2E}));
}

TEST_F(ModePageOnBus, PwmModeIsSentWithoutSaving)
{
    type(mode().valueField(kPwmMode), u"3"_s);
    press(kPwmMode, u"SET"_s);
    ASSERT_TRUE(net.settle(1));
    // Leaves time for a save frame that must not come; the exact frame list and the saved value,
    // still 0 while the current one is 3, then confirm it.
    pump(30);
    EXPECT_EQ(net.frames(), QList<QByteArray>{frameOf({0x20, 0x05, 0x00, 0x01, 0x24, 0x03, 0x00, 0xD4})});
    EXPECT_EQ(net.servo(1).parameter(kPwmMode), 3);
    EXPECT_EQ(net.servo(1).savedParameter(kPwmMode), 0);
}

TEST_F(ModePageOnBus, NegativeAlarmDelayFromTheServoIsSentBackAsTwoBytes)
{
    net.servo(1).setParameter(kAlarmDelay, -5);
    // Read by someone else: the page follows the stream.
    EXPECT_EQ(runTask(net.hub.readParameter(kAlarmDelay)), std::optional<QString>(u"-5"_s));
    EXPECT_EQ(mode().valueField(kAlarmDelay)->text(), u"-5"_s);
    // Drops the frames of the read, so that the list below holds just the SET and its save.
    net.bus.clearWritten();

    press(kAlarmDelay, u"SET"_s);
    ASSERT_TRUE(net.settle(2));
    // The delay takes two bytes, high byte first: -5 is 0xFFFB and goes out as FF FB. In the save
    // frame, 0x10 is 16, the parameter 28 minus 12.
    EXPECT_EQ(net.frames(), (QList<QByteArray>{frameOf({0x20, 0x05, 0x00, 0x01, 0x1C, 0xFF, 0xFB, 0xAF}),
                                               frameOf({0x20, 0x05, 0x00, 0x01, 0x08, 0x00, 0x10, 0x33})}));
}
