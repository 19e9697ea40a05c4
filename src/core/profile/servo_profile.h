#pragma once
// A servo's settings as a file: read from the servo, written back, compared. Everything goes
// through the hub's operations, as the window's pages do.

#include "catalog/parameter_table.h"
#include "hub/bus_owner.h"

#include <QByteArray>
#include <QCoroTask>
#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <stdexcept>

namespace zelk {

class HomePageState;

// A profile file that cannot be used; the message says why.
class ProfileError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
    QString message() const { return QString::fromUtf8(what()); }
};

struct ProfileEntry
{
    int order = 0;
    QString name;
    QString value; // as the user sees it ("ENABLE", "1.500")
    int wire = 0;  // what a SET sends
    bool operator==(const ProfileEntry &) const = default;
};

struct ServoProfile
{
    static QString format() { return QStringLiteral("zelk-servo-profile"); }
    static constexpr int kFormatVersion = 1;

    int productCode = 0;
    QString model; // empty for a product the table does not know
    int version = 0;
    int address = 1;
    QDateTime savedAt; // UTC
    QList<ProfileEntry> parameters;

    const ProfileEntry *entry(int order) const;
    bool operator==(const ServoProfile &) const = default;

    QByteArray toJson() const;
    QJsonObject toJsonObject() const;
    // Checks everything before anything could be sent: the format, every order settable, every value
    // in the window's range. Throws ProfileError.
    static ServoProfile fromJson(const QByteArray &json);
    static ServoProfile fromJsonObject(const QJsonObject &root);
};

// The largest profile file read (a real one is a few kilobytes).
constexpr qint64 kMaxProfileFileBytes = 1024 * 1024;
// Reads a file of at most maxBytes (a larger one is refused before reading, named as a `kind`);
// throws ProfileError.
QByteArray readSettingsFile(const QString &path, qint64 maxBytes, const QString &kind);
// Writes the file whole or not at all; throws ProfileError.
void writeSettingsFile(const QByteArray &bytes, const QString &path);
// Reads and checks a profile file; throws ProfileError (also, before reading it, for a file larger
// than kMaxProfileFileBytes).
ServoProfile loadProfileFile(const QString &path);
// Writes the file whole or not at all; throws ProfileError.
void saveProfileFile(const ServoProfile &profile, const QString &path);

// One parameter read from a servo.
struct ParameterRead
{
    enum class Status { Value, Unsupported, NoReply };
    Status status = Status::NoReply;
    QString text; // the read text (decoded form), for Value

    bool hasValue() const { return status == Status::Value; }
};

// Reads one parameter the way its table row says (one retry after a time-out). A port failure
// throws SerialError. by: the ticket of the run that holds the bus for it, as for every function
// here (0: none holds it).
QCoro::Task<ParameterRead> readServoParameter(HomePageState *hub, int address, const ParameterInfo &info,
                                              BusTicket by = 0);

// "address N (ID i, Sub ID s)".
QString servoAddressText(int address);
// "ID 2 / Sub ID 1".
QString busServoText(int address);
// An integer JSON value within the bounds, or none.
std::optional<int> jsonInteger(const QJsonValue &value, qint64 min, qint64 max);
// "No reply from the servo at address N (ID i, Sub ID s)."
QString noReplyMessage(int address);

struct ProfileReadResult
{
    std::optional<ServoProfile> profile;
    QString error;
};

// How far a read or restore has come: done of total steps (a window's progress bar).
using ProfileProgress = std::function<void(int done, int total)>;

// Product, version and every settable parameter the servo supports; the first parameter that gets
// no reply ends the read with an error. Never throws.
QCoro::Task<ProfileReadResult> readServoProfile(HomePageState *hub, int address, ProfileProgress progress = {},
                                               BusTicket by = 0);

struct RestoreReport
{
    // Set when nothing was sent: a profile of another product without force, no reply to the product
    // read, a port failure before the first write.
    QString refused;
    bool productMismatch = false; // what refused it: the profile is of another product
    QStringList restored;  // names written and read back equal
    QStringList failures;  // one line each: "HOLDING GAIN: the servo did not confirm the value."
    QList<int> savedLabels;
    QStringList unsaved;   // names without a save label: restored until the servo is switched off
    // The connection went away or the port failed after something was sent: the values after the
    // last one in restored/failures were not sent, and no group after that point was saved.
    bool stopped = false;

    bool ok() const { return refused.isEmpty() && failures.isEmpty(); }
};

// Writes every value (SET with wait), reads each back and compares, then saves each distinct label
// once, only for groups whose every value was restored. A disconnect ends it (stopped). Never throws.
// progress counts the profile's values.
QCoro::Task<RestoreReport> restoreServoProfile(HomePageState *hub, int address, ServoProfile profile, bool force,
                                               ProfileProgress progress = {}, BusTicket by = 0);

struct ProfileDifference
{
    int order = 0; // 5 for the product
    QString name;
    QString profileValue; // "---" when the profile lacks it
    QString servoValue;   // "---" when the servo lacks it
    bool operator==(const ProfileDifference &) const = default;
};

// What differs between a profile and the servo's own read, by order: product, then values by wire.
QList<ProfileDifference> diffProfiles(const ServoProfile &profile, const ServoProfile &servo);

// "0x290" / "0x290 (ZHV_290)".
QString productText(int productCode);

} // namespace zelk
