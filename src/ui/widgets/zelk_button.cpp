/*
 * Draws a text button by hand and fades its look in and out with the pointer. Enter and leave
 * events set the hover flag, which starts an animation from the present highlight to 1 or 0; each
 * new value lands in _highlight and triggers a repaint, and paintEvent() derives fill and letter
 * spacing from it. Focus changes just repaint, since the ring depends on hasFocus().
 */
#include "widgets/zelk_button.h"

#include "widgets/zelk_outline.h"

#include <QEasingCurve>
#include <QFocusEvent>
#include <QPainter>
#include <QVariantAnimation>

namespace zelk {

namespace {
QEasingCurve easeOut()
{
    // The common "ease-out" cubic (0, 0, 0.58, 1).
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(QPointF(0, 0), QPointF(0.58, 1), QPointF(1, 1));
    return curve;
}
} // namespace

ZelkOutlineButton::ZelkOutlineButton(const QString &label, std::function<void()> onPressed, qreal width,
                                     QWidget *parent)
    : QAbstractButton(parent)
    , _label(label)
    , _onPressed(std::move(onPressed))
    , _width(width)
    , _animation(new QVariantAnimation(this))
{
    // Widget sizes are whole pixels, while _width keeps the exact value for buttonWidth() and for
    // the comparison in setButtonWidth().
    setFixedSize(qRound(width), ZelkOutline::kHeight);
    setCursor(Qt::PointingHandCursor);
    // A click must not pull the focus out of the value field the user just typed into.
    setFocusPolicy(Qt::TabFocus);
    // Painted by hand, so the label would be hidden from assistive technology without this.
    setAccessibleName(label);

    _animation->setDuration(kHoverAnimationMs);
    _animation->setEasingCurve(easeOut());
    connect(_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        _highlight = value.toReal();
        update();
    });
    // The callback is looked up at click time, so setOnPressed() takes effect without
    // reconnecting; an empty function is skipped.
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (_onPressed)
            _onPressed();
    });
}

// The size stays as it is: the width comes from the caller, not from the text, so a longer label
// does not widen the button.
void ZelkOutlineButton::setLabel(const QString &label)
{
    if (label == _label)
        return;
    _label = label;
    setAccessibleName(label);
    update();
}

void ZelkOutlineButton::setOnPressed(std::function<void()> onPressed)
{
    _onPressed = std::move(onPressed);
}

void ZelkOutlineButton::setButtonWidth(qreal width)
{
    if (width == _width)
        return;
    _width = width;
    setFixedSize(qRound(width), ZelkOutline::kHeight);
}

QSize ZelkOutlineButton::sizeHint() const
{
    return QSize(qRound(_width), ZelkOutline::kHeight);
}

void ZelkOutlineButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = rect();
    const QRectF content = ZelkOutline::contentRect(box);

    if (_highlight > 0) {
        QColor fill = QColor::fromRgba(kHoverFill);
        // Scales the colour's own alpha instead of replacing it: 0x6A is about 0.42, so a
        // highlight of 0.5 gives about 0.21.
        fill.setAlphaF(fill.alphaF() * _highlight);
        painter.fillRect(content, fill);
    }

    QFont labelFont = font();
    labelFont.setWeight(QFont::Medium);
    labelFont.setLetterSpacing(QFont::AbsoluteSpacing, kHoverLetterSpacing * _highlight);
    painter.setFont(labelFont);
    painter.setPen(Qt::white);
    painter.drawText(content, Qt::AlignCenter | Qt::TextSingleLine, _label);

    ZelkOutline::paintOutline(painter, box);
    if (hasFocus())
        ZelkOutline::paintFocusRing(painter, box);
}

void ZelkOutlineButton::enterEvent(QEnterEvent *event)
{
    QAbstractButton::enterEvent(event);
    _setHovered(true);
}

void ZelkOutlineButton::leaveEvent(QEvent *event)
{
    QAbstractButton::leaveEvent(event);
    _setHovered(false);
}

void ZelkOutlineButton::focusInEvent(QFocusEvent *event)
{
    QAbstractButton::focusInEvent(event);
    // A ring of its own, not the hover look: pointer and keyboard never look alike.
    update();
}

void ZelkOutlineButton::focusOutEvent(QFocusEvent *event)
{
    QAbstractButton::focusOutEvent(event);
    update();
}

void ZelkOutlineButton::_setHovered(bool hovered)
{
    // Repeated events with the same state must not restart a running animation.
    if (hovered == _hovered)
        return;
    _hovered = hovered;
    _animateTowardsHighlight();
    update();
}

void ZelkOutlineButton::_animateTowardsHighlight()
{
    const qreal target = _hovered ? 1.0 : 0.0;
    _animation->stop();
    // Already there, for example when the pointer leaves before the first step has moved the
    // highlight from 0.
    if (_highlight == target)
        return;
    // Starting from the present value avoids a jump when the pointer leaves midway: at 0.4 the
    // fade runs from 0.4 to 0, still over the full kHoverAnimationMs.
    _animation->setStartValue(_highlight);
    _animation->setEndValue(target);
    _animation->start();
}

} // namespace zelk
