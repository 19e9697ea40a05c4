#pragma once

#include <QStringList>

namespace zelk {

// A control that paints its texts by hand says which texts it shows, so that what a sighted user
// reads can be checked against what assistive technology reads. Scale marks and axis numbers are
// left out: they are the range of a value, which the control's accessible value carries.
class PaintedText
{
public:
    virtual ~PaintedText() = default;
    virtual QStringList paintedTexts() const = 0;
};

} // namespace zelk
