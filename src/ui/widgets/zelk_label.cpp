#include "widgets/zelk_label.h"

#include <QLabel>

namespace zelk {

QLabel *makeLabel(int pixelSize, bool bold, double opacity, QWidget *parent)
{
    auto *label = new QLabel(parent);
    // Labels carry server text (file names, reason phrases); it is never markup.
    label->setTextFormat(Qt::PlainText);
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

void describeValueByRow(QLabel *value, const QString &row)
{
    // A name of its own would hide the value: the name stays the text.
    value->setAccessibleName(QString());
    value->setAccessibleDescription(row);
}

} // namespace zelk
