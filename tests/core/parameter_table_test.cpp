/*
 * Tests the parameter table as the link between what a user types, the wire value and what a reply
 * shows. A key finds a row through findParameter, and that row then drives the parsing of typed
 * text, the formatting of read text and the wording of a refusal. The first tests pin the lookup
 * and the row contents, the next two pin each direction of the conversion, and the last joins both
 * directions over the settable rows.
 */
#include "catalog/parameter_table.h"

#include <QSet>
#include <gtest/gtest.h>

using namespace zelk;

namespace {

QString q(const char *s) { return QString::fromUtf8(s); }

} // namespace

TEST(ParameterTable, LooksUpByOrderNameOrAlias)
{
    // Case and surrounding spaces do not matter, and a hyphen or underscore can stand for the
    // space in HOLDING GAIN. The match is on the whole key: gain and holding-gain-x find nothing,
    // and a lone - must not reach - TRAVEL.
    struct Case
    {
        const char *key;
        int order; // 0 = no match
    } cases[] = {
        {"22", 22},           {"HOLDING GAIN", 22},        {"holding-gain", 22},   {"Holding_Gain", 22},
        {"  holding gain ", 22}, {"+ TRAVEL", 18},         {"travel-plus", 18},    {"H-TRAVEL", 18},
        {"- TRAVEL", 19},     {"travel-minus", 19},        {"current-kp", 176},    {"CURRENT KP", 176},
        {"POSITION EST. GAIN", 184}, {"position-est-gain", 184}, {"beep", 39},     {"version", 4},
        {"Product", 5},       {"voltage", 41},             {"190", 190},
        // Orders outside the table, commands and nonsense find nothing.
        {"8", 0},             {"7", 0},                    {"25", 0},              {"gain", 0},
        {"", 0},              {"-", 0},                    {"holding-gain-x", 0},
    };
    for (const auto &c : cases) {
        const ParameterInfo *info = findParameter(q(c.key));
        if (c.order == 0) {
            EXPECT_EQ(info, nullptr) << c.key;
        } else {
            // Ends the test on a null row, since the next line reads through the pointer.
            ASSERT_NE(info, nullptr) << c.key;
            EXPECT_EQ(info->order, c.order) << c.key;
        }
    }
}

TEST(ParameterTable, RowsCarryTheCatalogueWidthsLabelsAndReadOnlyOrders)
{
    // Orders whose wire value fills two bytes; a settable order not listed here must have width 1.
    const QSet<int> twoByte{16, 17, 18, 19, 26, 28, 176, 177, 178, 180, 181, 182, 183, 184, 186, 187, 189, 190};
    const QSet<int> readOnly{4, 5, 32, 33, 40, 41};
    const QSet<int> settable{16, 17, 18, 19, 22, 23, 24, 26, 27, 28, 29, 30, 31, 36, 37, 39,
                             176, 177, 178, 179, 180, 181, 182, 183, 184, 185, 186, 187, 188, 189, 190};
    // Collecting the orders seen lets the sets be compared whole after the loop. The checks inside
    // the loop cannot notice a row that is absent, because they run only for rows that exist.
    QSet<int> seenSettable, seenReadOnly;
    for (const ParameterInfo &p : parameterTable()) {
        EXPECT_EQ(p.readOnly, readOnly.contains(p.order)) << p.order;
        if (p.readOnly) {
            seenReadOnly.insert(p.order);
            // Width 0 and no save label go with being read-only; the continue keeps such rows out
            // of the settable width and alias checks.
            EXPECT_EQ(p.width, 0) << p.order;
            EXPECT_FALSE(p.saveLabel.has_value()) << p.order;
            continue;
        }
        seenSettable.insert(p.order);
        EXPECT_EQ(p.width, twoByte.contains(p.order) ? 2 : 1) << p.order;
        EXPECT_FALSE(p.aliases.isEmpty()) << p.order;
    }
    EXPECT_EQ(seenSettable, settable);
    EXPECT_EQ(seenReadOnly, readOnly);

    // A settable order need not have a save label: 36, 37, 182 and 184 carry nullopt, which is
    // distinct from a label of 0.
    const struct
    {
        int order;
        std::optional<int> label;
    } labels[] = {{16, 4}, {17, 5}, {18, 6}, {19, 7}, {39, 8}, {22, 10}, {23, 11}, {24, 12}, {26, 14},
                  {27, 15}, {28, 16}, {29, 17}, {30, 18}, {31, 19}, {176, 32}, {181, 37}, {190, 43},
                  {36, std::nullopt}, {37, std::nullopt}, {182, std::nullopt}, {184, std::nullopt}};
    for (const auto &c : labels)
        EXPECT_EQ(findParameter(c.order)->saveLabel, c.label) << c.order;
}

TEST(ParameterTable, ParsesValuesWithTheWindowsRefusals)
{
    struct Case
    {
        const char *key;
        const char *text;
        // Value in the servo's own units and sign, such as 1500 for 1.5 in thousandths. Rows that
        // expect an error hold 0 here, which is not compared.
        int wire;
        const char *error; // empty = accepted
    } cases[] = {
        // Signed 8-bit gains and level.
        {"holding-gain", "-5", -5, ""},
        {"holding-gain", " 127 ", 127, ""},
        {"holding-gain", "128", 0, "Enter a value from -128 to 127."},
        {"alarm-level", "-129", 0, "Enter a value from -128 to 127."},
        {"damping-gain", "1.5", 0, "Enter a value from -128 to 127."},
        {"integer-gain", "", 0, "Enter a value from -128 to 127."},
        {"integer-gain", "99999999999999999999999", 0, "Enter a value from -128 to 127."},
        // 16-bit signed and unsigned.
        {"boost", "-32768", -32768, ""},
        {"alarm-delay", "32768", 0, "Enter a value from -32768 to 32767."},
        {"neutral", "-300", -300, ""},
        {"travel-plus", "65535", 65535, ""},
        {"travel-minus", "-1", 0, "Enter a value from 0 to 65535."},
        {"pwm-mode", "255", 255, ""},
        {"interpolate-mode", "256", 0, "Enter a value from 0 to 255."},
        // Thousandths, rounded half away from zero.
        {"current-kp", "1.5", 1500, ""},
        {"current-kp", "2.0005", 2001, ""},
        {"current-kp", "0.0004", 0, ""},
        {"current-ki", "65.535", 65535, ""},
        {"current-ki", "65.536", 0, "Enter a value from 0.000 to 65.535."},
        {"nominal-current", "-0.001", 0, "Enter a value from 0.000 to 65.535."},
        {"speed-kp", "LOAD TIMEOUT", 0, "Enter a value from 0.000 to 65.535."},
        {"voltage-limit", "32", 32000, ""},
        {"voltage-limit", "32.001", 0, "Enter a value from 0.000 to 32.000."},
        {"injection-frequency", "20", 20000, ""},
        // HALL ADVANCE is entered in the window's sign, the negative of the servo's.
        {"hall-advance", "-1.25", 1250, ""},
        {"hall-advance", "1.25", -1250, ""},
        {"hall-advance", "30", -30000, ""},
        {"hall-advance", "-30.001", 0, "Enter a value from -30.000 to 30.000."},
        // Choices by label (any case) or number.
        {"motion-angle", "150 deg", 2, ""},
        {"motion-angle", "180 DEG", 1, ""},
        {"motion-angle", "2", 2, ""},
        {"motion-angle", "90 deg", 0, "Enter one of: 120 deg (0), 180 deg (1), 150 deg (2)."},
        {"stop-mode", "hold", 1, ""},
        {"foc-enable", "ENABLE", 1, ""},
        {"beep-sound", "disable", 0, ""},
        {"slow-start", "256", 0, "Enter a value from 0 to 255."},
        {"reverse", "REVERSE", 1, ""},
        {"reverse", "2", 0, "Enter a value from 0 to 1."},
        // Read-only orders are never set.
        {"version", "1", 0, "Version can be read, not set."},
        {"voltage", "7400", 0, "Servo voltage can be read, not set."},
    };
    for (const auto &c : cases) {
        const ParameterInfo *info = findParameter(q(c.key));
        ASSERT_NE(info, nullptr) << c.key;
        const ParsedValue parsed = parseParameterValue(*info, q(c.text));
        // Compared for accepted rows too, where both sides are empty, so an unexpected refusal
        // shows its message.
        EXPECT_EQ(parsed.error, q(c.error)) << c.key << " " << c.text;
        if (parsed.ok()) {
            EXPECT_EQ(parsed.wire, c.wire) << c.key << " " << c.text;
        }
    }
}

TEST(ParameterTable, FormatsReadTextsAsTheWindowShowsThem)
{
    struct Case
    {
        const char *key;
        const char *read;
        const char *shown;
        // Number the read text stands for, before any display change: hall-advance reads -1.250,
        // gives wire -1250 and shows 1.250. Text that is not a number gives nullopt and is shown
        // as it came.
        std::optional<int> wire;
    } cases[] = {
        {"holding-gain", "-5", "-5", -5},
        {"motion-angle", "2", "150 deg", 2},
        {"motion-angle", "5", "5", 5}, // a number no choice has stays a number
        {"foc-enable", "1", "ENABLE", 1},
        {"reverse", "1", "REVERSE", 1},
        {"current-kp", "20.000", "20.000", 20000},
        {"hall-advance", "-1.250", "1.250", -1250},
        {"hall-advance", "0.000", "0.000", 0}, // zero never shows a sign
        {"version", "258", "0x102", 258},
        {"product", "656", "0x290", 656},
        {"holding-gain", "Unsupported", "Unsupported", std::nullopt},
    };
    for (const auto &c : cases) {
        const ParameterInfo *info = findParameter(q(c.key));
        ASSERT_NE(info, nullptr) << c.key;
        // Both functions start from the same read text. Version 258 is 1 * 256 + 2, so it shows as
        // 0x102, while its wire value remains 258.
        EXPECT_EQ(formatParameterValue(*info, q(c.read)), q(c.shown)) << c.key << " " << c.read;
        EXPECT_EQ(wireValueOfReadText(*info, q(c.read)), c.wire) << c.key << " " << c.read;
    }
}

// What a backup writes must be accepted by a restore: for every settable order, the text shown for a
// wire value parses back to the same wire value.
TEST(ParameterTable, ShownValuesParseBackToTheirWireValue)
{
    for (const ParameterInfo &info : settableParameters()) {
        // Tries both ends of the range and the middle. Integer division truncates toward zero, so
        // a range of -128 to 127 gives -1 / 2 = 0 as its middle value.
        for (qint64 wire : {info.min, info.max, (info.min + info.max) / 2}) {
            // The wire value first becomes text as a read would give it, then the shown form. For
            // HALL ADVANCE, wire 1250 reads as 1.250 and shows as -1.250, which parses back to
            // 1250; formatting and parsing must both turn the sign, or the round trip breaks.
            const QString shown = formatParameterValue(info, readTextOfWireValue(info, int(wire)));
            const ParsedValue parsed = parseParameterValue(info, shown);
            EXPECT_TRUE(parsed.ok()) << info.name.toStdString() << " " << shown.toStdString();
            EXPECT_EQ(parsed.wire, wire) << info.name.toStdString() << " " << shown.toStdString();
        }
    }
}
