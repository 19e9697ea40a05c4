/*
 * Plots synchro tables, lists of values indexed by position on a 0..4095 scale, and lets the user
 * hide single curves through a legend. SynchroLoadGraph owns the tables and the set of visible Sub
 * IDs; setData fills both, and a toggled check box edits the set. The plot widget keeps references
 * to the two and builds a SynchroTablePainter for every paint, so a change becomes visible through
 * update() alone. The painter finds the part of each drawn table that varies, derives the axis
 * ranges from it, then draws grid, diagonal and curves.
 */
#include "widgets/synchro_load_graph.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace zelk {

namespace {

constexpr double kFlatTolerance = 0.25;
constexpr double kFullRedCorrection = 20.0;
constexpr double kScaleMax = 4095.0;
constexpr int kGraphHeight = 360;
constexpr int kLegendWidth = 142;
constexpr int kBoxWidth = 850;

QColor white(double opacity)
{
    QColor c(Qt::white);
    c.setAlphaF(static_cast<float>(opacity));
    return c;
}

double clampScale(double v) { return std::clamp(v, 0.0, kScaleMax); }

// Margin, clamps and the minimum span of 80, the same for both axes.
void widen(double &lo, double &hi, double share)
{
    // The share is bounded at both ends: a span of 1000 with share 0.06 gets 60 on each side,
    // while a span of 100 gets 20 instead of 6.
    const double margin = std::clamp((hi - lo) * share, 20.0, 180.0);
    lo = clampScale(lo - margin);
    hi = clampScale(hi + margin);
    // lo = hi = 1000 is 980..1020 by now and becomes 960..1040 here. For lo <= hi on the scale, hi
    // ends above lo, which the divisions in paint need.
    if (hi - lo < 80.0) {
        const double c = (hi + lo) / 2.0;
        lo = clampScale(c - 40.0);
        hi = clampScale(c + 40.0);
    }
}

// The plot itself; it paints whatever the box hands it.
class PlotArea : public QWidget
{
public:
    PlotArea(const QMap<int, QList<double>> &tables, const QSet<int> &visible, QWidget *parent)
        : QWidget(parent), _tables(tables), _visible(visible)
    {
        setFixedHeight(kGraphHeight);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setAccessibleName(QStringLiteral("Synchro Load Graph"));
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        SynchroTablePainter(_tables, _visible).paint(painter, width(), height());
    }

private:
    // These refer to the box's own members, so they must outlive every paint, and whoever changes
    // them has to call update() on the plot.
    const QMap<int, QList<double>> &_tables;
    const QSet<int> &_visible;
};

// A legend row: a tap anywhere on it flips the Sub ID's check box.
class LegendRow : public QWidget
{
public:
    LegendRow(QCheckBox *box, QWidget *parent) : QWidget(parent), _box(box) {}

protected:
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        // The check box consumes the clicks it handles itself, so those do not reach the row and
        // toggle it back. Releasing outside the row cancels the tap.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
            _box->toggle();
    }

private:
    QCheckBox *_box;
};

// The series colour as a small round dot.
class ColourDot : public QWidget
{
public:
    ColourDot(QColor colour, QWidget *parent) : QWidget(parent), _colour(colour) { setFixedSize(10, 10); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(_colour);
        painter.drawEllipse(QRectF(rect()));
    }

private:
    QColor _colour;
};

} // namespace

// ---------------------------------------------------------------- painter

SynchroTablePainter::LearnedRange SynchroTablePainter::_learnedRange(const QList<double> &table)
{
    // Trims the flat run at each end but keeps one flat entry per side. For {0,0,0,5,9,9,9} the
    // first entry that differs from table[0] is index 3, so start is 2; from the back, the first
    // that differs from 9 is also index 3, so end is 4. An empty table gives {0, 0}.
    const int length = static_cast<int>(table.size());
    const int last = std::max(0, length - 1);
    // LearnedRange declares end before start, so the braces here and below read {end, start}.
    if (length < 3)
        return {last, 0};
    // The loop stops at length - 2, so a table that changes at its final entry alone keeps this
    // default: {0,0,0,5} gives start 2 and end 3.
    int i = length - 1;
    for (int k = 0; k <= length - 2; ++k) {
        if (std::abs(table[k] - table[0]) > kFlatTolerance) {
            i = k;
            break;
        }
    }
    const int start = std::clamp(i - 1, 0, last);
    int n = 0;
    for (int k = length - 1; k >= 1; --k) {
        if (std::abs(table[k] - table[last]) > kFlatTolerance) {
            n = k;
            break;
        }
    }
    const int end = std::clamp(n + 1, 0, last);
    // A wholly flat table ends up with start = length - 2 and end = 1, which fails this test for
    // three or more entries, so its whole length counts as the range.
    if (start < end)
        return {end, start};
    return {last, 0};
}

QColor SynchroTablePainter::seriesColor(int subId)
{
    switch (subId) {
    case 1: return QColor(0x36, 0xCD, 0xD2);
    case 2: return QColor(0x5C, 0xD2, 0x69);
    case 3: return QColor(0xEB, 0xBE, 0x46);
    case 4: return QColor(0xB4, 0x78, 0xEB);
    default: return white(0.70);
    }
}

QColor SynchroTablePainter::segmentColor(int subId, double correctionA, double correctionB)
{
    // Magnitudes are averaged, so +10 and -10 do not cancel but count as 10, which gives q = 0.5,
    // halfway to red.
    const double q = std::clamp(((std::abs(correctionA) + std::abs(correctionB)) / 2.0) / kFullRedCorrection, 0.0, 1.0);
    const QColor from = seriesColor(subId);
    const QColor to = QColor::fromRgba(kCorrectionRed);
    const auto mix = [q](double a, double b) { return a + (b - a) * q; };
    QColor c;
    c.setRgbF(static_cast<float>(mix(from.redF(), to.redF())), static_cast<float>(mix(from.greenF(), to.greenF())),
              static_cast<float>(mix(from.blueF(), to.blueF())), static_cast<float>(mix(from.alphaF(), to.alphaF())));
    return c;
}

QList<int> SynchroTablePainter::series() const
{
    QList<int> out;
    for (auto it = _tables.cbegin(); it != _tables.cend(); ++it) {
        if (_visible.contains(it.key()) && !it.value().isEmpty())
            out.append(it.key()); // QMap keeps Sub IDs ascending
    }
    return out;
}

std::optional<SynchroTablePainter::Ranges> SynchroTablePainter::ranges() const
{
    const QList<int> ids = series();
    if (ids.isEmpty())
        return std::nullopt;
    int smallestStart = -1, largestEnd = -1;
    for (int id : ids) {
        const auto r = _learnedRange(_tables[id]);
        smallestStart = smallestStart < 0 ? r.start : std::min(smallestStart, r.start);
        largestEnd = std::max(largestEnd, r.end);
    }
    Ranges out;
    // Table indices become scale positions: with a step of 4, entries 100..200 span 400..800, and
    // the margin of 24 makes that 376..824.
    const double xmin = double(_step) * smallestStart;
    double xmax = double(_step) * largestEnd;
    if (xmax <= xmin)
        xmax = xmin + _step;
    out.xlo = xmin;
    out.xhi = xmax;
    widen(out.xlo, out.xhi, 0.06);

    // The diagonal stays in view; the learned values widen the range.
    double ylo = out.xlo, yhi = out.xhi;
    for (int id : ids) {
        const auto &t = _tables[id];
        const auto r = _learnedRange(t);
        // Flat ends are left out so they do not stretch the axis. Continuing the example, values
        // 350..900 turn 376..824 into 350..900, and the margin of 44 gives 306..944.
        for (int i = r.start; i <= r.end && i < t.size(); ++i) {
            const double v = clampScale(t[i]);
            ylo = std::min(ylo, v);
            yhi = std::max(yhi, v);
        }
    }
    out.ylo = ylo;
    out.yhi = yhi;
    widen(out.ylo, out.yhi, 0.08);
    return out;
}

void SynchroTablePainter::paint(QPainter &painter, double width, double height) const
{
    const auto r = ranges();
    if (!r)
        return;
    // 66 is kLeft + kRightMargin and 46 is kTop + kBottomMargin; both must follow when a margin
    // changes, or curves, grid and axis lines no longer line up.
    const double pw = width - 66, ph = height - 46;
    const double bottom = height - kBottomMargin, right = width - kRightMargin;
    const auto sx = [&](double x) { return kLeft + (x - r->xlo) / (r->xhi - r->xlo) * pw; };
    const auto sy = [&](double y) { return bottom - (y - r->ylo) / (r->yhi - r->ylo) * ph; };

    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(white(0.12), 1));
    for (int i = 0; i <= 4; ++i) {
        painter.drawLine(QPointF(kLeft + pw * i / 4, kTop), QPointF(kLeft + pw * i / 4, bottom));
        painter.drawLine(QPointF(kLeft, kTop + ph * i / 4), QPointF(right, kTop + ph * i / 4));
    }
    painter.setPen(QPen(white(0.54), 1));
    painter.drawLine(QPointF(kLeft, bottom), QPointF(right, bottom));
    painter.drawLine(QPointF(kLeft, kTop), QPointF(kLeft, bottom));

    // Segments that only partly overlap the x range are drawn whole, and this clip cuts them at
    // the plot's edge.
    painter.setClipRect(QRectF(kLeft, kTop, pw, ph));
    painter.setPen(QPen(white(0.38), 1));
    painter.drawLine(QPointF(sx(r->xlo), sy(r->xlo)), QPointF(sx(r->xhi), sy(r->xhi)));

    for (int id : series()) {
        const auto &v = _tables[id];
        const auto range = _learnedRange(v);
        for (int i = 1; i < v.size(); ++i) {
            const double x0 = double(_step) * (i - 1), x1 = double(_step) * i;
            if (x1 < r->xlo || x0 > r->xhi)
                continue;
            const double y0 = clampScale(v[i - 1]), y1 = clampScale(v[i]);
            // The right-hand entry decides: with start 2 and end 4, the segments ending at 2, 3
            // and 4 take the correction colour and the others stay faint.
            if (i < range.start || i > range.end) {
                painter.setPen(QPen(white(0.24), 1));
            } else {
                // Correction is the table value minus its own position: with a step of 4, entry
                // 100 sits at 400, so a value of 412 is a correction of 12.
                QPen pen(segmentColor(id, y0 - x0, y1 - x1), 1.8);
                pen.setCapStyle(Qt::RoundCap);
                painter.setPen(pen);
            }
            painter.drawLine(QPointF(sx(x0), sy(y0)), QPointF(sx(x1), sy(y1)));
        }
    }
    // The axis labels lie outside the plot rectangle and would be clipped away.
    painter.setClipping(false);

    QFont font = painter.font();
    font.setPixelSize(10);
    painter.setFont(font);
    painter.setPen(white(0.70));
    for (int i = 0; i <= 4; ++i) {
        const double yLabel = r->yhi - (r->yhi - r->ylo) * i / 4;
        const double xLabel = r->xlo + (r->xhi - r->xlo) * i / 4;
        // Positions are the text's top-left corners.
        painter.drawText(QRectF(3, kTop + ph * i / 4 - 6, 48, 14), Qt::AlignLeft | Qt::AlignTop,
                         QString::number(std::lround(yLabel)));
        painter.drawText(QRectF(kLeft + pw * i / 4 - 14, bottom + 8, 48, 14), Qt::AlignLeft | Qt::AlignTop,
                         QString::number(std::lround(xLabel)));
    }
    painter.restore();
}

// ---------------------------------------------------------------- the box

SynchroLoadGraph::SynchroLoadGraph(bool japanese, VisibleChanged onVisibleChanged, QWidget *parent)
    : QWidget(parent), _japanese(japanese), _onVisibleChanged(std::move(onVisibleChanged))
{
    setFixedWidth(kBoxWidth);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    auto *title = new QLabel(_japanese ? QStringLiteral("シンクロロードグラフ") : QStringLiteral("Synchro Load Graph"), this);
    title->setObjectName(QStringLiteral("graphTitle"));
    title->setStyleSheet(QStringLiteral("color: white; font-weight: bold; font-size: 15px;"));
    column->addWidget(title);

    auto *row = new QHBoxLayout();
    row->setSpacing(12);
    _plot = new PlotArea(_tables, _visibleSet, this);
    row->addWidget(_plot, 1);

    auto *legend = new QWidget(this);
    legend->setFixedWidth(kLegendWidth);
    auto *legendColumn = new QVBoxLayout(legend);
    legendColumn->setContentsMargins(0, 0, 0, 0);
    legendColumn->setSpacing(6);
    auto *heading = new QLabel(_japanese ? QStringLiteral("表示") : QStringLiteral("Display"), legend);
    heading->setStyleSheet(QStringLiteral("color: white; font-weight: bold;"));
    legendColumn->addWidget(heading);
    _legendRows = new QWidget(legend);
    auto *rows = new QVBoxLayout(_legendRows);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(2);
    legendColumn->addWidget(_legendRows);
    auto *hint = new QLabel(_japanese ? QStringLiteral("補正量が大きいほど赤くなります。")
                                      : QStringLiteral("Larger correction is shown in red."),
                            legend);
    hint->setWordWrap(true);
    hint->setStyleSheet(QStringLiteral("color: rgba(255,255,255,180); font-size: 11px;"));
    legendColumn->addWidget(hint);
    legendColumn->addStretch(1);
    row->addWidget(legend, 0, Qt::AlignTop);
    column->addLayout(row);
}

void SynchroLoadGraph::setData(const QMap<int, QList<double>> &tables, const QMap<int, bool> &visible)
{
    // Has to be compared before _tables is overwritten.
    const bool sameSeries = tables.keys() == _tables.keys();
    _tables = tables;
    _visibleSet.clear();
    for (auto it = _tables.cbegin(); it != _tables.cend(); ++it) {
        if (visible.value(it.key(), true))
            _visibleSet.insert(it.key());
    }
    // With the same Sub IDs the existing rows stay, so pointers from checkBoxOf remain usable; a
    // rebuild replaces every box.
    if (!sameSeries || _checks.isEmpty())
        rebuildLegend();
    for (auto it = _checks.cbegin(); it != _checks.cend(); ++it) {
        // Without the blocker setChecked would emit toggled, and the handler set in rebuildLegend
        // would report this change through _onVisibleChanged as if the user had made it.
        const QSignalBlocker quiet(it.value());
        it.value()->setChecked(_visibleSet.contains(it.key()));
    }
    _plot->update();
}

void SynchroLoadGraph::rebuildLegend()
{
    auto *rows = _legendRows->layout();
    // takeAt hands over the layout item, and deleting that does not delete its widget, so both are
    // released. deleteLater lets a rebuild that starts inside a box's own toggled signal finish
    // before the box goes.
    while (auto *item = rows->takeAt(0)) {
        if (auto *w = item->widget())
            w->deleteLater();
        delete item;
    }
    _checks.clear();
    for (auto it = _tables.cbegin(); it != _tables.cend(); ++it) {
        const int subId = it.key();
        const QString label = QStringLiteral("Sub ID") + QString::number(subId);
        // Created without a parent because the row needs the pointer first; setParent below then
        // gives it to the row.
        auto *box = new QCheckBox();
        box->setAccessibleName(label);
        auto *row = new LegendRow(box, _legendRows);
        row->setCursor(Qt::PointingHandCursor);
        auto *line = new QHBoxLayout(row);
        line->setContentsMargins(0, 2, 0, 2);
        line->setSpacing(6);
        box->setParent(row);
        line->addWidget(box);
        line->addWidget(new ColourDot(SynchroTablePainter::seriesColor(subId), row));
        auto *text = new QLabel(label, row);
        text->setStyleSheet(QStringLiteral("color: white;"));
        line->addWidget(text);
        line->addStretch(1);
        rows->addWidget(row);
        _checks.insert(subId, box);
        // Runs for a click on the box and for the row's toggle() alike. The set is changed before
        // the callback, so visibleSubIds() read inside it already shows the new state.
        connect(box, &QCheckBox::toggled, this, [this, subId](bool on) {
            if (on)
                _visibleSet.insert(subId);
            else
                _visibleSet.remove(subId);
            _plot->update();
            if (_onVisibleChanged)
                _onVisibleChanged(subId, on);
        });
    }
}

} // namespace zelk
