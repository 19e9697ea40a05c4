#pragma once

#include "protocol/frame_cutter.h"
#include "sim/virtual_servo.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>

#include <atomic>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <vector>

namespace zelk {

class VirtualSerialPort;

// Faults of the line between the adapter and the servos, drawn from a seeded generator so a failing
// run can be repeated. Chances are 0..1.
struct LineFaults
{
    std::uint32_t seed = 1;
    double splitChance = 0.0;       // per chunk, and again per piece: cut at a random point
    double corruptByteChance = 0.0; // per byte arriving at the port
    double dropByteChance = 0.0;    // per byte arriving at the port
    double dropReplyChance = 0.0;   // per servo reply
    bool echo = false;              // the adapter hears its own frames
};

// The far end of the virtual adapter: a line with simulated servos on it. Ports made by
// VirtualBusPortProvider write here and receive the servos' replies, which arrive asynchronously
// after their wire time (or on the next event-loop turn in zero-latency mode). Every delay runs on
// Clock, so the time scale of tests applies.
class VirtualServoBus : public QObject
{
    Q_OBJECT
public:
    static constexpr int kBitsPerByte = 10;
    static constexpr std::chrono::microseconds kDefaultServoLatency{500};
    // An interactive surface answers an IS THIS YOU step this long after the step frame.
    static constexpr std::chrono::milliseconds kInteractiveAnswerDelay{1500};

    explicit VirtualServoBus(QObject *parent = nullptr);
    ~VirtualServoBus() override;

    // ---- servos ----
    VirtualServo &addServo(int address, int productCode, int version, bool hasFoc);
    // The first servo at that address, or null.
    VirtualServo *servoAt(int address);
    QList<VirtualServo *> servos();
    bool removeServo(int address);
    void clearServos();

    // ---- timing ----
    // Replies arrive on the next event-loop turn, without wire time or servo latency.
    void setZeroLatency(bool zero) { _zeroLatency = zero; }
    bool zeroLatency() const { return _zeroLatency; }
    void setServoLatency(std::chrono::microseconds latency) { _servoLatency = latency; }
    // Each reply's latency is the servo latency plus up to this much more, drawn per reply.
    void setServoLatencyJitter(std::chrono::microseconds jitter) { _servoLatencyJitter = jitter; }
    // A USB adapter's latency timer: bytes from the line wait in the adapter until the timer runs out
    // (latency plus up to jitter more, drawn per hold), or until its buffer of kAdapterBufferBytes is
    // full, and then reach the port together. Zero (the default) hands them over at once.
    static constexpr qsizetype kAdapterBufferBytes = 62;
    void setAdapterLatency(std::chrono::microseconds latency, std::chrono::microseconds jitter = {});
    std::chrono::microseconds adapterLatency() const { return _adapterLatency; }
    // The next hold of the adapter, in milliseconds: the latency and a drawn jitter (0 without one).
    double nextAdapterHoldMs();
    // The wire time of a number of bytes at a baud rate, in milliseconds.
    static double wireTimeMs(qsizetype bytes, int baudRate);

    // ---- IS THIS YOU and auto travel ----
    // Interactive (--virtual-bus): the surface the user moves answers each IS THIS YOU step about
    // 1.5 s after the step frame, one servo per step in Sub ID order, and auto travel captures find
    // made-up hand positions.
    void setInteractive(bool interactive);
    bool interactive() const { return _interactive; }
    // The surface the user moves; by default that of the first servo on the bus.
    void setMovedSurface(int surface) { _movedSurface = surface; }
    int movedSurface() const;
    // Tests: the servo at the address answers its pending step now. False when it has none.
    bool answerIsThisYou(int address, IsThisYouAnswer how = IsThisYouAnswer::Correct);
    // Tests: places the servo's output where the user's hand moved the surface.
    bool placeByHand(int address, int position);

    // ---- failures ----
    // Sets the failure mode of every servo on the bus, and of servos added later.
    void setFailureMode(FailureMode mode);
    FailureMode failureMode() const { return _failureMode; }
    void setLineFaults(const LineFaults &faults);
    LineFaults lineFaults() const { return _faults; }
    // The next write throws SerialError.
    void failNextWrite() { _failNextWrite = true; }
    // Pulls the adapter out: writes throw, readers end with readFinished, replies on their way are
    // lost. Ports stay dead until they are closed and opened again after plugIn().
    void unplug();
    void plugIn();
    // The servo at the address loses its power for offMs: what it was sending is lost, it hears
    // nothing meanwhile, and it starts again as after a power cycle (a servo without a valid
    // application in its boot loader).
    void cutPower(int address, double offMs);
    bool isPluggedIn() const { return _pluggedIn; }

    // ---- what the adapter wrote, and bytes from nowhere ----
    QByteArray writtenBytes() const { return _written; }
    QList<QByteArray> writtenFrames() const { return _writtenFrames; }
    void clearWritten();
    // Bytes that arrive at the ports as they are, behind whatever is already on its way.
    void injectBytes(const QByteArray &bytes);

    // ---- used by VirtualSerialPort ----
    void attach(VirtualSerialPort *port);
    void detach(VirtualSerialPort *port);
    void transmit(VirtualSerialPort *port, const QByteArray &bytes);
    // The two halves of transmit: whether the adapter takes a write now (any thread; throws
    // SerialError like transmit), and the bytes on the line from the moment they were written.
    void checkWritable();
    void transmitAt(VirtualSerialPort *port, const QByteArray &bytes, double writtenAtMs);

signals:
    // Every frame the adapter wrote, as the adapter meant it.
    void frameWritten(const QByteArray &frame);

private:
    struct Delivery
    {
        double dueMs = 0.0;
        QByteArray bytes;
        int baudRate = 0; // the rate it was sent at; 0 = arrives as it is
        bool faultFree = false;
    };

    void heard(const QByteArray &frame, int baudRate, double arrivedMs);
    void sendFromServo(QByteArray reply, int baudRate, double readyMs);
    void enqueue(Delivery delivery);
    void scheduleWake(double dueMs);
    void deliverDue();
    void scheduleInteractiveAnswer(int key, int step);
    void answerInteractively(int key, int step);
    QByteArray applyLineFaults(const QByteArray &bytes);
    QByteArray garble(const QByteArray &bytes, int sentAt, int heardAt);
    QByteArray collide(const QList<QByteArray> &replies);
    // Meaningless bytes. None looks like a frame start, so noise cannot hold a good frame back
    // behind a made-up length.
    QByteArray noise(qsizetype count);
    QList<QByteArray> split(const QByteArray &chunk);
    double random();

    std::vector<std::unique_ptr<VirtualServo>> _servos;
    QList<QPointer<VirtualSerialPort>> _ports;
    std::map<int, FrameCutter> _servoSide; // by the servos' baud rate
    FrameCutter _adapterSide;

    bool _zeroLatency = false;
    std::chrono::microseconds _servoLatency = kDefaultServoLatency;
    std::chrono::microseconds _servoLatencyJitter{0};
    std::chrono::microseconds _adapterLatency{0};
    std::chrono::microseconds _adapterJitter{0};
    // Timing draws have their own generator, so a jitter setting does not change the line faults.
    std::mt19937 _timingRng{7};
    double _lineFreeAtMs = 0.0;
    std::deque<Delivery> _queue;
    quint64 _wakeCounter = 0;
    quint64 _wakeToken = 0; // the wake-up that is pending, 0 = none
    double _wakeAtMs = 0.0;

    bool _interactive = false;
    std::optional<int> _movedSurface;

    FailureMode _failureMode = FailureMode::None;
    LineFaults _faults;
    std::mt19937 _rng{1};
    // Read by the link's schedule thread when it writes.
    std::atomic<bool> _failNextWrite{false};
    std::atomic<bool> _pluggedIn{true};

    QByteArray _written;
    QList<QByteArray> _writtenFrames;
};

// Two FOC servos on one surface (ID 1 Sub ID 1 and ID 1 Sub ID 2) and a servo without FOC orders on
// another (ID 3 Sub ID 1).
void populateDefaultServos(VirtualServoBus &bus);

// A factory-new servo of the product at ID 1 / Sub ID 1, as it comes out of its box: factory
// settings, the product's first firmware (FOC for the ZHV line), on a surface of its own.
VirtualServo &plugNewServo(VirtualServoBus &bus, int productCode);

} // namespace zelk
