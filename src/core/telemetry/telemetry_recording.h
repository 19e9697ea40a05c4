#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QIODevice;

namespace zelk {

// When a recording stops taking samples.
struct TelemetryRecordingLimits
{
    qint64 maxSamples = 2'000'000;
    quint32 maxDurationMs = 2u * 60u * 60u * 1000u;
};

// What the SERVO TEST page keeps while it records: every telemetry value it receives and every
// position value it sends, each with its time since the recording began.
//
// A sample takes 8 bytes: the time in milliseconds (29 bits, enough for 149 hours) packed with the
// channel (3 bits), and the value as a signed 32-bit number. Samples live in fixed blocks, so a
// growing recording never copies what it holds and never holds more than one block of spare room.
//
// At the page's cadence (a position command and two polls every 14 ms, plus one slow poll every
// 250 ms) that is 3000 / 14 + 4 = 218.3 values a second, 785,829 an hour: 6.3 MB an hour. The
// store refuses samples beyond its limits (by default two hours or 2,000,000 samples, 16 MB), so a
// recording nobody stops cannot eat the machine's memory.
class TelemetryRecording
{
public:
    enum class Channel : quint8 { Position = 0, Command = 1, Power = 2, Temperature = 3, Voltage = 4 };
    static constexpr int kChannelCount = 5;

    struct Sample
    {
        quint32 timeMs;
        Channel channel;
        qint32 value;
    };

    using Limits = TelemetryRecordingLimits;

    static constexpr qint64 kBytesPerSample = 8;
    static constexpr qint64 kSamplesPerBlock = 1 << 16; // 512 KB a block
    // Largest time a sample can carry.
    static constexpr quint32 kMaxTimeMs = (1u << 29) - 1;

    explicit TelemetryRecording(Limits limits = {});

    // Appends one value; false (and nothing stored) once a limit is reached. A time earlier than
    // the last one is taken as the last one, so times never go backwards in the file.
    bool append(quint32 timeMs, Channel channel, qint32 value);

    qint64 size() const { return _size; }
    bool isEmpty() const { return _size == 0; }
    Sample at(qint64 index) const;
    // Time of the last sample (0 when empty).
    quint32 lastTimeMs() const { return _lastTimeMs; }
    const Limits &limits() const { return _limits; }
    // The next sample of this time would be refused.
    bool isFullAt(quint32 timeMs) const;
    qint64 countOf(Channel channel) const { return _counts[static_cast<int>(channel)]; }

    // Memory held for the samples (whole blocks).
    qint64 bytesAllocated() const;

    // Calls fn(timeMs, channel, value) for every sample in order.
    template<typename Fn>
    void forEach(Fn &&fn) const
    {
        qint64 left = _size;
        for (const auto &block : _blocks) {
            const qint64 n = std::min<qint64>(left, kSamplesPerBlock);
            for (qint64 i = 0; i < n; ++i)
                fn(block[i].timeMs(), block[i].channel(), block[i].value);
            left -= n;
        }
    }

    // The CSV channel names: position, command (both 16-bit position values), power (0 ... 255),
    // temperature (degrees Celsius), voltage (volts, three decimals).
    static QByteArray channelName(Channel channel);

    // The samples recorded so far, readable from another thread while the recording goes on: an
    // append only touches later samples and new blocks, and blocks never move. Valid while the
    // recording lives; taken on the recording's own thread.
    class Prefix;
    Prefix prefix() const;

    // "time_ms,channel,value" then one line per sample; '.' decimals whatever the locale, UTF-8.
    // False when the device refused a write (or progress answered false: cancelled).
    bool writeCsv(QIODevice &device) const;
    static bool writeCsv(const Prefix &samples, QIODevice &device,
                         const std::function<bool(qint64 written)> &progress = {});
    // Writes the CSV to path atomically (the old file stays until the new one is complete); the
    // error in English, or none on success.
    std::optional<QString> saveCsv(const QString &path) const;
    static std::optional<QString> saveCsv(const Prefix &samples, const QString &path,
                                          const std::function<bool(qint64 written)> &progress = {});

private:
    struct Packed
    {
        quint32 timeAndChannel;
        qint32 value;
        quint32 timeMs() const { return timeAndChannel & kMaxTimeMs; }
        Channel channel() const { return static_cast<Channel>(timeAndChannel >> 29); }
    };
    static_assert(sizeof(Packed) == kBytesPerSample);

    Limits _limits;
    std::vector<std::unique_ptr<Packed[]>> _blocks;
    qint64 _size = 0;
    quint32 _lastTimeMs = 0;
    std::array<qint64, kChannelCount> _counts{};
};

class TelemetryRecording::Prefix
{
public:
    qint64 size() const { return _size; }

    // Calls fn(timeMs, channel, value) for every sample of the snapshot in order, on any thread.
    template<typename Fn>
    void forEach(Fn &&fn) const
    {
        qint64 left = _size;
        for (const Packed *block : _blocks) {
            const qint64 n = std::min<qint64>(left, kSamplesPerBlock);
            for (qint64 i = 0; i < n; ++i)
                fn(block[i].timeMs(), block[i].channel(), block[i].value);
            left -= n;
        }
    }

private:
    friend class TelemetryRecording;
    std::vector<const Packed *> _blocks;
    qint64 _size = 0;
};

} // namespace zelk
