#pragma once

#include "hub/bus_owner.h"
#include "profile/servo_profile.h"

#include <QCoroTask>
#include <QPointer>

#include <memory>

namespace zelk {

class HomePageState;

// A servo's settings read or written as one run on the bus: the job holds the bus from its first
// frame to its last, as a profile save, compare or write, and works on the servo it started with.
class ProfileJob : public BusRunControl
{
public:
    enum class Kind { Save, Compare, Write };

    // Takes the bus for a job on the servo at address; null, with the holder's message in refusal,
    // while another run holds it.
    static std::unique_ptr<ProfileJob> start(HomePageState *hub, Kind kind, int address, QString *refusal = nullptr);
    ~ProfileJob() override;
    ProfileJob(const ProfileJob &) = delete;
    ProfileJob &operator=(const ProfileJob &) = delete;

    int address() const { return _address; }
    BusTicket ticket() const { return _hold.ticket(); }

    // readServoProfile and restoreServoProfile on the job's servo, under its hold.
    QCoro::Task<ProfileReadResult> read(ProfileProgress progress = {});
    QCoro::Task<RestoreReport> write(ServoProfile profile, bool force, ProfileProgress progress = {});

    QString closeWarning(bool japanese) const override;

private:
    ProfileJob(HomePageState *hub, Kind kind, int address, BusHold hold);

    QPointer<HomePageState> _hub;
    Kind _kind;
    int _address;
    BusHold _hold;
};

} // namespace zelk
