/*
 * Translates between product codes and model names through one constant table sorted by code. Name
 * lookup is a binary search over it; text lookup tries a number first, then compares the text with
 * the names one by one.
 */
#include "catalog/servo_product_catalog.h"

#include <QList>

#include <algorithm>
#include <iterator>

namespace zelk {

namespace {
struct Entry
{
    int code;
    const char *name;
};

constexpr Entry kProducts[] = {
#include "catalog/servo_products.inc"
};

constexpr bool sortedAscending()
{
    for (std::size_t i = 1; i < std::size(kProducts); ++i)
        if (kProducts[i - 1].code >= kProducts[i].code)
            return false;
    return true;
}
// The binary search in servoModelName relies on this order. The comparison is strict, so a
// duplicate code also stops the build.
static_assert(sortedAscending(), "the product table must stay sorted by code");
} // namespace

std::optional<QString> servoModelName(int productCode)
{
    const auto *it = std::lower_bound(std::begin(kProducts), std::end(kProducts), productCode,
                                      [](const Entry &e, int code) { return e.code < code; });
    if (it == std::end(kProducts) || it->code != productCode)
        return std::nullopt;
    return QString::fromLatin1(it->name);
}

QList<int> servoProductCodes()
{
    QList<int> codes;
    for (const auto &e : kProducts)
        codes.append(e.code);
    return codes;
}

std::optional<int> servoProductOfText(const QString &text)
{
    bool ok = false;
    int code = -1;
    if (text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
        code = text.mid(2).toInt(&ok, 16);
    else
        code = text.toInt(&ok, 10);
    // A number in range is returned even if the table lacks it; 0x10000 or -1 goes on to the name
    // search.
    if (ok && code >= 0 && code <= 0xFFFF)
        return code;
    for (const int known : servoProductCodes()) {
        if (servoModelName(known) == text)
            return known;
    }
    return std::nullopt;
}

} // namespace zelk
