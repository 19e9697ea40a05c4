/*
 * Paints a straight line with clear space on both sides. The constructor fixes the extent across
 * the line and lets its length expand; paintEvent() then sets the line in by the same space.
 */
#include "widgets/zelk_dividerline.h"

#include "widgets/zelk_outline.h"

#include <QPainter>
#include <QtMath>

namespace zelk {

ZelkDivider::ZelkDivider(QWidget *parent)
    : ZelkDivider(Qt::Horizontal, kRowSpace, parent)
{
}

ZelkDivider::ZelkDivider(Qt::Orientation orientation, qreal space, QWidget *parent)
    : QWidget(parent)
    , _orientation(orientation)
    , _space(space)
{
    // Rounded up so that line and space both fit: 1.5 + 2 * 12 = 25.5 gives 26 pixels, 1.5 + 2 * 4
    // = 9.5 gives 10.
    const int extent = qCeil(kThickness + 2 * space);
    if (orientation == Qt::Horizontal) {
        setFixedHeight(extent);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    } else {
        setFixedWidth(extent);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    }
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void ZelkDivider::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor color = QColor::fromRgba(kZelkOutlineColor);
    if (_orientation == Qt::Horizontal)
        painter.fillRect(QRectF(0, _space, width(), kThickness), color);
    else
        painter.fillRect(QRectF(_space, 0, kThickness, height()), color);
}

} // namespace zelk
