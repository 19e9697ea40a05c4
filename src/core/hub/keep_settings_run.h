#pragma once

#include "firmware/firmware_image.h"
#include "hub/bus_owner.h"
#include "hub/firmware_update_types.h"
#include "profile/servo_profile.h"

#include <QCoroTask>
#include <QPointer>
#include <QString>

#include <functional>

namespace zelk {

class FirmwareUpdateRun;
class HomePageState;

// A firmware update that keeps the servo's settings. A successful update restarts the servo with
// factory settings at ID 1 / Sub ID 1, so its profile is saved to a file first and written back
// afterwards, with the same code as `zelk-cli backup` and `restore`; ID and Sub ID go last, since
// the servo stops answering at address 1 once they are set. The servo's address is fixed when the
// run is made. The caller holds the bus for it.
class KeepSettingsRun : public BusRunControl
{
public:
    using Progress = std::function<void(const FirmwareUpdateProgress &)>;

    enum class Phase {
        Checking,     // the clash check and the settings read: nothing changed yet
        Transfer,     // the firmware goes over; the settings are in the file
        WritingBack,  // the servo runs the new firmware at ID 1 / Sub ID 1 and gets its settings back
        MovingBack,   // the settings are back; the ID change to the old address is the last write
        Finished,
    };
    // Told of every phase before the run enters it, with the settings file as it then stands (a
    // journal of the run, so a cut can be continued).
    using PhaseObserver = std::function<void(Phase phase, const QString &settingsFile)>;

    KeepSettingsRun(HomePageState *hub, FirmwareImage image, Progress onProgress, QString folder, int address,
                    KeepSettingsAdvice advice, BusTicket ticket);
    ~KeepSettingsRun() override;

    void setPhaseObserver(PhaseObserver observer) { _observer = std::move(observer); }
    Phase phase() const { return _phase; }

    QCoro::Task<FirmwareUpdateResult> run();
    // A run cut off after the servo took the new firmware: it answers at `at` (ID 1 / Sub ID 1, or
    // already its own address) and gets the settings of settingsFile back, then its address.
    QCoro::Task<FirmwareUpdateResult> resumeAfterCommit(QString settingsFile, int at);

    // Stops before the transfer; during the transfer as the transfer's own cancel does; once the
    // servo has the new firmware its settings are written back to the end.
    void cancel() override;
    QString closeWarning(bool japanese) const override;
    QString keptSettingsFile() const override { return _path; }

private:
    QString say(const char *english, const char *japanese) const;
    void report(double fraction, const QString &message) const;
    // A failure after the file was written: where it is and how to bring the servo back, for a
    // servo that answers at servoAddress (its settings file written back there, then its ID set),
    // or waits in its boot loader (the update run again with the settings kept).
    FirmwareUpdateResult keptFile(const QString &reason, int servoAddress, bool inBootLoader = false);
    QCoro::Task<FirmwareUpdateResult> runSteps();
    // From the committed update on: the servo at `at` gets its settings back, then its address.
    QCoro::Task<FirmwareUpdateResult> finishAfterCommit(ServoProfile saved, int at);
    void enter(Phase phase);

    QPointer<HomePageState> _hub;
    FirmwareImage _image;
    Progress _onProgress;
    QString _folder;
    int _address = 1;
    KeepSettingsAdvice _advice;
    BusTicket _ticket = 0;
    Phase _phase = Phase::Checking;
    bool _cancelRequested = false;
    QString _path; // the settings file while it exists
    FirmwareUpdateRun *_transfer = nullptr;
    PhaseObserver _observer;
};

} // namespace zelk
