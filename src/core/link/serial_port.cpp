#include "link/serial_port.h"

#include <algorithm>

namespace zelk {

QStringList sortedPortNames(QStringList names)
{
    std::sort(names.begin(), names.end(), [](const QString &a, const QString &b) {
        return QString::compare(a, b, Qt::CaseSensitive) < 0;
    });
    return names;
}

} // namespace zelk
