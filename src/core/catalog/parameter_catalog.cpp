/*
 * Turns the two value bytes of a reply into text and answers, by order number, which orders are
 * scaled by 1000, which label saves them and which fixed choices they have. Decoding tries the
 * special cases first, then the scaled orders, then falls back to the high byte. The functions
 * keep no state, so they can be called in any sequence.
 */
#include "catalog/parameter_catalog.h"

namespace zelk {

namespace {

QString scaled(int raw) { return QString::number(raw / 1000.0, 'f', 3); }

} // namespace

QString decodeParameterValue(int order, int hi, int lo)
{
    hi &= 0xFF;
    lo &= 0xFF;
    const int u = hi * 256 + lo;
    // Reads the same 16 bits as two's complement: hi 0xFF and lo 0x38 give u = 65336 and s = -200.
    const int s = static_cast<qint16>(static_cast<quint16>(u));
    const int hSigned = static_cast<qint8>(static_cast<quint8>(hi));

    switch (order) {
    case 4: case 5: case 18: case 19: case 32:
        return QString::number(u);
    case 17: case 26: case 28:
        return QString::number(s);
    case 22: case 23: case 24: case 25: case 27:
        return QString::number(hSigned);
    // Order 181 is also in isX1000Order, so its signed case has to come first; otherwise -200
    // would read as 65.336 instead of -0.200.
    case 181:
        return scaled(s);
    default:
        break;
    }
    if (isX1000Order(order))
        return scaled(u);
    // Orders without a case above use byte 5 alone, unsigned; lo is ignored, so hi = 0 and lo = 1
    // give "0".
    return QString::number(hi);
}

bool isX1000Order(int order)
{
    switch (order) {
    case 176: case 177: case 178: case 180: case 181: case 182:
    case 183: case 184: case 186: case 187: case 189: case 190:
        return true;
    default:
        return false;
    }
}

std::optional<int> saveLabelOf(int order)
{
    switch (order) {
    case 16: return 4;
    case 17: return 5;
    case 18: return 6;
    case 19: return 7;
    case 39: return 8;
    case 22: return 10;
    case 23: return 11;
    case 24: return 12;
    case 26: return 14;
    case 27: return 15;
    case 28: return 16;
    case 29: return 17;
    case 30: return 18;
    case 31: return 19;
    case 176: return 32;
    case 177: return 33;
    case 178: return 34;
    case 179: return 35;
    case 180: return 36;
    case 181: return 37;
    case 185: return 38;
    case 186: return 39;
    case 187: return 40;
    case 188: return 41;
    case 189: return 42;
    case 190: return 43;
    default: return std::nullopt;
    }
}

QList<SelectChoice> selectChoicesOf(int order)
{
    const auto disableEnable = QList<SelectChoice>{{QStringLiteral("DISABLE"), 0}, {QStringLiteral("ENABLE"), 1}};
    switch (order) {
    case 16: return {{QStringLiteral("NORMAL"), 0}, {QStringLiteral("REVERSE"), 1}};
    case 29: return {{QStringLiteral("120 deg"), 0}, {QStringLiteral("180 deg"), 1}, {QStringLiteral("150 deg"), 2}};
    case 30: return {{QStringLiteral("OFF"), 0}, {QStringLiteral("ON"), 1}};
    case 31: return {{QStringLiteral("Free"), 0}, {QStringLiteral("Hold"), 1}};
    case 39: case 179: case 185: case 188:
        return disableEnable;
    default:
        return {};
    }
}

} // namespace zelk
