#include "widgets/zelk_help.h"

#include "widgets/zelk_outline.h"
#include "widgets/zelk_tooltip.h"

#include <QFocusEvent>
#include <QPainter>

namespace zelk {

ZelkHelpIcon::ZelkHelpIcon(const QString &message, int size, QWidget *parent)
    : QWidget(parent)
    , _message(message)
    , _size(size)
    , _tooltip(ZelkTooltip::attach(this, [this] { return _message; }))
{
    setFixedSize(kDiameter, kDiameter);
    setCursor(Qt::WhatsThisCursor);
    // Keyboard users reach it with Tab; a click does not take the focus from a field.
    setFocusPolicy(Qt::TabFocus);
    // Painted by hand: say what it shows and what it explains.
    setAccessibleName(QStringLiteral("?"));
    setAccessibleDescription(message);
}

void ZelkHelpIcon::setMessage(const QString &message)
{
    if (message == _message)
        return;
    _message = message;
    setAccessibleDescription(message);
}

void ZelkHelpIcon::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(0, 0, kDiameter, kDiameter);
    painter.setPen(QPen(QColor(255, 255, 255, qRound(255 * 0.54)), 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(box.adjusted(0.5, 0.5, -0.5, -0.5));

    QFont mark = font();
    mark.setPixelSize(_size);
    mark.setWeight(QFont::Bold);
    painter.setFont(mark);
    painter.setPen(QColor(255, 255, 255, qRound(255 * 0.70)));
    painter.drawText(box, Qt::AlignCenter, QStringLiteral("?"));

    if (hasFocus()) {
        painter.setPen(QPen(QColor::fromRgba(ZelkOutline::kFocusRingColor), 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(box.adjusted(1, 1, -1, -1));
    }
}

void ZelkHelpIcon::focusInEvent(QFocusEvent *event)
{
    QWidget::focusInEvent(event);
    update();
    // Reached by the keyboard (or an assistive tool): explain at once. The focus a window hands
    // its first control when it opens is no reason to cover the page.
    switch (event->reason()) {
    case Qt::TabFocusReason:
    case Qt::BacktabFocusReason:
    case Qt::ShortcutFocusReason:
    case Qt::OtherFocusReason:
        _tooltip->show();
        break;
    default:
        break;
    }
}

void ZelkHelpIcon::focusOutEvent(QFocusEvent *event)
{
    QWidget::focusOutEvent(event);
    update();
    _tooltip->hide();
}

} // namespace zelk
