/*
 * Draws a button with an icon followed by a label, either filled or outlined. paintEvent() reads
 * the hover, pressed and enabled state, the icon, the text and the spin angle afresh, so setters
 * and event handlers store their value and ask for a repaint. A timer advances the angle, and
 * while the button spins a spinner takes the icon's place.
 */
#include "widgets/zelk_icon_button.h"

#include "widgets/zelk_outline.h"

#include <QEnterEvent>
#include <QEvent>
#include <QPainter>

#include <algorithm>

namespace zelk {

namespace {
constexpr int kSidePadding = 14;
constexpr int kIconGap = 8;
// Material's disabled emphasis: content at 38 %.
constexpr qreal kDisabledOpacity = 0.38;
} // namespace

ZelkIconButton::ZelkIconButton(ZelkIcon icon, const QString &label, Style style, QWidget *parent)
    : QAbstractButton(parent), _icon(icon), _style(style)
{
    setText(label);
    // Painted by hand: the label would be hidden from assistive technology without this.
    setAccessibleName(label);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // A step of 12 degrees every 40 ms makes a full turn in 30 steps, or 1.2 seconds; the modulo
    // takes the angle from 348 back to 0.
    _spinTimer.setInterval(40);
    connect(&_spinTimer, &QTimer::timeout, this, [this] {
        _spinAngle = (_spinAngle + 12) % 360;
        update();
    });
}

void ZelkIconButton::setLabel(const QString &label)
{
    if (label == text())
        return;
    setText(label);
    setAccessibleName(label);
    // The size hint depends on the text and the size policy is Fixed, so the layout has to ask for
    // the hint again.
    updateGeometry();
    update();
}

void ZelkIconButton::setIcon(ZelkIcon icon)
{
    if (icon == _icon)
        return;
    _icon = icon;
    update();
}

// The angle is not reset, so a later spin goes on from where the last one stopped.
void ZelkIconButton::setSpinning(bool spinning)
{
    if (spinning == isSpinning())
        return;
    if (spinning)
        _spinTimer.start();
    else
        _spinTimer.stop();
    update();
}

QSize ZelkIconButton::sizeHint() const
{
    QFont f = font();
    // Must be the weight paintEvent() draws with, or the measured width would not match the drawn
    // label.
    f.setWeight(QFont::Medium);
    const int textWidth = QFontMetrics(f).horizontalAdvance(text());
    return QSize(kSidePadding * 2 + kIconSize + kIconGap + textWidth, kHeight);
}

void ZelkIconButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75);
    const bool enabled = isEnabled();
    const qreal contentOpacity = enabled ? 1.0 : kDisabledOpacity;

    if (_style == Style::Filled) {
        QColor fill = QColor::fromRgba(kFillColor);
        // Disabled is tested first and so wins over hover and press.
        if (!enabled)
            fill.setAlphaF(0.45);
        else if (_hovered || isDown())
            fill = fill.lighter(135);
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawRoundedRect(box, ZelkOutline::kRadius, ZelkOutline::kRadius);
    } else {
        if (enabled && (_hovered || isDown())) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(QColor::fromRgba(kHoverFill));
            painter.drawRoundedRect(box, ZelkOutline::kRadius, ZelkOutline::kRadius);
        }
        painter.setOpacity(enabled ? 1.0 : 0.6);
        ZelkOutline::paintOutline(painter, QRectF(rect()));
        // Back to full opacity, because the icon and label carry their own alpha in the content
        // colour and would otherwise be dimmed twice.
        painter.setOpacity(1.0);
    }

    QFont f = font();
    f.setWeight(QFont::Medium);
    painter.setFont(f);
    const int textWidth = QFontMetrics(f).horizontalAdvance(text());
    const qreal contentWidth = kIconSize + kIconGap + textWidth;
    // Icon and label are centred as a group but start no closer to the edge than the padding:
    // content 100 wide starts at 30 in a width of 160, while in 120 the centred 10 is raised to
    // 14.
    const qreal left = std::max<qreal>(kSidePadding, (width() - contentWidth) / 2.0);
    const QRectF iconRect(left, (height() - kIconSize) / 2.0, kIconSize, kIconSize);

    QColor content(Qt::white);
    content.setAlphaF(contentOpacity);
    if (isSpinning())
        paintZelkSpinner(painter, iconRect, _spinAngle, content);
    else
        paintZelkIcon(painter, _icon, iconRect, content);
    painter.setPen(content);
    painter.drawText(QRectF(iconRect.right() + kIconGap, 0, width() - iconRect.right() - kIconGap, height()),
                     Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, text());

    if (hasFocus())
        ZelkOutline::paintFocusRing(painter, QRectF(rect()));
}

void ZelkIconButton::changeEvent(QEvent *event)
{
    QAbstractButton::changeEvent(event);
    if (event->type() == QEvent::EnabledChange) {
        // Forgets the hover, so a button enabled again looks plain until the next enter event.
        if (!isEnabled())
            _hovered = false;
        update();
    }
}

void ZelkIconButton::enterEvent(QEnterEvent *event)
{
    QAbstractButton::enterEvent(event);
    _hovered = true;
    update();
}

void ZelkIconButton::leaveEvent(QEvent *event)
{
    QAbstractButton::leaveEvent(event);
    _hovered = false;
    update();
}

} // namespace zelk
