// A virtual bench kept in a file: what was set, saved or flashed comes back exactly, and a file that
// is not one leaves the bus as it was.
#include "catalog/parameter_catalog.h"
#include "protocol/address.h"
#include "sim/virtual_bus_state.h"
#include "sim/virtual_servo_bus.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace zelk;

namespace {

// The round trip covers what a bench can differ in: working values, saved values, version, surface
// and a servo stopped in its boot loader. The fields are checked one by one so that a failure
// names the field, then both buses are compared as whole documents.
TEST(VirtualBusState, SetSavedAndFlashedValuesComeBack)
{
    VirtualServoBus before;
    populateDefaultServos(before);
    VirtualServo &servo = *before.servoAt(makeAddress(1, 2));
    servo.restoreParameter(order::HoldingGain, 12, 40); // set, not saved
    // 0xFF38 is the raw 16-bit form of -200 (65536 - 200 = 65336), so this value also shows that a
    // negative number survives without a sign being lost or added.
    servo.restoreParameter(order::Neutral, 0xFF38, 0xFF38); // set and saved (-200)
    servo.setVersion(0x0103);
    servo.setSurface(7);
    before.servoAt(makeAddress(3, 1))->waitInBootLoader(); // an update was cut off

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The directory sub does not exist in a fresh temporary directory, so saving has to create it.
    const QString path = dir.filePath(QStringLiteral("sub/bench.json"));
    QString why;
    ASSERT_TRUE(saveVirtualBusState(before, path, &why)) << why.toStdString();

    VirtualServoBus after;
    // A servo at an address the file does not hold shows that loading replaces the population
    // instead of merging into it: three servos are expected afterwards, not four.
    after.addServo(makeAddress(9, 1), 0x200, 1, false);
    ASSERT_TRUE(loadVirtualBusState(after, path));
    ASSERT_EQ(after.servos().size(), 3);
    EXPECT_EQ(after.servoAt(makeAddress(9, 1)), nullptr);
    const VirtualServo &kept = *after.servoAt(makeAddress(1, 2));
    // Working and saved value must come back separately. If only one were stored, 12 and 40 could
    // not both be right.
    EXPECT_EQ(kept.parameter(order::HoldingGain), 12);
    EXPECT_EQ(kept.savedParameter(order::HoldingGain), 40);
    EXPECT_EQ(kept.parameter(order::Neutral), 0xFF38);
    EXPECT_EQ(kept.version(), 0x0103);
    EXPECT_EQ(kept.surface(), 7);
    EXPECT_TRUE(kept.hasFoc());
    EXPECT_FALSE(after.servoAt(makeAddress(3, 1))->supports(order::CurrentKp));
    // The servo left in its boot loader still waits there, at the boot loader's speed; the others run.
    EXPECT_TRUE(after.servoAt(makeAddress(3, 1))->inBootLoader());
    EXPECT_EQ(after.servoAt(makeAddress(3, 1))->baudRate(), 500000);
    EXPECT_FALSE(kept.inBootLoader());
    // Comparing the documents also catches a stored field that has no check of its own above.
    EXPECT_EQ(virtualBusState(after), virtualBusState(before));
}

TEST(VirtualBusState, BrokenDocumentsLeaveTheBusUntouched)
{
    VirtualServoBus source;
    populateDefaultServos(source);
    const QJsonObject good = virtualBusState(source);
    // Builds a document with just one wrong entry, so a refusal can only come from that entry.
    // Qt's JSON containers are values, so the changed servo goes back into the array and the array
    // back into the document; without those two inserts the result would equal the good one.
    const auto withServo = [&](const char *key, const QJsonValue &value) {
        QJsonObject document = good;
        QJsonArray servos = document.value(QStringLiteral("servos")).toArray();
        QJsonObject first = servos[0].toObject();
        first.insert(QLatin1String(key), value);
        servos[0] = first;
        document.insert(QStringLiteral("servos"), servos);
        return document;
    };
    QJsonObject wrongFormat = good;
    wrongFormat.insert(QStringLiteral("format"), QStringLiteral("zelk-servo-profile"));
    QJsonObject newerVersion = good;
    newerVersion.insert(QStringLiteral("formatVersion"), 2);
    // The numbers sit just outside what is allowed: 256 is one more than a byte holds, and 70000
    // is above 65535.
    const QList<std::pair<const char *, QJsonObject>> cases{
        {"another format", wrongFormat},
        {"a newer format version", newerVersion},
        {"an address beyond a byte", withServo("address", 256)},
        {"a fractional version", withServo("version", 1.5)},
        {"a text product code", withServo("productCode", QStringLiteral("0x290"))},
        {"no FOC flag", withServo("hasFoc", QJsonValue())},
        {"a parameter without its saved copy",
         withServo("parameters", QJsonArray{QJsonObject{{QStringLiteral("order"), 22}, {QStringLiteral("value"), 3}}})},
        {"a wire value beyond 16 bits",
         withServo("parameters", QJsonArray{QJsonObject{
                                     {QStringLiteral("order"), 22}, {QStringLiteral("value"), 70000}, {QStringLiteral("saved"), 1}}})},
    };
    for (const auto &[what, document] : cases) {
        VirtualServoBus bus;
        // This servo is the witness: a restore that cleared the bus before it had checked the
        // whole document would lose it.
        bus.addServo(makeAddress(9, 1), 0x200, 1, false);
        EXPECT_FALSE(restoreVirtualBusState(bus, document)) << what;
        ASSERT_EQ(bus.servos().size(), 1) << what;
        EXPECT_NE(bus.servoAt(makeAddress(9, 1)), nullptr) << what;
    }

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    VirtualServoBus bus;
    EXPECT_FALSE(loadVirtualBusState(bus, dir.filePath(QStringLiteral("missing.json"))));
    QFile garbage(dir.filePath(QStringLiteral("garbage.json")));
    ASSERT_TRUE(garbage.open(QIODevice::WriteOnly));
    // The format name is right but the object is never closed, so the refusal has to come from
    // parsing.
    garbage.write("{\"format\": \"zelk-virtual-bus\", ");
    // Closing writes the buffered text out before the loader opens the same path.
    garbage.close();
    EXPECT_FALSE(loadVirtualBusState(bus, garbage.fileName()));
    EXPECT_TRUE(bus.servos().isEmpty());
}

} // namespace
