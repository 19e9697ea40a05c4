/*
 * Quotes an argument for a shell; empty text fails the pattern's + and so comes out as ''.
 */
#include "shell_word.h"

#include <QRegularExpression>

namespace zelk {

QString shellWord(const QString &text)
{
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_./:@%+=,-]+$"));
    if (plain.match(text).hasMatch())
        return text;
    return u'\'' + QString(text).replace(QStringLiteral("'"), QStringLiteral("'\\''")) + u'\'';
}

} // namespace zelk
