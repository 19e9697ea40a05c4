/*
 * Moves a simulated pointer on and off widgets that carry a tooltip and checks when the bubble
 * shows, what it says and where it sits. Opening is awaited by pumping the event loop, while
 * closing on leave or press is mostly expected at once. The icon tests share a fixture that parks
 * the pointer in a corner; the last test attaches a tooltip to a plain widget with a text
 * callback.
 */
#include "widgets/zelk_help.h"
#include "widgets/zelk_tooltip.h"

#include <QAccessible>
#include <QTest>
#include <gtest/gtest.h>

#include "support/coro_test.h"

using zelk::ZelkHelpIcon;
using zelk::ZelkTooltip;

namespace {

// Waits (generously) until the tooltip's visibility is as wanted.
bool waitForTooltip(const ZelkTooltip *tooltip, bool showing)
{
    for (int i = 0; i < 500 && tooltip->isShowing() != showing; ++i)
        zelk::test::pump(10);
    // Reading the state once more tells success from a timeout: after 500 rounds without the
    // wanted state this returns false.
    return tooltip->isShowing() == showing;
}

// Maps a widget's rectangle to window coordinates, so that it can be compared with the bubble's
// geometry however deeply the widget is nested.
QRect inWindow(const QWidget *widget)
{
    return QRect(widget->mapTo(widget->window(), QPoint(0, 0)), widget->size());
}

// A page-sized window with a help icon in the middle.
class ZelkHelpIconTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        window.resize(980, 740);
        icon = new ZelkHelpIcon(u"Adjusts damping against output-shaft motion."_qs, 15, &window);
        icon->move(480, 300);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        // The pointer starts off the icon, so a later move onto it is a real entry.
        QTest::mouseMove(&window, QPoint(5, 5));
    }

    QWidget window;
    ZelkHelpIcon *icon = nullptr;
};

TEST_F(ZelkHelpIconTest, RestingOnTheIconShowsTheMessageAboveIt)
{
    ZelkTooltip *tooltip = ZelkTooltip::of(icon);
    ASSERT_NE(tooltip, nullptr);
    EXPECT_FALSE(tooltip->isShowing());

    QTest::mouseMove(icon, icon->rect().center());
    ASSERT_TRUE(waitForTooltip(tooltip, true));
    EXPECT_EQ(tooltip->shownText(), u"Adjusts damping against output-shaft motion."_qs);
    const QRect bubble = tooltip->bubble()->geometry();
    // Y grows downwards, so a bottom edge smaller than the icon's top means the bubble lies wholly
    // above it.
    EXPECT_LT(bubble.bottom(), inWindow(icon).top());
    EXPECT_TRUE(window.rect().contains(bubble));

    QTest::mouseMove(&window, QPoint(5, 5));
    // There is no wait here: the tooltip must already be closed when the move away returns.
    EXPECT_FALSE(tooltip->isShowing());
}

TEST_F(ZelkHelpIconTest, ShowsTheCurrentMessage)
{
    icon->setMessage(u"出力軸の動きに対する減衰を調整します。"_qs);
    QTest::mouseMove(icon, icon->rect().center());
    ASSERT_TRUE(waitForTooltip(ZelkTooltip::of(icon), true));
    EXPECT_EQ(ZelkTooltip::of(icon)->shownText(), u"出力軸の動きに対する減衰を調整します。"_qs);
}

TEST_F(ZelkHelpIconTest, AClickCloses)
{
    QTest::mouseMove(icon, icon->rect().center());
    ASSERT_TRUE(waitForTooltip(ZelkTooltip::of(icon), true));
    QTest::mousePress(icon, Qt::LeftButton);
    // Checked between press and release, so the press alone has to close it.
    EXPECT_FALSE(ZelkTooltip::of(icon)->isShowing());
    QTest::mouseRelease(icon, Qt::LeftButton);
}

TEST_F(ZelkHelpIconTest, ExplainsItselfToAssistiveTechnology)
{
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(icon);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->text(QAccessible::Name), u"?"_qs);
    EXPECT_EQ(accessible->text(QAccessible::Description), u"Adjusts damping against output-shaft motion."_qs);
}

// The app bar's logo and language button use the same tooltip on their own widgets.
TEST(ZelkTooltipTest, AsksForItsTextEachTimeAndOpensBelowWhenAboveHasNoRoom)
{
    QWidget window;
    window.resize(980, 740);
    auto *logo = new QWidget(&window);
    // Only 3 pixels are free above this widget, which forces the bubble to open below.
    logo->setGeometry(0, 3, 330, 32);
    bool japanese = false;
    // The callback captures the flag by reference, so flipping it later changes the text it
    // returns.
    ZelkTooltip *tooltip = ZelkTooltip::attach(logo, [&] {
        return japanese ? u"ソフトウェア情報"_qs : u"Software Information"_qs;
    });
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QTest::mouseMove(&window, QPoint(600, 600));

    QTest::mouseMove(logo, logo->rect().center());
    ASSERT_TRUE(waitForTooltip(tooltip, true));
    EXPECT_EQ(tooltip->shownText(), u"Software Information"_qs);
    // The widget spans y 3 to 34, so its centre is at 18 and the bubble must start lower than
    // that; overlapping the widget's lower half is allowed.
    EXPECT_GT(tooltip->bubble()->geometry().top(), logo->geometry().center().y());

    QTest::mouseMove(&window, QPoint(600, 600));
    // The tooltip has to be closed before the flag flips, so that the next hover is a new showing
    // that must fetch the text again.
    ASSERT_TRUE(waitForTooltip(tooltip, false));
    japanese = true;
    QTest::mouseMove(logo, logo->rect().center());
    ASSERT_TRUE(waitForTooltip(tooltip, true));
    EXPECT_EQ(tooltip->shownText(), u"ソフトウェア情報"_qs);
}

} // namespace
