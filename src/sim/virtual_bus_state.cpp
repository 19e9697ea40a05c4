/*
 * Saves the servos of a virtual bus as JSON and builds them again from it. Saving reads the live
 * servos into one object and writes that to a file. Loading goes the other way through an
 * intermediate list: each entry is checked and copied into a ServoState, and the bus is cleared
 * and refilled once the whole list has passed. The writer and the reader share key names and a
 * format version, so a change to one needs the matching change in the other.
 */
#include "sim/virtual_bus_state.h"

#include "sim/virtual_servo_bus.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>

#include <optional>
#include <vector>

namespace zelk {

namespace {

const QString kFormat = QStringLiteral("zelk-virtual-bus");
// Restoring accepts exactly this number, so raising it makes files saved earlier unreadable unless
// the check is widened too.
constexpr int kFormatVersion = 1;

// Holds one servo's checked values until the whole file has proved good; nothing here refers to
// the bus.
struct ServoState
{
    int address = 0;
    int productCode = 0;
    int version = 0;
    bool hasFoc = false;
    int surface = 0;
    // Waiting in its boot loader (an update was cut off): it stays there from one command to the next.
    bool bootLoader = false;
    struct Parameter
    {
        int order, value, saved;
    };
    std::vector<Parameter> parameters;
};

// An integer field within [min, max]; none for a missing, fractional or out-of-range value.
std::optional<int> intField(const QJsonObject &object, const QString &key, int min, int max)
{
    const QJsonValue value = object.value(key);
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    // The round trip through an integer exposes fractions: 12.5 becomes 12 and no longer matches,
    // while 12 does. Both limits are inclusive.
    if (number != static_cast<double>(static_cast<long long>(number)) || number < min || number > max)
        return std::nullopt;
    return static_cast<int>(number);
}

std::optional<ServoState> servoFrom(const QJsonValue &value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject object = value.toObject();
    const auto address = intField(object, QStringLiteral("address"), 0, 255);
    const auto product = intField(object, QStringLiteral("productCode"), 0, 0xFFFF);
    const auto version = intField(object, QStringLiteral("version"), 0, 0xFFFF);
    const auto surface = intField(object, QStringLiteral("surface"), 0, 1 << 20);
    if (!address || !product || !version || !surface || !object.value(QStringLiteral("hasFoc")).isBool()
        || !object.value(QStringLiteral("parameters")).isArray())
        return std::nullopt;
    // The one optional key, as it is written just for servos in their boot loader. Missing means
    // false, but a value of another type refuses the servo.
    const QJsonValue bootLoader = object.value(QStringLiteral("bootLoader"));
    if (!bootLoader.isUndefined() && !bootLoader.isBool())
        return std::nullopt;
    ServoState servo{*address, *product, *version, object.value(QStringLiteral("hasFoc")).toBool(), *surface,
                     bootLoader.toBool(false), {}};
    for (const QJsonValue &entry : object.value(QStringLiteral("parameters")).toArray()) {
        // An entry that is not an object turns into an empty one, fails the lookup of its order
        // and so refuses the whole servo.
        const QJsonObject parameter = entry.toObject();
        const auto order = intField(parameter, QStringLiteral("order"), 0, 255);
        const auto working = intField(parameter, QStringLiteral("value"), 0, 0xFFFF);
        const auto saved = intField(parameter, QStringLiteral("saved"), 0, 0xFFFF);
        if (!order || !working || !saved)
            return std::nullopt;
        servo.parameters.push_back({*order, *working, *saved});
    }
    return servo;
}

} // namespace

QJsonObject virtualBusState(VirtualServoBus &bus)
{
    QJsonArray servos;
    for (const VirtualServo *servo : bus.servos()) {
        QJsonArray parameters;
        // Working and saved values are stored separately, so a change not yet saved in the servo
        // survives as such. An order without a value is written as 0.
        for (const int order : servo->storedOrders()) {
            parameters.append(QJsonObject{{QStringLiteral("order"), order},
                                          {QStringLiteral("value"), servo->parameter(order).value_or(0)},
                                          {QStringLiteral("saved"), servo->savedParameter(order).value_or(0)}});
        }
        // Keys and ranges must agree with servoFrom(), where one unacceptable field makes the
        // whole file fail to load.
        QJsonObject kept{{QStringLiteral("address"), servo->address()},
                         {QStringLiteral("productCode"), servo->productCode()},
                         {QStringLiteral("version"), servo->version()},
                         {QStringLiteral("hasFoc"), servo->hasFoc()},
                         {QStringLiteral("surface"), servo->surface()},
                         {QStringLiteral("parameters"), parameters}};
        if (servo->inBootLoader())
            kept.insert(QStringLiteral("bootLoader"), true);
        servos.append(kept);
    }
    return QJsonObject{{QStringLiteral("format"), kFormat},
                       {QStringLiteral("formatVersion"), kFormatVersion},
                       {QStringLiteral("servos"), servos}};
}

bool restoreVirtualBusState(VirtualServoBus &bus, const QJsonObject &state)
{
    // With equal limits intField() yields either this version or nothing, and nothing compares
    // unequal, so a missing version is refused as well.
    if (state.value(QStringLiteral("format")).toString() != kFormat
        || intField(state, QStringLiteral("formatVersion"), kFormatVersion, kFormatVersion) != kFormatVersion
        || !state.value(QStringLiteral("servos")).isArray())
        return false;
    // Everything is checked before the bus changes, so a broken file leaves the default servos.
    std::vector<ServoState> servos;
    for (const QJsonValue &value : state.value(QStringLiteral("servos")).toArray()) {
        auto servo = servoFrom(value);
        if (!servo)
            return false;
        servos.push_back(std::move(*servo));
    }
    // The saved servos replace those on the bus instead of joining them. An empty list passes the
    // checks too, and then no servo is added. Addresses are not compared, so two entries with the
    // same one both reach addServo().
    bus.clearServos();
    for (const ServoState &kept : servos) {
        VirtualServo &servo = bus.addServo(kept.address, kept.productCode, kept.version, kept.hasFoc);
        servo.setSurface(kept.surface);
        for (const auto &parameter : kept.parameters)
            servo.restoreParameter(parameter.order, parameter.value, parameter.saved);
        if (kept.bootLoader)
            servo.waitInBootLoader();
    }
    return true;
}

bool loadVirtualBusState(VirtualServoBus &bus, const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // Broken JSON gives a null document, which is not an object, so the bus stays untouched. The
    // caller gets the same false for a missing file as for a damaged one.
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    return document.isObject() && restoreVirtualBusState(bus, document.object());
}

bool saveVirtualBusState(VirtualServoBus &bus, const QString &path, QString *error)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    // Writes to a temporary file that replaces the target at commit(). If a step fails before
    // that, the previous file keeps its contents.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(virtualBusState(bus)).toJson()) < 0
        || !file.commit()) {
        // The steps above stop at the first failure, so the text describes that one. Callers that
        // do not need it may pass null.
        if (error)
            *error = file.errorString();
        return false;
    }
    return true;
}

} // namespace zelk
