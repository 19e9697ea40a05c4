/*
 * Draws the joystick, turns mouse, keyboard and accessibility input into drag signals, and
 * presents the control to assistive technology as a slider. Input never writes the value here:
 * handlers emit a start, positions in widget pixels, and then an end or a cancel, and whoever
 * listens is expected to call setValue, which repaints and reports the change. The painter is a
 * separate class that needs just a value and a canvas size. Two flags remember whether the mouse
 * or a key holds the knob, so that a stray release or a loss of focus does not end a drag that was
 * not begun.
 */
#include "widgets/servo_joystick.h"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QAccessibleWidget>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <algorithm>
#include <cmath>

namespace zelk {

// ---------------------------------------------------------------- painter

namespace {
const QColor kBodyTop(0x4a, 0x50, 0x55);
const QColor kBodyBottom(0x1c, 0x20, 0x23);
const QColor kBodyEdge(0x7d, 0x86, 0x8c);
const QColor kPanelTop(0x2a, 0x2f, 0x33);
const QColor kPanelBottom(0x14, 0x17, 0x19);
const QColor kScaleColor(0xb8, 0xc0, 0xc4);
const QColor kLabelColor(0xc8, 0xcd, 0xd0);
} // namespace

const QColor &MetallicServoJoystickPainter::accentColor()
{
    static const QColor accent(0x28, 0xb4, 0xb9);
    return accent;
}

// Maps -1 to +1 onto the knob's travel around the middle. At width 200 the reach is (200 - 72) / 2
// - 12 = 52 px, so the centre runs from 48 to 152 and -0.5 lands on 74. Below a width of 96 the
// reach turns negative and the direction would flip.
double MetallicServoJoystickPainter::knobX(double value, double width)
{
    return width / 2 + std::clamp(value, -1.0, 1.0) * ((width - 72) / 2 - 12);
}

// Leaves its font and pen set on the painter; paint undoes that with its final restore.
void MetallicServoJoystickPainter::_drawScaleText(QPainter &p, const QString &text, double x, double y) const
{
    QFont font = p.font();
    font.setPixelSize(10);
    p.setFont(font);
    p.setPen(kLabelColor);
    // x is the left edge of the text; y the top of a line 12 high.
    p.drawText(QRectF(x, y, 40, 12), Qt::AlignLeft | Qt::AlignVCenter, text);
}

// Draws 21 ticks between margins of 36 px. At width 200 they are 6.4 px apart, from 36 to 164,
// with the accent tick at 100. Every fifth tick is longer, which marks -100, -50, +50 and +100
// beside the centre.
void MetallicServoJoystickPainter::_drawScale(QPainter &p, double w, double y, bool labels) const
{
    p.setPen(QPen(kScaleColor, 1));
    p.drawLine(QPointF(36, y), QPointF(w - 36, y));
    for (int i = 0; i <= 20; ++i) {
        const double x = 36 + i * (w - 72) / 20;
        const bool centre = i == 10;
        const double length = centre ? 12 : (i % 5 == 0 ? 9 : 5);
        p.setPen(QPen(centre ? accentColor() : kScaleColor, centre ? 1.6 : 1));
        p.drawLine(QPointF(x, y - length / 2), QPointF(x, y + length / 2));
    }
    if (labels) {
        // The text box starts 20 px above the line and is 12 high, so it ends 8 px above it and
        // clears the centre tick, which reaches up 6 px.
        _drawScaleText(p, QStringLiteral("-100"), 23, y - 20);
        _drawScaleText(p, QStringLiteral("0"), w / 2 - 3, y - 20);
        _drawScaleText(p, QStringLiteral("+100"), w - 49, y - 20);
    }
}

void MetallicServoJoystickPainter::_drawBracket(QPainter &p, const QRectF &box, bool lineOnRight) const
{
    QLinearGradient shade(box.topLeft(), box.bottomLeft());
    shade.setColorAt(0, QColor(0x5a, 0x61, 0x66));
    shade.setColorAt(1, QColor(0x26, 0x2a, 0x2d));
    p.setPen(QPen(QColor(0x0c, 0x0e, 0x10), 1));
    p.setBrush(shade);
    p.drawRoundedRect(box, 5, 5);
    // The light line lies 5 px inside the edge that faces the knob. At width 200 that is x = 45 on
    // the left bracket and 155 on the right one.
    const double x = lineOnRight ? box.right() - 5 : box.left() + 5;
    p.setPen(QPen(QColor(0xd8, 0xde, 0xe2, 170), 1.2));
    p.drawLine(QPointF(x, box.top() + 9), QPointF(x, box.bottom() - 9));
}

// Paints from back to front, so the order of the steps matters: the knob has to come after the
// brackets, because at full travel it covers them. At width 200 and value 1 it spans 120 to 184,
// over the right bracket at 150 to 176.
void MetallicServoJoystickPainter::paint(QPainter &p, double w, double h) const
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);

    // 1. Body and inner panel.
    QLinearGradient body(0, 0, 0, h);
    body.setColorAt(0, kBodyTop);
    body.setColorAt(1, kBodyBottom);
    p.setPen(QPen(kBodyEdge, 1));
    p.setBrush(body);
    p.drawRoundedRect(QRectF(2, 2, w - 4, h - 4), 16, 16);
    QLinearGradient panel(0, 26, 0, h - 26);
    panel.setColorAt(0, kPanelTop);
    panel.setColorAt(1, kPanelBottom);
    p.setPen(QPen(QColor(0, 0, 0, 160), 1));
    p.setBrush(panel);
    p.drawRoundedRect(QRectF(QPointF(16, 26), QPointF(w - 16, h - 26)), 13, 13);

    // 2. Screw heads.
    const QPointF screws[] = {{0.075 * w, 0.095 * h}, {0.925 * w, 0.095 * h}, {0.075 * w, 0.905 * h}, {0.925 * w, 0.905 * h}};
    for (const QPointF &c : screws) {
        QRadialGradient head(c - QPointF(1.5, 1.5), 6);
        head.setColorAt(0, QColor(0xe0, 0xe4, 0xe6));
        head.setColorAt(1, QColor(0x5c, 0x63, 0x68));
        p.setPen(QPen(QColor(0x10, 0x12, 0x14), 0.8));
        p.setBrush(head);
        p.drawEllipse(c, 5, 5);
        p.setPen(QPen(QColor(0x22, 0x26, 0x29), 1.2));
        p.drawLine(c - QPointF(2.5, -1.0), c + QPointF(2.5, -1.0)); // a 5 px slot, slightly turned
    }

    // 3. Scales.
    _drawScale(p, w, 42, true);
    _drawScale(p, w, h - 42, false);

    // 4. Centre line.
    QColor centreLine = accentColor();
    centreLine.setAlphaF(0.45);
    p.setPen(QPen(centreLine, 1.2));
    p.drawLine(QPointF(w / 2, 48), QPointF(w / 2, h - 48));

    // 5. Slot with its groove.
    QLinearGradient slot(0, h / 2 - 13, 0, h / 2 + 13);
    slot.setColorAt(0, QColor(0x3a, 0x40, 0x44));
    slot.setColorAt(1, QColor(0x1e, 0x22, 0x25));
    p.setPen(QPen(QColor(0x08, 0x0a, 0x0b), 1));
    p.setBrush(slot);
    p.drawRoundedRect(QRectF(QPointF(28, h / 2 - 13), QPointF(w - 28, h / 2 + 13)), 6, 6);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x05, 0x06, 0x07));
    // The groove has the same 36 px margins as the scale lines, so its ends line up with the
    // outermost ticks.
    p.drawRoundedRect(QRectF(QPointF(36, h / 2 - 3.5), QPointF(w - 36, h / 2 + 3.5)), 3.5, 3.5);

    // 6. End brackets.
    _drawBracket(p, QRectF(QPointF(24, h / 2 - 31), QPointF(50, h / 2 + 31)), true);
    _drawBracket(p, QRectF(QPointF(w - 50, h / 2 - 31), QPointF(w - 24, h / 2 + 31)), false);

    // 7. Knob: block, cap, disc, dark centre, highlight.
    const double kx = knobX(_value, w);
    const double ky = h / 2;
    QLinearGradient block(0, ky - 27, 0, ky + 27);
    block.setColorAt(0, QColor(0x9a, 0xa2, 0xa8));
    block.setColorAt(0.5, QColor(0x5e, 0x66, 0x6c));
    block.setColorAt(1, QColor(0x2e, 0x33, 0x37));
    p.setPen(QPen(QColor(0x0a, 0x0c, 0x0d), 1));
    p.setBrush(block);
    p.drawRoundedRect(QRectF(kx - 32, ky - 27, 64, 54), 8, 8);
    QLinearGradient cap(kx - 18, ky - 18, kx + 18, ky + 18);
    cap.setColorAt(0, QColor(0xe6, 0xea, 0xec));
    cap.setColorAt(1, QColor(0x4a, 0x51, 0x56));
    p.setBrush(cap);
    p.drawEllipse(QPointF(kx, ky), 18, 18);
    // The gradient's centre is shifted up and to the left of the disc, which makes the light seem
    // to come from there, as on the cap and the highlight.
    QRadialGradient disc(QPointF(kx - 4, ky - 5), 17);
    disc.setColorAt(0, QColor(0xb4, 0xbb, 0xbf));
    disc.setColorAt(1, QColor(0x3c, 0x42, 0x46));
    p.setPen(Qt::NoPen);
    p.setBrush(disc);
    p.drawEllipse(QPointF(kx, ky), 15, 15);
    p.setBrush(QColor(0x14, 0x17, 0x19));
    p.drawEllipse(QPointF(kx, ky), 8.5, 8.5);
    p.setBrush(QColor(255, 255, 255, 200));
    p.drawEllipse(QPointF(kx - 2, ky - 2.5), 3.3, 3.3);

    // 8. Pointer towards the top scale.
    QPainterPath pointer;
    // The tip is 38 px above the middle and the base 31, leaving 4 px to the top of the knob
    // block. At height 176 the tip is at y = 50, just under the centre tick, which ends at 48.
    pointer.moveTo(kx, h / 2 - 38);
    pointer.lineTo(kx - 4.5, h / 2 - 31);
    pointer.lineTo(kx + 4.5, h / 2 - 31);
    pointer.closeSubpath();
    p.fillPath(pointer, accentColor());

    p.restore();
}

// ---------------------------------------------------------------- accessibility

// A slider from -100 to +100 (the scale's labels) whose value a screen reader or UI automation can
// read and set.
class JoystickAccessible : public QAccessibleWidget, public QAccessibleValueInterface
{
public:
    explicit JoystickAccessible(MetallicServoJoystick *w) : QAccessibleWidget(w, QAccessible::Slider) {}

    // Qt finds the value functions through this call. The cast is required because the value
    // interface is a second base class, whose address differs from that of the object.
    void *interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::ValueInterface)
            return static_cast<QAccessibleValueInterface *>(this);
        return QAccessibleWidget::interface_cast(type);
    }
    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Value)
            return QString::number(percent());
        return QAccessibleWidget::text(t);
    }

    QVariant currentValue() const override { return percent(); }
    void setCurrentValue(const QVariant &value) override
    {
        // Placing the knob from outside is a drag that has not been let go.
        joystick()->_gestureTo(std::clamp(value.toDouble(), -100.0, 100.0) / 100.0, false);
    }
    QVariant maximumValue() const override { return 100; }
    QVariant minimumValue() const override { return -100; }
    // One arrow key step in percent: 0.1 * 100 = 10.
    QVariant minimumStepSize() const override { return MetallicServoJoystick::kKeyStep * 100; }

private:
    MetallicServoJoystick *joystick() const { return static_cast<MetallicServoJoystick *>(widget()); }
    // Rounds to the nearest whole percent, so -0.126 reads as -13.
    int percent() const { return static_cast<int>(std::lround(joystick()->value() * 100)); }
};

namespace {
// Returning null for other classes lets Qt go on to its other factories. The class name has to
// match the one in the meta-object, namespace included, so renaming the class means changing this
// string too.
QAccessibleInterface *joystickAccessibleFactory(const QString &className, QObject *object)
{
    if (className == QLatin1String("zelk::MetallicServoJoystick") && object && object->isWidgetType())
        return new JoystickAccessible(static_cast<MetallicServoJoystick *>(object));
    return nullptr;
}
} // namespace

// ---------------------------------------------------------------- control

MetallicServoJoystick::MetallicServoJoystick(QWidget *parent) : QWidget(parent)
{
    // The static local runs the installation once per process, however many joysticks are created.
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(joystickAccessibleFactory);
        return true;
    }();
    (void)factoryInstalled;
    // The gesture code computes positions from kWidth, not from the current width, and therefore
    // depends on this fixed size.
    setFixedSize(kWidth, kHeight);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::OpenHandCursor);
}

void MetallicServoJoystick::setValue(double value)
{
    value = std::clamp(value, -1.0, 1.0);
    // Compared after clamping, so setting 1.5 on a knob already at 1 neither repaints nor sends an
    // accessibility event.
    if (value == _value)
        return;
    _value = value;
    update();
    if (QAccessible::isActive()) {
        QAccessibleValueChangeEvent event(this, static_cast<int>(std::lround(_value * 100)));
        QAccessible::updateAccessibility(&event);
    }
}

void MetallicServoJoystick::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    MetallicServoJoystickPainter(_value).paint(p, width(), height());
    if (hasFocus()) {
        QColor ring = MetallicServoJoystickPainter::accentColor();
        ring.setAlphaF(0.8);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(ring, 1.5));
        p.setBrush(Qt::NoBrush);
        // Pulled in by 1 px so that the 1.5 px stroke is not cut off at the widget's edge.
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 16, 16);
    }
}

void MetallicServoJoystick::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        // Other buttons are passed on to the parent widget and do not start a drag.
        event->ignore();
        return;
    }
    _pointerDown = true;
    setCursor(Qt::ClosedHandCursor);
    // The press carries no position; the first x is sent with the first move.
    emit dragStarted();
}

void MetallicServoJoystick::mouseMoveEvent(QMouseEvent *event)
{
    if (!_pointerDown)
        return;
    emit dragUpdated(event->position().x());
}

void MetallicServoJoystick::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || !_pointerDown)
        return;
    // Cleared before the signal, so that a listener which hides the control on dragEnded does not
    // cause a dragCancelled as well.
    _pointerDown = false;
    setCursor(Qt::OpenHandCursor);
    emit dragEnded();
}

// Sends the signals of a whole drag in one go, with 58 px from the middle standing for full
// travel: 1 gives x = 158 and -0.5 gives 71. Without release the drag is left open for the
// listener.
void MetallicServoJoystick::_gestureTo(double value, bool release)
{
    emit dragStarted();
    emit dragUpdated(kWidth / 2.0 + std::clamp(value, -1.0, 1.0) * 58.0);
    if (release)
        emit dragEnded();
}

void MetallicServoJoystick::keyPressEvent(QKeyEvent *event)
{
    double step = 0;
    switch (event->key()) {
    case Qt::Key_Left: case Qt::Key_Down: step = -kKeyStep; break;
    case Qt::Key_Right: case Qt::Key_Up: step = kKeyStep; break;
    case Qt::Key_Home:
        // Home sends its own complete gesture. Dropping the flag first means that an arrow key
        // still held does not send a second dragEnded when it is let go.
        _keyDown = false;
        _gestureTo(0.0, true);
        return;
    default:
        QWidget::keyPressEvent(event);
        return;
    }
    // Holding an arrow is holding the knob: it is let go (and may spring back) when the key is.
    _keyDown = true;
    emit dragStarted();
    // Each press, auto-repeats included, steps from the current value, so the knob travels on only
    // if the listener has called setValue in between. From 0.2 the right arrow asks for 0.3, x =
    // 117.4; from 0.95 it stops at 1, x = 158.
    emit dragUpdated(kWidth / 2.0 + std::clamp(_value + step, -1.0, 1.0) * 58.0);
}

void MetallicServoJoystick::keyReleaseEvent(QKeyEvent *event)
{
    // Auto-repeat may deliver releases while the key is still down; acting on them would end the
    // drag at every repeat.
    if (event->isAutoRepeat() || !_keyDown) {
        QWidget::keyReleaseEvent(event);
        return;
    }
    _keyDown = false;
    emit dragEnded();
}

void MetallicServoJoystick::focusOutEvent(QFocusEvent *event)
{
    // Once focus is gone the key's release goes to another widget, so the drag is closed here as a
    // cancel, not as an end.
    if (_keyDown) {
        _keyDown = false;
        emit dragCancelled();
    }
    QWidget::focusOutEvent(event);
}

bool MetallicServoJoystick::event(QEvent *event)
{
    // A gesture the control can no longer follow ends as a cancel.
    if ((event->type() == QEvent::Hide || event->type() == QEvent::UngrabMouse) && _pointerDown) {
        _pointerDown = false;
        setCursor(Qt::OpenHandCursor);
        emit dragCancelled();
    }
    // The event still goes to the base class, which dispatches it to the ordinary handlers.
    return QWidget::event(event);
}

} // namespace zelk
