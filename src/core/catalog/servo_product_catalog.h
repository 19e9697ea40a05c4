#pragma once

#include <QList>
#include <QString>
#include <optional>

namespace zelk {

// The model name of a product code (order 5), or none for codes the table does not know.
std::optional<QString> servoModelName(int productCode);

// Every product code of the table, ascending.
QList<int> servoProductCodes();

// A product as a user types it: a code (0x290 or 656) or a model name of the table (ZHV_290).
std::optional<int> servoProductOfText(const QString &text);

} // namespace zelk
