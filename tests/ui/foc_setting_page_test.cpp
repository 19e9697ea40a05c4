/*
 * Tests the page that edits the servo settings numbered 176 to 190, first through its static text
 * conversions, then on fake operations, then through the hub on a virtual bus. With the fake, a
 * button press ends up as recorded text such as SET 176 1500, and the tests compare that list and
 * the messages shown. On the bus the same presses are checked by the bytes written and the values
 * the virtual servo holds. The page answers presses asynchronously, so a test presses, then waits
 * or pumps the event loop, then compares.
 */
#include "pages/foc_setting_page.h"
#include "pages/page_factories.h"
#include "setting_page_test_support.h"
#include "widgets/zelk_help.h"
#include "widgets/zelk_selectbox.h"
#include "widgets/zelk_textfield.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>

#include <memory>

using namespace zelk;
using namespace zelk::test;
using namespace Qt::StringLiterals;

namespace {

// These numbers name the page's blocks and are also the parameter numbers sent to the servo: 176
// is the byte 0xB0 in the frames further down. They run to 190 without a gap, which
// HelpFollowsTheLanguage relies on when it loops from the first to the last.
constexpr int kCurrentKp = 176;
constexpr int kCurrentKi = 177;
constexpr int kNominalCurrent = 178;
constexpr int kFocEnable = 179;
constexpr int kCurrentLimit = 180;
constexpr int kHallAdvance = 181;
constexpr int kInjectionFrequency = 182;
constexpr int kInjectionAmplitude = 183;
constexpr int kPositionEstGain = 184;
constexpr int kSpeedControl = 185;
constexpr int kSpeedKp = 186;
constexpr int kSpeedKi = 187;
constexpr int kOutputTorqueControl = 188;
constexpr int kOutputTorqueLimit = 189;
constexpr int kVoltageLimit = 190;
// The three lists split the blocks by behaviour: switches hold a choice, numbers are typed and
// saved after SET, development blocks are typed and read back after SET. A new block has to join
// one of them to be reached by the loops below.
constexpr int kSwitches[] = {kFocEnable, kSpeedControl, kOutputTorqueControl};
constexpr int kNumbers[] = {kCurrentKp, kCurrentKi, kNominalCurrent, kCurrentLimit, kHallAdvance,
                            kSpeedKp, kSpeedKi, kOutputTorqueLimit, kVoltageLimit};
constexpr int kDevelopment[] = {kInjectionFrequency, kInjectionAmplitude, kPositionEstGain};

// The message text alone. FocPageFixture records the duration behind it, so comparisons there
// append " (1200 ms)".
const QString kFullRange = u"Enter a value from 0.000 to 65.535."_s;

// Replaces the field's text through key events, so the field's own input rules apply as they do
// for a user. A fatal assertion in a helper leaves just the helper: with a null field the failure
// is recorded and the calling test goes on.
void type(ZelkTextField *field, const QString &text)
{
    ASSERT_NE(field, nullptr);
    field->lineEdit()->selectAll();
    // The explicit Delete matters when text is empty: no key would follow to replace the
    // selection, and the old text would stay in the field.
    QTest::keyClick(field->lineEdit(), Qt::Key_Delete);
    QTest::keyClicks(field->lineEdit(), text);
}

// Picks an entry by its label. A label that is not in the list gives index -1 and fails here,
// before a meaningless index reaches the page.
void choose(ZelkSelectBox *select, const QString &label)
{
    ASSERT_NE(select, nullptr);
    const int index = select->comboBox()->findText(label);
    ASSERT_GE(index, 0);
    // Qt sends activated for a user's choice and not for an index set by code, so the signal is
    // emitted by hand to stand for the click.
    emit select->comboBox()->activated(index);
}

// Gives what the user sees, which can differ from valueText(): a switch that loaded 7 keeps "7" as
// its value but shows "---". Blocks without a select box fall through to their text field.
QString shown(const FocSettingPage &page, int order)
{
    if (ZelkSelectBox *select = page.selectBox(order))
        return select->shownText();
    return page.valueField(order)->text();
}

// Builds a visible page on fake operations for each test. The members are public because the
// lambdas in SwitchSetSendsTheChoiceAndSaves reach them through a FocPageFixture reference, which
// protected access would not allow from a derived test class.
class FocPageFixture : public ::testing::Test
{
public:
    FocPageFixture()
    {
        // Text and duration are joined into one string, so a single comparison covers both.
        page = std::make_unique<FocSettingPage>(fake.ops(), [this](const QString &message, int ms) {
            messages << QStringLiteral("%1 (%2 ms)").arg(message).arg(ms);
        });
        page->setHubView(HubView{});
        page->resize(980, 640);
        page->show();
    }

    void press(int order, const QString &label) { click(page->block(order)->button(label)); }

    // Declared before page and so destroyed after it: the operations handed to the page come from
    // this object, and the message callback writes to the list below.
    FakeSettingOps fake;
    QStringList messages;
    std::unique_ptr<FocSettingPage> page;
};

} // namespace

// Surrounding spaces and a missing leading zero are accepted, while placeholders and lone signs or
// points give no value. "nan" and "inf" need their own rows because Qt's number parsing accepts
// both words. The expected numbers are exact in binary, so plain equality is enough.
TEST(FocValueRules, FieldTextAsNumber)
{
    const struct
    {
        const char *text;
        std::optional<double> value;
    } cases[] = {
        {"1.5", 1.5}, {" 2 ", 2.0}, {"-1.25", -1.25}, {".5", 0.5}, {"20.000", 20.0},
        {"", std::nullopt}, {"---", std::nullopt}, {"Unsupported", std::nullopt}, {"LOAD TIMEOUT", std::nullopt},
        {".", std::nullopt}, {"-", std::nullopt}, {"abc", std::nullopt}, {"nan", std::nullopt}, {"inf", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(FocSettingPage::_parseEditableValue(QString::fromUtf8(c.text)), c.value) << c.text;
}

// Checks the conversion from field text to the integer sent, in thousandths. The range is tested
// on the typed value and refuses rather than clamps: 32.001 with a top of 32 gives nothing.
// Rounding comes after scaling, so 0.0625 becomes 62.5 and then 63, and -0.0625 becomes -63.
TEST(FocValueRules, ThousandthsWithinTheRange)
{
    const struct
    {
        bool isSigned;
        const char *text;
        // Range in the units the user types, not in thousandths. The rows with tops of 100 and 50
        // allow more than 16 bits can carry, which shows the second limit: 70 scales to 70000 and
        // is cut to 65535, and -40 to -40000 and is cut to -32768.
        double min, max;
        std::optional<int> wire;
    } cases[] = {
        {false, "1.5", 0, 65.535, 1500},
        {false, "0", 0, 65.535, 0},
        {false, "65.535", 0, 65.535, 65535},
        {false, "65.536", 0, 65.535, std::nullopt},
        {false, "-0.001", 0, 65.535, std::nullopt},
        {false, "32", 0, 32, 32000},
        {false, "32.001", 0, 32, std::nullopt},
        {false, "20.000", 0, 65.535, 20000},
        // Halves go away from zero, decimal halves included.
        {false, "0.0625", 0, 65.535, 63},
        {false, "2.0005", 0, 65.535, 2001},
        {false, "0.0004", 0, 65.535, 0},
        {false, "---", 0, 65.535, std::nullopt},
        {false, "", 0, 65.535, std::nullopt},
        // The wire keeps to 16 bits whatever range a block allows.
        {false, "70", 0, 100, 65535},
        {true, "1.25", -30, 30, 1250},
        {true, "-1.25", -30, 30, -1250},
        {true, "-0.0625", -30, 30, -63},
        {true, "-30", -30, 30, -30000},
        {true, "30", -30, 30, 30000},
        {true, "-30.001", -30, 30, std::nullopt},
        {true, "30.001", -30, 30, std::nullopt},
        {true, "LOAD TIMEOUT", -30, 30, std::nullopt},
        {true, "-40", -50, 50, -32768},
    };
    for (const auto &c : cases) {
        const QString text = QString::fromUtf8(c.text);
        // The signed and unsigned encoders differ in the 16-bit limits they cut to, so the row has
        // to say which one it means.
        const auto wire = c.isSigned ? FocSettingPage::_encodeSignedX1000(text, c.min, c.max)
                                     : FocSettingPage::_encodeX1000(text, c.min, c.max);
        EXPECT_EQ(wire, c.wire) << c.text << " in " << c.min << ".." << c.max;
    }
}

// Changing the sign is its own inverse, so one table serves both directions. The result is
// rewritten with three decimals, and a value that rounds to zero must lose its sign: 0.0004 gives
// "0.000", not "-0.000". Text that is no number passes through unchanged, which lets "Unsupported"
// and "LOAD TIMEOUT" reach the field.
TEST(FocValueRules, HallAdvanceChangesSignBothWaysWithoutMinusZero)
{
    const struct
    {
        const char *from;
        const char *to;
    } cases[] = {
        {"1.250", "-1.250"}, {"-1.25", "1.250"}, {"30", "-30.000"}, {"-0.001", "0.001"},
        {"0", "0.000"}, {"0.000", "0.000"}, {"-0.000", "0.000"}, {"0.0004", "0.000"}, {"-0.0004", "0.000"},
        {"Unsupported", "Unsupported"}, {"LOAD TIMEOUT", "LOAD TIMEOUT"}, {"---", "---"}, {"abc", "abc"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(FocSettingPage::_hallTimingUiFromWire(QString::fromUtf8(c.from)), QString::fromUtf8(c.to)) << c.from;
        EXPECT_EQ(FocSettingPage::_hallTimingWireFromUi(QString::fromUtf8(c.from)), QString::fromUtf8(c.to)) << c.from;
    }
}

// Whole limits are written with three decimals too, matching the precision the fields take.
TEST(FocValueRules, RangeMessage)
{
    EXPECT_EQ(FocSettingPage::_rangeMessage(0, 65.535), u"Enter a value from 0.000 to 65.535."_s);
    EXPECT_EQ(FocSettingPage::_rangeMessage(-30, 30), u"Enter a value from -30.000 to 30.000."_s);
    EXPECT_EQ(FocSettingPage::_rangeMessage(0, 32), u"Enter a value from 0.000 to 32.000."_s);
}

// The estimator blocks start with usable numbers, so SET works on them without a LOAD. The others
// start at "---", which SET refuses or ignores.
TEST_F(FocPageFixture, StartsEmptyExceptTheEstimatorDefaults)
{
    for (int o : kNumbers)
        EXPECT_EQ(shown(*page, o), u"---"_s) << o;
    for (int o : kSwitches)
        EXPECT_EQ(shown(*page, o), u"---"_s) << o;
    EXPECT_EQ(shown(*page, kInjectionFrequency), u"20.000"_s);
    EXPECT_EQ(shown(*page, kInjectionAmplitude), u"0.500"_s);
    EXPECT_EQ(shown(*page, kPositionEstGain), u"1.000"_s);

    // Only the estimator blocks are marked for development.
    for (int o : kDevelopment) {
        // The mark is looked for among all labels inside the block, so the test does not depend on
        // where the block places it.
        QStringList texts;
        for (QLabel *label : page->block(o)->findChildren<QLabel *>())
            texts << label->text();
        EXPECT_TRUE(texts.contains(u"For Develop"_s)) << o;
    }
    for (int o : kNumbers) {
        for (QLabel *label : page->block(o)->findChildren<QLabel *>())
            EXPECT_NE(label->text(), u"For Develop"_s) << o;
    }
}

// Keys are sent one at a time, so a refused character is dropped and the rest still arrives:
// "-1.5" leaves "1.5" in an unsigned field.
TEST_F(FocPageFixture, OnlyHallAdvanceTakesASign)
{
    for (int o : kNumbers) {
        type(page->valueField(o), u"-1.5"_s);
        EXPECT_EQ(page->valueText(o), o == kHallAdvance ? u"-1.5"_s : u"1.5"_s) << o;
    }
    // The fourth decimal is refused as a key, not rounded: rounding 1.2345 could give 1.235, but
    // the field keeps 1.234.
    type(page->valueField(kCurrentKp), u"1.2345"_s);
    EXPECT_EQ(page->valueText(kCurrentKp), u"1.234"_s);
}

// Each row types a value and presses SET, expecting either a SET call followed by a WRITE, or the
// range message and no call. The WRITE number belongs to the block: 176 to 181 save as 32 to 37,
// and 185 to 190 as 38 to 43. The gap comes from the three development blocks, which are not
// saved. Hall advance is sent with the opposite sign, so -1.25 goes out as 1250.
TEST_F(FocPageFixture, NumericSetSendsThousandthsAndSavesOrShowsTheRange)
{
    const struct
    {
        int order;
        const char *typed;
        // Compared as a whole list, so the order of the two calls counts as well as their content.
        QStringList calls;
        // Null means that no message may appear.
        const char *message;
    } cases[] = {
        {kCurrentKp, "1.5", {u"SET 176 1500"_s, u"WRITE 32"_s}, nullptr},
        {kCurrentKi, "0.05", {u"SET 177 50"_s, u"WRITE 33"_s}, nullptr},
        {kNominalCurrent, "1.2", {u"SET 178 1200"_s, u"WRITE 34"_s}, nullptr},
        {kCurrentLimit, "3", {u"SET 180 3000"_s, u"WRITE 36"_s}, nullptr},
        {kHallAdvance, "-1.25", {u"SET 181 1250"_s, u"WRITE 37"_s}, nullptr},
        {kHallAdvance, "1.25", {u"SET 181 -1250"_s, u"WRITE 37"_s}, nullptr},
        {kHallAdvance, "0", {u"SET 181 0"_s, u"WRITE 37"_s}, nullptr},
        {kHallAdvance, "30", {u"SET 181 -30000"_s, u"WRITE 37"_s}, nullptr},
        {kSpeedKp, "0.8", {u"SET 186 800"_s, u"WRITE 39"_s}, nullptr},
        {kSpeedKi, "0.01", {u"SET 187 10"_s, u"WRITE 40"_s}, nullptr},
        {kOutputTorqueLimit, "65.535", {u"SET 189 65535"_s, u"WRITE 42"_s}, nullptr},
        {kVoltageLimit, "32", {u"SET 190 32000"_s, u"WRITE 43"_s}, nullptr},
        {kVoltageLimit, "32.001", {}, "Enter a value from 0.000 to 32.000. (1200 ms)"},
        {kHallAdvance, "-30.001", {}, "Enter a value from -30.000 to 30.000. (1200 ms)"},
        {kHallAdvance, "30.001", {}, "Enter a value from -30.000 to 30.000. (1200 ms)"},
        {kOutputTorqueLimit, "65.536", {}, "Enter a value from 0.000 to 65.535. (1200 ms)"},
        {kCurrentKp, "", {}, "Enter a value from 0.000 to 65.535. (1200 ms)"},
        {kHallAdvance, "-", {}, "Enter a value from -30.000 to 30.000. (1200 ms)"},
        {kCurrentKi, ".", {}, "Enter a value from 0.000 to 65.535. (1200 ms)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.typed);
        fake.calls.clear();
        messages.clear();
        type(page->valueField(c.order), QString::fromUtf8(c.typed));
        press(c.order, u"SET"_s);
        // For a refused value the expected list is empty and this wait ends at once. The pump
        // after it then gives an unwanted call or a late message time to show up.
        ASSERT_TRUE(waitUntil([&] { return fake.calls.size() >= c.calls.size(); }));
        pump(20);
        EXPECT_EQ(fake.calls, c.calls);
        EXPECT_EQ(messages, c.message ? QStringList{QString::fromUtf8(c.message)} : QStringList{});
    }
}

// Covers the three texts a field can show in place of a number: "---", "LOAD TIMEOUT" and
// "Unsupported".
TEST_F(FocPageFixture, NumericSetOfAPlaceholderShowsTheRange)
{
    for (int o : kNumbers) {
        messages.clear();
        press(o, u"SET"_s);
        pump(5);
        // Counts the messages instead of comparing text, because the range differs between blocks.
        EXPECT_EQ(messages.size(), 1) << o;
    }
    // An empty answer stands for a servo that did not reply, and shows as "LOAD TIMEOUT".
    fake.answers[kSpeedKi] = std::nullopt;
    fake.answers[kSpeedKp] = u"Unsupported"_s;
    press(kSpeedKi, u"LOAD"_s);
    press(kSpeedKp, u"LOAD"_s);
    pump(5);
    // The two LOAD presses recorded GET calls, which must go before the list can prove that SET
    // sent nothing.
    fake.calls.clear();
    messages.clear();
    press(kSpeedKi, u"SET"_s);
    press(kSpeedKp, u"SET"_s);
    pump(20);
    EXPECT_TRUE(fake.calls.isEmpty());
    EXPECT_EQ(messages, QStringList(2, kFullRange + u" (1200 ms)"_s));
}

// The sign change applies to hall advance alone and to numbers alone; a plain block shows the
// answer as it came. Both the stored value and the visible text are checked, since they are
// separate on this page.
TEST_F(FocPageFixture, NumericLoadShowsTheValueWithHallAdvanceNegated)
{
    const struct
    {
        int order;
        std::optional<QString> answer;
        const char *shown;
    } cases[] = {
        {kCurrentKp, u"0.500"_s, "0.500"},
        {kHallAdvance, u"1.250"_s, "-1.250"},
        {kHallAdvance, u"-1.250"_s, "1.250"},
        {kHallAdvance, u"0.000"_s, "0.000"},
        {kHallAdvance, u"Unsupported"_s, "Unsupported"},
        {kHallAdvance, std::nullopt, "LOAD TIMEOUT"},
        {kVoltageLimit, std::nullopt, "LOAD TIMEOUT"},
        {kInjectionAmplitude, u"0.300"_s, "0.300"},
    };
    for (const auto &c : cases) {
        fake.calls.clear();
        fake.answers[c.order] = c.answer;
        press(c.order, u"LOAD"_s);
        pump(5);
        EXPECT_EQ(fake.calls, QStringList{QStringLiteral("GET %1").arg(c.order)});
        EXPECT_EQ(page->valueText(c.order), QString::fromUtf8(c.shown)) << c.order;
        EXPECT_EQ(shown(*page, c.order), QString::fromUtf8(c.shown)) << c.order;
    }
}

// A switch keeps the raw answer as its value even when no entry matches it. The select box then
// shows "---", but the stored text still decides what a later SET sends.
TEST_F(FocPageFixture, SwitchLoadShowsTheChoiceOrNothing)
{
    const struct
    {
        int order;
        std::optional<QString> answer;
        const char *text;
        const char *seen;
    } cases[] = {
        {kFocEnable, u"1"_s, "ENABLE", "ENABLE"},
        {kFocEnable, u"0"_s, "DISABLE", "DISABLE"},
        {kFocEnable, u"7"_s, "7", "---"},
        {kSpeedControl, u"Unsupported"_s, "Unsupported", "---"},
        {kOutputTorqueControl, std::nullopt, "LOAD TIMEOUT", "---"},
        {kOutputTorqueControl, u"1"_s, "ENABLE", "ENABLE"},
    };
    for (const auto &c : cases) {
        fake.answers[c.order] = c.answer;
        press(c.order, u"LOAD"_s);
        pump(5);
        EXPECT_EQ(page->valueText(c.order), QString::fromUtf8(c.text)) << c.text;
        EXPECT_EQ(shown(*page, c.order), QString::fromUtf8(c.seen)) << c.text;
    }
}

// Unlike a number field, a switch without a number to send stays silent: no call and no message.
TEST_F(FocPageFixture, SwitchSetSendsTheChoiceAndSaves)
{
    const struct
    {
        int order;
        // Brings the block to its state before SET, by a choice or by a LOAD. Calls made here
        // count, so the rows that load expect a GET first.
        std::function<void(FocPageFixture &)> enter;
        QStringList calls;
    } cases[] = {
        {kFocEnable, [](FocPageFixture &f) { choose(f.page->selectBox(kFocEnable), u"ENABLE"_s); },
         {u"SET 179 1"_s, u"WRITE 35"_s}},
        {kSpeedControl, [](FocPageFixture &f) { choose(f.page->selectBox(kSpeedControl), u"DISABLE"_s); },
         {u"SET 185 0"_s, u"WRITE 38"_s}},
        {kOutputTorqueControl, [](FocPageFixture &f) { choose(f.page->selectBox(kOutputTorqueControl), u"ENABLE"_s); },
         {u"SET 188 1"_s, u"WRITE 41"_s}},
        // A loaded number that is no choice goes back as it came.
        {kFocEnable,
         [](FocPageFixture &f) {
             f.fake.answers[kFocEnable] = u"7"_s;
             f.press(kFocEnable, u"LOAD"_s);
             pump(5);
         },
         {u"GET 179"_s, u"SET 179 7"_s, u"WRITE 35"_s}},
        // Nothing to send, and nothing said.
        {kSpeedControl,
         [](FocPageFixture &f) {
             f.fake.answers[kSpeedControl] = std::nullopt;
             f.press(kSpeedControl, u"LOAD"_s);
             pump(5);
         },
         {u"GET 185"_s}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.calls.join(u", ").toStdString());
        // Has to come before enter(), or the GET of a loading row would be lost from the
        // comparison.
        fake.calls.clear();
        c.enter(*this);
        press(c.order, u"SET"_s);
        // In the timeout row the GET alone already meets the expected count, so the pump that
        // follows is what would reveal a wrong SET.
        ASSERT_TRUE(waitUntil([&] { return fake.calls.size() >= c.calls.size(); }));
        pump(20);
        EXPECT_EQ(fake.calls, c.calls);
    }
    EXPECT_TRUE(messages.isEmpty());
}

// Development blocks follow SET with a GET of the same parameter, and the field ends up with the
// servo's answer instead of the typed text.
TEST_F(FocPageFixture, DevelopmentSetReadsBackInsteadOfSaving)
{
    // Deliberately different from the 20.000 that is sent, so the shown text proves where it came
    // from.
    fake.answers[kInjectionFrequency] = u"19.999"_s;
    press(kInjectionFrequency, u"SET"_s);
    ASSERT_TRUE(waitUntil([&] { return fake.calls.size() >= 2; }));
    pump(5);
    EXPECT_EQ(fake.calls, (QStringList{u"SET 182 20000"_s, u"GET 182"_s}));
    EXPECT_EQ(shown(*page, kInjectionFrequency), u"19.999"_s);

    // No answer to the read-back.
    fake.calls.clear();
    // This order has no entry in fake.answers, so the read-back finds nothing and "LOAD TIMEOUT"
    // replaces the typed 2.5.
    type(page->valueField(kPositionEstGain), u"2.5"_s);
    press(kPositionEstGain, u"SET"_s);
    ASSERT_TRUE(waitUntil([&] { return fake.calls.size() >= 2; }));
    pump(5);
    EXPECT_EQ(fake.calls, (QStringList{u"SET 184 2500"_s, u"GET 184"_s}));
    EXPECT_EQ(shown(*page, kPositionEstGain), u"LOAD TIMEOUT"_s);

    // Out of range: the message, nothing sent.
    fake.calls.clear();
    type(page->valueField(kInjectionAmplitude), u"70"_s);
    press(kInjectionAmplitude, u"SET"_s);
    pump(20);
    EXPECT_TRUE(fake.calls.isEmpty());
    // The list was not cleared in this test, so one entry also shows that the two earlier SET
    // presses gave no message.
    EXPECT_EQ(messages, QStringList{kFullRange + u" (1200 ms)"_s});
}

// Destroys the page between the SET and its read-back. The waiting work must neither touch the
// dead page nor send the GET.
TEST_F(FocPageFixture, PageGoneDuringTheReadBackIsLeftAlone)
{
    press(kInjectionFrequency, u"SET"_s);
    page.reset();
    // Long enough for the read-back seen in the test above to have happened, had the page
    // survived.
    pump(40);
    EXPECT_EQ(fake.calls, QStringList{u"SET 182 20000"_s});
}

// Checks two exact texts per language role and covers the rest by comparison: the English texts
// must all differ, and no Japanese text may equal an English one.
TEST_F(FocPageFixture, HelpFollowsTheLanguage)
{
    EXPECT_EQ(page->block(kFocEnable)->helpIcon()->message(),
              u"Enables or disables torque/current control. When disabled, the servo uses the legacy duty-control path."_s);
    QStringList english;
    for (const auto &group : {std::vector<int>(std::begin(kSwitches), std::end(kSwitches)),
                              std::vector<int>(std::begin(kNumbers), std::end(kNumbers)),
                              std::vector<int>(std::begin(kDevelopment), std::end(kDevelopment))}) {
        for (int o : group)
            english << page->block(o)->helpIcon()->message();
    }
    EXPECT_EQ(english.size(), 15);
    // removeDuplicates() returns how many entries it removed, so zero means fifteen different
    // texts and no block with another block's help.
    EXPECT_EQ(english.removeDuplicates(), 0);

    page->setHubView(HubView{.isJapanese = true});
    EXPECT_EQ(page->block(kFocEnable)->helpIcon()->message(), u"FOC制御の有効・無効を切り替えます。"_s);
    EXPECT_EQ(page->block(kOutputTorqueLimit)->helpIcon()->message(), u"位置・速度制御中の最大出力軸トルク[N·m]です。"_s);
    for (int o = kCurrentKp; o <= kVoltageLimit; ++o)
        EXPECT_FALSE(english.contains(page->block(o)->helpIcon()->message())) << o;

    // The range message stays in English.
    press(kVoltageLimit, u"SET"_s);
    pump(5);
    EXPECT_EQ(messages, QStringList{u"Enter a value from 0.000 to 32.000. (1200 ms)"_s});
}

// ---------------------------------------------------------------- through the hub

class FocPageOnBus : public ::testing::Test
{
protected:
    FocPageOnBus()
    {
        // The factory gets no parent, which leaves the unique_ptr as sole owner; a Qt parent would
        // delete the page a second time.
        page.reset(createFocSettingPage(PageContext{net.hub, [this](const QString &m, int) { messages << m; }}, nullptr));
        page->setHubView(HubView{.isConnected = true});
        page->show();
    }
    // Valid because createFocSettingPage() builds this type behind the TabPage pointer.
    FocSettingPage &foc() { return static_cast<FocSettingPage &>(*page); }
    void press(int order, const QString &label) { click(foc().block(order)->button(label)); }
    // LOAD, and wait for the answer to replace what the page showed.
    void load(int order)
    {
        const QString before = foc().valueText(order);
        press(order, u"LOAD"_s);
        ASSERT_TRUE(waitUntil([&] { return foc().valueText(order) != before; }));
    }

    // Declared before page, so the hub the page works with is destroyed after it.
    VirtualBusHub net;
    QStringList messages;
    std::unique_ptr<TabPage> page;
};

TEST_F(FocPageOnBus, CurrentKpIsSentInThousandthsAndSaved)
{
    ASSERT_TRUE(net.connected);
    type(foc().valueField(kCurrentKp), u"1.5"_s);
    press(kCurrentKp, u"SET"_s);
    ASSERT_TRUE(net.settle(2));
    // In the first frame 0xB0 is parameter 176 and 0x05DC is 1500. The second carries 0x20, which
    // is 32, the save number of this block.
    EXPECT_EQ(net.frames(), (QList<QByteArray>{frameOf({0x20, 0x05, 0x00, 0x01, 0xB0, 0x05, 0xDC, 0x3C}),
                                               frameOf({0x20, 0x05, 0x00, 0x01, 0x08, 0x00, 0x20, 0x8D})}));
    EXPECT_EQ(net.servo(1).savedParameter(kCurrentKp), 1500);
    EXPECT_TRUE(net.log.contains(u"SET : 20 05 00 01 b0 05 dc 3c"_s));
}

// The refused value must leave the bus untouched, which also means the frames compared later come
// from the second SET alone.
TEST_F(FocPageOnBus, VoltageLimitAboveItsRangeIsRefused)
{
    type(foc().valueField(kVoltageLimit), u"32.001"_s);
    press(kVoltageLimit, u"SET"_s);
    pump(30);
    EXPECT_TRUE(net.frames().isEmpty());
    EXPECT_EQ(messages, QStringList{u"Enter a value from 0.000 to 32.000."_s});

    type(foc().valueField(kVoltageLimit), u"32"_s);
    press(kVoltageLimit, u"SET"_s);
    ASSERT_TRUE(net.settle(2));
    // 0xBE is 190 and 0x7D00 is 32000, the highest value allowed; 0x2B is save number 43.
    EXPECT_EQ(net.frames(), (QList<QByteArray>{frameOf({0x20, 0x05, 0x00, 0x01, 0xBE, 0x7D, 0x00, 0xFC}),
                                               frameOf({0x20, 0x05, 0x00, 0x01, 0x08, 0x00, 0x2B, 0xAD})}));
}

// The servo holds 1250 while the page shows -1.250, and typing -1.25 sends 1250 back, so the sign
// survives a full round.
TEST_F(FocPageOnBus, HallAdvanceShowsTheOppositeSignOfTheServo)
{
    net.servo(1).setParameter(kHallAdvance, 1250);
    load(kHallAdvance);
    EXPECT_EQ(foc().valueText(kHallAdvance), u"-1.250"_s);

    net.servo(1).setParameter(kHallAdvance, 0);
    load(kHallAdvance);
    EXPECT_EQ(foc().valueText(kHallAdvance), u"0.000"_s);

    // Drops the frames of the two loads, so the comparison below sees the SET and its save.
    net.bus.clearWritten();
    type(foc().valueField(kHallAdvance), u"-1.25"_s);
    press(kHallAdvance, u"SET"_s);
    ASSERT_TRUE(net.settle(2));
    EXPECT_EQ(net.frames(), (QList<QByteArray>{frameOf({0x20, 0x05, 0x00, 0x01, 0xB5, 0x04, 0xE2, 0x6C}),
                                               frameOf({0x20, 0x05, 0x00, 0x01, 0x08, 0x00, 0x25, 0xB2})}));
    // The servo was set to 0 above, so 1250 can only come from this SET.
    EXPECT_EQ(net.servo(1).parameter(kHallAdvance), 1250);
}

TEST_F(FocPageOnBus, InjectionFrequencyIsReadBackAfterItsSet)
{
    type(foc().valueField(kInjectionFrequency), u"20"_s);
    press(kInjectionFrequency, u"SET"_s);
    ASSERT_TRUE(net.settle(2));
    // 0xB6 is 182 and 0x4E20 is 20000. The second frame starts with 0x21 instead of 0x20: it reads
    // the same parameter and carries zeros as its value.
    EXPECT_EQ(net.frames(), (QList<QByteArray>{frameOf({0x20, 0x05, 0x00, 0x01, 0xB6, 0x4E, 0x20, 0x82}),
                                               frameOf({0x21, 0x05, 0x00, 0x01, 0xB6, 0x00, 0x00, 0xDB})}));
    // The field holds the typed "20", so the three decimals mark the text that replaced it.
    ASSERT_TRUE(waitUntil([&] { return foc().valueText(kInjectionFrequency) == u"20.000"_s; }));
    EXPECT_EQ(net.servo(1).savedParameter(kInjectionFrequency), 20000);
}

// Selects the servo at address 3, which shows as 0x03 in the fourth byte of the frame. Its
// refusals must reach number fields as text, pass the hall advance sign change unharmed, and leave
// a switch at "---".
TEST_F(FocPageOnBus, ServoWithoutFocAnswersUnsupported)
{
    net.hub._setSelectedServoAddress(3);
    load(kCurrentKp);
    EXPECT_EQ(net.frames().value(0), frameOf({0x21, 0x05, 0x00, 0x03, 0xB0, 0x00, 0x00, 0x0D}));
    EXPECT_EQ(shown(foc(), kCurrentKp), u"Unsupported"_s);
    load(kHallAdvance);
    EXPECT_EQ(shown(foc(), kHallAdvance), u"Unsupported"_s);
    load(kFocEnable);
    EXPECT_EQ(foc().valueText(kFocEnable), u"Unsupported"_s);
    EXPECT_EQ(shown(foc(), kFocEnable), u"---"_s);

    // The FOC servo at ID 1 answers.
    net.hub._setSelectedServoAddress(1);
    load(kFocEnable);
    EXPECT_EQ(shown(foc(), kFocEnable), u"ENABLE"_s);
}
