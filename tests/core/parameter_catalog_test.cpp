/*
 * Checks the parameter and product catalogs through their lookups: two reply bytes turned into
 * display text, the orders shown in thousandths, save labels, named choices and servo model names.
 * Where the key range is small enough, a test sweeps all of it, which catches an extra entry as
 * well as a missing one.
 */
#include "catalog/parameter_catalog.h"
#include "catalog/servo_product_catalog.h"

#include <QRegularExpression>
#include <QSet>
#include <gtest/gtest.h>

using namespace zelk;

TEST(ParameterCatalog, DecodesByOrder)
{
    // The text depends on the order as much as on the bytes. Order 181 reads 0xFB1E as signed
    // 16-bit, -1250, and shows -1.250, while order 22 takes 0xFB alone as signed 8-bit, -5. Order
    // 39 ignores the low byte: 0x01 0x55 gives 1.
    struct Case
    {
        int order, hi, lo;
        const char *text;
    } cases[] = {
        {22, 0xFB, 0x00, "-5"},    {26, 0xFF, 0xFB, "-5"},     {29, 0x02, 0x00, "2"},
        {176, 0x4E, 0x20, "20.000"}, {181, 0xFB, 0x1E, "-1.250"}, {17, 0x80, 0x00, "-32768"},
        {16, 0x00, 0x01, "0"},     {4, 0x01, 0x02, "258"},     {18, 0xFF, 0xFF, "65535"},
        {32, 0x80, 0x00, "32768"}, {28, 0xFF, 0xFF, "-1"},     {39, 0x01, 0x55, "1"},
        {182, 0x01, 0xF4, "0.500"}, {179, 0x01, 0x00, "1"},    {25, 0x80, 0x00, "-128"},
        {33, 0x12, 0x34, "18"},    {200, 0xFE, 0x00, "254"},   {190, 0xFF, 0xFF, "65.535"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(decodeParameterValue(c.order, c.hi, c.lo), QString::fromUtf8(c.text)) << c.order;
}

TEST(ParameterCatalog, ScaledOrdersAndLabels)
{
    const QSet<int> x1000{176, 177, 178, 180, 181, 182, 183, 184, 186, 187, 189, 190};
    for (int o = 0; o < 256; ++o)
        EXPECT_EQ(isX1000Order(o), x1000.contains(o)) << o;
    EXPECT_EQ(saveLabelOf(22), 10);
    EXPECT_EQ(saveLabelOf(16), 4);
    EXPECT_EQ(saveLabelOf(39), 8);
    EXPECT_EQ(saveLabelOf(190), 43);
    EXPECT_FALSE(saveLabelOf(36).has_value());
    EXPECT_FALSE(saveLabelOf(182).has_value());
    const auto angles = selectChoicesOf(29);
    // A wrong size must stop the test here, before the list is indexed.
    ASSERT_EQ(angles.size(), 3);
    EXPECT_EQ(angles[1].label, QStringLiteral("180 deg"));
    EXPECT_EQ(angles[1].value, 1);
    EXPECT_EQ(angles[2].label, QStringLiteral("150 deg"));
    EXPECT_EQ(angles[2].value, 2);
}

TEST(ProductCatalog, ExactKeySet)
{
    const std::pair<int, int> ranges[] = {{512, 529}, {544, 549}, {640, 651}, {656, 684}, {688, 690},
                                          {704, 707}, {736, 738}, {752, 756}, {766, 767}};
    QSet<int> expected;
    for (auto [a, b] : ranges)
        for (int c = a; c <= b; ++c)
            expected.insert(c);
    // Guards the expected list itself: 18 + 6 + 12 + 29 + 3 + 4 + 3 + 5 + 2 = 82.
    ASSERT_EQ(expected.size(), 82);

    QSet<QString> names;
    const QRegularExpression allowed(QStringLiteral("^[A-Za-z0-9_]+$"));
    for (int code = 0; code <= 0xFFFF; ++code) {
        const auto name = servoModelName(code);
        EXPECT_EQ(name.has_value(), expected.contains(code)) << code;
        if (name) {
            EXPECT_TRUE(allowed.match(*name).hasMatch()) << name->toStdString();
            names.insert(*name);
        }
    }
    EXPECT_EQ(names.size(), 82); // unique
}
