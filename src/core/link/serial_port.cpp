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

QString openDeniedAdvice(const QString &portName, bool japanese)
{
    return japanese
        ? QStringLiteral("%1 を開く権限がありません。ユーザーを dialout グループに追加し、ログインし直してください。").arg(portName)
        : QStringLiteral("You may not open %1. Add your user to the dialout group and log in again.").arg(portName);
}

} // namespace zelk
