#include "widgets/zelk_label.h"

#include <QLabel>

namespace zelk {

QLabel *makeLabel(int pixelSize, bool bold, double opacity, QWidget *parent)
{
    auto *label = new QLabel(parent);
    QFont font = label->font();
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    label->setFont(font);
    QPalette pal = label->palette();
    QColor colour(Qt::white);
    colour.setAlphaF(opacity);
    pal.setColor(QPalette::WindowText, colour);
    label->setPalette(pal);
    return label;
}

} // namespace zelk
