#pragma once

#include <QColor>
#include <QTimer>
#include <QWidget>

namespace zelk {

// A turning arc that says "waiting": a square of the given side, drawn with the given colour and
// line width.
class ZelkSpinner : public QWidget
{
public:
    ZelkSpinner(int side, const QColor &color, qreal lineWidth, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QColor _color;
    qreal _lineWidth;
    QTimer _timer;
    int _angle = 0;
};

} // namespace zelk
