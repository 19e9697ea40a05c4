#pragma once

#include <QMargins>
#include <QWidget>

class QVBoxLayout;

namespace zelk {

// A column of widgets inside the outline the shared controls draw (cards and boxes of the pages).
class ZelkOutlinedColumn : public QWidget
{
public:
    ZelkOutlinedColumn(const QMargins &margins, int spacing, QWidget *parent = nullptr);
    QVBoxLayout *column() const { return _column; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QVBoxLayout *_column;
};

} // namespace zelk
