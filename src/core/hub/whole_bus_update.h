#pragma once
// Every ticked servo of the bus brought to new firmware with its settings kept, one after the other,
// each through the update that keeps the settings. A journal in the user's data folder records each
// step before it is taken, so a cut anywhere (adapter pulled, power off, the program killed) can be
// continued to the same end: every servo back at its old address with its settings and the new
// firmware.

#include "firmware/firmware_image.h"
#include "hub/bus_owner.h"
#include "hub/firmware_update_types.h"

#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>
#include <stdexcept>

namespace zelk {

class HomePageState;
struct ServoScanResult;

// A journal that cannot be read or written; the message says why.
class BusUpdateJournalError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
    QString message() const { return QString::fromUtf8(what()); }
};

struct BusUpdateJournal
{
    static QString format() { return QStringLiteral("zelk-bus-update"); }
    static constexpr int kFormatVersion = 1;

    // Where a servo's update stands. Each is written before the run enters it.
    enum class Step { Pending, Checking, Transfer, WritingBack, MovingBack, Done };
    // The servo found at ID 1 / Sub ID 1 that must make room: every updated servo restarts there.
    enum class AsideState { Pending, MovingAside, Aside, MovingBack, Back };

    struct Image
    {
        int productCode = 0;
        int version = 0;
        QString file;     // the HEX file's copy beside the journal (a name in its folder)
        QString fileName; // the name the user chose
    };
    struct Servo
    {
        int address = 0;
        int productCode = 0;
        int oldVersion = 0;
        int newVersion = 0;
        Step step = Step::Pending;
        QString settingsFile; // the profile saved before its transfer, once there is one
    };
    struct Aside
    {
        int to = 0;          // the free address it waits at
        int productCode = 0;
        int beforeServo = 0; // it moves aside before this servo's update
        AsideState state = AsideState::Pending;
    };

    QString port;
    QDateTime startedAt; // UTC
    QList<Image> images;
    QList<Servo> servos; // in the order they are updated
    std::optional<Aside> aside;

    const Image *imageFor(int productCode) const;
    QByteArray toJson() const;
    // Checks the whole journal; throws BusUpdateJournalError.
    static BusUpdateJournal fromJson(const QByteArray &json);
};

// The folder of the journal and its images: the user's data folder, beside the kept settings.
QString busUpdateFolder();
QString busUpdateJournalPath(const QString &folder);
// The largest journal read (a real one is a few kilobytes).
constexpr qint64 kMaxBusUpdateJournalBytes = 1024 * 1024;
// None when the folder holds no journal; throws BusUpdateJournalError for one that cannot be used.
std::optional<BusUpdateJournal> loadBusUpdateJournal(const QString &folder);

// One firmware file for the update: the image and the HEX text it came from (kept with the journal,
// so a servo found waiting in its boot loader can be restored after a restart).
struct BusUpdateImage
{
    FirmwareImage image;
    QString hexText;
};

// A servo the chosen images apply to, and whether it is ticked by default (its firmware is older).
struct BusUpdateCandidate
{
    int address = 0;
    int productCode = 0;
    int version = 0;    // what it runs
    int newVersion = 0; // what the image holds
    bool tickedByDefault() const { return version < newVersion; }
};
// The servos of a scan that one of the images applies to, in scan order.
QList<BusUpdateCandidate> busUpdateCandidates(const QList<ServoScanResult> &bus, const QList<BusUpdateImage> &images);

// The plan for the ticked servos of a scan: the servo at ID 1 / Sub ID 1 first when it is ticked,
// the rest in scan order; a servo at ID 1 / Sub ID 1 moved to a free address before the first
// update that would meet it there, and back after the last. Throws BusUpdateJournalError for a
// ticked address the scan did not find or no image applies to.
BusUpdateJournal planBusUpdate(const QList<ServoScanResult> &bus, const QList<BusUpdateImage> &images,
                               const QList<int> &ticked, const QString &port);

struct BusUpdateProgress
{
    int servo = 0;       // index in the plan (the count when moving back or checking at the end)
    int count = 0;
    int address = 0;     // the servo being worked on
    double servoFraction = 0.0;
    double overall = 0.0;
    QString message;
};

struct BusUpdateResult
{
    bool success = false;
    bool cancelled = false; // stopped between servos; every servo is where it belongs
    QString message;        // with one line per servo when anything is left to do
    bool journalKept = false;
    QString journalPath;
    QStringList notSupported; // "ID 2 / Sub ID 1: SPEED KP", values the new firmware lacks
};

// The run. It holds the bus as an update of every servo from its first frame to its last; every
// servo's own update runs within that hold.
class WholeBusUpdateRun : public BusRunControl
{
public:
    using Progress = std::function<void(const BusUpdateProgress &)>;

    // Starts a new update from a plan: refused while a journal of an earlier one exists (that one is
    // continued first). Writes the images and the journal, then works through them. Never throws.
    static QCoro::Task<BusUpdateResult> start(HomePageState *hub, BusUpdateJournal plan, QList<BusUpdateImage> images,
                                              Progress progress, KeepSettingsAdvice advice, QString folder = {});
    // Continues the journal left in folder. Never throws.
    static QCoro::Task<BusUpdateResult> resume(HomePageState *hub, Progress progress, KeepSettingsAdvice advice,
                                               QString folder = {});

    ~WholeBusUpdateRun() override;

    // Stops after the servo being updated (never inside a transfer); the servo moved aside goes back.
    void cancel() override;
    QString closeWarning(bool japanese) const override;
    QString keptSettingsFile() const override;

private:
    WholeBusUpdateRun(HomePageState *hub, BusUpdateJournal journal, QString folder, Progress progress,
                      KeepSettingsAdvice advice);
    QCoro::Task<BusUpdateResult> run();
    QCoro::Task<BusUpdateResult> runSteps(BusTicket ticket);
    QCoro::Task<bool> moveAside(BusTicket ticket, QString *why);
    QCoro::Task<bool> moveBack(BusTicket ticket, QString *why);
    QCoro::Task<FirmwareUpdateResult> updateServo(int index, BusTicket ticket);
    QCoro::Task<QString> verify(BusTicket ticket);
    // Writes the journal now; false (with why) when it cannot be written, before the step it records.
    bool record(QString *why = nullptr);
    void report(int index, int address, double servoFraction, const QString &message) const;
    BusUpdateResult failed(const QString &reason) const;
    QString stateLines() const;
    QString say(const char *english, const char *japanese) const;
    void removeJournal();

    QPointer<HomePageState> _hub;
    BusUpdateJournal _journal;
    QString _folder;
    Progress _progress;
    KeepSettingsAdvice _advice;
    QList<FirmwareImage> _images;
    int _current = -1;
    bool _cancelRequested = false;
    BusRunControl *_servoRun = nullptr; // the update of the servo under way
    QStringList _notSupported;
};

} // namespace zelk
