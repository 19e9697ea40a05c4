// The telemetry recording store: what a sample keeps, the CSV it writes, its memory at the SERVO TEST
// page's cadence and the limits that end a recording.
#include "telemetry/telemetry_recording.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace zelk;
using Channel = TelemetryRecording::Channel;

namespace {

// The page's traffic for durationMs: every 14 ms a command and the replies to its two polls, every
// 250 ms one slow reply (voltage first, then temperature). Stops at the first refused sample.
qint64 feedAtPageCadence(TelemetryRecording &recording, quint32 durationMs)
{
    qint64 accepted = 0;
    bool slowToggle = false;
    quint32 nextSlow = 250;
    for (quint32 t = 0; t <= durationMs; t += 14) {
        while (nextSlow <= t) {
            const bool ok = slowToggle ? recording.append(nextSlow, Channel::Temperature, 31)
                                       : recording.append(nextSlow, Channel::Voltage, 7400);
            if (!ok)
                return accepted;
            ++accepted;
            slowToggle = !slowToggle;
            nextSlow += 250;
        }
        for (Channel c : {Channel::Command, Channel::Position, Channel::Power}) {
            if (!recording.append(t, c, static_cast<qint32>(t % 65536)))
                return accepted;
            ++accepted;
        }
    }
    return accepted;
}

} // namespace

TEST(TelemetryRecording, KeepsTimeChannelAndValueOfEverySample)
{
    struct Case
    {
        quint32 timeMs;
        Channel channel;
        qint32 value;
    } cases[] = {
        {0, Channel::Command, 32768},
        {3, Channel::Position, 65535},
        {3, Channel::Power, 255},
        {250, Channel::Voltage, 7400},
        {500, Channel::Temperature, -12}, // a signed reading survives
        {TelemetryRecording::kMaxTimeMs, Channel::Voltage, 2147483647}, // the largest time a sample holds
    };
    TelemetryRecording recording({10, TelemetryRecording::kMaxTimeMs});
    for (const auto &c : cases)
        ASSERT_TRUE(recording.append(c.timeMs, c.channel, c.value));
    ASSERT_EQ(recording.size(), static_cast<qint64>(std::size(cases)));
    for (qint64 i = 0; i < recording.size(); ++i) {
        const auto s = recording.at(i);
        EXPECT_EQ(s.timeMs, cases[i].timeMs) << i;
        EXPECT_EQ(s.channel, cases[i].channel) << i;
        EXPECT_EQ(s.value, cases[i].value) << i;
    }
    EXPECT_EQ(recording.countOf(Channel::Voltage), 2);
    EXPECT_EQ(recording.countOf(Channel::Command), 1);

    // A clock that stepped back must not make the file's times go backwards.
    TelemetryRecording later;
    ASSERT_TRUE(later.append(100, Channel::Position, 1));
    ASSERT_TRUE(later.append(40, Channel::Position, 2));
    EXPECT_EQ(later.at(1).timeMs, 100u);
    EXPECT_EQ(later.lastTimeMs(), 100u);
}

TEST(TelemetryRecording, CsvHasAHeaderAndOneRowPerValueWithPointDecimals)
{
    // A decimal-comma locale must not change the file.
    const QLocale previous;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    TelemetryRecording recording;
    recording.append(0, Channel::Command, 32768);
    recording.append(4, Channel::Position, 32767);
    recording.append(8, Channel::Power, 6);
    recording.append(250, Channel::Voltage, 7400);
    recording.append(500, Channel::Temperature, 25);
    recording.append(750, Channel::Voltage, 5);
    recording.append(1000, Channel::Voltage, 12345);
    recording.append(1250, Channel::Voltage, -1234);
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(recording.writeCsv(buffer));
    QLocale::setDefault(previous);
    EXPECT_EQ(buffer.data().toStdString(), "time_ms,channel,value\n"
                                           "0,command,32768\n"
                                           "4,position,32767\n"
                                           "8,power,6\n"
                                           "250,voltage,7.400\n"
                                           "500,temperature,25\n"
                                           "750,voltage,0.005\n"
                                           "1000,voltage,12.345\n"
                                           "1250,voltage,-1.234\n");

    TelemetryRecording empty;
    QBuffer emptyBuffer;
    emptyBuffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(empty.writeCsv(emptyBuffer));
    EXPECT_EQ(emptyBuffer.data().toStdString(), "time_ms,channel,value\n");
}

TEST(TelemetryRecording, SaveReplacesTheFileWholeOrReportsWhyNot)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    TelemetryRecording recording;
    for (quint32 t = 0; t < 200'000; t += 14) // several write chunks
        recording.append(t, Channel::Position, static_cast<qint32>(t));

    const QString path = dir.filePath(QStringLiteral("run.csv"));
    {
        QFile old(path);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("old contents that must go\n");
    }
    EXPECT_EQ(recording.saveCsv(path), std::nullopt);
    QFile saved(path);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = saved.readAll().split('\n');
    EXPECT_EQ(lines.first(), "time_ms,channel,value");
    EXPECT_EQ(lines.size(), recording.size() + 2) << "header, rows, and the final newline";
    EXPECT_EQ(lines[lines.size() - 2], "199990,position,199990");

    // A folder that cannot exist (its parent is a file): refused with a reason, even for root.
    const QString blocked = dir.filePath(QStringLiteral("run.csv/inside.csv"));
    const auto error = recording.saveCsv(blocked);
    ASSERT_TRUE(error.has_value());
    EXPECT_FALSE(error->isEmpty());
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("run.csv")})
        << "no stray temporary file";
}

TEST(TelemetryRecording, AnHourAtThePageCadenceStaysWithinItsMemoryBound)
{
    TelemetryRecording recording;
    const qint64 stored = feedAtPageCadence(recording, 3600u * 1000u);
    ASSERT_EQ(recording.size(), stored);
    // 257,143 slots of three values and 14,399 slow replies (the one at 3,600,000 ms falls after the
    // last slot).
    EXPECT_EQ(stored, 3 * (3600 * 1000 / 14 + 1) + 14399);
    EXPECT_EQ(TelemetryRecording::kBytesPerSample, 8);
    const qint64 blocks = (stored + TelemetryRecording::kSamplesPerBlock - 1) / TelemetryRecording::kSamplesPerBlock;
    EXPECT_EQ(recording.bytesAllocated(), blocks * TelemetryRecording::kSamplesPerBlock * 8);
    // 6.3 MB of samples, held in at most one block more than they need.
    EXPECT_LE(recording.bytesAllocated(), 7'000'000);
    EXPECT_LE(recording.bytesAllocated() - stored * 8, TelemetryRecording::kSamplesPerBlock * 8);
}

TEST(TelemetryRecording, LimitsRefuseFurtherSamples)
{
    struct Case
    {
        const char *name;
        TelemetryRecordingLimits limits;
        quint32 feedMs;
        qint64 expectedSize;
        quint32 expectedLastMs;
    } cases[] = {
        // The default: the page's cadence reaches two hours long before two million samples.
        {"two hours", {}, 3u * 3600u * 1000u, 3 * (7200 * 1000 / 14 + 1) + 28800, 7200000},
        {"sample count", {1000, 3600000}, 60000, 1000, 0},
        {"duration", {1000000, 1000}, 60000, 3 * (1000 / 14 + 1) + 4, 1000},
    };
    for (const auto &c : cases) {
        TelemetryRecording recording(c.limits);
        feedAtPageCadence(recording, c.feedMs);
        EXPECT_EQ(recording.size(), c.expectedSize) << c.name;
        if (c.expectedLastMs) {
            EXPECT_EQ(recording.lastTimeMs(), c.expectedLastMs) << c.name;
        }
        EXPECT_TRUE(recording.isFullAt(recording.lastTimeMs() + 14)) << c.name;
        const qint64 before = recording.size();
        EXPECT_FALSE(recording.append(recording.lastTimeMs() + 14, Channel::Command, 1)) << c.name;
        EXPECT_EQ(recording.size(), before) << c.name;
    }
    EXPECT_LE(TelemetryRecording().limits().maxSamples * TelemetryRecording::kBytesPerSample, 16'000'000)
        << "the most a recording can ever hold";
}
