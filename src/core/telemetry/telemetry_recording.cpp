/*
 * Keeps timed channel values in fixed blocks and writes them out as CSV. Samples enter through
 * append, which applies the limits, holds times in order and packs time and channel into one word;
 * at and forEach unpack them again. writeCsv formats what forEach delivers, and saveCsv runs it on
 * a temporary file that replaces the target only on commit.
 */
#include "telemetry/telemetry_recording.h"

#include <QSaveFile>

#include <algorithm>

namespace zelk {

TelemetryRecording::TelemetryRecording(Limits limits) : _limits(limits)
{
    // A later time would spill into the three channel bits above it.
    _limits.maxDurationMs = std::min(_limits.maxDurationMs, kMaxTimeMs);
    _limits.maxSamples = std::max<qint64>(_limits.maxSamples, 0);
}

bool TelemetryRecording::isFullAt(quint32 timeMs) const
{
    // Tests the time append would store: after 500, a sample at 400 counts as 500. One at exactly
    // maxDurationMs still fits.
    return _size >= _limits.maxSamples || std::max(timeMs, _lastTimeMs) > _limits.maxDurationMs;
}

bool TelemetryRecording::append(quint32 timeMs, Channel channel, qint32 value)
{
    const auto index = static_cast<quint32>(channel);
    if (index >= kChannelCount || isFullAt(timeMs))
        return false;
    timeMs = std::max(timeMs, _lastTimeMs);
    const qint64 slot = _size % kSamplesPerBlock;
    // Sample 65536 has slot 0 and needs block 1 while only one exists. The counters change after
    // the allocation, so if that throws, the recording is as it was.
    if (slot == 0 && _size / kSamplesPerBlock == static_cast<qint64>(_blocks.size()))
        _blocks.push_back(std::make_unique_for_overwrite<Packed[]>(kSamplesPerBlock));
    // Command at 5 ms is stored as 0x20000005.
    _blocks[static_cast<size_t>(_size / kSamplesPerBlock)][slot] = Packed{timeMs | (index << 29), value};
    ++_size;
    ++_counts[index];
    _lastTimeMs = timeMs;
    return true;
}

TelemetryRecording::Sample TelemetryRecording::at(qint64 index) const
{
    Q_ASSERT(index >= 0 && index < _size);
    const Packed &p = _blocks[static_cast<size_t>(index / kSamplesPerBlock)][index % kSamplesPerBlock];
    return {p.timeMs(), p.channel(), p.value};
}

qint64 TelemetryRecording::bytesAllocated() const
{
    return static_cast<qint64>(_blocks.size()) * kSamplesPerBlock * kBytesPerSample;
}

QByteArray TelemetryRecording::channelName(Channel channel)
{
    switch (channel) {
    case Channel::Position:
        return QByteArrayLiteral("position");
    case Channel::Command:
        return QByteArrayLiteral("command");
    case Channel::Power:
        return QByteArrayLiteral("power");
    case Channel::Temperature:
        return QByteArrayLiteral("temperature");
    case Channel::Voltage:
        return QByteArrayLiteral("voltage");
    }
    return QByteArrayLiteral("unknown");
}

namespace {

// Millivolts as volts with three decimals, built from integers so no locale can touch the point.
void appendVolts(QByteArray &out, qint32 millivolts)
{
    // Widened first, since negating the smallest qint32 would overflow.
    const qint64 mv = millivolts;
    const qint64 magnitude = mv < 0 ? -mv : mv;
    if (mv < 0)
        out.append('-');
    out.append(QByteArray::number(magnitude / 1000));
    out.append('.');
    // Zeros pad the fraction to three digits: -50 gives "-0.050", and 12005 gives "12.005".
    const QByteArray fraction = QByteArray::number(magnitude % 1000);
    out.append(QByteArray(3 - fraction.size(), '0'));
    out.append(fraction);
}

} // namespace

TelemetryRecording::Prefix TelemetryRecording::prefix() const
{
    Prefix p;
    p._size = _size;
    p._blocks.reserve(_blocks.size());
    // Copies the block addresses, because _blocks itself may reallocate during a later append
    // while the blocks stay put.
    for (const auto &block : _blocks)
        p._blocks.push_back(block.get());
    return p;
}

bool TelemetryRecording::writeCsv(QIODevice &device) const
{
    constexpr qsizetype kChunk = 1 << 16;
    QByteArray buffer;
    buffer.reserve(kChunk + 64);
    buffer.append("time_ms,channel,value\n");
    bool ok = true;
    std::array<QByteArray, kChannelCount> names;
    for (int c = 0; c < kChannelCount; ++c)
        names[c] = ',' + channelName(static_cast<Channel>(c)) + ',';
    forEach([&](quint32 timeMs, Channel channel, qint32 value) {
        // forEach cannot be stopped, so after a failed write the remaining samples are passed
        // over.
        if (!ok)
            return;
        buffer.append(QByteArray::number(timeMs));
        buffer.append(names[static_cast<int>(channel)]);
        if (channel == Channel::Voltage)
            appendVolts(buffer, value);
        else
            buffer.append(QByteArray::number(value));
        buffer.append('\n');
        if (buffer.size() >= kChunk) {
            ok = device.write(buffer) == buffer.size();
            buffer.clear();
        }
    });
    // Sends what is left below kChunk; for an empty recording that is the header alone.
    return ok && device.write(buffer) == buffer.size();
}

std::optional<QString> TelemetryRecording::saveCsv(const QString &path) const
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return file.errorString();
    if (!writeCsv(file)) {
        // Taken before cancelWriting can replace the error text.
        const QString why = file.errorString();
        file.cancelWriting();
        return why;
    }
    if (!file.commit())
        return file.errorString();
    return std::nullopt;
}

} // namespace zelk
