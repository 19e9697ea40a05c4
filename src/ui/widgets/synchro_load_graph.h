#pragma once

#include <QColor>
#include <QList>
#include <QMap>
#include <QSet>
#include <QWidget>

#include <functional>
#include <optional>

class QCheckBox;
class QLabel;
class QPainter;

namespace zelk {

// Draws learned synchro tables: one curve per servo against the diagonal of no correction, more
// red where the correction is larger. Only visible, non-empty tables are drawn; none draws nothing.
class SynchroTablePainter
{
public:
    // The part of a table that was learned, with one flat entry on each side (indices).
    struct LearnedRange
    {
        int end = 0;
        int start = 0;
        bool operator==(const LearnedRange &) const = default;
    };
    // The painter's data ranges on the 0..4095 scale.
    struct Ranges
    {
        double xlo = 0, xhi = 0, ylo = 0, yhi = 0;
    };

    static constexpr QRgb kCorrectionRed = 0xFFFF3737;
    static constexpr int kLeft = 54;
    static constexpr int kTop = 12;
    static constexpr int kRightMargin = 12;
    static constexpr int kBottomMargin = 34;

    SynchroTablePainter(const QMap<int, QList<double>> &tables, const QSet<int> &visibleSubIds, int indexStep = 4)
        : _tables(tables), _visible(visibleSubIds), _step(indexStep)
    {
    }

    void paint(QPainter &painter, double width, double height) const;

    static LearnedRange _learnedRange(const QList<double> &table);
    static QColor seriesColor(int subId);
    // The series colour blended towards red by the mean correction of one segment (20 = full red).
    static QColor segmentColor(int subId, double correctionA, double correctionB);
    // The X and Y ranges of the visible series; none when nothing is drawn.
    std::optional<Ranges> ranges() const;

private:
    QList<int> series() const;

    const QMap<int, QList<double>> &_tables;
    const QSet<int> &_visible;
    int _step;
};

// The "Synchro Load Graph" box: title, the graph, and a legend with one check box per table.
class SynchroLoadGraph : public QWidget
{
    Q_OBJECT

public:
    using VisibleChanged = std::function<void(int subId, bool visible)>;

    SynchroLoadGraph(bool japanese, VisibleChanged onVisibleChanged, QWidget *parent = nullptr);

    // tables by Sub ID; visible: a missing entry counts as true.
    void setData(const QMap<int, QList<double>> &tables, const QMap<int, bool> &visible);
    QSet<int> visibleSubIds() const { return _visibleSet; }
    QWidget *plot() const { return _plot; }
    QCheckBox *checkBoxOf(int subId) const { return _checks.value(subId); }

private:
    void rebuildLegend();

    bool _japanese;
    VisibleChanged _onVisibleChanged;
    QMap<int, QList<double>> _tables;
    QSet<int> _visibleSet;
    QWidget *_plot = nullptr;
    QWidget *_legendRows = nullptr;
    QMap<int, QCheckBox *> _checks;
};

} // namespace zelk
