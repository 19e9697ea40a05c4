#pragma once

#include <QString>

namespace zelk {

// An argument as the user types it again into a shell: as it is when it holds only characters no
// shell treats specially, else in single quotes (a quote inside closed, escaped and reopened).
QString shellWord(const QString &text);

} // namespace zelk
