#pragma once

#include "telemetry/telemetry_recording.h"

#include <QElapsedTimer>
#include <QFutureWatcher>
#include <QImage>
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

// What the plot draws of a recording: its first `samples` values binned into `columns` pixel
// columns over 0 ... t1Ms, for position, command and the lower panel's channel.
struct PlotTraces
{
    qint64 samples = 0;
    int columns = 0;
    TelemetryRecording::Channel lower = TelemetryRecording::Channel::Power;
    double t1Ms = 1000;
    std::vector<PlotColumn> position, command, lowerTrace;
    // The three traces drawn on a transparent layer the size of the plot (by the worker: drawing
    // an hour's traces costs more than decimating them); null when they are to be drawn directly.
    QImage layer;
};

// Decimates the samples of a prefix of a recording; lastTimeMs is the recording's last time when the
// prefix was taken. Runs on any thread.
PlotTraces decimateTraces(const TelemetryRecording::Prefix &samples, quint32 lastTimeMs, int columns,
                          TelemetryRecording::Channel lower);

// "Nice" tick values (1, 2 or 5 times a power of ten apart) covering lo ... hi with at most about
// maxTicks ticks.
std::vector<double> niceTicks(double lo, double hi, int maxTicks);

// The larger plot of a recording: position and command over time above, and one of power,
// temperature or voltage below. Follows a recording that is still growing.
//
// An hour's recording takes tens of milliseconds to decimate and draw, so the widget does neither on
// the window's thread (the loop that also paces the bus): it paints the last finished traces and
// has a worker make new ones when the recording grew or the lower channel changed, one at a time. The
// job holds the recording and a snapshot of its samples, never the widget, so a plot closed while a
// job runs is left alone by it.
class TelemetryPlot : public QWidget
{
    Q_OBJECT

public:
    using Channel = TelemetryRecording::Channel;
    static constexpr int kWidth = 820;
    static constexpr int kHeight = 440;
    // How often a growing recording is looked at at most.
    static constexpr int kFollowMs = 250;

    TelemetryPlot(std::shared_ptr<const TelemetryRecording> recording, bool japanese, QWidget *parent = nullptr);
    ~TelemetryPlot() override;

    // The channel of the lower panel: Power, Temperature or Voltage.
    void setLowerChannel(Channel channel);
    Channel lowerChannel() const { return _lower; }

    // Paints onto any device (an image in tests and screenshots), decimating the recording now on
    // the calling thread.
    void paintPlot(QPainter &painter, const QRectF &area) const;

    // What the widget paints: the last finished decimation (null before the first one).
    std::shared_ptr<const PlotTraces> traces() const { return _traces; }
    // A decimation is on the worker.
    bool isDecimating() const { return _jobRunning; }

    QSize sizeHint() const override { return {kWidth, kHeight}; }

signals:
    // A decimation finished and the widget will paint it.
    void tracesReady();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString _text(const char *english, const char *japanese) const;
    // Starts a decimation when what is painted is not what is wanted and none is running.
    void _requestTraces();
    void _onJobFinished();
    void _paint(QPainter &p, const QRectF &area, const PlotTraces &traces) const;
    static void _drawTraces(QPainter &p, const QRectF &area, const PlotTraces &traces);

    std::shared_ptr<const TelemetryRecording> _recording;
    bool _japanese;
    Channel _lower = Channel::Power;
    std::shared_ptr<const PlotTraces> _traces;
    QFutureWatcher<PlotTraces> _job;
    bool _jobRunning = false;
    QElapsedTimer _jobTime;
    QTimer _follow;
};

} // namespace zelk
