/*
 * Paints the line icons and the progress arc with plain QPainter calls and keeps no state between
 * them. An icon is drawn in grid units after the painter has been moved and scaled onto the
 * largest centred square of the target, so its stroke thickens with its size. The spinner works
 * directly in the target's coordinates, with a fixed stroke. Both restore the painter before
 * returning.
 */
#include "widgets/zelk_icons.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace zelk {

namespace {

// The drawing grid: every icon is designed 24 units wide.
constexpr qreal kGrid = 24.0;

QPainterPath cloudOutline()
{
    // Three circles overlap a flat base that runs between the centres of the outer two. Uniting
    // them drops the inner edges, which a stroked path would otherwise show crossing the cloud.
    QPainterPath left, top, right, base;
    left.addEllipse(QPointF(8.0, 14.5), 4.5, 4.5);
    top.addEllipse(QPointF(13.0, 10.5), 5.5, 5.5);
    right.addEllipse(QPointF(17.5, 14.5), 4.0, 4.0);
    base.addRoundedRect(QRectF(8.0, 12.0, 9.5, 6.5), 1.0, 1.0);
    return left.united(top).united(right).united(base).simplified();
}

} // namespace

void paintZelkIcon(QPainter &painter, ZelkIcon icon, const QRectF &rect, const QColor &color)
{
    const qreal side = std::min(rect.width(), rect.height());
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // The move comes before the scaling, so it is in the target's units. A 24 x 18 rect at the
    // origin gives side 18, an offset of (3, 0) and a factor of 0.75, which makes the 2-unit pen
    // 1.5 wide.
    painter.translate(rect.center() - QPointF(side / 2, side / 2));
    painter.scale(side / kGrid, side / kGrid);
    painter.setPen(QPen(color, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);

    switch (icon) {
    case ZelkIcon::Download:
        painter.drawLine(QPointF(12, 4), QPointF(12, 15));
        painter.drawPolyline(QPolygonF({QPointF(7.5, 10.5), QPointF(12, 15), QPointF(16.5, 10.5)}));
        painter.drawPolyline(QPolygonF({QPointF(4.5, 16), QPointF(4.5, 19.5), QPointF(19.5, 19.5), QPointF(19.5, 16)}));
        break;
    case ZelkIcon::Cloud:
        painter.drawPath(cloudOutline());
        break;
    case ZelkIcon::Folder: {
        QPainterPath folder;
        folder.moveTo(3, 7);
        folder.lineTo(3, 18.5);
        folder.lineTo(21, 18.5);
        folder.lineTo(21, 8.5);
        folder.lineTo(11.5, 8.5);
        folder.lineTo(9.5, 5.5);
        folder.lineTo(4.5, 5.5);
        folder.closeSubpath();
        painter.drawPath(folder);
        painter.drawLine(QPointF(3, 11), QPointF(21, 11));
        break;
    }
    case ZelkIcon::Update: {
        // A chip in the middle, an arrow turning around it.
        painter.drawRoundedRect(QRectF(9.5, 9.5, 5, 5), 0.8, 0.8);
        const QRectF ring(4, 4, 16, 16);
        // Qt counts arcs in sixteenths of a degree, counterclockwise from three o'clock: this one
        // runs from 100° to 390°, leaving a 70° gap between 30° and 100°.
        painter.drawArc(ring, 100 * 16, 290 * 16);
        // Arrow head at the start of the arc (angle 100°), pointing against the sweep.
        const QPointF tip(12 - 8 * 0.1736, 12 - 8 * 0.9848);
        painter.drawPolyline(QPolygonF({tip + QPointF(3.2, -2.2), tip, tip + QPointF(2.6, 3.0)}));
        break;
    }
    }
    painter.restore();
}

void paintZelkSpinner(QPainter &painter, const QRectF &rect, int angle, const QColor &color)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(color, 2.2, Qt::SolidLine, Qt::RoundCap));
    painter.setBrush(Qt::NoBrush);
    // The start is negated so that a growing angle turns the arc clockwise. The 2-unit inset keeps
    // the outer half of the stroke, 1.1, inside rect.
    painter.drawArc(rect.adjusted(2, 2, -2, -2), -angle * 16, 270 * 16);
    painter.restore();
}

} // namespace zelk
