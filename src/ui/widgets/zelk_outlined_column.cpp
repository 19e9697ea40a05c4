/*
 * Stacks widgets vertically and paints the shared outline around them; children draw over their
 * parent, so margins narrower than the border would let them cover it.
 */
#include "widgets/zelk_outlined_column.h"

#include "widgets/zelk_outline.h"

#include <QPainter>
#include <QVBoxLayout>

namespace zelk {

ZelkOutlinedColumn::ZelkOutlinedColumn(const QMargins &margins, int spacing, QWidget *parent) : QWidget(parent)
{
    _column = new QVBoxLayout(this);
    _column->setContentsMargins(margins);
    _column->setSpacing(spacing);
}

void ZelkOutlinedColumn::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    ZelkOutline::paintOutline(p, QRectF(rect()));
}

} // namespace zelk
