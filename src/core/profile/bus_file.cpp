/*
 * Turns a snapshot of the bus into JSON and back, and compares two snapshots address by address.
 * Loading runs from readSettingsFile through BusFile::fromJson to servoFrom, which hands the
 * nested profile to ServoProfile::fromJsonObject. The first fault throws ProfileError, so a caller
 * gets a fully checked BusFile or none. compareBus joins two BusFile values by address and leaves
 * the comparison of single values to diffProfiles. Loading and comparing share busScanOrderLess,
 * so their results are ordered alike.
 */
#include "profile/bus_file.h"

#include "protocol/address.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QSet>

#include <algorithm>

namespace zelk {

namespace {

[[noreturn]] void refuse(const QString &message) { throw ProfileError(message.toStdString()); }

// Scan order key: ID 1..50 first, Sub ID within it.
int scanKey(int address) { return servoIdOf(address) * 8 + subIdOf(address); }

// Checks the address before the other fields, so that later messages can name the servo by ID and
// Sub ID instead of only by its place in the list. index counts from 0 and is shown from 1.
BusFileServo servoFrom(const QJsonValue &value, int index)
{
    const QString which = QStringLiteral("Servo %1 of the bus file").arg(index + 1);
    if (!value.isObject())
        refuse(QStringLiteral("%1 is not a JSON object.").arg(which));
    const QJsonObject o = value.toObject();
    const auto address = jsonInteger(o.value(QStringLiteral("address")), 1, 255);
    const auto id = jsonInteger(o.value(QStringLiteral("id")), 1, 63);
    const auto subId = jsonInteger(o.value(QStringLiteral("subId")), 1, 4);
    // Being in the range 1 to 255 is not enough: a byte for which servoIdOf gives 0 is refused
    // too.
    if (!address || servoIdOf(*address) == 0)
        refuse(QStringLiteral("%1 has no valid address.").arg(which));
    // ID and Sub ID are written for the reader; one that disagrees with the address means the file
    // was edited half way, and which of the two was meant cannot be told.
    if (!id || !subId || makeAddress(*id, *subId) != *address)
        refuse(QStringLiteral("%1: address %2 is not ID %3 / Sub ID %4.")
                   .arg(which)
                   .arg(*address)
                   .arg(o.value(QStringLiteral("id")).toVariant().toString(),
                        o.value(QStringLiteral("subId")).toVariant().toString()));
    // Both are required here, and 0 is accepted. The nested profile is more lenient with its own
    // version, which falls back to 0.
    const auto product = jsonInteger(o.value(QStringLiteral("productCode")), 0, 0xFFFF);
    const auto version = jsonInteger(o.value(QStringLiteral("version")), 0, 0xFFFF);
    if (!product || !version)
        refuse(QStringLiteral("%1 (%2) has no valid productCode or version.").arg(which, busServoText(*address)));
    // Tested separately because toObject() on a missing value gives an empty object, and the
    // profile parser would then complain about the format instead.
    if (!o.value(QStringLiteral("profile")).isObject())
        refuse(QStringLiteral("%1 (%2) has no profile.").arg(which, busServoText(*address)));
    BusFileServo servo;
    servo.address = *address;
    servo.productCode = *product;
    servo.version = *version;
    servo.model = o.value(QStringLiteral("model")).toString();
    try {
        servo.profile = ServoProfile::fromJsonObject(o.value(QStringLiteral("profile")).toObject());
    } catch (const ProfileError &e) {
        // The inner message knows nothing of the servo, so it is thrown again with the list
        // position and ID in front.
        refuse(QStringLiteral("%1 (%2): %3").arg(which, busServoText(*address), e.message()));
    }
    if (servo.profile.productCode != servo.productCode)
        refuse(QStringLiteral("%1 (%2): its profile is for product %3, the servo is %4.")
                   .arg(which, busServoText(*address), productText(servo.profile.productCode),
                        productText(servo.productCode)));
    // A profile without a valid address of its own was given 1 by fromJsonObject; the servo's
    // checked address replaces whatever it held.
    servo.profile.address = servo.address;
    return servo;
}

} // namespace

// scanKey leaves eight places per ID: ID 1 / Sub ID 4 gives 12 and sorts before ID 2 / Sub ID 1,
// which gives 17.
bool busScanOrderLess(int a, int b) { return scanKey(a) < scanKey(b); }

// Only the argument is masked, so 0x141 finds a servo stored as 0x41; stored addresses must
// already be single bytes. The pointer leads into servos and holds only until that list changes.
const BusFileServo *BusFile::servoAt(int address) const
{
    for (const BusFileServo &servo : servos) {
        if (servo.address == (address & 0xFF))
            return &servo;
    }
    return nullptr;
}

// id and subId are worked out from the address at this point, so they agree with it when written;
// servoFrom later uses them to detect an edited file.
QByteArray BusFile::toJson() const
{
    QJsonArray list;
    for (const BusFileServo &servo : servos) {
        list.append(QJsonObject{{QStringLiteral("address"), servo.address},
                                {QStringLiteral("id"), servoIdOf(servo.address)},
                                {QStringLiteral("subId"), subIdOf(servo.address)},
                                {QStringLiteral("productCode"), servo.productCode},
                                {QStringLiteral("model"), servo.model},
                                {QStringLiteral("version"), servo.version},
                                {QStringLiteral("profile"), servo.profile.toJsonObject()}});
    }
    // Qt::ISODate writes whole seconds, so the milliseconds of takenAt do not survive a save and
    // load.
    const QJsonObject root{{QStringLiteral("format"), format()},
                           {QStringLiteral("formatVersion"), kFormatVersion},
                           {QStringLiteral("takenAt"), takenAt.toUTC().toString(Qt::ISODate)},
                           {QStringLiteral("port"), port},
                           {QStringLiteral("servos"), list}};
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

BusFile BusFile::fromJson(const QByteArray &json)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError)
        refuse(QStringLiteral("The bus file is not JSON: %1 at offset %2.").arg(error.errorString()).arg(error.offset));
    if (!doc.isObject())
        refuse(QStringLiteral("The bus file is not a JSON object."));
    const QJsonObject root = doc.object();
    if (root.value(QStringLiteral("format")).toString() != format())
        refuse(QStringLiteral("The file is not a ZELK bus file (format \"%1\" expected).").arg(format()));
    const QJsonValue versionJson = root.value(QStringLiteral("formatVersion"));
    // A missing, fractional or out-of-range version gives an empty optional, which is unequal to
    // kFormatVersion, so this one comparison refuses those as well as other version numbers.
    if (jsonInteger(versionJson, 0, 1 << 30) != kFormatVersion)
        refuse(QStringLiteral("Bus file format version %1 is not supported (%2 expected).")
                   .arg(versionJson.isDouble() ? QString::number(versionJson.toDouble()) : QStringLiteral("(none)"))
                   .arg(kFormatVersion));
    const QJsonValue list = root.value(QStringLiteral("servos"));
    if (!list.isArray())
        refuse(QStringLiteral("The bus file has no servos list."));

    BusFile file;
    // Neither field is needed to use the servos, so a bad takenAt becomes an invalid QDateTime and
    // a missing port an empty string, without refusing the file.
    file.takenAt = QDateTime::fromString(root.value(QStringLiteral("takenAt")).toString(), Qt::ISODate);
    file.port = root.value(QStringLiteral("port")).toString();
    QSet<int> seen;
    const QJsonArray servos = list.toArray();
    for (qsizetype i = 0; i < servos.size(); ++i) {
        BusFileServo servo = servoFrom(servos.at(i), int(i));
        // servoAt returns the first match, so a second servo at the same address could never be
        // reached.
        if (seen.contains(servo.address))
            refuse(QStringLiteral("%1 appears twice in the bus file.").arg(busServoText(servo.address)));
        seen.insert(servo.address);
        file.servos.append(std::move(servo));
    }
    // The file may list its servos in another order. Sorting after the loop keeps the numbers in
    // servoFrom's messages in line with the file.
    std::stable_sort(file.servos.begin(), file.servos.end(),
                     [](const BusFileServo &a, const BusFileServo &b) { return busScanOrderLess(a.address, b.address); });
    return file;
}

BusFile loadBusFile(const QString &path)
{
    return BusFile::fromJson(readSettingsFile(path, kMaxBusFileBytes, QStringLiteral("bus file")));
}

void saveBusFile(const BusFile &busFile, const QString &path)
{
    writeSettingsFile(busFile.toJson(), path);
}

// Makes one row per address found on either side. With IDs 1 and 2 in the file and 2 and 3 on the
// bus, all with the same Sub ID, ID 1 is MissingFromBus, ID 2 is compared and ID 3 is NotInFile.
QList<BusComparisonRow> compareBus(const BusFile &file, const BusFile &bus)
{
    QList<int> addresses;
    for (const BusFileServo &servo : file.servos)
        addresses << servo.address;
    for (const BusFileServo &servo : bus.servos) {
        if (!addresses.contains(servo.address))
            addresses << servo.address;
    }
    std::sort(addresses.begin(), addresses.end(), busScanOrderLess);

    QList<BusComparisonRow> rows;
    for (const int address : addresses) {
        BusComparisonRow row;
        row.address = address;
        const BusFileServo *inFile = file.servoAt(address);
        const BusFileServo *onBus = bus.servoAt(address);
        if (inFile)
            row.file = *inFile;
        if (onBus)
            row.bus = *onBus;
        // A missing side is settled first, so both pointers can be followed from the product test
        // on. Another product gets only its state, and differences stays empty.
        if (!onBus)
            row.state = BusComparisonRow::State::MissingFromBus;
        else if (!inFile)
            row.state = BusComparisonRow::State::NotInFile;
        else if (inFile->productCode != onBus->productCode)
            row.state = BusComparisonRow::State::OtherProduct;
        else {
            row.differences = diffProfiles(inFile->profile, onBus->profile);
            row.state = row.differences.isEmpty() ? BusComparisonRow::State::Same : BusComparisonRow::State::Differs;
        }
        rows << row;
    }
    return rows;
}

QString busComparisonStateName(BusComparisonRow::State state)
{
    // There is no default label, so a compiler that warns about unhandled enumerators can point to
    // a new State that has no name here.
    switch (state) {
    case BusComparisonRow::State::Same: return QStringLiteral("same");
    case BusComparisonRow::State::Differs: return QStringLiteral("differs");
    case BusComparisonRow::State::MissingFromBus: return QStringLiteral("missing");
    case BusComparisonRow::State::NotInFile: return QStringLiteral("extra");
    case BusComparisonRow::State::OtherProduct: return QStringLiteral("other-product");
    }
    return {};
}

QString busComparisonStateText(BusComparisonRow::State state, bool japanese)
{
    // The literals are read as UTF-8, so this source has to be stored and compiled as UTF-8 for
    // the Japanese text to come out right.
    const auto pick = [japanese](const char *english, const char *japaneseText) {
        return QString::fromUtf8(japanese ? japaneseText : english);
    };
    switch (state) {
    case BusComparisonRow::State::Same: return pick("Same", "同じ");
    case BusComparisonRow::State::Differs: return pick("Differs", "相違あり");
    case BusComparisonRow::State::MissingFromBus: return pick("In the file, not on the bus", "ファイルのみ (バスに無し)");
    case BusComparisonRow::State::NotInFile: return pick("On the bus, not in the file", "バスのみ (ファイルに無し)");
    case BusComparisonRow::State::OtherProduct: return pick("Another product at this address", "このアドレスに別の製品");
    }
    return {};
}

} // namespace zelk
