// What a screen-reader or keyboard user meets in the window: fields named by their rows, a message
// bar that speaks, visible keyboard focus, and a window that looks the same in both languages.

#include "home_page.h"
#include "hub/home_page_state.h"
#include "my_app.h"
#include "snack_bar.h"
#include "support/coro_test.h"
#include "support/fake_serial_port.h"
#include "widgets/zelk_button.h"
#include "widgets/zelk_help.h"
#include "widgets/zelk_outline.h"
#include "widgets/zelk_selectbox.h"
#include "widgets/zelk_textfield.h"
#include "widgets/zelk_tooltip.h"

#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QRawFont>
#include <QStyle>
#include <QTabBar>
#include <QTest>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

using namespace zelk;
using namespace zelk::test;
using namespace Qt::StringLiterals;

namespace {

// Members are built in declaration order, so the port provider exists before the hub that points
// to it and the hub before the window that refers to it; destruction runs the other way.
// Reordering them would leave a dangling reference.
class WindowFixture : public ::testing::Test
{
protected:
    WindowFixture()
    {
        window.resize(980, 740);
        window.show();
    }

    FakePortProvider provider;
    HomePageState hub{&provider};
    HomePage window{hub};
};

// The application's theme for the length of a test; the suite's other tests run without it.
class ThemedWindow : public ::testing::Test
{
protected:
    // The initialisers copy the font, palette, style sheet and style name before the body applies
    // the theme, or the destructor would restore the theme itself. The window is a pointer for the
    // same reason: a plain member would be built before the body runs, and so without the theme.
    ThemedWindow()
        : _font(QApplication::font())
        , _palette(QApplication::palette())
        , _styleSheet(qApp->styleSheet())
        , _style(QApplication::style()->name())
    {
        applyMyAppTheme(*qApp);
        window = std::make_unique<HomePage>(hub);
        window->resize(980, 740);
        window->show();
    }
    ~ThemedWindow() override
    {
        // The window goes first, while its theme still stands and the hub it refers to is alive.
        // The palette follows the style because switching the application style can reset the
        // palette.
        window.reset();
        qApp->setStyleSheet(_styleSheet);
        QApplication::setStyle(_style);
        QApplication::setPalette(_palette);
        QApplication::setFont(_font);
    }

    FakePortProvider provider;
    HomePageState hub{&provider};
    std::unique_ptr<HomePage> window;

private:
    QFont _font;
    QPalette _palette;
    QString _styleSheet;
    // Kept by name: QApplication owns its style object and deletes it when another is set, so a
    // saved pointer would dangle.
    QString _style;
};

QImage grabbed(QWidget *widget)
{
    // Renders the widget with its children, then converts to one pixel format so that colours
    // compare alike whatever the pixmap used.
    return widget->grab().toImage().convertToFormat(QImage::Format_ARGB32);
}

bool hasColour(const QImage &image, QRgb colour)
{
    // One exact match is enough. The mask drops alpha, so 0xFF102030 equals 0x00102030, while an
    // edge pixel blended with its background does not count.
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if ((image.pixel(x, y) & 0xFFFFFF) == (colour & 0xFFFFFF))
                return true;
    return false;
}

} // namespace

TEST_F(WindowFixture, EveryTextFieldIsNamedByItsRowOrBlockNeverByItsContent)
{
    const QStringList expected{
        // BASIC SETTING
        u"Current ID"_s, u"Current Sub ID"_s, u"Target ID"_s, u"Target Sub ID"_s, u"NEUTRAL step"_s, u"+ TRAVEL step"_s, u"- TRAVEL step"_s,
        // GAIN SETTING
        u"HOLDING GAIN"_s, u"DAMPING GAIN"_s, u"INTEGER GAIN"_s, u"BOOST"_s,
        // MODE SETTING
        u"ALARM LEVEL"_s, u"ALARM DELAY"_s, u"INTERPOLATE MODE"_s, u"PWM MODE"_s,
        // FOC SETTING
        u"CURRENT KP"_s, u"CURRENT KI"_s, u"NOMINAL CURRENT"_s, u"CURRENT LIMIT"_s, u"HALL ADVANCE"_s, u"SPEED KP"_s, u"SPEED KI"_s,
        u"OUTPUT TORQUE LIMIT"_s, u"VOLTAGE LIMIT"_s, u"INJECTION FREQUENCY"_s, u"INJECTION AMPLITUDE"_s, u"POSITION EST. GAIN"_s};
    QStringList names;
    for (int tab = 0; tab < 4; ++tab) {
        for (ZelkTextField *field : window.page(tab)->findChildren<ZelkTextField *>()) {
            // The inner line edit is asked, not the wrapper around it, since that is the widget
            // which takes the keyboard focus.
            QAccessibleInterface *a = QAccessible::queryAccessibleInterface(field->lineEdit());
            ASSERT_NE(a, nullptr);
            EXPECT_EQ(a->role(), QAccessible::EditableText);
            // The content belongs in the value, so that it need not stand in for the name.
            EXPECT_EQ(a->text(QAccessible::Value), field->text());
            names << a->text(QAccessible::Name);
        }
    }
    // 7 + 4 + 4 + 12 names over the four tabs. A new field changes this count and the list above.
    EXPECT_EQ(names.size(), 27);
    // Both lists are sorted because findChildren follows the object tree, not the layout.
    // Duplicates survive sorting, so two fields sharing a name still fail.
    QStringList sortedNames = names, sortedExpected = expected;
    sortedNames.sort();
    sortedExpected.sort();
    EXPECT_EQ(sortedNames, sortedExpected);
}

TEST_F(WindowFixture, EveryDropDownIsNamedByItsRowOrBlock)
{
    QStringList names;
    for (int tab = 0; tab < 4; ++tab)
        for (ZelkSelectBox *box : window.page(tab)->findChildren<ZelkSelectBox *>())
            names << QAccessible::queryAccessibleInterface(box->comboBox())->text(QAccessible::Name);
    names.sort();
    // Written in sorted order to match the sorted names; a new drop-down has to be inserted at its
    // place.
    EXPECT_EQ(names, (QStringList{u"BEEP"_s, u"FOC ENABLE"_s, u"MOTION ANGLE"_s, u"OUTPUT TORQUE CONTROL"_s,
                                  u"SLOW START"_s, u"SPEED CONTROL"_s, u"STOP MODE"_s}));
}

TEST_F(WindowFixture, TheMessageBarIsAnAlertNamedByItsMessage)
{
    // The same interface is kept through both messages, so the name has to follow the bar's
    // current text.
    QAccessibleInterface *a = QAccessible::queryAccessibleInterface(window.snackBar());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->role(), QAccessible::AlertMessage);
    EXPECT_TRUE(a->text(QAccessible::Name).isEmpty()) << "nothing to read while no message shows";
    window.showMessage(QStringLiteral("Enter a value from -128 to 127."), 1200);
    EXPECT_EQ(a->text(QAccessible::Name), QStringLiteral("Enter a value from -128 to 127."));
    window.showMessage(QStringLiteral("Failed to read current NEUTRAL value."), 1200);
    EXPECT_EQ(a->text(QAccessible::Name), QStringLiteral("Failed to read current NEUTRAL value."));

    // It stays readable while a dialog covers the window.
    window._showDisconnectDialog();
    // A Qt widget counts as disabled as soon as an ancestor is, so this also fails if the dialog
    // disables a parent of the bar.
    EXPECT_TRUE(window.snackBar()->isEnabled());
    EXPECT_FALSE(a->state().disabled);
}

TEST(ZelkFocusRing, KeyboardFocusIsDrawnAndDiffersFromHover)
{
    QWidget window;
    auto *button = new ZelkOutlineButton(QStringLiteral("SET"), {}, 90, &window);
    auto *field = new ZelkTextField(QStringLiteral("12"), {}, 140, {}, &window);
    field->move(0, 60);
    auto *help = new ZelkHelpIcon(QStringLiteral("Explains the block."), 15, &window);
    help->move(200, 60);
    window.resize(300, 200);
    window.show();
    window.activateWindow();
    // Focus only takes effect in an active window; without this the checks below would fail for
    // the wrong reason.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

    const QRgb ring = ZelkOutline::kFocusRingColor;
    // The window hands its first control the focus when it opens: start from the field instead.
    field->lineEdit()->setFocus(Qt::MouseFocusReason);
    ASSERT_FALSE(button->hasFocus());
    EXPECT_FALSE(hasColour(grabbed(button), ring));
    QTest::mouseMove(button, button->rect().center());
    // Waits past the whole hover animation, so the grab sees its final colours rather than a step
    // in between.
    pump(ZelkOutlineButton::kHoverAnimationMs + 100);
    EXPECT_FALSE(hasColour(grabbed(button), ring)) << "hover must not look like focus";
    // Parks the pointer in an empty corner, so hover plays no part in the focus checks.
    QTest::mouseMove(&window, QPoint(280, 190));

    // The field was focused with a mouse reason above, and its ring is expected all the same.
    EXPECT_TRUE(hasColour(grabbed(field), ring));
    button->setFocus(Qt::TabFocusReason);
    EXPECT_TRUE(hasColour(grabbed(button), ring));
    EXPECT_FALSE(hasColour(grabbed(field), ring));
    field->lineEdit()->setFocus(Qt::TabFocusReason);
    EXPECT_TRUE(hasColour(grabbed(field), ring));
    EXPECT_FALSE(hasColour(grabbed(button), ring));

    // The "?" is a Tab stop and explains itself when reached.
    EXPECT_TRUE(help->focusPolicy() & Qt::TabFocus);
    help->setFocus(Qt::TabFocusReason);
    EXPECT_TRUE(ZelkTooltip::of(help)->isShowing());
    EXPECT_EQ(ZelkTooltip::of(help)->shownText(), QStringLiteral("Explains the block."));
    EXPECT_TRUE(hasColour(grabbed(help), ring));
    button->setFocus(Qt::TabFocusReason);
    // Losing the focus has to hide the explanation again, with no wait in between.
    EXPECT_FALSE(ZelkTooltip::of(help)->isShowing());
}

TEST_F(ThemedWindow, TheTabBarKeepsItsHeightAndTheFontCoversBothScripts)
{
    pump(10);
    const int height = window->tabBar()->height();
    const int tabHeight = window->tabBar()->tabRect(0).height();
    // Measured relative to the window, so only a shift inside it counts.
    const QPoint pageAt = window->page(0)->mapTo(window.get(), QPoint(0, 0));
    hub._toggleLanguage();
    pump(10);
    EXPECT_EQ(window->tabBar()->height(), height);
    EXPECT_EQ(window->tabBar()->tabRect(0).height(), tabHeight);
    EXPECT_EQ(window->page(0)->mapTo(window.get(), QPoint(0, 0)), pageAt) << "the page moved on a language switch";

    // One family draws both scripts of "FOC設定", so both have one weight and one colour.
    const QFont font = window->tabBar()->font();
    // QFontInfo reports the family that font matching really chose, not the one requested, so a
    // family that failed to load shows up here.
    EXPECT_EQ(QFontInfo(font).family(), QString::fromLatin1(kUiFontFamily));
    // A raw font is a single physical font without Qt's fallback. A character it lacks is reported
    // as missing, where normal text drawing would quietly borrow it from another family.
    const QRawFont raw = QRawFont::fromFont(font);
    for (const QChar ch : QStringLiteral("FOC設定現在値"))
        EXPECT_TRUE(raw.supportsCharacter(ch)) << int(ch.unicode());
}
