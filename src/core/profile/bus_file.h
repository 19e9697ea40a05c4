#pragma once
// The whole bus as a file: every servo a full-bus scan found, with the same settings profile a
// single servo's backup holds, so a bus can be saved, compared and written back as one thing.

#include "profile/servo_profile.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

namespace zelk {

struct BusFileServo
{
    int address = 0; // the address byte the servo answered at
    int productCode = 0;
    QString model;   // empty for a product the table does not know
    int version = 0;
    ServoProfile profile;
    bool operator==(const BusFileServo &) const = default;
};

struct BusFile
{
    static QString format() { return QStringLiteral("zelk-bus"); }
    static constexpr int kFormatVersion = 1;

    QDateTime takenAt; // UTC
    QString port;      // the port the bus was read through
    QList<BusFileServo> servos; // in scan order: ID, then Sub ID

    const BusFileServo *servoAt(int address) const;

    QByteArray toJson() const;
    // Checks the whole file before anything could be sent: the format and its version, every servo's
    // address, ID and Sub ID agreeing, no address twice, and each servo's profile as a profile file
    // is checked. Throws ProfileError naming the servo.
    static BusFile fromJson(const QByteArray &json);
};

// The largest bus file read: two hundred servos with every parameter take about a megabyte.
constexpr qint64 kMaxBusFileBytes = 8 * 1024 * 1024;
// Reads and checks a bus file; throws ProfileError (also for a file larger than kMaxBusFileBytes,
// before reading it).
BusFile loadBusFile(const QString &path);
// Writes the file whole or not at all; throws ProfileError.
void saveBusFile(const BusFile &file, const QString &path);

// One servo of a comparison between a bus file and the bus.
struct BusComparisonRow
{
    enum class State {
        Same,         // the same product with every value of the file
        Differs,      // the same product; differences lists the values
        MissingFromBus, // in the file, nobody answers at its address
        NotInFile,    // on the bus, not in the file
        OtherProduct, // another product answers at the file's address
    };
    int address = 0;
    State state = State::Same;
    std::optional<BusFileServo> file;
    std::optional<BusFileServo> bus;
    QList<ProfileDifference> differences; // for Differs

    bool operator==(const BusComparisonRow &) const = default;
};

// Row by row, in scan order (ID, then Sub ID).
QList<BusComparisonRow> compareBus(const BusFile &file, const BusFile &bus);
// The state's name in the code ("same", "differs", "missing", "extra", "other-product"): --json.
QString busComparisonStateName(BusComparisonRow::State state);
// The state as a user reads it, in the language asked for.
QString busComparisonStateText(BusComparisonRow::State state, bool japanese);

// Scan order of two addresses: ID first, then Sub ID.
bool busScanOrderLess(int a, int b);

} // namespace zelk
