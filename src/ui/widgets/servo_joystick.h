#pragma once

#include <QWidget>

class QPainter;

namespace zelk {

// Draws the metal slider of the SERVO TEST joystick for a value -1 ... +1 on a canvas of any size
// (the control uses 200 x 176).
class MetallicServoJoystickPainter
{
public:
    explicit MetallicServoJoystickPainter(double value) : _value(value) {}

    void paint(QPainter &painter, double width, double height) const;
    // Where the knob's centre sits for this value.
    static double knobX(double value, double width);

    static const QColor &accentColor();

private:
    void _drawScale(QPainter &p, double w, double y, bool labels) const;
    void _drawScaleText(QPainter &p, const QString &text, double x, double y) const;
    void _drawBracket(QPainter &p, const QRectF &box, bool lineOnRight) const;

    double _value;
};

// The horizontal joystick: shows a value from -1 to +1 and reports the pointer gestures over its
// whole area; the page turns them into the knob offset and the command position. It can also be
// driven from the keyboard (arrows step the knob while held, Home centres it) and tells the
// accessibility layer that it is a slider.
class MetallicServoJoystick : public QWidget
{
    Q_OBJECT

public:
    static constexpr int kWidth = 200;
    static constexpr int kHeight = 176;
    // One arrow key press moves the knob this far (a tenth of full travel).
    static constexpr double kKeyStep = 0.1;

    explicit MetallicServoJoystick(QWidget *parent = nullptr);

    double value() const { return _value; }
    // Clamped to -1 ... +1; repaints when it changes.
    void setValue(double value);

    QSize sizeHint() const override { return {kWidth, kHeight}; }

signals:
    // A gesture begins (pointer down, or a key that moves the knob).
    void dragStarted();
    // The pointer is at x within the control (not clamped; the page maps it).
    void dragUpdated(double x);
    void dragEnded();
    void dragCancelled();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void keyReleaseEvent(QKeyEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    bool event(QEvent *event) override;

private:
    friend class JoystickAccessible;
    // Moves the knob to a value as a gesture would: press, drag there, and (when release) let go.
    void _gestureTo(double value, bool release);

    double _value = 0.0;
    bool _pointerDown = false;
    bool _keyDown = false;
};

} // namespace zelk
