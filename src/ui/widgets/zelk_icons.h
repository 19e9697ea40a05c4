#pragma once

#include <QColor>
#include <QRectF>

class QPainter;

namespace zelk {

// Line icons drawn with QPainter on a 24 x 24 grid, scaled into any square.
enum class ZelkIcon {
    Download, // an arrow into a tray
    Cloud,
    Folder,
    Update,   // a circular arrow around a chip
};

void paintZelkIcon(QPainter &painter, ZelkIcon icon, const QRectF &rect, const QColor &color);

// A turning arc for "in progress"; angle in degrees.
void paintZelkSpinner(QPainter &painter, const QRectF &rect, int angle, const QColor &color);

} // namespace zelk
