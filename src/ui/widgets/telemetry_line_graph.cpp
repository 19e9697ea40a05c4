#include "widgets/telemetry_line_graph.h"

#include "widgets/zelk_outline.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace zelk {

QPointF TelemetryLineGraphPainter::pointAt(int index, int count, double value, double minimum, double maximum,
                                           double width, double height)
{
    double span = maximum - minimum;
    if (std::abs(span) <= 0.0001)
        span = 1;
    const double x = count > 1 ? static_cast<double>(index) / (count - 1) * width : 0.0;
    // Not clamped: the sources stay inside the range.
    const double y = height - (value - minimum) / span * height;
    return {x, y};
}

void TelemetryLineGraphPainter::paint(QPainter &p, double w, double h) const
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor::fromRgba(kZelkOutlineColor), 1));
    p.drawRect(QRectF(0, 0, w, h));
    p.setPen(QPen(QColor(255, 255, 255, 40), 1));
    p.drawLine(QPointF(0, h / 2), QPointF(w, h / 2));

    const auto n = static_cast<int>(_values.size());
    if (n >= 2) {
        QPainterPath path;
        path.moveTo(pointAt(0, n, _values[0], _minimum, _maximum, w, h));
        for (int i = 1; i < n; ++i)
            path.lineTo(pointAt(i, n, _values[i], _minimum, _maximum, w, h));
        p.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPath(path);
    }
    p.restore();
}

TelemetryLineGraph::TelemetryLineGraph(double minimum, double maximum, QWidget *parent)
    : QWidget(parent), _minimum(minimum), _maximum(maximum)
{
    setFixedSize(kWidth, kHeight);
    // It fills its own background: a new value repaints the graph alone, not the column and the
    // page behind it, 70 times a second while SERVO TEST polls.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void TelemetryLineGraph::setValues(const QList<double> &values)
{
    // Sharing the page's list makes an unchanged history cost nothing here.
    if (values.isSharedWith(_values))
        return;
    _values = values;
    update();
}

void TelemetryLineGraph::setMaximum(double maximum)
{
    if (maximum == _maximum)
        return;
    _maximum = maximum;
    update();
}

void TelemetryLineGraph::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), palette().color(QPalette::Window));
    TelemetryLineGraphPainter(_values, _minimum, _maximum).paint(p, width(), height());
}

} // namespace zelk
