/*
 * Tests the page for four gains, where arrow buttons change a value and try it on the servo at
 * once, while SET sends it and then saves it. Text reaches a field by typing or through a stream
 * per gain, so a reading made elsewhere updates the page too. The first fixture feeds those
 * streams by hand and records the calls of fake operations. The second goes through the hub and
 * compares the bytes on a virtual bus with the values the servo holds and has saved.
 */
#include "pages/gain_setting_page.h"
#include "pages/page_factories.h"
#include "setting_page_test_support.h"
#include "widgets/zelk_help.h"
#include "widgets/zelk_textfield.h"

#include <QLineEdit>

#include <limits>
#include <memory>

using namespace zelk;
using namespace zelk::test;

namespace {

// These are both the page's block numbers and the parameter numbers on the bus, where 22 appears
// as 0x16 and 26 as 0x1A. BOOST ranges over 16 bits, -32768 to 32767, and the other three over
// -128 to 127.
constexpr int kHolding = 22;
constexpr int kInteger = 23;
constexpr int kDamping = 24;
constexpr int kBoost = 26;

// The page on fake operations and streams of its own.
class GainPageFixture : public ::testing::Test
{
protected:
    GainPageFixture()
    {
        // The page receives pointers to the streams and listens to them for as long as it lives.
        page = std::make_unique<InputSettingPage>(
            fake.ops(), TextStreams{{kHolding, &holding}, {kInteger, &integer}, {kDamping, &damping}, {kBoost, &boost}},
            [this](const QString &message, int durationMs) {
                messages << message;
                durations << durationMs;
            });
        page->setHubView(HubView{});
        page->resize(980, 640);
        page->show();
    }

    void press(int order, const QString &label) { click(page->block(order)->button(label)); }
    // Goes through key events, so the field's input rules apply. arrive() bypasses them, which the
    // placeholder and out-of-range negative rows need.
    void type(int order, const QString &text)
    {
        QLineEdit *edit = page->valueField(order)->lineEdit();
        edit->selectAll();
        QTest::keyClick(edit, Qt::Key_Delete);
        QTest::keyClicks(edit, text);
    }
    // Sets the field the way a reply does (the field itself takes digits only).
    void arrive(int order, const QString &text)
    {
        const std::map<int, BroadcastStream<QString> *> streams{
            {kHolding, &holding}, {kInteger, &integer}, {kDamping, &damping}, {kBoost, &boost}};
        // at() throws for an order outside the four gains, so a wrong number in a table fails
        // loudly. The text is in the field when add() returns, and callers read or press without
        // waiting.
        streams.at(order)->add(text);
    }

    // Streams and operations come before page and therefore outlive it, so the page can still
    // leave the streams while it is destroyed.
    BroadcastStream<QString> holding, integer, damping, boost;
    FakeSettingOps fake;
    QStringList messages;
    QList<int> durations;
    std::unique_ptr<InputSettingPage> page;
};

} // namespace

// Decimals and trailing letters make the whole text invalid instead of being cut off. Parsing
// accepts numbers far outside a gain's range, because the range is judged later and differently: a
// step clamps, SET refuses.
TEST(GainValueRules, FieldTextAsValue)
{
    const struct
    {
        const char *text;
        std::optional<qint64> value;
    } cases[] = {
        {"12", 12}, {" -5 ", -5}, {"0", 0}, {"-32768", -32768}, {"", std::nullopt}, {"   ", std::nullopt},
        {"---", std::nullopt}, {"Unsupported", std::nullopt}, {"LOAD TIMEOUT", std::nullopt},
        {"1.5", std::nullopt}, {"12a", std::nullopt},
        // Beyond 32 bits it is still a number (refused by the range), and beyond 64 bits it saturates.
        {"99999999999", 99999999999LL}, {"99999999999999999999999", std::numeric_limits<qint64>::max()},
    };
    for (const auto &c : cases)
        EXPECT_EQ(InputSettingPage::_tryParseEditableValue(QString::fromUtf8(c.text)), c.value) << c.text;
}

// One arrow steps by 1 and two arrows by 10. From 126, two arrows up give 136, which is brought
// down to 127; from 7, two arrows down give -3. The result replaces the field's text and is sent
// with no WRITE after it, even if the value did not change, as with 127 stepped up.
TEST_F(GainPageFixture, StepsClampToTheBlockRangeAndSendWithoutSaving)
{
    const struct
    {
        int order;
        const char *start;
        // UTF-16 text, because the button labels are arrows.
        const char16_t *button;
        const char *shown;
    } cases[] = {
        {kHolding, "126", u"↑↑", "127"},
        {kHolding, "-5", u"↑", "-4"},
        {kHolding, "-120", u"↓↓", "-128"},
        {kHolding, "127", u"↑", "127"},
        {kDamping, "0", u"↓", "-1"},
        {kDamping, "-128", u"↓", "-128"},
        {kInteger, "120", u"↑↑", "127"},
        {kInteger, "7", u"↓↓", "-3"},
        {kBoost, "-32763", u"↓↓", "-32768"},
        {kBoost, "32767", u"↑↑", "32767"},
        {kBoost, "200", u"↑↑", "210"},
        // The step is added first, then the sum is brought into the range: a value above the top
        // stepped down still gives the top.
        {kBoost, "40000", u"↓", "32767"},
        {kBoost, "32768", u"↓", "32767"},
        {kBoost, "32777", u"↓↓", "32767"},
        {kBoost, "32778", u"↓↓", "32767"},
        {kHolding, "130", u"↓", "127"},
        {kHolding, "99999999999", u"↓", "127"},
        {kBoost, "2147483648", u"↑", "32767"},
        // Below the bottom, stepped up, gives the bottom.
        {kHolding, "-200", u"↑↑", "-128"},
        {kBoost, "-32778", u"↑↑", "-32768"},
        // Sums beyond 64 bits saturate instead of wrapping round to the other end.
        {kBoost, "99999999999999999999999", u"↑↑", "32767"},
        {kBoost, "9223372036854775800", u"↑↑", "32767"},
        {kHolding, "-99999999999999999999999", u"↓↓", "-128"},
        {kHolding, "-9223372036854775800", u"↓↓", "-128"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.start);
        fake.calls.clear();
        // The start values arrive by stream, since several of them could not be typed into the
        // field.
        arrive(c.order, QString::fromUtf8(c.start));
        press(c.order, QString::fromUtf16(c.button));
        // Leaves time for a WRITE that should not come; the comparison with a single SET would
        // then fail.
        pump(20);
        EXPECT_EQ(page->valueText(c.order), QString::fromUtf8(c.shown));
        EXPECT_EQ(page->valueField(c.order)->text(), QString::fromUtf8(c.shown));
        EXPECT_EQ(fake.calls, QStringList{QStringLiteral("SET %1 %2").arg(c.order).arg(QString::fromUtf8(c.shown))});
    }
}

// Presses the four step buttons and SET on four texts that are no number. The text has to stay as
// it is: counting from zero instead would send the servo a gain nobody entered.
TEST_F(GainPageFixture, StepsAndSetDoNothingWithoutAValue)
{
    for (const char *text : {"---", "LOAD TIMEOUT", "Unsupported", ""}) {
        arrive(kHolding, QString::fromUtf8(text));
        for (const char16_t *label : {u"↓↓", u"↓", u"↑", u"↑↑", u"SET"})
            press(kHolding, QString::fromUtf16(label));
        pump(20);
        EXPECT_EQ(page->valueText(kHolding), QString::fromUtf8(text));
    }
    // Checked once after the loop, as the list is not cleared in between and a call from any press
    // would still be in it.
    EXPECT_TRUE(fake.calls.isEmpty()) << fake.calls.join(u", ").toStdString();
}

// SET sends the value and then a WRITE with the block's own save number, which is the parameter
// number less 12: 22 saves as 10 and 26 as 14. The limits 127 and 32767 must pass.
TEST_F(GainPageFixture, SetSendsTheTypedValueThenSavesWithTheBlockLabel)
{
    const struct
    {
        int order;
        const char *typed;
        int label;
    } cases[] = {
        {kHolding, "45", 10},
        {kDamping, "12", 12},
        {kInteger, "3", 11},
        {kBoost, "1000", 14},
        {kHolding, "127", 10},
        {kBoost, "32767", 14},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.typed);
        fake.calls.clear();
        type(c.order, QString::fromUtf8(c.typed));
        EXPECT_EQ(page->valueText(c.order), QString::fromUtf8(c.typed));
        press(c.order, QStringLiteral("SET"));
        // The WRITE follows the SET asynchronously, so the test waits for the pair before
        // comparing order and content.
        ASSERT_TRUE(waitUntil([&] { return fake.calls.size() == 2; }));
        EXPECT_EQ(fake.calls, (QStringList{QStringLiteral("SET %1 %2").arg(c.order).arg(QString::fromUtf8(c.typed)),
                                           QStringLiteral("WRITE %1").arg(c.label)}));
    }
}

// A typed value out of range is refused, where a step would clamp it: 40000 in BOOST gives a
// message here but 32767 after a step down. The typed text stays in the field to be corrected.
TEST_F(GainPageFixture, SetRefusesATypedValueOutsideTheGainsRange)
{
    const struct
    {
        int order;
        const char *typed;
        const char *message;
    } cases[] = {
        {kHolding, "999", "Enter a value from -128 to 127."},
        {kDamping, "128", "Enter a value from -128 to 127."},
        {kInteger, "2147483648", "Enter a value from -128 to 127."},
        {kBoost, "40000", "Enter a value from -32768 to 32767."},
        {kBoost, "99999999999999999999999", "Enter a value from -32768 to 32767."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.typed);
        messages.clear();
        // The largest number does not fit 64 bits. Parsing saturates it, so it still counts as a
        // number and is refused by the range like the others.
        type(c.order, QString::fromUtf8(c.typed));
        press(c.order, QStringLiteral("SET"));
        pump(20);
        EXPECT_TRUE(fake.calls.isEmpty()) << fake.calls.join(u", ").toStdString();
        EXPECT_EQ(messages, QStringList{QString::fromUtf8(c.message)});
        EXPECT_EQ(page->valueText(c.order), QString::fromUtf8(c.typed));
    }
    // value(0) gives 0 for an empty list instead of stopping the program, so a missing message
    // shows as a plain failure.
    EXPECT_EQ(durations.value(0), 1200);
}

// A missing answer becomes "LOAD TIMEOUT", while a refusal by the servo arrives as the text
// "Unsupported" and is shown as it came.
TEST_F(GainPageFixture, LoadShowsTheAnswerOrWhyThereIsNone)
{
    const struct
    {
        int order;
        std::optional<QString> answer;
        const char *shown;
    } cases[] = {
        {kHolding, QStringLiteral("-5"), "-5"},
        {kDamping, QStringLiteral("30"), "30"},
        {kInteger, QStringLiteral("Unsupported"), "Unsupported"},
        {kBoost, std::nullopt, "LOAD TIMEOUT"},
    };
    for (const auto &c : cases) {
        fake.answers[c.order] = c.answer;
        fake.calls.clear();
        press(c.order, QStringLiteral("LOAD"));
        pump(10);
        EXPECT_EQ(fake.calls, QStringList{QStringLiteral("GET %1").arg(c.order)});
        EXPECT_EQ(page->valueText(c.order), QString::fromUtf8(c.shown));
        EXPECT_EQ(page->valueField(c.order)->text(), QString::fromUtf8(c.shown));
    }
}

// Exceptions from the port must stay inside the page's button handling. A failed LOAD looks like a
// servo that did not answer, and a failed SET leaves a line in the log.
TEST_F(GainPageFixture, PortFailuresAreShownAsNoAnswerOrLogged)
{
    QStringList log;
    setLogSink([&](const QString &line) { log << line; });
    FakeSettingOps failing;
    // Set before ops() is taken, so the operations handed out come from a fake that already fails
    // its writes.
    failing.failWrites = true;
    SettingOps ops = failing.ops();
    // The lambda has no co_await or co_return, so it is a plain function and throws during the
    // call itself, before there is a task to await. The page has to catch that case too.
    ops.readParameter = [](int) -> QCoro::Task<std::optional<QString>> { throw SerialError("write failed"); };
    BroadcastStream<QString> stream;
    // Declared after the stream and the operations it uses, so it is destroyed before them.
    InputSettingPage broken(ops, TextStreams{{kHolding, &stream}});
    broken.setHubView(HubView{});

    click(broken.block(kHolding)->button(QStringLiteral("LOAD")));
    pump(10);
    EXPECT_EQ(broken.valueText(kHolding), QStringLiteral("LOAD TIMEOUT"));

    // Puts a number back in the field: with "LOAD TIMEOUT" in it, SET would do nothing and the
    // failing write would not be reached.
    stream.add(QStringLiteral("5"));
    click(broken.block(kHolding)->button(QStringLiteral("SET")));
    pump(10);
    // The sink holds a reference to the local list, so it has to be removed before the test ends,
    // or a later log line would write to a dead object.
    setLogSink({});
    EXPECT_TRUE(log.contains(QStringLiteral("SET failed: write failed"))) << log.join(u'\n').toStdString();
}

// Gives each stream a different number, so a mix-up between two fields would show.
TEST_F(GainPageFixture, EachStreamFeedsItsOwnFieldUntilThePageIsGone)
{
    holding.add(QStringLiteral("41"));
    integer.add(QStringLiteral("21"));
    damping.add(QStringLiteral("31"));
    boost.add(QStringLiteral("-11"));
    EXPECT_EQ(page->valueText(kHolding), QStringLiteral("41"));
    EXPECT_EQ(page->valueText(kInteger), QStringLiteral("21"));
    EXPECT_EQ(page->valueText(kDamping), QStringLiteral("31"));
    EXPECT_EQ(page->valueField(kBoost)->text(), QStringLiteral("-11"));

    page.reset();
    for (auto *stream : {&holding, &integer, &damping, &boost})
        EXPECT_EQ(stream->listenerCount(), 0u);
    // Sends to a stream whose page is gone; it must find no listener left that points into the
    // destroyed page.
    holding.add(QStringLiteral("1"));
}

TEST_F(GainPageFixture, HelpFollowsTheLanguage)
{
    // The same icon is kept across the language changes, so its message must be updated in place.
    ZelkHelpIcon *help = page->block(kHolding)->helpIcon();
    EXPECT_EQ(help->message(), QStringLiteral("Sets how strongly the servo returns to the commanded position. Higher "
                                              "values increase holding force, but excessive gain can cause hunting."));
    // Filled in the order holding, damping, integer, boost. The later loop counts through it in
    // that order, and english[3] is the text for boost.
    QStringList english;
    for (int o : {kHolding, kDamping, kInteger, kBoost})
        english << page->block(o)->helpIcon()->message();

    page->setHubView(HubView{.isJapanese = true});
    EXPECT_EQ(help->message(), QStringLiteral("指示に対してどれだけ強く目標位置へ戻そうとするかを決めるゲインです。"
                                              "大きいほど保持力が強くなりますが、大きすぎるとハンチングしやすくなります。"));
    for (int i = 0; int o : {kHolding, kDamping, kInteger, kBoost})
        EXPECT_NE(page->block(o)->helpIcon()->message(), english[i++]);
    // Titles and buttons stay in English.
    EXPECT_EQ(page->block(kBoost)->title(), QStringLiteral("BOOST"));
    EXPECT_NE(page->block(kBoost)->button(QStringLiteral("LOAD")), nullptr);

    page->setHubView(HubView{});
    EXPECT_EQ(page->block(kBoost)->helpIcon()->message(), english[3]);
}

// ---------------------------------------------------------------- through the hub

class GainPageOnBus : public ::testing::Test
{
protected:
    GainPageOnBus()
    {
        page.reset(createGainSettingPage(PageContext{net.hub, {}}, nullptr));
        page->setHubView(HubView{.isConnected = true});
        page->show();
    }
    InputSettingPage &gain() { return static_cast<InputSettingPage &>(*page); }
    void press(int order, const QString &label) { click(gain().block(order)->button(label)); }

    VirtualBusHub net;
    std::unique_ptr<TabPage> page;
};

// The step from 126 reaches the servo as 127, while its saved value stays at the 40 it had before.
TEST_F(GainPageOnBus, StepTriesTheValueOnTheServoWithoutSavingIt)
{
    ASSERT_TRUE(net.connected);
    QLineEdit *edit = gain().valueField(kHolding)->lineEdit();
    edit->selectAll();
    QTest::keyClicks(edit, QStringLiteral("126"));
    press(kHolding, QStringLiteral("↑↑"));
    ASSERT_TRUE(net.settle(1));
    pump(30);
    // 0x16 is parameter 22. The value 127 stands as 0x7F in the first of the two value bytes, with
    // the second zero.
    EXPECT_EQ(net.frames(), QList<QByteArray>{frameOf({0x20, 0x05, 0x00, 0x01, 0x16, 0x7F, 0x00, 0xBE})});
    EXPECT_EQ(gain().valueText(kHolding), QStringLiteral("127"));
    EXPECT_EQ(net.servo(1).parameter(kHolding), 127);
    EXPECT_EQ(net.servo(1).savedParameter(kHolding), 40);
    EXPECT_TRUE(net.log.contains(QStringLiteral("SET : 20 05 00 01 16 7f 00 be")));
}

TEST_F(GainPageOnBus, LoadThenStepBoostToItsMinimum)
{
    net.servo(1).setParameter(kBoost, -32763);
    press(kBoost, QStringLiteral("LOAD"));
    // LOAD has to finish before the step, which works on the text in the field and would do
    // nothing on "---".
    ASSERT_TRUE(waitUntil([&] { return gain().valueText(kBoost) != QStringLiteral("---"); }));
    EXPECT_EQ(gain().valueText(kBoost), QStringLiteral("-32763"));

    press(kBoost, QStringLiteral("↓↓"));
    ASSERT_TRUE(net.settle(2));
    // Frame 0 is the read from LOAD, so the step is frame 1. From -32763, ten less is -32773,
    // which is clamped to -32768 and sent as 0x8000. BOOST fills both value bytes, unlike the
    // other gain frames here.
    EXPECT_EQ(net.frames().value(1), frameOf({0x20, 0x05, 0x00, 0x01, 0x1A, 0x80, 0x00, 0x84}));
    EXPECT_EQ(gain().valueText(kBoost), QStringLiteral("-32768"));
}

TEST_F(GainPageOnBus, SetSendsThenSavesTheGroup)
{
    QLineEdit *edit = gain().valueField(kHolding)->lineEdit();
    edit->selectAll();
    QTest::keyClicks(edit, QStringLiteral("45"));
    press(kHolding, QStringLiteral("SET"));
    ASSERT_TRUE(net.settle(2));
    // 0x2D is 45, and 0x0A in the second frame is 10, the save number for this gain.
    EXPECT_EQ(net.frames(), (QList<QByteArray>{frameOf({0x20, 0x05, 0x00, 0x01, 0x16, 0x2D, 0x00, 0x58}),
                                               frameOf({0x20, 0x05, 0x00, 0x01, 0x08, 0x00, 0x0A, 0xD0})}));
    EXPECT_EQ(net.servo(1).savedParameter(kHolding), 45);
}

// The read is made on the hub and not by the page's own LOAD, so the new text can only arrive by
// the stream. The holding field stays at "---" because its stream received nothing.
TEST_F(GainPageOnBus, AReadByAnotherPageUpdatesTheField)
{
    EXPECT_EQ(runTask(net.hub.readParameter(kInteger)), std::optional<QString>(QStringLiteral("20")));
    EXPECT_EQ(gain().valueText(kInteger), QStringLiteral("20"));
    EXPECT_EQ(gain().valueText(kHolding), QStringLiteral("---"));
}

TEST_F(GainPageOnBus, LoadShowsUnsupportedAndTimeout)
{
    net.servo(1).setSupported(kDamping, false);
    press(kDamping, QStringLiteral("LOAD"));
    ASSERT_TRUE(waitUntil([&] { return gain().valueText(kDamping) != QStringLiteral("---"); }));
    EXPECT_EQ(gain().valueText(kDamping), QStringLiteral("Unsupported"));

    // With the connection gone there is no reply to wait for, and LOAD still has to end with a
    // text. The holding field has not been loaded yet, so leaving "---" marks the end of the
    // attempt.
    net.hub._disconnect();
    press(kHolding, QStringLiteral("LOAD"));
    ASSERT_TRUE(waitUntil([&] { return gain().valueText(kHolding) != QStringLiteral("---"); }));
    EXPECT_EQ(gain().valueText(kHolding), QStringLiteral("LOAD TIMEOUT"));
}
