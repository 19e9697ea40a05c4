/*
 * Runs a read or write of one servo's settings as a job that holds the bus. start() is the way in:
 * it takes the bus for the kind of job and registers the job as the control for that hold. read()
 * and write() then hand the hold's ticket to the profile routines. The hold lives as long as the
 * job, so destroying the job frees the bus.
 */
#include "hub/profile_job.h"

#include "hub/home_page_state.h"
#include "protocol/address.h"

namespace zelk {

namespace {
BusUse useOf(ProfileJob::Kind kind)
{
    switch (kind) {
    case ProfileJob::Kind::Save: return BusUse::ProfileSave;
    case ProfileJob::Kind::Compare: return BusUse::ProfileCompare;
    case ProfileJob::Kind::Write: return BusUse::ProfileWrite;
    }
    return BusUse::ProfileSave;
}
} // namespace

// Without a hub the result is null and refusal stays untouched; a text comes only from takeBus.
std::unique_ptr<ProfileJob> ProfileJob::start(HomePageState *hub, Kind kind, int address, QString *refusal)
{
    if (!hub)
        return nullptr;
    // Only the low byte counts as the address: 0x105 becomes 5.
    address &= 0xFF;
    auto hold = hub->takeBus(useOf(kind), {address}, 0, refusal);
    if (!hold)
        return nullptr;
    std::unique_ptr<ProfileJob> job(new ProfileJob(hub, kind, address, std::move(*hold)));
    // The control is a plain pointer, so it can be named only once the job exists and owns its
    // ticket.
    hub->setBusControl(job->ticket(), job.get());
    return job;
}

ProfileJob::ProfileJob(HomePageState *hub, Kind kind, int address, BusHold hold)
    : _hub(hub), _kind(kind), _address(address), _hold(std::move(hold))
{
}

ProfileJob::~ProfileJob()
{
    // Given back before the control it names goes.
    _hold.release();
}

QCoro::Task<ProfileReadResult> ProfileJob::read(ProfileProgress progress)
{
    if (!_hub)
        co_return ProfileReadResult{std::nullopt, QStringLiteral("The connection was closed.")};
    co_return co_await readServoProfile(_hub, _address, std::move(progress), _hold.ticket());
}

QCoro::Task<RestoreReport> ProfileJob::write(ServoProfile profile, bool force, ProfileProgress progress)
{
    if (!_hub) {
        RestoreReport report;
        report.refused = QStringLiteral("The connection was closed.");
        co_return report;
    }
    co_return co_await restoreServoProfile(_hub, _address, std::move(profile), force, std::move(progress),
                                           _hold.ticket());
}

QString ProfileJob::closeWarning(bool japanese) const
{
    // Saving and comparing only read from the servo, so closing the window then needs no warning.
    if (_kind != Kind::Write)
        return {};
    const QString servo = busServoText(_address);
    return QString::fromUtf8(japanese ? "%1 にファイルの値を書き込んでいます。今ウィンドウを閉じると、まだ書き込んでいない値は"
                                        "元のままになり、書き込み済みでまだ保存していない値はサーボの電源を切ると元に戻ります。"
                                      : "A file is being written to %1. If you close the window now, the values not yet "
                                        "written keep their old ones, and values written but not yet saved go back when "
                                        "the servo is switched off.")
        .arg(servo);
}

} // namespace zelk
