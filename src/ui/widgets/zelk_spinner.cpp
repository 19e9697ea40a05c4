/*
 * A 40 ms timer advances the angle that paintEvent reads, 12 degrees a tick, so a full turn takes
 * 30 ticks, about 1.2 s.
 */
#include "widgets/zelk_spinner.h"

#include <QPainter>

#include <cmath>

namespace zelk {

ZelkSpinner::ZelkSpinner(int side, const QColor &color, qreal lineWidth, QWidget *parent)
    : QWidget(parent), _color(color), _lineWidth(lineWidth)
{
    setFixedSize(side, side);
    _timer.setInterval(40);
    connect(&_timer, &QTimer::timeout, this, [this] {
        _angle = (_angle + 12) % 360;
        update();
    });
    _timer.start();
}

void ZelkSpinner::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(_color, _lineWidth, Qt::SolidLine, Qt::RoundCap));
    const qreal inset = std::ceil(_lineWidth / 2.0) + 1.0;
    // QPainter counts sixteenths of a degree, counter-clockwise positive: the minus sign makes the
    // arc turn clockwise.
    painter.drawArc(QRectF(rect()).adjusted(inset, inset, -inset, -inset), -_angle * 16, 270 * 16);
}

} // namespace zelk
