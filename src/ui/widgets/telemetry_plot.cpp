/*
 * Reduces a recording to one min/max column per pixel of width and draws it in two panels,
 * position with command above and one selectable channel below. The widget paints axes and labels
 * itself, while a pool job does the decimation and renders the trace image: _requestTraces takes a
 * snapshot and starts the job, _onJobFinished stores the result and asks for a repaint.
 * _jobRunning allows one job at a time, and the follow timer starts the next once the recording
 * has grown. paintPlot shares the drawing code but decimates on the calling thread.
 */
#include "widgets/telemetry_plot.h"

#include "async/thread_priority.h"
#include "widgets/zelk_outline.h"

#include <QLineF>
#include <QPainter>
#include <QPromise>
#include <QThreadPool>

#include <algorithm>
#include <cmath>

namespace zelk {

// ---------------------------------------------------------------- decimation

ColumnDecimator::ColumnDecimator(double t0, double t1, int columns)
    : _t0(t0), _perColumn(columns > 0 ? (t1 - t0) / columns : 0.0), _columns(static_cast<size_t>(std::max(columns, 0)))
{
}

// Samples must come in time order, because first keeps the earliest call and last the latest; min
// and max do not depend on it.
void ColumnDecimator::add(double t, double value)
{
    if (_columns.empty() || t < _t0)
        return;
    size_t index = 0;
    if (_perColumn > 0) {
        // For 0..1000 in 10 columns each covers 100: 250 goes to column 2, 1000 gives position 10
        // and is pulled back to column 9, and 1001 gives 10.01 and is dropped.
        const double position = (t - _t0) / _perColumn;
        const auto n = static_cast<double>(_columns.size());
        if (position > n)
            return;
        // The end of the range belongs to the last column.
        index = static_cast<size_t>(std::min(position, n - 1));
    } else if (t != _t0) {
        // Without a positive range only samples at exactly t0 are taken, into column 0.
        return;
    }
    PlotColumn &c = _columns[index];
    if (!c.valid) {
        c = {true, value, value, value, value};
        return;
    }
    c.last = value;
    c.min = std::min(c.min, value);
    c.max = std::max(c.max, value);
}

std::vector<PlotColumn> decimateMinMax(const std::vector<QPointF> &points, double t0, double t1, int columns)
{
    ColumnDecimator decimator(t0, t1, columns);
    for (const QPointF &p : points)
        decimator.add(p.x(), p.y());
    return decimator.columns();
}

PlotTraces decimateTraces(const TelemetryRecording::Prefix &samples, quint32 lastTimeMs, int columns,
                          TelemetryRecording::Channel lower)
{
    using Channel = TelemetryRecording::Channel;
    // One pass fills all three traces, and their memory depends on the column count, not on the
    // recording's length. samples, columns and lower are stored so _requestTraces can tell whether
    // a result still fits.
    PlotTraces out;
    out.samples = samples.size();
    out.columns = columns;
    out.lower = lower;
    // At least one second, so an empty or very short recording still gets a usable time axis.
    out.t1Ms = std::max<double>(lastTimeMs, 1000.0);
    ColumnDecimator position(0, out.t1Ms, columns), command(0, out.t1Ms, columns), lowerTrace(0, out.t1Ms, columns);
    samples.forEach([&](quint32 t, Channel channel, qint32 v) {
        if (channel == Channel::Position)
            position.add(t, v);
        else if (channel == Channel::Command)
            command.add(t, v);
        else if (channel == lower)
            lowerTrace.add(t, v);
    });
    out.position = position.columns();
    out.command = command.columns();
    out.lowerTrace = lowerTrace.columns();
    return out;
}

// Picks the smallest step of 1, 2, 5 or 10 times a power of ten that is not below (hi - lo) /
// maxTicks. For 0..60 and 8 the raw step is 7.5, so the ticks are 0, 10 and so on up to 60.
// maxTicks bounds the intervals, not the ticks: 0..8 with 8 gives nine.
std::vector<double> niceTicks(double lo, double hi, int maxTicks)
{
    // The negated comparison also catches NaN.
    if (!(hi > lo) || !std::isfinite(lo) || !std::isfinite(hi))
        return {lo};
    const double raw = (hi - lo) / std::max(maxTicks, 1);
    const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    double step = 10 * magnitude;
    for (double m : {1.0, 2.0, 5.0}) {
        // The 1e-9 slack, here and below, keeps rounding from skipping to the next larger step or
        // losing a tick at either end.
        if (m * magnitude >= raw * (1 - 1e-9)) {
            step = m * magnitude;
            break;
        }
    }
    std::vector<double> ticks;
    const double first = std::ceil(lo / step - 1e-9);
    for (int i = 0;; ++i) {
        const double v = (first + i) * step;
        if (v > hi + step * 1e-9)
            break;
        ticks.push_back(std::abs(v) < step * 1e-9 ? 0.0 : v);
    }
    return ticks;
}

// ---------------------------------------------------------------- painting

namespace {

const QColor kPositionColour(Qt::white);
const QColor kCommandColour(0xEB, 0xBE, 0x46);
const QColor kLowerColour(0x36, 0xCD, 0xD2);

QColor white(double opacity)
{
    QColor c(Qt::white);
    c.setAlphaF(opacity);
    return c;
}

QString tickText(double v)
{
    // Plain digits and '.', whatever the locale.
    return QString::number(v, 'g', 6);
}

struct Range
{
    double lo, hi;
};

// The lowest and highest value of the valid columns, padded so a flat trace sits mid-panel.
Range rangeOf(const std::vector<PlotColumn> &columns, double pad)
{
    // The flag keeps these initial zeros out of the result: values 40..41 must not become 0..41.
    // With a pad of 2 they give 38..43, and no valid column at all gives 0..1.
    double lo = 0, hi = 0;
    bool any = false;
    for (const auto &c : columns) {
        if (!c.valid)
            continue;
        lo = any ? std::min(lo, c.min) : c.min;
        hi = any ? std::max(hi, c.max) : c.max;
        any = true;
    }
    if (!any)
        return {0, 1};
    if (hi - lo < pad)
        return {lo - pad, hi + pad};
    return {lo, hi};
}

// The lower panel's value range (in its unit) and the factor from stored values to that unit.
struct LowerScale
{
    // drawTrace multiplies stored values by scale before it compares them with range, so the range
    // must already be in the scaled unit: a stored 7400 at 0.001 is placed at 7.4.
    Range range;
    double scale;
};

LowerScale lowerScaleOf(const PlotTraces &traces)
{
    switch (traces.lower) {
    case TelemetryRecording::Channel::Temperature:
        return {rangeOf(traces.lowerTrace, 2), 1.0};
    case TelemetryRecording::Channel::Voltage: {
        const Range mv = rangeOf(traces.lowerTrace, 0.2);
        return {{mv.lo * 0.001, mv.hi * 0.001}, 0.001};
    }
    default:
        return {{0, 255}, 1.0};
    }
}

void drawTrace(QPainter &p, const QRectF &rect, const std::vector<PlotColumn> &columns, Range range, double scale,
               const QColor &colour)
{
    const double span = std::max(range.hi - range.lo, 1e-9);
    const auto y = [&](double v) {
        return std::clamp(rect.bottom() - (v * scale - range.lo) / span * rect.height(), rect.top(), rect.bottom());
    };
    // Separate segments rather than one polyline: a long zig-zag path makes the stroker work on one
    // huge self-overlapping outline, while lines take the rasteriser's quick path.
    std::vector<QLineF> lines;
    lines.reserve(columns.size() * 2);
    bool havePrevious = false;
    QPointF previous;
    for (size_t i = 0; i < columns.size(); ++i) {
        const PlotColumn &c = columns[i];
        if (!c.valid)
            continue; // empty columns are bridged by the next valid one
        // One column is one logical pixel, drawn at its centre, so the traces must be decimated
        // for the column count that layoutOf gives for this same area.
        const double x = rect.left() + static_cast<double>(i) + 0.5;
        // Joins the last value of the previous column to the first of this one; the vertical line
        // from min to max below then keeps short peaks visible.
        if (havePrevious)
            lines.emplace_back(previous, QPointF(x, y(c.first)));
        // The 0.01 keeps a column whose values are all equal from becoming a line of zero length.
        lines.emplace_back(QPointF(x, y(c.min)), QPointF(x, c.max == c.min ? y(c.max) + 0.01 : y(c.max)));
        previous = QPointF(x, y(c.last));
        havePrevious = true;
    }
    p.setPen(QPen(colour, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawLines(lines.data(), static_cast<int>(lines.size()));
}

void drawPanel(QPainter &p, const QRectF &rect, Range range, const std::vector<double> &yTicks,
               const std::vector<double> &xTicksS, double t1Ms, int decimals)
{
    p.setPen(QPen(QColor::fromRgba(kZelkOutlineColor), 1));
    p.setBrush(Qt::NoBrush);
    p.drawRect(rect);
    const double span = std::max(range.hi - range.lo, 1e-9);
    for (double v : yTicks) {
        const double y = rect.bottom() - (v - range.lo) / span * rect.height();
        p.setPen(QPen(white(0.10), 1));
        p.drawLine(QPointF(rect.left(), y), QPointF(rect.right(), y));
        p.setPen(white(0.70));
        p.drawText(QRectF(0, y - 8, rect.left() - 6, 16), Qt::AlignRight | Qt::AlignVCenter,
                   decimals > 0 ? QString::number(v, 'f', decimals) : tickText(v));
    }
    for (double s : xTicksS) {
        const double x = rect.left() + s * 1000.0 / t1Ms * rect.width();
        p.setPen(QPen(white(0.10), 1));
        p.drawLine(QPointF(x, rect.top()), QPointF(x, rect.bottom()));
    }
}

struct Layout
{
    QRectF upper, lower;
    int columns;
};

// For an area of 800 x 500 the panels are 722 wide and share 414 of height: the upper gets
// floor(248.4) = 248 and the lower the remaining 166. Worker and widget both use this function,
// which keeps the trace image aligned with the axes.
Layout layoutOf(const QRectF &area)
{
    constexpr double kLeft = 64, kRight = 14, kLegend = 22, kGap = 30, kBottom = 34;
    const double plotW = area.width() - kLeft - kRight;
    const double usable = area.height() - kLegend - kGap - kBottom;
    const QRectF upper(area.left() + kLeft, area.top() + kLegend, plotW, std::floor(usable * 0.6));
    const QRectF lower(upper.left(), upper.bottom() + kGap, plotW, usable - upper.height());
    return {upper, lower, std::max(1, static_cast<int>(plotW))};
}

} // namespace

TelemetryPlot::TelemetryPlot(std::shared_ptr<const TelemetryRecording> recording, bool japanese, QWidget *parent)
    : QWidget(parent), _recording(std::move(recording)), _japanese(japanese)
{
    setFixedSize(kWidth, kHeight);
    setAccessibleName(_text("Position and command over time", "位置と指令の時間変化"));
    connect(&_job, &QFutureWatcher<PlotTraces>::finished, this, &TelemetryPlot::_onJobFinished);
    // A recording still running keeps growing behind the dialog; redraw when it has.
    _follow.setInterval(kFollowMs);
    connect(&_follow, &QTimer::timeout, this, &TelemetryPlot::_requestTraces);
    // A tick costs little when nothing has changed, since _requestTraces returns if the last
    // result still matches.
    _follow.start();
}

// A running job finishes on its own: it holds the recording, not the plot, and the watcher (a
// member) takes its notification with it.
TelemetryPlot::~TelemetryPlot() = default;

QString TelemetryPlot::_text(const char *english, const char *japanese) const
{
    return QString::fromUtf8(_japanese ? japanese : english);
}

// While a job runs the request has no effect; _onJobFinished then sees that the result's channel
// differs from _lower and asks again.
void TelemetryPlot::setLowerChannel(Channel channel)
{
    if (channel == _lower)
        return;
    _lower = channel;
    _requestTraces();
}

void TelemetryPlot::_requestTraces()
{
    if (_jobRunning || !_recording)
        return;
    const int columns = layoutOf(QRectF(rect())).columns;
    const qint64 samples = _recording->size();
    if (_traces && _traces->samples == samples && _traces->columns == columns && _traces->lower == _lower)
        return;
    // The snapshot is taken here, on the recording's own thread; the job reads only those samples
    // while the page goes on appending later ones.
    auto promise = std::make_shared<QPromise<PlotTraces>>();
    _job.setFuture(promise->future());
    _jobRunning = true;
    _jobTime.start();
    promise->start();
    // The lambda captures values and not this, so size and pixel ratio are read here and
    // _drawTraces has to stay static. The shared pointer is needed because QPromise cannot be
    // copied.
    QThreadPool::globalInstance()->start([promise, recording = _recording, samples = _recording->prefix(),
                                          last = _recording->lastTimeMs(), columns, lower = _lower,
                                          plotSize = QSizeF(size()), ratio = devicePixelRatioF()] {
        BackgroundThreadScope background; // the bus and the window come first
        PlotTraces traces = decimateTraces(samples, last, columns, lower);
        // The image is sized in device pixels, but once the ratio is set the painter works in
        // logical ones: 400 x 300 at ratio 2 gives 800 x 600 pixels under the same coordinates. A
        // new QImage is uninitialised, hence the fill.
        traces.layer = QImage((plotSize * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
        traces.layer.setDevicePixelRatio(ratio);
        traces.layer.fill(Qt::transparent);
        {
            // The inner block ends the painter before the image is moved into the promise.
            QPainter painter(&traces.layer);
            _drawTraces(painter, QRectF(QPointF(0, 0), plotSize), traces);
        }
        promise->addResult(std::move(traces));
        promise->finish();
    });
}

void TelemetryPlot::_onJobFinished()
{
    // Cleared first, otherwise the request at the end would return at once.
    _jobRunning = false;
    // A job that ended without a result leaves the previous traces in place.
    if (_job.future().resultCount() > 0)
        _traces = std::make_shared<const PlotTraces>(_job.result());
    // Follow a long recording less often the longer it takes, so the worker stays mostly idle.
    _follow.setInterval(static_cast<int>(std::clamp<qint64>(_jobTime.elapsed() * 20, kFollowMs, 5000)));
    update();
    emit tracesReady();
    // A channel chosen meanwhile is drawn at once; growth waits for the follow timer, so a recording
    // that grows all the time does not keep the worker busy.
    if (_traces && _traces->lower != _lower)
        _requestTraces();
}

void TelemetryPlot::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    const QRectF area(rect());
    if (_traces) {
        _paint(p, area, *_traces);
    } else {
        // Axes only until the first decimation is back.
        PlotTraces none;
        none.columns = layoutOf(area).columns;
        none.lower = _lower;
        none.t1Ms = std::max<double>(_recording ? _recording->lastTimeMs() : 0, 1000.0);
        _paint(p, area, none);
        // Repaints that come before the result return early from this call, because _jobRunning is
        // set.
        _requestTraces();
    }
}

void TelemetryPlot::paintPlot(QPainter &p, const QRectF &area) const
{
    // traces.layer stays null on this path, so _paint draws the traces directly with the given
    // painter; the call lasts as long as the whole decimation.
    const int columns = layoutOf(area).columns;
    PlotTraces traces;
    if (_recording)
        traces = decimateTraces(_recording->prefix(), _recording->lastTimeMs(), columns, _lower);
    else
        traces.columns = columns;
    _paint(p, area, traces);
}

void TelemetryPlot::_drawTraces(QPainter &p, const QRectF &area, const PlotTraces &traces)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const Layout layout = layoutOf(area);
    const Range positionRange{0, 65535};
    // Command goes first so the position trace lies on top where they coincide.
    drawTrace(p, layout.upper, traces.command, positionRange, 1.0, kCommandColour);
    drawTrace(p, layout.upper, traces.position, positionRange, 1.0, kPositionColour);
    const LowerScale lowerScale = lowerScaleOf(traces);
    drawTrace(p, layout.lower, traces.lowerTrace, lowerScale.range, lowerScale.scale, kLowerColour);
    p.restore();
}

void TelemetryPlot::_paint(QPainter &p, const QRectF &area, const PlotTraces &traces) const
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    QFont font = p.font();
    font.setPixelSize(11);
    p.setFont(font);

    const Layout layout = layoutOf(area);
    const QRectF &upper = layout.upper;
    const QRectF &lower = layout.lower;
    const double t1 = traces.t1Ms;
    const std::vector<double> xTicks = niceTicks(0, t1 / 1000.0, 8);

    // Upper panel: position and command on the 16-bit position scale.
    drawPanel(p, upper, {0, 65535}, {0, 16384, 32768, 49152, 65535}, xTicks, t1, 0);

    // Lower panel: the traces' channel on its own scale.
    const LowerScale lowerScale = lowerScaleOf(traces);
    // Name and scale follow traces.lower, not _lower, so axis and trace agree while a job for a
    // newly chosen channel is still running.
    QString lowerName;
    switch (traces.lower) {
    case Channel::Temperature:
        lowerName = _text("Servo Temperature (℃)", "サーボ温度 (℃)");
        break;
    case Channel::Voltage:
        lowerName = _text("Servo Voltage (V)", "サーボ電圧 (V)");
        break;
    default:
        lowerName = _text("Current Power", "現在パワー");
        break;
    }
    const std::vector<double> lowerTicks = niceTicks(lowerScale.range.lo, lowerScale.range.hi, 4);
    int decimals = 0;
    if (traces.lower == Channel::Voltage) {
        const double step = lowerTicks.size() > 1 ? lowerTicks[1] - lowerTicks[0] : 1.0;
        // A tick step of 0.5 gives ceil(0.30) = 1 decimal, 0.05 gives 2, and a step of 2 needs
        // none.
        decimals = std::clamp(static_cast<int>(std::ceil(-std::log10(step))), 0, 3);
    }
    drawPanel(p, lower, lowerScale.range, lowerTicks, xTicks, t1, decimals);

    // The traces over both panels: the worker's layer, or drawn here.
    if (!traces.layer.isNull())
        p.drawImage(area.topLeft(), traces.layer);
    else
        _drawTraces(p, area, traces);

    // Time axis under the lower panel.
    p.setPen(white(0.70));
    // Ticks are in seconds and t1 in milliseconds: with t1 = 60000 the tick 30 lands at half the
    // width.
    for (double s : xTicks) {
        const double x = lower.left() + s * 1000.0 / t1 * lower.width();
        p.drawText(QRectF(x - 40, lower.bottom() + 4, 80, 14), Qt::AlignHCenter | Qt::AlignTop, tickText(s));
    }
    p.drawText(QRectF(lower.left(), lower.bottom() + 18, lower.width(), 14), Qt::AlignRight | Qt::AlignTop,
               _text("Time (s)", "時間 (s)"));

    // Legends.
    const auto swatch = [&](double x, double y, const QColor &colour, const QString &label) {
        p.setPen(QPen(colour, 2.5));
        p.drawLine(QPointF(x, y), QPointF(x + 18, y));
        p.setPen(white(0.90));
        const QRectF box(x + 24, y - 8, 220, 16);
        p.drawText(box, Qt::AlignLeft | Qt::AlignVCenter, label);
        // Returns where the next entry may start, after the label's measured width and a gap, so
        // the longer of the two languages does not run into it.
        return x + 24 + p.fontMetrics().horizontalAdvance(label) + 20;
    };
    double x = swatch(upper.left(), upper.top() - 11, kPositionColour, _text("Current Position", "現在位置"));
    swatch(x, upper.top() - 11, kCommandColour, _text("Command", "指令位置"));
    swatch(lower.left(), lower.top() - 11, kLowerColour, lowerName);

    if (!_recording || _recording->isEmpty()) {
        font.setPixelSize(15);
        p.setFont(font);
        p.setPen(white(0.80));
        p.drawText(upper, Qt::AlignCenter, _text("No recording yet", "記録がありません"));
    }
    p.restore();
}

} // namespace zelk
