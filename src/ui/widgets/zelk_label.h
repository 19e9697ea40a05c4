#pragma once

class QLabel;
class QString;
class QWidget;

namespace zelk {

// A white label of the pages at a pixel size, bold or not, faded to the given opacity (0..1).
QLabel *makeLabel(int pixelSize, bool bold, double opacity, QWidget *parent = nullptr);

// A label that shows the value of a row named row: assistive technology reads the value (the label's
// own text, whatever it becomes) described by the row, "2" as "Servo ID".
void describeValueByRow(QLabel *value, const QString &row);

} // namespace zelk
