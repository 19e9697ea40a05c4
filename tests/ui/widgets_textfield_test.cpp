/*
 * Checks how a text field limits what can be typed, first through the static filter alone and then
 * on a shown widget. The filter takes the text before and after an edit and returns what the field
 * should hold. The widget tests send keys, pastes and page updates to the inner line edit and
 * compare its text, cursor and the list of reported changes. The fixture builds its field in
 * make(), which has to run before anything else touches the field.
 */
#include "widgets/zelk_textfield.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QTest>
#include <gtest/gtest.h>

#include <memory>

using zelk::ZelkTextField;
using zelk::ZelkTextFieldOptions;

namespace {

// Default options have no sign, decimal point or range. In this mode the filter strips unwanted
// characters instead of refusing the edit.
ZelkTextFieldOptions digitsOnly()
{
    return {};
}

ZelkTextFieldOptions signedInteger()
{
    ZelkTextFieldOptions options;
    options.allowSigned = true;
    return options;
}

ZelkTextFieldOptions decimal(bool allowSigned = false, int fractionDigits = 3)
{
    ZelkTextFieldOptions options;
    options.allowDecimal = true;
    options.allowSigned = allowSigned;
    options.fractionDigits = fractionDigits;
    return options;
}

// Adds bounds to a mode; std::nullopt leaves that side open. The options come by value, so the
// caller's copy stays as it was.
ZelkTextFieldOptions range(std::optional<int> min, std::optional<int> max, ZelkTextFieldOptions options = {})
{
    options.minValue = min;
    options.maxValue = max;
    return options;
}

// One edit from oldText to newText. A refused edit expects oldText back, a cleaned one expects
// newText without the stripped characters.
struct FilterCase
{
    const char *what;
    ZelkTextFieldOptions options;
    QString oldText;
    QString newText;
    QString expected;
};

TEST(ZelkTextFieldFilter, KeepsCleansOrRefusesEachEdit)
{
    // The range is applied after cleaning: with 1 to 50, "5x0" becomes 50 and passes, while "5x1"
    // becomes 51 and falls back to the old "5". A number too big for an int is refused when there
    // is a range, but digits without a range may be any length shown here.
    const FilterCase cases[] = {
        // Decimal: the whole text must be a number with at most fractionDigits decimals.
        {"third decimal", decimal(), u"1.23"_qs, u"1.234"_qs, u"1.234"_qs},
        {"fourth decimal refused", decimal(), u"1.234"_qs, u"1.2345"_qs, u"1.234"_qs},
        {"fewer fraction digits", decimal(false, 1), u"1.2"_qs, u"1.23"_qs, u"1.2"_qs},
        {"no fraction digits still allows the point", decimal(false, 0), u"5"_qs, u"5."_qs, u"5."_qs},
        {"trailing point", decimal(), u"1"_qs, u"1."_qs, u"1."_qs},
        {"lone point", decimal(), QString(), u"."_qs, u"."_qs},
        {"second point refused", decimal(), u"1.2"_qs, u"1.2."_qs, u"1.2"_qs},
        {"letter refused", decimal(), u"1.2"_qs, u"1.2a"_qs, u"1.2"_qs},
        {"minus refused when unsigned", decimal(), QString(), u"-"_qs, QString()},
        {"lone minus when signed", decimal(true), QString(), u"-"_qs, u"-"_qs},
        {"minus and point when signed", decimal(true), u"-"_qs, u"-."_qs, u"-."_qs},
        {"minus only in front", decimal(true), u"12"_qs, u"1-2"_qs, u"12"_qs},
        {"double minus refused", decimal(true), u"-"_qs, u"--"_qs, u"-"_qs},
        {"full-width digit refused", decimal(), u"1"_qs, u"1２"_qs, u"1"_qs},
        {"line break refused", decimal(), u"1"_qs, u"1\n"_qs, u"1"_qs},
        // Signed integer: an optional leading minus and digits.
        {"signed lone minus", signedInteger(), QString(), u"-"_qs, u"-"_qs},
        {"signed number", signedInteger(), u"-1"_qs, u"-12"_qs, u"-12"_qs},
        {"signed refuses point", signedInteger(), u"1"_qs, u"1."_qs, u"1"_qs},
        {"signed refuses inner minus", signedInteger(), u"12"_qs, u"1-2"_qs, u"12"_qs},
        // Digits only: everything else is removed, the edit itself is kept.
        {"pasted text cleaned", digitsOnly(), QString(), u"-12a"_qs, u"12"_qs},
        {"blank removed", digitsOnly(), u"12"_qs, u"1 2"_qs, u"12"_qs},
        {"only letters leave nothing", digitsOnly(), QString(), u"abc"_qs, QString()},
        {"placeholder overtyped", digitsOnly(), u"---"_qs, u"---5"_qs, u"5"_qs},
        {"long numbers without a range", digitsOnly(), QString(), u"123456789012345678901234"_qs,
         u"123456789012345678901234"_qs},
        // Range: empty passes, a non-integer or an integer outside is refused.
        {"range refuses below", range(1, 50), QString(), u"0"_qs, QString()},
        {"range refuses above", range(1, 50), u"5"_qs, u"51"_qs, u"5"_qs},
        {"range accepts inside", range(1, 50), QString(), u"5"_qs, u"5"_qs},
        {"range accepts the bounds", range(1, 50), u"5"_qs, u"50"_qs, u"50"_qs},
        {"range accepts empty", range(1, 50), u"5"_qs, QString(), QString()},
        {"range leading zero", range(1, 50), u"5"_qs, u"05"_qs, u"05"_qs},
        {"range checks the cleaned text", range(1, 50), u"5"_qs, u"5x0"_qs, u"50"_qs},
        {"range refuses after cleaning", range(1, 50), u"5"_qs, u"5x1"_qs, u"5"_qs},
        {"range only a minimum", range(10, std::nullopt), u"1"_qs, u"19999"_qs, u"19999"_qs},
        {"range only a maximum", range(std::nullopt, 10), u"1"_qs, u"11"_qs, u"1"_qs},
        {"range overflow refused", range(std::nullopt, 50), u"5"_qs, u"99999999999999999999"_qs, u"5"_qs},
        {"range refuses a lone minus", range(-10, 10, signedInteger()), QString(), u"-"_qs, QString()},
        {"range negative inside", range(-10, 10, signedInteger()), u"-"_qs, u"-5"_qs, u"-5"_qs},
        {"range negative below", range(-10, 10, signedInteger()), u"-1"_qs, u"-11"_qs, u"-1"_qs},
        {"range refuses a decimal", range(1, 50, decimal()), u"1"_qs, u"1."_qs, u"1"_qs},
    };
    for (const FilterCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Compared as std::string so that a failure prints readable text.
        EXPECT_EQ(ZelkTextField::filterEdit(c.oldText, c.newText, c.options).toStdString(), c.expected.toStdString());
    }
}

TEST(ZelkTextFieldFilter, OffersTheKeyboardForTheInput)
{
    EXPECT_EQ(ZelkTextField::inputHintsFor(digitsOnly()), Qt::ImhDigitsOnly);
    // A signed integer needs a minus key, which a digits-only keyboard may not offer, so it shares
    // the hint with decimals.
    EXPECT_EQ(ZelkTextField::inputHintsFor(signedInteger()), Qt::ImhFormattedNumbersOnly);
    EXPECT_EQ(ZelkTextField::inputHintsFor(decimal()), Qt::ImhFormattedNumbersOnly);
}

// A shown field with the keyboard focus, recording what the page is told.
class ZelkTextFieldTest : public ::testing::Test
{
protected:
    void make(const QString &value, const ZelkTextFieldOptions &options)
    {
        field = std::make_unique<ZelkTextField>(
            value, [this](const QString &text) { changes.append(text); }, 140, options);
        field->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(field.get()));
        // Key events and focus behave as for a user only in an active window, so activation comes
        // before setFocus().
        field->activateWindow();
        edit()->setFocus();
        // The cursor goes to the end, so typed keys append to the starting value.
        edit()->setCursorPosition(static_cast<int>(value.size()));
    }

    // Valid only after make(), as field is null until then.
    QLineEdit *edit() const { return field->lineEdit(); }

    std::unique_ptr<ZelkTextField> field;
    // Reported texts in order. Refused edits and updates from the page must add nothing here.
    QStringList changes;
};

TEST_F(ZelkTextFieldTest, TypingAFourthDecimalKeepsThreeAndTellsThePageNothing)
{
    make(u"1.23"_qs, decimal());
    // The keys arrive one at a time: 4 gives "1.234" and is reported, then 5 would give "1.2345"
    // and is refused without a report.
    QTest::keyClicks(edit(), u"45"_qs);
    EXPECT_EQ(field->text(), u"1.234"_qs);
    EXPECT_EQ(edit()->cursorPosition(), 5);
    EXPECT_EQ(changes, QStringList{u"1.234"_qs});
}

TEST_F(ZelkTextFieldTest, SignedDecimalTakesALoneMinusAndMinusPoint)
{
    make(QString(), decimal(true));
    // The first two keys are accepted and reported; the third would give "-.-", which is refused
    // as a whole.
    QTest::keyClicks(edit(), u"-.-"_qs);
    EXPECT_EQ(field->text(), u"-."_qs);
    EXPECT_EQ(changes, (QStringList{u"-"_qs, u"-."_qs}));
}

TEST_F(ZelkTextFieldTest, PastedTextIsCleanedToDigits)
{
    make(QString(), digitsOnly());
    QApplication::clipboard()->setText(u"-12a"_qs);
    // A paste is a single edit, so the cleaned result is reported once and the cursor ends behind
    // "12", not at the raw length of 4.
    edit()->paste();
    EXPECT_EQ(field->text(), u"12"_qs);
    EXPECT_EQ(edit()->cursorPosition(), 2);
    EXPECT_EQ(changes, QStringList{u"12"_qs});

    // Cleaning keeps the cursor behind the digits it stood behind.
    edit()->setCursorPosition(1);
    QApplication::clipboard()->setText(u"x3y"_qs);
    // The raw text would be "1x3y2" with the cursor at 4. Two characters before the cursor are
    // stripped, so it lands at 2, behind the 3.
    QTest::keyClick(edit(), Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(field->text(), u"132"_qs);
    EXPECT_EQ(edit()->cursorPosition(), 2);
}

TEST_F(ZelkTextFieldTest, RangeFieldRefusesOutsideValuesWhileTypingAndDeleting)
{
    make(QString(), range(1, 50));
    QTest::keyClicks(edit(), u"0"_qs);
    EXPECT_EQ(field->text(), QString());
    // The 5 is in range and stays; the 1 would make 51 and is refused.
    QTest::keyClicks(edit(), u"51"_qs);
    EXPECT_EQ(field->text(), u"5"_qs);
    // Emptying the field is allowed although the range starts at 1, and it is reported as an empty
    // string.
    QTest::keyClick(edit(), Qt::Key_Backspace);
    EXPECT_EQ(field->text(), QString());
    EXPECT_EQ(changes, (QStringList{u"5"_qs, QString()}));

    // Deleting the 1 of "10" would leave 0: refused, text and cursor stay.
    QTest::keyClicks(edit(), u"10"_qs);
    edit()->setCursorPosition(1);
    QTest::keyClick(edit(), Qt::Key_Backspace);
    EXPECT_EQ(field->text(), u"10"_qs);
    // A plain backspace would have moved the cursor to 0, so a refusal has to restore the cursor
    // as well as the text.
    EXPECT_EQ(edit()->cursorPosition(), 1);
}

TEST_F(ZelkTextFieldTest, ReplacingTheValueFromThePageDoesNotReportAnEdit)
{
    make(u"---"_qs, digitsOnly());
    // Digits-only filtering would leave nothing of this text, so it shows that update() bypasses
    // the filter.
    field->update(u"LOAD TIMEOUT"_qs);
    EXPECT_EQ(field->text(), u"LOAD TIMEOUT"_qs);
    field->update(u"-5"_qs);
    EXPECT_EQ(field->text(), u"-5"_qs) << "the page's text is shown as given, not filtered";
    EXPECT_EQ(edit()->cursorPosition(), 2);
    EXPECT_TRUE(changes.isEmpty());

    // The user's next edit goes through the filter and is reported.
    edit()->selectAll();
    // The selection makes 7 replace the whole text. Typed at the end instead, it would give "-57",
    // cleaned to "57".
    QTest::keyClicks(edit(), u"7"_qs);
    EXPECT_EQ(field->text(), u"7"_qs);
    EXPECT_EQ(changes, QStringList{u"7"_qs});
}

TEST_F(ZelkTextFieldTest, RedrawsWithAnUnchangedValueLeaveTheEditingAlone)
{
    make(u"12"_qs, digitsOnly());
    QTest::keyClicks(edit(), u"3"_qs);
    // A cursor away from the end acts as a probe: setting the text again would move it, even if
    // the text stayed equal.
    edit()->setCursorPosition(1);

    // The page has not stored the edit yet: same value as before.
    field->update(u"12"_qs);
    EXPECT_EQ(field->text(), u"123"_qs);
    // The page stored it: the value is what the field already shows.
    field->update(u"123"_qs);
    EXPECT_EQ(field->text(), u"123"_qs);
    EXPECT_EQ(edit()->cursorPosition(), 1);

    // A new value from the servo replaces it.
    field->update(u"40"_qs);
    EXPECT_EQ(field->text(), u"40"_qs);
    // Only the typed 3 was reported, although the field has since been changed to 40 by the page.
    EXPECT_EQ(changes, QStringList{u"123"_qs});
}

TEST_F(ZelkTextFieldTest, AssistiveTechnologyReadsItsLabelAsNameAndItsTextAsValue)
{
    make(u"---"_qs, digitsOnly());
    field->setLabel(u"HOLDING GAIN"_qs);
    // The interface is fetched once and reused, so the checks after typing and after update() show
    // that it reads the field's current text.
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(edit());
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->role(), QAccessible::EditableText);
    // The name must stay the label whatever the field holds, including a placeholder or an error
    // text, which count as its value.
    const auto check = [&](const QString &value) {
        EXPECT_EQ(accessible->text(QAccessible::Name), u"HOLDING GAIN"_qs);
        EXPECT_EQ(accessible->text(QAccessible::Value), value);
    };
    check(u"---"_qs);
    edit()->selectAll();
    QTest::keyClicks(edit(), u"9"_qs);
    check(u"9"_qs);
    field->update(u"LOAD TIMEOUT"_qs);
    check(u"LOAD TIMEOUT"_qs);
}

} // namespace
