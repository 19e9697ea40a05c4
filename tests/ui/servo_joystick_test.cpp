// The SERVO TEST joystick: its drawing, the pointer and keyboard gestures as the page maps them, and
// what it tells the accessibility layer.
#include "servo_test_page_support.h"
#include "widgets/servo_joystick.h"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>

using namespace zelk;
using namespace zelk::test;

namespace {

// The control is 200 by 176 pixels, so x 100 is the centre of travel and the y of 88 used by these
// helpers is half the height.
class Joystick : public ServoTestPageFixture
{
protected:
    void SetUp() override { makePage(); }

    MetallicServoJoystick *stick() const { return page->joystick(); }
    void pressAt(int x) { QTest::mousePress(stick(), Qt::LeftButton, {}, QPoint(x, 88)); }
    // Moves with the button held, also beyond the control (the pointer is grabbed while held).
    void dragTo(int x, int y = 88)
    {
        // The event is built by hand: a move names no changed button, but has to report the left
        // button as held. Positions outside the widget, such as x 400 or -50, are delivered too.
        QMouseEvent move(QEvent::MouseMove, QPointF(x, y), stick()->mapToGlobal(QPointF(x, y)), Qt::NoButton,
                         Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(stick(), &move);
    }
    void releaseAt(int x) { QTest::mouseRelease(stick(), Qt::LeftButton, {}, QPoint(x, 88)); }
};

// Paints without a widget or a window, on an opaque black ground, so that single pixels can be
// compared with an opaque colour.
QImage draw(double value)
{
    QImage image(200, 176, QImage::Format_ARGB32);
    image.fill(Qt::black);
    QPainter p(&image);
    MetallicServoJoystickPainter(value).paint(p, 200, 176);
    return image;
}

} // namespace

TEST_F(Joystick, APressStartsTheStreamWithoutMovingAnything)
{
    // No position may have been sent before the press; otherwise first() below would not be the
    // frame the press caused.
    ASSERT_TRUE(positions().isEmpty());
    pressAt(150);
    EXPECT_EQ(page->knobOffset(), 0.0);
    EXPECT_EQ(page->commandPosition(), 0.0);
    EXPECT_TRUE(page->isStreaming());
    ASSERT_FALSE(positions().isEmpty());
    // The press is 50 pixels right of the centre, yet the first frame carries neutral: pressing
    // does not count as a drag.
    EXPECT_EQ(positions().first().bytes, positionFrame(0x01, kNeutral));
}

// The offset is x - 100, clamped to 58 either way, and the command is offset / 58. For x 129 that
// is 29 and 29 / 58 = 0.5; x 400 would be 300 and is held at 58, which is 1.
TEST_F(Joystick, DragMapsTheDistanceFromTheCentreOverFiftyEightPixels)
{
    struct Case
    {
        int x, y;
        double offset, command;
    } cases[] = {
        {100, 88, 0, 0},     {129, 20, 29, 0.5}, // vertical position ignored
        {71, 88, -29, -0.5}, {200, 88, 58, 1},    {400, 300, 58, 1}, {-50, 88, -58, -1}, {42, 88, -58, -1},
    };
    pressAt(100);
    for (const auto &c : cases) {
        dragTo(c.x, c.y);
        EXPECT_EQ(page->knobOffset(), c.offset) << c.x;
        EXPECT_EQ(page->commandPosition(), c.command) << c.x;
        EXPECT_EQ(stick()->value(), c.command) << "the knob shows the offset";
    }
    dragTo(200);
    // Counted after the drag, so the frame waited for is a later one and not a frame from an
    // earlier position.
    const qsizetype mark = positions().size();
    ASSERT_TRUE(waitForPositions(mark + 1));
    EXPECT_EQ(positions().last().position(), kFullRight);
}

TEST_F(Joystick, ReleaseWithTheSpringReturnsToNeutralAndWithoutItStays)
{
    pressAt(100);
    dragTo(200);
    releaseAt(200);
    EXPECT_EQ(page->knobOffset(), 0.0);
    EXPECT_EQ(page->commandPosition(), 0.0);
    EXPECT_EQ(stick()->value(), 0.0);

    // The label tells the present state, so pressing the button that reads ON switches the spring
    // off.
    press(QStringLiteral("CENTER SPRING : ON"));
    EXPECT_FALSE(page->centerSpring());
    ASSERT_NE(page->button(QStringLiteral("CENTER SPRING : OFF")), nullptr);
    pressAt(100);
    dragTo(71);
    releaseAt(71);
    EXPECT_EQ(page->knobOffset(), -29.0);
    EXPECT_EQ(page->commandPosition(), -0.5);
    const qsizetype mark = positions().size();
    ASSERT_TRUE(waitForPositions(mark + 2));
    EXPECT_EQ(positions().last().position(), kHalfLeft);

    // Switching the spring on does not move the knob; the next release does.
    press(QStringLiteral("CENTER SPRING : OFF"));
    EXPECT_EQ(page->knobOffset(), -29.0);
    EXPECT_EQ(page->commandPosition(), -0.5);
    // Press and release at the same place, without a drag: the knob goes from -29 to 0 by the
    // release alone.
    pressAt(71);
    releaseAt(71);
    EXPECT_EQ(page->knobOffset(), 0.0);
    EXPECT_EQ(page->commandPosition(), 0.0);
}

TEST_F(Joystick, APressStopsAMotionWhichKeepsItsLastValueUntilTheFirstDrag)
{
    for (const char *motion : {"STEP", "QUICK", "SLOW", "SINE WAVE", "BUSY"}) {
        press(QString::fromLatin1(motion));
        ASSERT_TRUE(page->motionRunning()) << motion;
        pump(20);
        const double last = page->commandPosition();
        pressAt(100);
        EXPECT_FALSE(page->motionRunning()) << motion;
        // Waits longer than the 20 given to the motion above, so one that was still running would
        // have had time to change the value.
        pump(60);
        EXPECT_EQ(page->commandPosition(), last) << motion << ": nothing drives it any more";
        dragTo(129);
        EXPECT_EQ(page->commandPosition(), 0.5) << motion;
        releaseAt(129);
    }
}

TEST_F(Joystick, KeyboardHoldsTheKnobLikeAPointer)
{
    stick()->setFocus();
    // Two presses without a release, as when a key is held. Each adds a tenth of the travel, and
    // the sum is compared with a tolerance because tenths are not exact in binary.
    QTest::keyPress(stick(), Qt::Key_Right);
    QTest::keyPress(stick(), Qt::Key_Right);
    EXPECT_NEAR(page->commandPosition(), 0.2, 1e-9);
    EXPECT_TRUE(page->isStreaming());
    QTest::keyRelease(stick(), Qt::Key_Right);
    EXPECT_EQ(page->commandPosition(), 0.0) << "the spring takes the knob back when the key is let go";

    // The spring has to be off here: each keyClick below includes a release, which would take the
    // knob back to 0 before the next step.
    press(QStringLiteral("CENTER SPRING : ON"));
    stick()->setFocus();
    // Fifteen steps of 0.1 would come to -1.5; the knob has to stop at -1, an offset of -58.
    for (int i = 0; i < 15; ++i)
        QTest::keyClick(stick(), Qt::Key_Left);
    EXPECT_EQ(page->commandPosition(), -1.0) << "clamped at full travel";
    EXPECT_EQ(page->knobOffset(), -58.0);
    QTest::keyClick(stick(), Qt::Key_Home);
    EXPECT_EQ(page->commandPosition(), 0.0);
    EXPECT_EQ(page->knobOffset(), 0.0);
}

TEST_F(Joystick, ScreenReadersSeeASliderWithItsValue)
{
    QAccessibleInterface *a = QAccessible::queryAccessibleInterface(stick());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->role(), QAccessible::Slider);
    EXPECT_EQ(a->text(QAccessible::Name), QStringLiteral("Joystick"));
    QAccessibleValueInterface *value = a->valueInterface();
    ASSERT_NE(value, nullptr);
    // The accessible value is a whole percentage of the travel, so 50 below stands for the command
    // 0.5.
    EXPECT_EQ(value->minimumValue().toInt(), -100);
    EXPECT_EQ(value->maximumValue().toInt(), 100);
    EXPECT_EQ(value->currentValue().toInt(), 0);
    press(QStringLiteral("CENTER SPRING : ON"));
    value->setCurrentValue(50);
    EXPECT_EQ(page->commandPosition(), 0.5);
    EXPECT_EQ(value->currentValue().toInt(), 50);
    EXPECT_EQ(a->text(QAccessible::Value), QStringLiteral("50"));
}

TEST(JoystickDrawing, KnobAndPointerFollowTheClampedValue)
{
    // The drawn knob moves 52 pixels either side of the middle, 100 + 52 = 152 at full right,
    // while the pointer has to travel 58 for the same value. A value of 3 is drawn as 1.
    EXPECT_EQ(MetallicServoJoystickPainter::knobX(0, 200), 100.0);
    EXPECT_EQ(MetallicServoJoystickPainter::knobX(1, 200), 152.0);
    EXPECT_EQ(MetallicServoJoystickPainter::knobX(-1, 200), 48.0);
    EXPECT_EQ(MetallicServoJoystickPainter::knobX(3, 200), 152.0);

    MetallicServoJoystick stick;
    stick.setValue(2.5);
    EXPECT_EQ(stick.value(), 1.0);
    EXPECT_EQ(stick.size(), QSize(200, 176));

    // The pointer triangle (accent colour) sits above the knob, pointing at the top scale.
    const QRgb accent = MetallicServoJoystickPainter::accentColor().rgb();
    // The same pixel is looked at in both images, so a triangle that was painted at a fixed place
    // would fail.
    const QImage right = draw(1.0), centre = draw(0.0);
    EXPECT_EQ(right.pixel(152, 54), accent);
    EXPECT_NE(centre.pixel(152, 54), accent);
    EXPECT_EQ(centre.pixel(100, 54), accent);
}
