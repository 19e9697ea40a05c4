/*
 * Simulates the timing and the faults of a serial line that ports and servos share. Bytes written
 * by a port pass through transmitAt(), which feeds one frame cutter per servo baud rate; heard()
 * collects the servos' replies and sendFromServo() queues them with a due time. deliverDue() later
 * takes them off the queue, applies the line faults and hands them to the attached ports. Both
 * directions push the same line-free time forward, so a request and its reply cannot overlap
 * unless zero latency is on. Timing draws and fault draws come from separate generators.
 */
#include "sim/virtual_servo_bus.h"

#include "async/clock.h"
#include "catalog/parameter_catalog.h"
#include "link/serial_port.h"
#include "protocol/address.h"
#include "protocol/frames.h"
#include "sim/virtual_serial_port.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace zelk {

namespace {

int byteAt(const QByteArray &frame, int i) { return static_cast<std::uint8_t>(frame[i]); }

bool isSyncByte(int b) { return b == sync::Set || b == sync::Get || b == sync::Status || b == sync::Position; }

// Byte 2 is taken as the session key and byte 6 as the step, as heard() passes them on. Zero in
// either place rules the frame out, which fits pendingIsThisYouStep(), where 0 means no step.
bool isIsThisYouStep(const QByteArray &frame)
{
    return frame.size() == 8 && byteAt(frame, 0) == sync::Set && byteAt(frame, 2) != 0 && byteAt(frame, 3) == 0
           && byteAt(frame, 4) == order::IdAssignment && byteAt(frame, 6) != 0;
}

} // namespace

VirtualServoBus::VirtualServoBus(QObject *parent) : QObject(parent) {}

VirtualServoBus::~VirtualServoBus()
{
    // A port destroyed before the bus leaves a null QPointer here, hence the check.
    for (const auto &port : std::as_const(_ports)) {
        if (port)
            port->lose();
    }
}

// ---------------------------------------------------------------- servos

VirtualServo &VirtualServoBus::addServo(int address, int productCode, int version, bool hasFoc)
{
    // A late arrival takes over the bus-wide failure mode and interactive setting. The returned
    // reference survives later additions because the vector holds pointers, but it ends with
    // removeServo() or clearServos().
    auto servo = std::make_unique<VirtualServo>(address, productCode, version, hasFoc);
    servo->setFailureMode(_failureMode);
    servo->setPretendHandMoves(_interactive);
    _servos.push_back(std::move(servo));
    return *_servos.back();
}

VirtualServo *VirtualServoBus::servoAt(int address)
{
    // Reduced to 8 bits as in VirtualServo::setAddress(), so 0x121 finds the servo at 0x21. With
    // duplicate addresses the servo added first wins.
    address &= 0xFF;
    for (const auto &servo : _servos) {
        if (servo->address() == address)
            return servo.get();
    }
    return nullptr;
}

QList<VirtualServo *> VirtualServoBus::servos()
{
    QList<VirtualServo *> out;
    for (const auto &servo : _servos)
        out.append(servo.get());
    return out;
}

bool VirtualServoBus::removeServo(int address)
{
    // Removes one servo per call: of several at the same address, the one added first. Pointers to
    // it from servoAt() or servos() dangle afterwards.
    const auto it = std::find_if(_servos.begin(), _servos.end(),
                                 [address](const auto &s) { return s->address() == (address & 0xFF); });
    if (it == _servos.end())
        return false;
    _servos.erase(it);
    return true;
}

void VirtualServoBus::clearServos() { _servos.clear(); }

void VirtualServoBus::setFailureMode(FailureMode mode)
{
    _failureMode = mode;
    for (const auto &servo : _servos)
        servo->setFailureMode(mode);
}

// ---------------------------------------------------------------- timing

void VirtualServoBus::setAdapterLatency(std::chrono::microseconds latency, std::chrono::microseconds jitter)
{
    _adapterLatency = std::max(latency, std::chrono::microseconds(0));
    _adapterJitter = std::max(jitter, std::chrono::microseconds(0));
}

double VirtualServoBus::nextAdapterHoldMs()
{
    if (_adapterLatency.count() <= 0 && _adapterJitter.count() <= 0)
        return 0.0;
    // The + 1 makes the upper bound reachable: latency 1000 and jitter 500 microseconds give a
    // hold from 1.0 to 1.5 ms.
    const double drawn = _adapterJitter.count() > 0
                             ? static_cast<double>(_timingRng() % static_cast<std::uint32_t>(_adapterJitter.count() + 1))
                             : 0.0;
    return (static_cast<double>(_adapterLatency.count()) + drawn) / 1000.0;
}

double VirtualServoBus::wireTimeMs(qsizetype bytes, int baudRate)
{
    if (baudRate <= 0)
        return 0.0;
    // Eight bytes at 250000 baud take 8 * 10 * 1000 / 250000 = 0.32 ms.
    return static_cast<double>(bytes) * kBitsPerByte * 1000.0 / baudRate;
}

// ---------------------------------------------------------------- IS THIS YOU and auto travel

void VirtualServoBus::setInteractive(bool interactive)
{
    _interactive = interactive;
    for (const auto &servo : _servos)
        servo->setPretendHandMoves(interactive);
}

int VirtualServoBus::movedSurface() const
{
    if (_movedSurface)
        return *_movedSurface;
    // Looked up on each call, so the default follows a change of the first servo.
    return _servos.empty() ? 0 : _servos.front()->surface();
}

bool VirtualServoBus::answerIsThisYou(int address, IsThisYouAnswer how)
{
    VirtualServo *servo = servoAt(address);
    if (!servo || servo->pendingIsThisYouStep() == 0)
        return false;
    // The result is still true when the failure mode swallows the answer: it tells that a step was
    // pending, not that bytes were sent.
    if (auto answer = servo->answerIsThisYou(how))
        sendFromServo(*answer, servo->baudRate(), Clock::nowMs());
    return true;
}

bool VirtualServoBus::placeByHand(int address, int position)
{
    VirtualServo *servo = servoAt(address);
    if (!servo)
        return false;
    servo->placeByHand(position, Clock::nowMs());
    return true;
}

void VirtualServoBus::scheduleInteractiveAnswer(int key, int step)
{
    // Carries the key and step instead of a servo pointer, because servos may be removed or hear a
    // newer step before the delay ends.
    Clock::callLater(kInteractiveAnswerDelay, this, [this, key, step] { answerInteractively(key, step); });
}

// Each servo checked the step's target when it took the step.
void VirtualServoBus::answerInteractively(int key, int step)
{
    if (!_interactive || !_pluggedIn)
        return;
    // The surface moves; of its servos that heard this step, the first by Sub ID answers.
    VirtualServo *first = nullptr;
    for (const auto &servo : _servos) {
        // Comparing both step and key keeps a late timer from answering a newer step or another
        // session.
        if (servo->surface() != movedSurface() || servo->pendingIsThisYouStep() != step
            || servo->isThisYouKey() != key)
            continue;
        // Compares the Sub ID from the start of the session, since an answered step can change a
        // servo's address. On a tie the servo added first stays.
        if (!first || servo->isThisYouStartSubId() < first->isThisYouStartSubId())
            first = servo.get();
    }
    if (!first)
        return;
    if (auto answer = first->answerIsThisYou())
        sendFromServo(*answer, first->baudRate(), Clock::nowMs());
}

// ---------------------------------------------------------------- failures

void VirtualServoBus::setLineFaults(const LineFaults &faults)
{
    _faults = faults;
    // Restarts the sequence, so the same faults and the same traffic repeat a run. Noise from
    // garbling and collisions draws from this generator too.
    _rng.seed(faults.seed);
}

void VirtualServoBus::unplug()
{
    if (!_pluggedIn)
        return;
    // Cleared before the ports are told, so anything they write in reaction is already refused.
    _pluggedIn = false;
    _queue.clear();
    _servoSide.clear();
    // Walks a copy, so a port that detaches itself in reaction does not disturb the loop.
    for (const auto &port : QList<QPointer<VirtualSerialPort>>(_ports)) {
        if (port)
            port->lose();
    }
}

void VirtualServoBus::plugIn() { _pluggedIn = true; }

void VirtualServoBus::cutPower(int address, double offMs)
{
    VirtualServo *servo = servoAt(address);
    if (!servo)
        return;
    const double now = Clock::nowMs();
    servo->powerCycle(now);
    servo->firmware().stayDeafUntil(now + offMs);
    // The line carries one reply at a time: what is on its way is this servo's.
    _queue.clear();
    // Half-heard requests go as well, at every baud rate, so bytes sent later are not joined to
    // them.
    _servoSide.clear();
}

double VirtualServoBus::random()
{
    // Uses the upper 24 of 32 bits, so the result is at least 0 and below 1. Compared with <, a
    // chance of 1 always hits and a chance of 0 never does.
    return static_cast<double>(_rng() >> 8) / static_cast<double>(1u << 24);
}

// ---------------------------------------------------------------- the adapter's side

void VirtualServoBus::clearWritten()
{
    _written.clear();
    _writtenFrames.clear();
    _adapterSide.clear();
}

void VirtualServoBus::injectBytes(const QByteArray &bytes)
{
    // Rate 0 keeps the bytes from being garbled and the last flag exempts them from dropped or
    // corrupted bytes; they can still be split.
    enqueue(Delivery{Clock::nowMs(), bytes, 0, true});
}

void VirtualServoBus::attach(VirtualSerialPort *port)
{
    // A port listed twice would receive every chunk twice.
    if (!_ports.contains(port))
        _ports.append(port);
}

void VirtualServoBus::detach(VirtualSerialPort *port) { _ports.removeAll(port); }

void VirtualServoBus::transmit(VirtualSerialPort *port, const QByteArray &bytes)
{
    checkWritable();
    transmitAt(port, bytes, Clock::nowMs());
}

void VirtualServoBus::checkWritable()
{
    if (!_pluggedIn)
        throw SerialError("Input/output error");
    // exchange() reads and clears the flag in one atomic step, so one request fails one write even
    // across threads. An unplugged adapter throws earlier and leaves the flag set.
    if (_failNextWrite.exchange(false))
        throw SerialError("write failed");
}

void VirtualServoBus::transmitAt(VirtualSerialPort *port, const QByteArray &bytes, double writtenAtMs)
{
    if (!_pluggedIn)
        return; // pulled out after the write was taken: the bytes never reached the line
    _written.append(bytes);
    QList<QByteArray> frames;
    // Frames are gathered here but announced at the end, so slots of frameWritten() find the
    // servos already updated.
    _adapterSide.feed(bytes, [&frames](const QByteArray &frame) { frames.append(frame); });
    _writtenFrames.append(frames);

    const int baud = port->baudRate();
    const double now = writtenAtMs;
    double sentMs = now;
    if (!_zeroLatency) {
        // Waits for a busy line: 8 bytes written at 10.0 ms at 250000 baud, with the line free at
        // 10.5, are through at 10.82.
        sentMs = std::max(now, _lineFreeAtMs) + wireTimeMs(bytes.size(), baud);
        _lineFreeAtMs = sentMs;
    }
    // Queued before the servos hear the frame, so the echo comes ahead of their replies.
    if (_faults.echo)
        enqueue(Delivery{sentMs, bytes, baud, false});

    // Servos at the same rate share a cutter, so the bytes must be fed once per rate, not once per
    // servo.
    std::set<int> rates;
    for (const auto &servo : _servos)
        rates.insert(servo->baudRate());
    for (int rate : rates) {
        const QByteArray heardBytes = rate == baud ? bytes : garble(bytes, baud, rate);
        // The cutter keeps an unfinished frame between writes; a frame written in two parts is
        // heard at the time of the second.
        _servoSide[rate].feed(heardBytes, [this, rate, sentMs](const QByteArray &frame) { heard(frame, rate, sentMs); });
    }
    for (const auto &frame : std::as_const(frames))
        emit frameWritten(frame);
}

void VirtualServoBus::heard(const QByteArray &frame, int baudRate, double arrivedMs)
{
    QList<QByteArray> replies;
    double busyMs = 0.0; // a servo that erases flash answers late
    for (const auto &servo : _servos) {
        if (servo->baudRate() != baudRate)
            continue;
        if (auto answer = servo->receive(frame, arrivedMs)) {
            replies.append(*answer);
            // With several answers the slowest servo sets the delay.
            busyMs = std::max(busyMs, servo->takeReplyDelayMs());
        }
    }
    // Must come before the return below, because a step that draws no immediate reply still needs
    // its later answer.
    if (_interactive && isIsThisYouStep(frame))
        scheduleInteractiveAnswer(byteAt(frame, 2), byteAt(frame, 6));
    if (replies.isEmpty())
        return;
    double latencyMs = _servoLatency.count() / 1000.0;
    if (_servoLatencyJitter.count() > 0)
        latencyMs += static_cast<double>(_timingRng() % static_cast<std::uint32_t>(_servoLatencyJitter.count() + 1)) / 1000.0;
    // Counted from the frame's arrival, not from the current time, so a late event loop adds
    // nothing to the simulated latency.
    sendFromServo(replies.size() == 1 ? replies.front() : collide(replies), baudRate, arrivedMs + latencyMs + busyMs);
}

// Servos that answer one frame together talk over each other; they never start within the same bit,
// so the line carries noise as long as the longest reply.
QByteArray VirtualServoBus::collide(const QList<QByteArray> &replies)
{
    qsizetype longest = 0;
    for (const auto &reply : replies)
        longest = std::max(longest, reply.size());
    return noise(longest);
}

QByteArray VirtualServoBus::noise(qsizetype count)
{
    QByteArray out;
    out.reserve(count);
    // Loops on the size because sync bytes are drawn and thrown away; the number of draws can
    // exceed count.
    while (out.size() < count) {
        const int b = static_cast<int>(_rng() & 0xFF);
        if (!isSyncByte(b))
            out.append(static_cast<char>(b));
    }
    return out;
}

void VirtualServoBus::sendFromServo(QByteArray reply, int baudRate, double readyMs)
{
    if (!_pluggedIn)
        return;
    // A reply dropped here takes no line time, and with a chance of 0 no number is drawn, so the
    // fault sequence does not shift.
    if (_faults.dropReplyChance > 0.0 && random() < _faults.dropReplyChance)
        return;
    double dueMs = Clock::nowMs();
    if (!_zeroLatency) {
        dueMs = std::max(readyMs, _lineFreeAtMs) + wireTimeMs(reply.size(), baudRate);
        _lineFreeAtMs = dueMs;
    }
    enqueue(Delivery{dueMs, std::move(reply), baudRate, false});
}

// ---------------------------------------------------------------- delivery to the ports

void VirtualServoBus::enqueue(Delivery delivery)
{
    if (!_queue.empty())
        delivery.dueMs = std::max(delivery.dueMs, _queue.back().dueMs); // the line keeps its order
    _queue.push_back(std::move(delivery));
    scheduleWake(_queue.front().dueMs);
}

void VirtualServoBus::scheduleWake(double dueMs)
{
    // Relies on deliverDue() scheduling again for whatever is left in the queue.
    if (_wakeToken != 0 && _wakeAtMs <= dueMs)
        return; // an earlier wake-up is coming and looks again
    const quint64 token = ++_wakeCounter;
    _wakeToken = token;
    _wakeAtMs = dueMs;
    const double wait = _zeroLatency ? 0.0 : std::max(0.0, dueMs - Clock::nowMs());
    // Timers count whole milliseconds: wake a little early and look again on the next turns of the
    // event loop, so a reply arrives when its last byte is on the line, not up to a millisecond late.
    const auto delay = std::chrono::milliseconds(static_cast<qint64>(std::floor(wait)));
    // A timer overtaken by an earlier one still fires. It then finds a different token, leaves the
    // newer wake-up registered and merely delivers what is due. The token is cleared before
    // deliverDue(), or scheduleWake() inside it would take this finished wake-up for a pending one
    // and the queue would stall.
    Clock::callLater(delay, this, [this, token] {
        if (_wakeToken == token)
            _wakeToken = 0;
        deliverDue();
    });
}

void VirtualServoBus::deliverDue()
{
    const double now = Clock::nowMs();
    QList<Delivery> batch;
    // Due entries leave the queue before any port is called, so a port that writes in reaction can
    // safely add new ones.
    while (!_queue.empty() && (_zeroLatency || _queue.front().dueMs <= now)) {
        batch.append(std::move(_queue.front()));
        _queue.pop_front();
    }
    if (!_queue.empty())
        scheduleWake(_queue.front().dueMs); // timers round to whole (scaled) milliseconds
    if (batch.isEmpty())
        return;

    for (auto &delivery : batch) {
        // Applied once per delivery, ahead of the port loop, so all ports at the sending rate see
        // the same damage.
        if (!delivery.faultFree)
            delivery.bytes = applyLineFaults(delivery.bytes);
    }
    for (const auto &port : QList<QPointer<VirtualSerialPort>>(_ports)) {
        if (!port)
            continue;
        QByteArray chunk;
        for (const auto &delivery : std::as_const(batch)) {
            const bool sameRate = delivery.baudRate == 0 || delivery.baudRate == port->baudRate();
            chunk.append(sameRate ? delivery.bytes : garble(delivery.bytes, delivery.baudRate, port->baudRate()));
        }
        for (const auto &piece : split(chunk)) {
            // The receiver may destroy the port while handling a piece, so the pointer is checked
            // before each one.
            if (!port)
                break;
            port->arrive(piece);
        }
    }
}

QByteArray VirtualServoBus::applyLineFaults(const QByteArray &bytes)
{
    if (_faults.dropByteChance <= 0.0 && _faults.corruptByteChance <= 0.0)
        return bytes;
    QByteArray out;
    out.reserve(bytes.size());
    for (char b : bytes) {
        if (_faults.dropByteChance > 0.0 && random() < _faults.dropByteChance)
            continue;
        // The mask lies in 1..255 and is never 0, so a corrupted byte always differs: 0x41 with
        // mask 0x01 becomes 0x40.
        if (_faults.corruptByteChance > 0.0 && random() < _faults.corruptByteChance)
            b = static_cast<char>(b ^ static_cast<char>(1 + _rng() % 255));
        out.append(b);
    }
    return out;
}

// A receiver at the wrong rate sees framing errors: about as many bytes as fit in the same time at its
// own rate, none of them meaningful.
QByteArray VirtualServoBus::garble(const QByteArray &bytes, int sentAt, int heardAt)
{
    if (bytes.isEmpty() || sentAt <= 0 || heardAt <= 0)
        return {};
    // Eight bytes sent at 250000 and heard at 115200 give 3.69, rounded to 4. The minimum of 1
    // covers short bursts: one byte sent at 500000 would otherwise round to 0.
    return noise(std::max<qsizetype>(1, std::llround(static_cast<double>(bytes.size()) * heardAt / sentAt)));
}

QList<QByteArray> VirtualServoBus::split(const QByteArray &chunk)
{
    QList<QByteArray> pieces;
    QByteArray rest = chunk;
    while (rest.size() > 1 && _faults.splitChance > 0.0 && random() < _faults.splitChance) {
        // The cut lies in 1..size - 1, so neither side is empty: 5 bytes are cut after 1 to 4.
        const auto at = static_cast<qsizetype>(1 + _rng() % static_cast<std::uint32_t>(rest.size() - 1));
        pieces.append(rest.left(at));
        rest = rest.mid(at);
    }
    // The remainder is always added, so an empty chunk yields one empty piece.
    pieces.append(rest);
    return pieces;
}

// ---------------------------------------------------------------- default population

void populateDefaultServos(VirtualServoBus &bus)
{
    constexpr int kFocProduct = 0x290;   // ZHV_290
    constexpr int kPlainProduct = 0x200; // ZS_200
    // As the first servo on an otherwise empty bus, this one makes surface 1 the default moved
    // surface.
    bus.addServo(makeAddress(1, 1), kFocProduct, 0x0102, true).setSurface(1);
    bus.addServo(makeAddress(1, 2), kFocProduct, 0x0102, true).setSurface(1);
    bus.addServo(makeAddress(3, 1), kPlainProduct, 0x0101, false).setSurface(2);
}

VirtualServo &plugNewServo(VirtualServoBus &bus, int productCode)
{
    // The ZHV line (0x290..) has FOC; the firmware versions are those the default servos start with.
    const bool foc = productCode >= 0x290 && productCode <= 0x29F;
    int surface = 0;
    // One above the highest surface in use: 3 beside the default servos (1, 1, 2), and 1 on an
    // empty bus.
    for (const VirtualServo *servo : bus.servos())
        surface = std::max(surface, servo->surface());
    // The address may already be taken. servoAt() then finds the older servo, so the new one is
    // reached through the returned reference, and when both answer a frame their replies collide.
    VirtualServo &servo = bus.addServo(makeAddress(1, 1), productCode, foc ? 0x0102 : 0x0101, foc);
    servo.setSurface(surface + 1);
    return servo;
}

} // namespace zelk
