#pragma once

#include <QByteArray>

#include <cstdint>
#include <optional>

namespace zelk {

// Named ways a servo's firmware path misbehaves, so every failure of an update can be walked through.
struct FirmwareFaults
{
    // The boot loader runs but never answers anything.
    bool bootLoaderSilent = false;
    // The boot loader ignores the status queries before this one (counted from its start).
    int answerFromProbe = 1;
    // The application answers REQUEST with this error code and stays in the application.
    std::optional<int> applicationRejects;
    // The application answers REQUEST with error 0 and this result, and stays in the application.
    std::optional<int> applicationResult;
    // The boot loader answers the erase REQUEST with this error code.
    std::optional<int> bootLoaderRejects;
    // The reply to the first copy of this block is lost on the line; the block itself was written.
    int loseBlockReplyOnce = -1;
    // The boot loader refuses this block with a FLASH error (it did not take in flash).
    int rejectBlockAt = -1;
    // The reply to this block names the block itself as the next one.
    int wrongNextSequenceAt = -1;
    // One byte of the first block does not take in flash, so the image's CRC-32 does not match.
    bool corruptFlash = false;
    // COMMIT takes (the new application starts), but its reply is lost on the line.
    bool loseCommitReply = false;
    // COMMIT is not heard: no reply, and the boot loader keeps waiting with the image it received.
    bool ignoreCommit = false;
};

// How long the servo takes for the slow steps, in milliseconds of the bus clock.
struct FirmwareTimings
{
    double restartMs = 300.0; // application to boot loader
    double eraseMs = 1500.0;  // erasing the application region, before the REQUEST's reply
    double rebootMs = 1000.0; // boot loader to the new application after a good COMMIT
};

// The firmware side of a virtual servo: its application's answer to an update REQUEST and the boot
// loader behind it. A pure function of the frames it hears and the time it is given.
class VirtualBootLoader
{
public:
    static constexpr int kApplicationBaudRate = 250000;
    static constexpr int kBootLoaderBaudRate = 500000;
    static constexpr std::uint32_t kFlashStart = 0x08004000;
    static constexpr std::uint32_t kFlashEnd = 0x0801A800; // exclusive
    static constexpr int kMaxBlock = 230;

    enum class Mode { Application, BootLoader };

    // What the servo does after a frame.
    enum class Then {
        Nothing,
        EnterBootLoader,  // restart into the boot loader (listening at 500 kbps)
        StartApplication, // restart into the new application with factory settings
    };

    struct Outcome
    {
        std::optional<QByteArray> reply;
        double replyDelayMs = 0.0;
        Then then = Then::Nothing;
    };

    // A frame of the update protocol: SET or GET with tag 1 and an order from 0xA0 to 0xA4.
    static bool isFwupFrame(const QByteArray &frame);

    Mode mode() const { return _mode; }
    bool inBootLoader() const { return _mode == Mode::BootLoader; }
    // False while the servo restarts or erases: it hears nothing then.
    bool listening(double nowMs) const { return nowMs >= _deafUntilMs; }
    // The version the last good COMMIT installed (none before one).
    std::optional<int> installedVersion() const { return _installedVersion; }
    // Boot loader state as it reports it: 0 idle, 1 erased, 2 receiving, 3 committed.
    int state() const { return _state; }
    int nextSequence() const { return static_cast<int>(_nextSequence); }
    int statusQueriesHeard() const { return _probes; }

    FirmwareFaults &faults() { return _faults; }
    void setFaults(const FirmwareFaults &faults) { _faults = faults; }
    FirmwareTimings &timings() { return _timings; }

    // A frame addressed to this servo. productCode is the servo's own.
    Outcome receive(const QByteArray &frame, int address, int productCode, double nowMs);

    // In the boot loader with nothing received, as after a power cycle in the middle of an update.
    void waitInBootLoader()
    {
        _mode = Mode::BootLoader;
        powerCycle();
    }
    // Hears nothing until then (the power is off).
    void stayDeafUntil(double nowMs) { _deafUntilMs = nowMs; }
    // Power lost and back: a valid application starts again; a servo without one stays in its boot
    // loader, which forgets the transfer it was in.
    void powerCycle();

private:
    Outcome inApplication(int syncByte, int order, const QByteArray &payload, int address, double nowMs);
    Outcome inBootLoader(int syncByte, int order, const QByteArray &payload, int address, int productCode,
                         double nowMs);
    Outcome onRequest(const QByteArray &payload, int address, int productCode, double nowMs);
    Outcome onBlock(const QByteArray &payload, int address);
    Outcome onCommit(const QByteArray &payload, int address, int productCode, double nowMs);
    QByteArray reply(int address, int order, int result, int error) const;

    Mode _mode = Mode::Application;
    FirmwareFaults _faults;
    FirmwareTimings _timings;
    double _deafUntilMs = 0.0;
    int _probes = 0;
    bool _lostOnce = false;

    // The transfer the boot loader is in.
    int _state = 0;
    std::uint32_t _session = 0;
    std::uint32_t _size = 0;
    std::uint32_t _crc = 0;
    int _requestProduct = 0;
    std::uint32_t _nextSequence = 0;
    std::uint32_t _received = 0;
    QByteArray _flash; // the application region, 0xFF where erased
    std::optional<int> _installedVersion;
};

} // namespace zelk
