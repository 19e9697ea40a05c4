#pragma once

#include <QList>
#include <QWidget>

class QPainter;

namespace zelk {

// Draws a rolling history as one white trace over the whole width, newest value at the right edge,
// inside a thin frame with a faint mid line.
class TelemetryLineGraphPainter
{
public:
    TelemetryLineGraphPainter(const QList<double> &values, double minimum, double maximum)
        : _values(values), _minimum(minimum), _maximum(maximum)
    {
    }

    void paint(QPainter &painter, double width, double height) const;
    // The point of value index i of n on a canvas of width x height (the trace's vertices).
    static QPointF pointAt(int index, int count, double value, double minimum, double maximum, double width,
                           double height);

private:
    const QList<double> &_values;
    double _minimum;
    double _maximum;
};

// A small rolling graph of the SERVO TEST telemetry, 180 x 60. The page owns the history and hands
// it over after every change (the list is shared, not copied).
class TelemetryLineGraph : public QWidget
{
    Q_OBJECT

public:
    static constexpr int kWidth = 180;
    static constexpr int kHeight = 60;

    TelemetryLineGraph(double minimum, double maximum, QWidget *parent = nullptr);

    // Repaints when the list or the maximum differs from what is shown.
    void setValues(const QList<double> &values);
    void setMaximum(double maximum);
    const QList<double> &values() const { return _values; }
    double minimum() const { return _minimum; }
    double maximum() const { return _maximum; }

    QSize sizeHint() const override { return {kWidth, kHeight}; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QList<double> _values;
    double _minimum;
    double _maximum;
};

} // namespace zelk
