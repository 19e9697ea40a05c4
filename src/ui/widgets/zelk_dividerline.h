#pragma once

#include <QWidget>

namespace zelk {

// A 1.5 px teal line across the full width (or height, for the vertical variant) with clear
// space on both sides.
class ZelkDivider : public QWidget
{
    Q_OBJECT

public:
    static constexpr qreal kThickness = 1.5;
    // Between the rows of the settings pages.
    static constexpr qreal kRowSpace = 12;
    // Between the denser rows of the FOC page.
    static constexpr qreal kCompactSpace = 4;

    // Horizontal, 12 above and below.
    explicit ZelkDivider(QWidget *parent = nullptr);
    // space: above and below a horizontal line, left and right of a vertical one.
    ZelkDivider(Qt::Orientation orientation, qreal space, QWidget *parent = nullptr);

    Qt::Orientation orientation() const { return _orientation; }
    qreal space() const { return _space; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    Qt::Orientation _orientation;
    qreal _space;
};

} // namespace zelk
