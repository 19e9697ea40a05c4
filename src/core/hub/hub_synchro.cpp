// Bus operations of the SYNCHRO wizard: the raw position stream of the learning sweeps, and the
// chunked read-back of the learned tables with its reply matching.
#include "hub/home_page_state.h"

#include "catalog/parameter_catalog.h"
#include "log.h"
#include "protocol/address.h"
#include "protocol/frames.h"

#include <QPointer>

#include <cmath>

#include <algorithm>
#include <chrono>

namespace zelk {

using namespace std::chrono_literals;

namespace {
constexpr auto kTableChunkTimeout = 180ms;
constexpr int kTableLength = 1024;
constexpr int kOffsetFlag = 0x8000;
// A chunk carries at most this many values; the count byte must stay below it plus one.
constexpr int kMaxChunkValues = 27;
} // namespace

void HomePageState::sendA4PositionRaw(int address, int position)
{
    // Only the synchro wizard sends these; another run's bus carries none.
    if (_holder && _holder->run != BusUse::SynchroLearning)
        return;
    if (synchroBusy() && !_synchroA4Allowed) {
        // The wizard holds the bus and no sweep runs: nothing may move the surface.
        logLine(QStringLiteral("SYNCHRO A4 BLOCKED (outside sweep)"));
        return;
    }
    if (!_port || !_port->isOpen())
        return;
    const int id = servoIdOf(address);
    if (id == 0)
        return;
    // Not logged: a sweep sends 215 of these.
    _port->writeAndLog(buildPositionFrame(id, std::clamp(position, 0, 0xFFFF)), QString());
}

StreamGate HomePageState::_sweepGate() const
{
    if (_holder && _holder->run != BusUse::SynchroLearning)
        return StreamGate::Silent;
    if (synchroBusy() && !_synchroA4Allowed)
        return StreamGate::Blocked;
    return StreamGate::Open;
}

void HomePageState::_updateSweepGate()
{
    if (!_sweepStreamId)
        return;
    if (auto schedule = _sweepSchedule.lock())
        schedule->setGate(_sweepStreamId, _sweepGate());
}

void HomePageState::_stopSweep()
{
    if (!_sweepStreamId)
        return;
    _stoppedSweepStreamId = _sweepStreamId;
    if (auto schedule = _sweepSchedule.lock())
        schedule->stop(_sweepStreamId); // nothing more of it goes out once this returns
    _sweepStreamId = 0;
}

QCoro::Task<bool> HomePageState::sendA4Sweep(int address, QList<int> positions, std::chrono::milliseconds step)
{
    if (positions.isEmpty())
        co_return true;
    QPointer<HomePageState> self(this);
    const auto lasting = step * (positions.size() - 1);
    const double startMs = Clock::nowMs();
    // Waits out what is left of the sweep's time: a sweep with no port to send on still takes it.
    const auto sitOut = [startMs, lasting]() -> QCoro::Task<> {
        const double left = startMs + static_cast<double>(lasting.count()) - Clock::nowMs();
        if (left > 0)
            co_await sleepFor(std::chrono::milliseconds(std::lround(left)));
    };
    if (!_port || !_port->isOpen()) {
        co_await sitOut();
        co_return self != nullptr;
    }
    _stopSweep(); // one sweep at a time
    const int id = servoIdOf(address);
    StreamPlan plan;
    plan.kind = StreamPlan::Kind::Sequence;
    plan.periodMs = static_cast<double>(step.count());
    for (int position : positions) {
        // ID 0: no servo answers to it; the sweep still takes its time.
        const QByteArray frame = id == 0 ? QByteArray() : buildPositionFrame(id, std::clamp(position, 0, 0xFFFF));
        plan.frames.append(ScheduledFrame{frame, QString(), position});
    }
    plan.sendFirstNow = true;
    plan.gate = _sweepGate();
    plan.blockedLine = QStringLiteral("SYNCHRO A4 BLOCKED (outside sweep)");
    plan.endOnWriteError = true;
    plan.context = this;
    Completer<std::pair<bool, QString>> done;
    plan.onFinished = [done](bool ranThrough, const QString &error) mutable { done.complete({ranThrough, error}); };
    _sweepSchedule = _port->scheduleHandle();
    const int stream = _port->schedule().start(std::move(plan));
    if (stream == 0)
        co_return false; // the port's schedule is halted (a pulled adapter, a port closing): nothing goes out
    _sweepStreamId = stream;
    // Far longer than any sweep: the schedule always reports its end (run through, stopped, halted).
    const auto result = co_await done.wait(lasting * 4 + std::chrono::seconds(10), this);
    if (!self)
        co_return false;
    if (_sweepStreamId == stream)
        _sweepStreamId = 0;
    if (!result)
        co_return false;
    if (!result->second.isEmpty())
        throw SerialError(result->second.toStdString());
    if (result->first)
        co_return true;
    if (_stoppedSweepStreamId == stream)
        co_return false;
    // The port closed under the sweep (a disconnect): like a sweep whose frames find no port, it
    // keeps its time and runs through; the run's next request then finds the bus gone.
    co_await sitOut();
    co_return self != nullptr;
}

QCoro::Task<std::optional<QList<double>>> HomePageState::readSynchroTableChunkAtAddress(int address, int offset,
                                                                                       BusTicket by)
{
    if (refused(by) || offset < 0 || offset >= kTableLength || !_pendingTableChunk.isFree())
        co_return std::nullopt;
    address &= 0xFF;
    auto handle = _pendingTableChunk.arm(address, kOffsetFlag | (offset & 0x3FF));
    try {
        _port->write(buildSynchroTableReadFrame(address, offset));
    } catch (...) {
        _pendingTableChunk.disarm(handle);
        throw;
    }
    QPointer<HomePageState> self(this);
    auto values = co_await handle.wait(kTableChunkTimeout, this);
    if (!self)
        co_return std::nullopt;
    _pendingTableChunk.disarm(handle);
    co_return values;
}

void HomePageState::_handleSynchroTableChunk(const QByteArray &frame)
{
    // Anything that does not answer the waiting read exactly is dropped; the read then times out.
    if (!_pendingTableChunk.isWaiting() || frame.size() <= 8)
        return;
    const auto byte = [&frame](int i) { return static_cast<int>(static_cast<std::uint8_t>(frame[i])); };
    if (!_pendingTableChunk.addressMatches(byte(3)))
        return;
    if (_pendingTableChunk.order != byte(5) * 256 + byte(6))
        return;
    const int n = byte(7);
    if (n > kMaxChunkValues || frame.size() != 2 * n + 9)
        return;
    QList<double> values;
    values.reserve(n);
    for (int k = 0; k < n; ++k)
        values.append((byte(8 + 2 * k) * 256 + byte(9 + 2 * k)) / 10.0);
    _pendingTableChunk.handle->complete(values);
}

} // namespace zelk
