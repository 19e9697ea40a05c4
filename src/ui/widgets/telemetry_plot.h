#pragma once

#include "telemetry/telemetry_recording.h"

#include <QPointF>
#include <QTimer>
#include <QWidget>

#include <memory>
#include <vector>

class QPainter;

namespace zelk {

// One pixel column of a decimated trace: the first, last, lowest and highest value that fell in it.
struct PlotColumn
{
    bool valid = false;
    double first = 0, last = 0, min = 0, max = 0;
    bool operator==(const PlotColumn &) const = default;
};

// Bins (time, value) points into pixel columns over [t0, t1], keeping min and max per column, so a
// trace costs one pass over the points and is drawn with at most four vertices a column however
// long the recording is. Points outside the range are ignored; a range of zero length puts every
// point at t0 into the first column.
class ColumnDecimator
{
public:
    ColumnDecimator(double t0, double t1, int columns);
    void add(double t, double value);
    const std::vector<PlotColumn> &columns() const { return _columns; }

private:
    double _t0;
    double _perColumn;
    std::vector<PlotColumn> _columns;
};

std::vector<PlotColumn> decimateMinMax(const std::vector<QPointF> &points, double t0, double t1, int columns);

// "Nice" tick values (1, 2 or 5 times a power of ten apart) covering lo ... hi with at most about
// maxTicks ticks.
std::vector<double> niceTicks(double lo, double hi, int maxTicks);

// The larger plot of a recording: position and command over time above, and one of power,
// temperature or voltage below. Follows a recording that is still growing.
class TelemetryPlot : public QWidget
{
    Q_OBJECT

public:
    using Channel = TelemetryRecording::Channel;
    static constexpr int kWidth = 820;
    static constexpr int kHeight = 440;
    // How often a growing recording is redrawn at most.
    static constexpr int kFollowMs = 250;

    TelemetryPlot(std::shared_ptr<const TelemetryRecording> recording, bool japanese, QWidget *parent = nullptr);

    // The channel of the lower panel: Power, Temperature or Voltage.
    void setLowerChannel(Channel channel);
    Channel lowerChannel() const { return _lower; }

    // Paints onto any device (the widget, or an image in tests and screenshots).
    void paintPlot(QPainter &painter, const QRectF &area) const;

    QSize sizeHint() const override { return {kWidth, kHeight}; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString _text(const char *english, const char *japanese) const;
    void _refreshIfGrown();

    std::shared_ptr<const TelemetryRecording> _recording;
    bool _japanese;
    Channel _lower = Channel::Power;
    mutable qint64 _shownSize = -1; // what the last paint showed
    QTimer _follow;
};

} // namespace zelk
