#include "widgets/telemetry_plot.h"

#include "widgets/zelk_outline.h"

#include <QElapsedTimer>
#include <QPainter>
#include <QLineF>

#include <algorithm>
#include <cmath>

namespace zelk {

// ---------------------------------------------------------------- decimation

ColumnDecimator::ColumnDecimator(double t0, double t1, int columns)
    : _t0(t0), _perColumn(columns > 0 ? (t1 - t0) / columns : 0.0), _columns(static_cast<size_t>(std::max(columns, 0)))
{
}

void ColumnDecimator::add(double t, double value)
{
    if (_columns.empty() || t < _t0)
        return;
    size_t index = 0;
    if (_perColumn > 0) {
        const double position = (t - _t0) / _perColumn;
        const auto n = static_cast<double>(_columns.size());
        if (position > n)
            return;
        // The end of the range belongs to the last column.
        index = static_cast<size_t>(std::min(position, n - 1));
    } else if (t != _t0) {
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

std::vector<double> niceTicks(double lo, double hi, int maxTicks)
{
    if (!(hi > lo) || !std::isfinite(lo) || !std::isfinite(hi))
        return {lo};
    const double raw = (hi - lo) / std::max(maxTicks, 1);
    const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    double step = 10 * magnitude;
    for (double m : {1.0, 2.0, 5.0}) {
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
        const double x = rect.left() + static_cast<double>(i) + 0.5;
        if (havePrevious)
            lines.emplace_back(previous, QPointF(x, y(c.first)));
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

} // namespace

TelemetryPlot::TelemetryPlot(std::shared_ptr<const TelemetryRecording> recording, bool japanese, QWidget *parent)
    : QWidget(parent), _recording(std::move(recording)), _japanese(japanese)
{
    setFixedSize(kWidth, kHeight);
    setAccessibleName(_text("Position and command over time", "位置と指令の時間変化"));
    // A recording still running keeps growing behind the dialog; redraw when it has.
    _follow.setInterval(kFollowMs);
    connect(&_follow, &QTimer::timeout, this, &TelemetryPlot::_refreshIfGrown);
    _follow.start();
}

QString TelemetryPlot::_text(const char *english, const char *japanese) const
{
    return QString::fromUtf8(_japanese ? japanese : english);
}

void TelemetryPlot::setLowerChannel(Channel channel)
{
    if (channel == _lower)
        return;
    _lower = channel;
    update();
}

void TelemetryPlot::_refreshIfGrown()
{
    const qint64 size = _recording ? _recording->size() : 0;
    if (size != _shownSize)
        update();
}

void TelemetryPlot::paintEvent(QPaintEvent *)
{
    QElapsedTimer timer;
    timer.start();
    QPainter p(this);
    paintPlot(p, rect());
    // A long recording takes tens of milliseconds to draw, all on the loop that paces the bus:
    // follow it less often the longer it takes, so drawing never holds the loop for more than a
    // twentieth of the time.
    _follow.setInterval(static_cast<int>(std::clamp<qint64>(timer.elapsed() * 20, kFollowMs, 5000)));
}

void TelemetryPlot::paintPlot(QPainter &p, const QRectF &area) const
{
    _shownSize = _recording ? _recording->size() : 0;
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    QFont font = p.font();
    font.setPixelSize(11);
    p.setFont(font);

    constexpr double kLeft = 64, kRight = 14, kLegend = 22, kGap = 30, kBottom = 34;
    const double plotW = area.width() - kLeft - kRight;
    const double usable = area.height() - kLegend - kGap - kBottom;
    const QRectF upper(area.left() + kLeft, area.top() + kLegend, plotW, std::floor(usable * 0.6));
    const QRectF lower(upper.left(), upper.bottom() + kGap, plotW, usable - upper.height());
    const int columns = std::max(1, static_cast<int>(plotW));

    const double t1 = std::max<double>(_recording ? _recording->lastTimeMs() : 0, 1000.0);
    ColumnDecimator position(0, t1, columns), command(0, t1, columns), lowerTrace(0, t1, columns);
    if (_recording) {
        _recording->forEach([&](quint32 t, Channel channel, qint32 v) {
            if (channel == Channel::Position)
                position.add(t, v);
            else if (channel == Channel::Command)
                command.add(t, v);
            else if (channel == _lower)
                lowerTrace.add(t, v);
        });
    }
    const std::vector<double> xTicks = niceTicks(0, t1 / 1000.0, 8);

    // Upper panel: position and command on the 16-bit position scale.
    const Range positionRange{0, 65535};
    drawPanel(p, upper, positionRange, {0, 16384, 32768, 49152, 65535}, xTicks, t1, 0);
    drawTrace(p, upper, command.columns(), positionRange, 1.0, kCommandColour);
    drawTrace(p, upper, position.columns(), positionRange, 1.0, kPositionColour);

    // Lower panel: the chosen channel on its own scale.
    double scale = 1.0;
    int decimals = 0;
    Range lowerRange{0, 255};
    QString lowerName;
    switch (_lower) {
    case Channel::Temperature:
        lowerName = _text("Servo Temperature (℃)", "サーボ温度 (℃)");
        lowerRange = rangeOf(lowerTrace.columns(), 2);
        break;
    case Channel::Voltage:
        lowerName = _text("Servo Voltage (V)", "サーボ電圧 (V)");
        scale = 0.001;
        lowerRange = rangeOf(lowerTrace.columns(), 0.2);
        lowerRange = {lowerRange.lo * scale, lowerRange.hi * scale};
        break;
    default:
        lowerName = _text("Current Power", "現在パワー");
        break;
    }
    std::vector<double> lowerTicks = niceTicks(lowerRange.lo, lowerRange.hi, 4);
    if (_lower == Channel::Voltage) {
        const double step = lowerTicks.size() > 1 ? lowerTicks[1] - lowerTicks[0] : 1.0;
        decimals = std::clamp(static_cast<int>(std::ceil(-std::log10(step))), 0, 3);
    }
    drawPanel(p, lower, lowerRange, lowerTicks, xTicks, t1, decimals);
    drawTrace(p, lower, lowerTrace.columns(), lowerRange, scale, kLowerColour);

    // Time axis under the lower panel.
    p.setPen(white(0.70));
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
