#pragma once
// The whole bus as one thing: read into a bus file, written back from one, and a new servo given a
// missing servo's settings and address. Each holds the bus from its first frame to its last, and
// goes through the same profile code as a single servo's backup and restore.

#include "hub/bus_owner.h"
#include "profile/bus_file.h"

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace zelk {

class HomePageState;

// How far a job has come: done of total steps, and what it is doing now (a progress bar's text).
using BusProgress = std::function<void(int done, int total, const QString &what)>;

struct BusReadResult
{
    std::optional<BusFile> file;
    QString error; // also the holder's message when another run holds the bus
};

// Finds every servo with the full-bus scan and reads each one's profile, holding the bus as run
// (BusBackup or BusCompare; within: the run it is part of). A servo that stops answering ends it with
// an error naming the servo. Never throws.
QCoro::Task<BusReadResult> readWholeBus(HomePageState *hub, BusUse run, BusProgress progress = {},
                                        BusTicket within = 0);

// One servo of a write-back.
struct BusWriteOutcome
{
    int address = 0;
    QString skipped; // why nothing was sent to it (another product there, no reply)
    bool otherProduct = false;
    RestoreReport report;

    bool ok() const { return skipped.isEmpty() && report.ok(); }
};

struct BusWriteReport
{
    QString refused; // nothing was sent: another run holds the bus, an address not in the file
    QList<BusWriteOutcome> servos;

    bool ok() const;
};

// Writes the file's servos at addresses back (each through restoreServoProfile: every value, read
// back, each save group once), in scan order. A servo of another product at an address is skipped
// and listed. Holds the bus as a bus restore. Never throws.
QCoro::Task<BusWriteReport> writeBusBack(HomePageState *hub, BusFile file, QList<int> addresses,
                                         BusProgress progress = {});

struct ReplaceResult
{
    bool ok = false;
    bool cancelled = false;       // the user kept the servo as it was at the product question
    QString message;
    QList<ProfileDifference> differences; // what the servo holds unlike the file afterwards
    QStringList notSupported;             // the file's parameters the new servo lacks, left at its defaults
};

// Asked when the new servo is of another product than the file's entry: true goes ahead.
using ConfirmOtherProduct = std::function<QCoro::Task<bool>(int fileProduct, int servoProduct)>;

// A new servo (factory settings, at ID 1 / Sub ID 1) takes the settings and address of the file's
// servo at target. Checks first, with nothing written: the file has a servo there, nobody answers at
// target, exactly one servo answers at ID 1 / Sub ID 1, and its product is the file's (else confirm
// decides). Then writes the settings the new servo has (those it lacks are named), the ID and Sub ID
// last, and reads the servo back at its new address to compare with the file. Holds the bus as a servo replacement. Never throws.
QCoro::Task<ReplaceResult> replaceServo(HomePageState *hub, BusFile file, int target, ConfirmOtherProduct confirm,
                                        BusProgress progress = {});

} // namespace zelk
