#pragma once

#include "firmware/firmware_image.h"
#include "hub/bus_owner.h"
#include "hub/firmware_update_types.h"

#include <QCoroTask>
#include <QPointer>

#include <functional>

namespace zelk {

class HomePageState;

// One firmware update of one servo: the application restarts into its boot loader at 250 kbps, the
// boot loader erases, takes the image in numbered 230-byte blocks (stop and wait) at 500 kbps and
// commits. The servo's address is fixed when the run is made; every frame goes there. The caller
// holds the bus for it.
class FirmwareUpdateRun : public BusRunControl
{
public:
    using Progress = std::function<void(const FirmwareUpdateProgress &)>;

    // How far the run has come, for a cancel and for what closing the window would leave.
    enum class Phase {
        Starting,            // nothing has changed on the servo
        BootLoaderRequested, // the servo may be waiting in its boot loader
        CommitSent,          // COMMIT is on the wire: the servo decides now
        Finished,
    };

    FirmwareUpdateRun(HomePageState *hub, FirmwareImage image, Progress onProgress, bool bootLoaderWaiting, int address);

    // The whole run. Never throws; every failure ends in a result with its message.
    QCoro::Task<FirmwareUpdateResult> run();

    // Before COMMIT: the run ends at once (a reply it waits for is given up) with a cancelled result.
    // Once COMMIT is on the wire it waits for its answer (or its time-out) and reports what the servo
    // then answers.
    void cancel() override;
    QString closeWarning(bool japanese) const override;

    int address() const { return _address; }
    Phase phase() const { return _phase; }

private:
    struct Cancelled
    {
    };

    QString say(const char *english, const char *japanese) const;
    void report(double fraction, const QString &message) const;
    // True when the hub is gone; throws Cancelled for a cancel asked before COMMIT went out.
    bool ended() const;
    bool givenUp() const;
    // COMMIT went out and nothing answered it: asks the boot loader at 500 kbps, then the restarted
    // application at ID 1 / Sub ID 1 at 250 kbps, and says what it found.
    QCoro::Task<FirmwareUpdateResult> afterUnansweredCommit(class BootLoaderLine &line);
    FirmwareUpdateResult completed() const;

    QPointer<HomePageState> _hub;
    FirmwareImage _image;
    Progress _onProgress;
    bool _bootLoaderWaiting = false;
    int _address = 1;
    Phase _phase = Phase::Starting;
    bool _cancelRequested = false;
};

} // namespace zelk
