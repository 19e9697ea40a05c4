/*
 * Drives an outline button with simulated mouse and accessibility input and checks its action,
 * hover state, hover colour and label. Each test starts from a fresh fixture whose window is
 * already exposed, and presses come back through a counter that the button's callback raises. The
 * fade-in and the accessible press take time, so those tests run the event loop before they read a
 * result.
 */
#include "widgets/zelk_button.h"

#include <QAccessible>
#include <QTest>
#include <gtest/gtest.h>

#include "support/coro_test.h"

#include <memory>

using zelk::ZelkOutlineButton;

namespace {

// A button alone in a shown window, with room around it to move the pointer away to.
class ZelkOutlineButtonTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        window.resize(300, 120);
        button = new ZelkOutlineButton(u"LOAD"_qs, [this] { ++presses; }, 90, &window);
        button->move(100, 40);
        window.show();
        // A fatal failure here makes GoogleTest skip the test body, so no test sends input to a
        // window that never appeared.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }

    QWidget window;
    ZelkOutlineButton *button = nullptr;
    int presses = 0;
};

TEST_F(ZelkOutlineButtonTest, ClickRunsTheAction)
{
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(presses, 1);

    int replaced = 0;
    button->setOnPressed([&] { ++replaced; });
    QTest::mouseClick(button, Qt::LeftButton);
    // The old counter staying at 1 shows that the new action replaces the first one instead of
    // running beside it.
    EXPECT_EQ(presses, 1);
    EXPECT_EQ(replaced, 1);
}

TEST_F(ZelkOutlineButtonTest, PointerOverTheButtonSetsHovered)
{
    EXPECT_FALSE(button->isHovered());
    QTest::mouseMove(&window, QPoint(10, 10));
    QTest::mouseMove(button, button->rect().center());
    EXPECT_TRUE(button->isHovered());
    QTest::mouseMove(&window, QPoint(10, 10));
    EXPECT_FALSE(button->isHovered());
}

TEST_F(ZelkOutlineButtonTest, HoverLightsTheBoxInTeal)
{
    const QPoint inside(12, 5);
    const QColor before = button->grab().toImage().pixelColor(inside);
    QTest::mouseMove(button, button->rect().center());
    // Let the short fade-in finish.
    zelk::test::pump(400);
    const QColor lit = button->grab().toImage().pixelColor(inside);
    EXPECT_NE(lit, before);
    // Teal is checked as green and blue both above red, so the exact shade may change without
    // breaking the test.
    EXPECT_GT(lit.green(), lit.red());
    EXPECT_GT(lit.blue(), lit.red());
}

TEST_F(ZelkOutlineButtonTest, AssistiveTechnologyCanFindAndPressItByLabel)
{
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(button);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->role(), QAccessible::Button);
    EXPECT_EQ(accessible->text(QAccessible::Name), u"LOAD"_qs);

    QAccessibleActionInterface *actions = accessible->actionInterface();
    ASSERT_NE(actions, nullptr);
    actions->doAction(QAccessibleActionInterface::pressAction());
    // The press is animated: it lands after a short visible "down" phase.
    for (int i = 0; i < 500 && presses == 0; ++i)
        zelk::test::pump(10);
    EXPECT_EQ(presses, 1);

    button->setLabel(u"SET"_qs);
    // The interface obtained before the label change is asked again, so the name has to follow the
    // label.
    EXPECT_EQ(accessible->text(QAccessible::Name), u"SET"_qs);
}

} // namespace
