#pragma once

class QLabel;
class QWidget;

namespace zelk {

// A white label of the pages at a pixel size, bold or not, faded to the given opacity (0..1).
QLabel *makeLabel(int pixelSize, bool bold, double opacity, QWidget *parent = nullptr);

} // namespace zelk
