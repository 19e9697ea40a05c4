/*
 * Builds the parameter table once and works from its entries: it finds one by number, name or
 * alias, turns typed text into a wire value and turns read text into what the user sees. Typed
 * text goes through parseParameterValue; a reading goes through formatParameterValue for display
 * or wireValueOfReadText for its wire number. Read texts carry the servo's sign, and only parsing
 * and formatting flip it for negatedOnScreen entries, so screen text must not be passed to
 * wireValueOfReadText. The table is the only shared state and is const once built.
 */
#include "catalog/parameter_table.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zelk {

namespace {

using Enc = ValueEncoding;

// The base of the other builders. The save label comes from the catalogue by order number, so it
// is not repeated in the table rows; min and max are stored as given, in thousandths for X1000.
ParameterInfo integer(int o, const char *name, QStringList aliases, int width, Enc enc, qint64 min, qint64 max)
{
    ParameterInfo p;
    p.order = o;
    p.name = QString::fromUtf8(name);
    p.aliases = std::move(aliases);
    p.width = width;
    p.encoding = enc;
    p.min = min;
    p.max = max;
    p.saveLabel = saveLabelOf(o);
    return p;
}

ParameterInfo choice(int o, const char *name, QStringList aliases, int width)
{
    // Like the window, a number that is no choice is still sent when the field holds one; only the
    // one-byte field bounds it. REVERSE has no field, its two buttons send 0 or 1.
    ParameterInfo p = integer(o, name, std::move(aliases), width, Enc::Choice, 0, width == 1 ? 255 : 0);
    p.choices = selectChoicesOf(o);
    // Raises the limit to the largest choice. REVERSE, with width 2, starts at 0 and ends with the
    // range 0 to 1; a one-byte order already has 255, which its choices do not exceed.
    for (const SelectChoice &c : p.choices)
        p.max = std::max<qint64>(p.max, c.value);
    return p;
}

// min and max in thousandths.
ParameterInfo x1000(int o, const char *name, QStringList aliases, qint64 min = 0, qint64 max = 65535)
{
    return integer(o, name, std::move(aliases), 2, Enc::X1000, min, max);
}

// Width 0 marks that there is no SET, and a label the catalogue might give is dropped because
// there is nothing to save. parseParameterValue refuses these entries before it looks at the
// range.
ParameterInfo readOnly(int o, const char *name, QStringList aliases, ReadForm form = ReadForm::Decoded)
{
    ParameterInfo p = integer(o, name, std::move(aliases), 0, Enc::Integer, 0, 65535);
    p.readOnly = true;
    p.saveLabel.reset();
    p.readForm = form;
    return p;
}

// The sequence of the rows is the sequence parameterTable and settableParameters give to callers.
// Each t.last() line changes the row appended just before it, so the two must stay together when
// rows are moved or inserted.
QList<ParameterInfo> buildTable()
{
    const auto L = [](std::initializer_list<const char *> names) {
        QStringList out;
        for (const char *n : names)
            out << QString::fromLatin1(n);
        return out;
    };
    QList<ParameterInfo> t;
    t << readOnly(order::Version, "Version", L({"version"}));
    t.last().hex = true;
    t << readOnly(order::Product, "Product", L({"product"}));
    t.last().hex = true;

    // A 2-byte SET whose reply the catalogue decodes from byte 5 alone, where a servo may put it in
    // byte 6: either byte set means REVERSE.
    t << choice(order::Reverse, "REVERSE", L({"reverse"}), 2);
    t.last().readForm = ReadForm::Flag;
    t << integer(order::Neutral, "NEUTRAL", L({"neutral"}), 2, Enc::Signed, -32768, 32767);
    t << integer(order::TravelPlus, "+ TRAVEL", L({"travel-plus", "h-travel"}), 2, Enc::Integer, 0, 65535);
    t << integer(order::TravelMinus, "- TRAVEL", L({"travel-minus", "l-travel"}), 2, Enc::Integer, 0, 65535);

    t << integer(order::HoldingGain, "HOLDING GAIN", L({"holding-gain"}), 1, Enc::Signed, -128, 127);
    t << integer(order::IntegerGain, "INTEGER GAIN", L({"integer-gain"}), 1, Enc::Signed, -128, 127);
    t << integer(order::DampingGain, "DAMPING GAIN", L({"damping-gain"}), 1, Enc::Signed, -128, 127);
    t << integer(order::BoostGain, "BOOST", L({"boost"}), 2, Enc::Signed, -32768, 32767);

    t << integer(order::AlarmLevel, "ALARM LEVEL", L({"alarm-level"}), 1, Enc::Signed, -128, 127);
    t << integer(order::AlarmDelay, "ALARM DELAY", L({"alarm-delay"}), 2, Enc::Signed, -32768, 32767);
    t << choice(order::MotionAngle, "MOTION ANGLE", L({"motion-angle"}), 1);
    t << choice(order::SlowStart, "SLOW START", L({"slow-start"}), 1);
    t << choice(order::StopMode, "STOP MODE", L({"stop-mode"}), 1);

    t << readOnly(order::CurrentPosition, "Current position", L({"position"}));
    // Telemetry answers as 16-bit values (power in byte 6), which the window reads from its streams.
    t << readOnly(order::CurrentPower, "Current power", L({"power"}), ReadForm::LowByte);
    t << integer(order::PwmMode, "PWM MODE", L({"pwm-mode"}), 1, Enc::Integer, 0, 255);
    t << integer(order::InterpolateMode, "INTERPOLATE MODE", L({"interpolate-mode"}), 1, Enc::Integer, 0, 255);
    t << choice(order::BeepSound, "BEEP SOUND", L({"beep-sound", "beep"}), 1);
    t << readOnly(order::CurrentTemperature, "Current temperature", L({"temperature"}), ReadForm::Wide);
    t << readOnly(order::ServoVoltage, "Servo voltage", L({"voltage"}), ReadForm::Wide);

    t << x1000(order::CurrentKp, "CURRENT KP", L({"current-kp"}));
    t << x1000(order::CurrentKi, "CURRENT KI", L({"current-ki"}));
    t << x1000(order::NominalCurrent, "NOMINAL CURRENT", L({"nominal-current"}));
    t << choice(order::FocEnable, "FOC ENABLE", L({"foc-enable"}), 1);
    t << x1000(order::CurrentLimit, "CURRENT LIMIT", L({"current-limit"}));
    // The range is in the servo's sign, and parsing negates the typed value before checking it.
    // Because the range is symmetric, the limits in the error message hold for the screen's sign
    // too.
    t << x1000(order::HallAdvance, "HALL ADVANCE", L({"hall-advance"}), -30000, 30000);
    t.last().negatedOnScreen = true;
    t << x1000(order::InjectionFrequency, "INJECTION FREQUENCY", L({"injection-frequency"}));
    t << x1000(order::InjectionAmplitude, "INJECTION AMPLITUDE", L({"injection-amplitude"}));
    t << x1000(order::PositionEstGain, "POSITION EST. GAIN", L({"position-est-gain"}));
    t << choice(order::SpeedControl, "SPEED CONTROL", L({"speed-control"}), 1);
    t << x1000(order::SpeedKp, "SPEED KP", L({"speed-kp"}));
    t << x1000(order::SpeedKi, "SPEED KI", L({"speed-ki"}));
    t << choice(order::OutputTorqueControl, "OUTPUT TORQUE CONTROL", L({"output-torque-control"}), 1);
    t << x1000(order::OutputTorqueLimit, "OUTPUT TORQUE LIMIT", L({"output-torque-limit"}));
    t << x1000(order::VoltageLimit, "VOLTAGE LIMIT", L({"voltage-limit"}), 0, 32000);
    return t;
}

// Lower case, blanks and underscores as dashes, runs of them as one.
QString lookupKey(const QString &text)
{
    // Gives "holding-gain" for "HOLDING GAIN", "holding_gain" and " Holding - Gain ". Other
    // characters stay: "POSITION EST. GAIN" becomes "position-est.-gain", so the spelling without
    // the dot matches only through the alias.
    QString out;
    for (QChar ch : text.trimmed().toLower()) {
        if (ch == u' ' || ch == u'_' || ch == u'-') {
            if (!out.endsWith(u'-'))
                out += u'-';
        } else {
            out += ch;
        }
    }
    return out;
}

std::optional<qint64> parseInteger(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    bool ok = false;
    const qint64 value = trimmed.toLongLong(&ok, 10);
    if (ok)
        return value;
    // More digits than 64 bits hold: far out of every range, not "no number".
    bool digits = true;
    for (qsizetype i = 0; i < trimmed.size(); ++i) {
        const QChar ch = trimmed[i];
        if (!(ch.isDigit() || (i == 0 && (ch == u'-' || ch == u'+'))))
            digits = false;
    }
    // A lone "-" or "+" passes the loop above, so the length check is what rejects it.
    if (!digits || trimmed.size() < 2)
        return std::nullopt;
    // The extreme values fail the range checks of the callers, so the user is told the range, even
    // for a choice, instead of being told that the text is no number.
    return trimmed.startsWith(u'-') ? std::numeric_limits<qint64>::min() : std::numeric_limits<qint64>::max();
}

std::optional<double> parseReal(const QString &text)
{
    bool ok = false;
    const double value = text.trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(value))
        return std::nullopt;
    return value;
}

QString thousandths(qint64 value) { return QString::number(double(value) / 1000.0, 'f', 3); }

// Three decimals, and zero without a sign.
QString threeDecimals(double value)
{
    // Without this, -0.0004 would print as "-0.000", and so would the negative zero that comes
    // from negating a reading of 0.
    if (std::abs(value) < 0.0005)
        return QStringLiteral("0.000");
    return QString::number(value, 'f', 3);
}

// value x 1000 to the nearest integer, halves away from zero; a decimal half such as 2.0005 lands a
// hair below .5 in binary, so count it as the half it is.
qint64 roundThousandths(double value)
{
    // The nudge takes the sign of t, so 2.0005 gives 2001 and -2.0005 gives -2001. It is far
    // smaller than half a step, so 2.0004 still gives 2000.
    const double t = value * 1000.0;
    return static_cast<qint64>(std::round(t + std::copysign(1e-6, t)));
}

QString choiceList(const ParameterInfo &info)
{
    QStringList parts;
    for (const SelectChoice &c : info.choices)
        parts << QStringLiteral("%1 (%2)").arg(c.label).arg(c.value);
    return parts.join(QStringLiteral(", "));
}

} // namespace

const QList<ParameterInfo> &parameterTable()
{
    // Built on the first call and never changed afterwards, so the pointers findParameter returns
    // into it stay valid until the program's static objects are destroyed.
    static const QList<ParameterInfo> table = buildTable();
    return table;
}

QList<ParameterInfo> settableParameters()
{
    QList<ParameterInfo> out;
    for (const ParameterInfo &p : parameterTable()) {
        if (!p.readOnly)
            out << p;
    }
    return out;
}

const ParameterInfo *findParameter(int o)
{
    for (const ParameterInfo &p : parameterTable()) {
        if (p.order == o)
            return &p;
    }
    return nullptr;
}

const ParameterInfo *findParameter(const QString &key)
{
    bool isNumber = false;
    const int o = key.trimmed().toInt(&isNumber, 10);
    // A key that reads as a number is looked up only as an order: "22" finds HOLDING GAIN, and a
    // number without a row gives null without trying the names.
    if (isNumber)
        return findParameter(o);
    const QString wanted = lookupKey(key);
    if (wanted.isEmpty())
        return nullptr;
    for (const ParameterInfo &p : parameterTable()) {
        // Both sides go through lookupKey, so the names in the table can keep their capitals and
        // blanks. The first row that matches by name or alias wins, so a new alias must not repeat
        // one from an earlier row.
        if (lookupKey(p.name) == wanted)
            return &p;
        for (const QString &alias : p.aliases) {
            if (lookupKey(alias) == wanted)
                return &p;
        }
    }
    return nullptr;
}

QString rangeMessage(const ParameterInfo &info)
{
    // X1000 limits are stored in thousandths and must be scaled for the message: 32000 is shown as
    // "32.000".
    if (info.encoding == ValueEncoding::X1000)
        return QStringLiteral("Enter a value from %1 to %2.").arg(thousandths(info.min), thousandths(info.max));
    return QStringLiteral("Enter a value from %1 to %2.").arg(info.min).arg(info.max);
}

// On refusal the error is set and wire is 0, which is also a valid value, so callers have to check
// ok() before using wire.
ParsedValue parseParameterValue(const ParameterInfo &info, const QString &text)
{
    if (info.readOnly)
        return {0, QStringLiteral("%1 can be read, not set.").arg(info.name)};
    switch (info.encoding) {
    case ValueEncoding::Integer:
    case ValueEncoding::Signed: {
        const auto value = parseInteger(text);
        // Compared as 64-bit numbers before the cast to int, so a huge input is refused here
        // instead of being cut down to a number that might fit.
        if (!value || *value < info.min || *value > info.max)
            return {0, rangeMessage(info)};
        return {static_cast<int>(*value), {}};
    }
    case ValueEncoding::X1000: {
        auto value = parseReal(text);
        if (!value)
            return {0, rangeMessage(info)};
        // Has to come before the range check, because min and max are in the servo's sign: "12.5"
        // typed for HALL ADVANCE becomes -12.5 and is sent as -12500.
        if (info.negatedOnScreen)
            *value = -*value;
        // Checks the value before rounding, so 65.5352 is refused with a maximum of 65535 although
        // it would round to 65535.
        if (*value < double(info.min) / 1000.0 || *value > double(info.max) / 1000.0)
            return {0, rangeMessage(info)};
        return {static_cast<int>(std::clamp(roundThousandths(*value), info.min, info.max)), {}};
    }
    case ValueEncoding::Choice: {
        const QString trimmed = text.trimmed();
        for (const SelectChoice &c : info.choices) {
            // Labels are tried before numbers, and only a whole label counts. For MOTION ANGLE
            // "180 deg" gives 1, while "180" is no label and is taken as the number 180, which its
            // range of 0 to 255 accepts.
            if (c.label.compare(trimmed, Qt::CaseInsensitive) == 0)
                return {c.value, {}};
        }
        if (const auto number = parseInteger(trimmed)) {
            if (*number < info.min || *number > info.max)
                return {0, rangeMessage(info)};
            return {static_cast<int>(*number), {}};
        }
        return {0, QStringLiteral("Enter one of: %1.").arg(choiceList(info))};
    }
    }
    // Every case above returns; this is reached only with an encoding that is not one of the
    // enumerators.
    return {0, rangeMessage(info)};
}

// Works in the servo's sign and ignores negatedOnScreen: "-0.200" gives -200. The bounds -32768 to
// 65535 cover both the signed and the unsigned reading of 16 bits, and the entry's own min and max
// are not applied.
std::optional<int> wireValueOfReadText(const ParameterInfo &info, const QString &readText)
{
    if (info.encoding == ValueEncoding::X1000) {
        const auto value = parseReal(readText);
        if (!value)
            return std::nullopt;
        // Scaled values beyond 16 bits are pulled to the nearest bound, whereas the integer path
        // below gives none for them.
        return static_cast<int>(std::clamp<qint64>(roundThousandths(*value), -32768, 65535));
    }
    const auto value = parseInteger(readText);
    if (!value || *value < -32768 || *value > 65535)
        return std::nullopt;
    return static_cast<int>(*value);
}

QString readTextOfWireValue(const ParameterInfo &info, int wire)
{
    // Keeps the servo's sign, so -200 gives "-0.200" for HALL ADVANCE too; the flip for the screen
    // is left to formatParameterValue.
    if (info.encoding == ValueEncoding::X1000)
        return QString::number(double(wire) / 1000.0, 'f', 3);
    return QString::number(wire);
}

QString formatParameterValue(const ParameterInfo &info, const QString &readText)
{
    switch (info.encoding) {
    case ValueEncoding::X1000: {
        const auto value = parseReal(readText);
        if (!value)
            return readText;
        // A HALL ADVANCE reading of "-0.200" is shown as "0.200", the text parseParameterValue
        // turns back into -200.
        return threeDecimals(info.negatedOnScreen ? -*value : *value);
    }
    case ValueEncoding::Choice: {
        const auto value = parseInteger(readText);
        if (value) {
            for (const SelectChoice &c : info.choices) {
                if (c.value == *value)
                    return c.label;
            }
        }
        // A number that matches no choice is shown as it was read, so an unexpected value from the
        // servo stays visible.
        return readText;
    }
    case ValueEncoding::Integer:
    case ValueEncoding::Signed:
        break;
    }
    // Only the integer encodings get here, since the X1000 and Choice cases return.
    if (info.hex) {
        const auto value = parseInteger(readText);
        // Pads to at least three digits and never shortens: "26" gives "0x01A" and "4660" gives
        // "0x1234". The prefix is added apart from the digits so that toUpper leaves its x in
        // lower case.
        if (value && *value >= 0)
            return QStringLiteral("0x") + QString::number(*value, 16).toUpper().rightJustified(3, u'0');
    }
    return readText;
}

} // namespace zelk
