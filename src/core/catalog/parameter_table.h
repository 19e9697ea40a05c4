#pragma once
// The parameters a user reads or sets by name (zelk-cli get/set, settings profiles), described once
// as data: order, names, SET width, encoding, the range the settings pages accept, save label.

#include "catalog/parameter_catalog.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace zelk {

enum class ValueEncoding {
    Integer, // unsigned decimal
    Signed,  // signed decimal (two's complement within the SET width)
    X1000,   // shown with three decimals, the wire carries thousandths
    Choice,  // one of fixed labels, the wire carries the choice's value
};

// How a read of the order gets its value.
enum class ReadForm {
    Decoded,   // the text the hub's read gives
    Wide,      // the full 16 bits of the reply (bytes 5 and 6)
    LowByte,   // byte 6 of the reply alone
    Flag,      // 1 when either value byte is set (a 2-byte SET whose reply decodes byte 5 alone)
};

struct ParameterInfo
{
    int order = 0;
    QString name;  // as the window shows it: "HOLDING GAIN"
    QStringList aliases; // command-line friendly, the first one shown: "holding-gain"
    int width = 0; // bytes a SET carries: 1 or 2; 0 for read-only orders
    ValueEncoding encoding = ValueEncoding::Integer;
    // The range the window accepts, in shown units; for X1000 in thousandths.
    qint64 min = 0;
    qint64 max = 0;
    std::optional<int> saveLabel;
    bool readOnly = false;
    // The window shows the negative of the servo's value (HALL ADVANCE).
    bool negatedOnScreen = false;
    // Printed as 0x and upper-case hex digits (Version, Product).
    bool hex = false;
    ReadForm readForm = ReadForm::Decoded;
    QList<SelectChoice> choices;
};

// A value text turned into a wire value, or the message that refuses it.
struct ParsedValue
{
    int wire = 0;
    QString error; // empty when accepted

    bool ok() const { return error.isEmpty(); }
};

// Every parameter of the table, in the catalogue's order.
const QList<ParameterInfo> &parameterTable();
// The settable ones, in the same order.
QList<ParameterInfo> settableParameters();

// By order number ("22"), name ("HOLDING GAIN") or alias ("holding-gain"), case-insensitively;
// underscores count as blanks or dashes. Null when nothing matches.
const ParameterInfo *findParameter(const QString &key);
const ParameterInfo *findParameter(int order);

// The user's text as the wire value, refused as the window refuses it ("Enter a value from -128 to
// 127."), a choice by its label or its number. Read-only orders are refused.
ParsedValue parseParameterValue(const ParameterInfo &info, const QString &text);

// A read value (the hub's decoded text, or the number of a wide read) as the user sees it: choices
// by label, thousandths with three decimals in the window's sign, Version/Product in hex. Texts
// that are no number ("Unsupported") stay as they are.
QString formatParameterValue(const ParameterInfo &info, const QString &readText);

// The wire value a read text stands for (the SET that would reproduce it); none when it is no
// number.
std::optional<int> wireValueOfReadText(const ParameterInfo &info, const QString &readText);

// The text a read gives for a wire value (the inverse of wireValueOfReadText).
QString readTextOfWireValue(const ParameterInfo &info, int wire);

// "Enter a value from {min} to {max}." in the parameter's units.
QString rangeMessage(const ParameterInfo &info);

} // namespace zelk
