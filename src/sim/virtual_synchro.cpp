/*
 * Simulates how a servo learns a position correction table and hands it back in chunks. Once
 * setLearning has switched learning on, hearPosition fills the entries for the positions passed;
 * table() turns those sparse entries into 1024 values, and chunkReply packs a run of them into a
 * reply frame. The chosen fault decides whether learning is confirmed and how the first reply for
 * an offset is spoiled. Turning learning off keeps what was learned; only clear() empties it.
 */
#include "sim/virtual_synchro.h"

#include "protocol/frames.h"

#include <algorithm>
#include <cmath>

namespace zelk {

namespace {
constexpr int kOrderTable = 0xBF;
constexpr double kCentre12 = 2048.0;

// Each Sub ID sits on the linkage a little differently; the master (Sub ID 1) is the reference.
struct Mechanics
{
    double offset;
    double slope;
};
// The row is the Sub ID minus 1, so the order of rows matters. The slope counts per unit away from
// the centre and adds nothing at 2048 itself.
constexpr Mechanics kMechanicsBySubId[] = {{0.0, 0.0}, {6.0, 0.03}, {-10.0, -0.025}, {14.0, 0.04}};
} // namespace

VirtualSynchro::VirtualSynchro(int subId) : _learned(kTableLength)
{
    const Mechanics m = kMechanicsBySubId[std::clamp(subId, 1, 4) - 1];
    setMechanics(m.offset, m.slope);
}

void VirtualSynchro::setMechanics(double offset, double slope)
{
    _offset = offset;
    _slope = slope;
}

void VirtualSynchro::clear()
{
    std::fill(_learned.begin(), _learned.end(), std::nullopt);
    _lastHeard.reset();
}

int VirtualSynchro::setLearning(int value)
{
    // Off also restarts the count of on requests, so ConfirmsOnSecondSet refuses the first one
    // again after every off.
    if (value == 0) {
        _flag = 0;
        _onRequests = 0;
        _lastHeard.reset();
        return _flag;
    }
    ++_onRequests;
    const bool refuses = _fault == SynchroFault::NeverConfirmsLearning
                         || (_fault == SynchroFault::ConfirmsOnSecondSet && _onRequests < 2);
    if (!refuses)
        _flag = 1;
    return _flag;
}

void VirtualSynchro::hearPosition(int position)
{
    if (!learning())
        return;
    // Dividing by 16 takes 0..65535 to the 0..4095 scale. Going from 32768 to 33024 is 2048 to
    // 2064, which learns entries 512 to 516.
    const double here = std::clamp(position, 0, 0xFFFF) / 16.0;
    // The output passes every entry between two commands, so those are learned as well.
    const double from = _lastHeard.value_or(here);
    const int a = static_cast<int>(std::lround(std::min(from, here) / kIndexStep));
    const int b = static_cast<int>(std::lround(std::max(from, here) / kIndexStep));
    // Position 65535 rounds to entry 1024, one past the table, so the range is cut at 1023.
    for (int i = std::max(a, 0); i <= std::min(b, kTableLength - 1); ++i)
        learnAt(i * kIndexStep);
    _lastHeard = here;
}

void VirtualSynchro::learnAt(double position12)
{
    const int i = static_cast<int>(std::lround(position12 / kIndexStep));
    if (i < 0 || i >= kTableLength)
        return;
    // For Sub ID 2, position 3048 gives 3048 + 6 + 0.03 x 1000 = 3084.
    const double value = position12 + _offset + _slope * (position12 - kCentre12);
    _learned[static_cast<std::size_t>(i)] = std::clamp(value, 0.0, 4095.0);
}

int VirtualSynchro::learnedEntries() const
{
    return static_cast<int>(std::count_if(_learned.begin(), _learned.end(), [](const auto &v) { return v.has_value(); }));
}

QList<double> VirtualSynchro::table() const
{
    QList<double> out;
    out.reserve(kTableLength);
    const auto first = std::find_if(_learned.begin(), _learned.end(), [](const auto &v) { return v.has_value(); });
    if (first == _learned.end()) {
        for (int i = 0; i < kTableLength; ++i)
            out.append(i * kIndexStep);
        return out;
    }
    // Before the first learned entry the table stays at its value, after the last at that one's.
    std::optional<double> previous = **first;
    // A gap between learned entries repeats the entry before it; nothing is interpolated.
    for (int i = 0; i < kTableLength; ++i) {
        const auto &v = _learned[static_cast<std::size_t>(i)];
        if (v)
            previous = v;
        out.append(*previous);
    }
    return out;
}

int VirtualSynchro::nextPretendHandPosition()
{
    // Upper, then Lower, then back: what a user does for the synchro captures.
    constexpr int kSwing = 12000;
    return 32768 + ((_pretendHandMoves++ % 2 == 0) ? kSwing : -kSwing);
}

std::optional<QByteArray> VirtualSynchro::chunkReply(int address, int byte5, int byte6)
{
    if (_fault == SynchroFault::TableNeverLoads || !(byte5 & 0x80))
        return std::nullopt;
    // Ten bits keep the offset in 0..1023, so n is at least 1. Bytes 0x83 and 0xE8 give 1000,
    // which leaves 24 values.
    const int offset = ((byte5 & 0x03) << 8) | (byte6 & 0xFF);
    int n = std::min(kMaxChunkValues, kTableLength - offset);
    int echoedOffset = offset;
    int countByte = n;
    const bool spoil = (_fault == SynchroFault::ChunkCountTooLarge || _fault == SynchroFault::ChunkWrongLength
                        || _fault == SynchroFault::ChunkWrongOffset)
                       && !_spoiledOffsets.contains(offset);
    if (spoil) {
        _spoiledOffsets.insert(offset);
        if (_fault == SynchroFault::ChunkCountTooLarge) {
            n = 28;
            countByte = 28;
        } else if (_fault == SynchroFault::ChunkWrongLength) {
            n = countByte - 1;
        } else {
            // Adding the length minus 1 steps back by one without going negative: offset 0 becomes
            // 1023.
            echoedOffset = (offset + kTableLength - 1) % kTableLength;
        }
    }
    const QList<double> values = table();
    QByteArray payload;
    payload.append(static_cast<char>(0x80 | ((echoedOffset >> 8) & 0x03)));
    payload.append(static_cast<char>(echoedOffset & 0xFF));
    payload.append(static_cast<char>(countByte));
    for (int k = 0; k < n; ++k) {
        // A spoiled chunk of 28 can run past the end of the table; the last entry is then
        // repeated.
        const double v = values.value(std::min(offset + k, kTableLength - 1));
        // Values travel in tenths, high byte first: 2054.3 becomes 20543, sent as 0x50 0x3F.
        const int word = static_cast<int>(std::clamp(std::lround(v * 10.0), 0L, 65535L));
        payload.append(static_cast<char>(word >> 8));
        payload.append(static_cast<char>(word & 0xFF));
    }
    return buildEnvelopeFrame(0x22, 0, address, kOrderTable, payload);
}

} // namespace zelk
