/*
 * Simulates one servo on the line, from the frame it hears to the bytes it answers. receive()
 * checks the firmware state and the addressing, handle() carries the frame out as a position
 * command, read, write or ID assignment step, and the failure mode then drops, spoils or swaps the
 * answer. Parameters have a working value and a saved copy, and a power cycle goes back to the
 * saved one. No timer drives motion and heat: both are computed from the state recorded at _since,
 * so advance() has to run before the target or position changes.
 */
#include "sim/virtual_servo.h"

#include "catalog/parameter_catalog.h"
#include "protocol/address.h"
#include "protocol/frames.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace zelk {

namespace {

constexpr int kAmbientCelsius = 25;
constexpr int kSupplyMillivolts = 7400;
constexpr int kSagPerPowerUnit = 2; // millivolts the supply sags per unit of power
constexpr double kMovingPower = 150.0;
constexpr double kHoldingPower = 6.0;
constexpr double kLoadPower = 24.0;  // extra holding power at full deflection (the surface's load)
constexpr double kStallPower = 60.0; // extra power while pushing against an end of travel
// Moving at 150 units settles 15 degrees above ambient, so at 40 degrees; holding at the centre
// with 6 units adds only 0.6.
constexpr double kHeatPerPowerUnit = 0.1; // degrees above ambient, settled, per unit of power
constexpr double kHeatTimeConstantMs = 20000.0;
constexpr int kAutoTravelCancel = 255;

// Made-up hand positions for interactive auto travel: a little off centre, then the two ends.
constexpr int kPretendNeutral = VirtualServo::kCentre + 160;
// Auto travel turns these distances from the neutral into travel values: 26000 * 128 / 32767
// rounds to 102, and the 24000 below gives 93.75, stored as 94.
constexpr int kPretendUpper = kPretendNeutral + 26000;
constexpr int kPretendLower = kPretendNeutral - 24000;

// char may be signed, so without the cast a byte such as 0xA4 would come out negative and match no
// constant.
int byteAt(const QByteArray &frame, int i) { return static_cast<std::uint8_t>(frame[i]); }

// A wrong checksum that is not a sync byte, so the damaged frame leaves nothing behind that would
// hold back the frames after it.
void spoilChecksum(QByteArray &frame)
{
    const auto good = static_cast<std::uint8_t>(frame.back());
    std::uint8_t bad = good ^ 0x5A;
    // The two masks are complements of each other, so the second choice is the inverse of the
    // first: 0x20 becomes 0xDF and 0xA4 becomes 0x5B, neither of them a sync byte.
    if (bad == 0x20 || bad == 0x21 || bad == 0x22 || bad == 0xA4)
        bad = good ^ 0xA5;
    frame[frame.size() - 1] = static_cast<char>(bad);
}

int widthMask(int o) { return isTwoByteOrder(o) ? 0xFFFF : 0xFF; }

// Values a servo measures rather than stores; all of them answer as 16-bit values.
bool isLiveOrder(int o)
{
    switch (o) {
    case order::Version: case order::Product: case order::CurrentPosition: case order::CurrentPower:
    case order::CurrentTemperature: case order::ServoVoltage:
        return true;
    default:
        return false;
    }
}

// The orders that a servo built without FOC neither stores nor supports.
bool isFocOrder(int o) { return o == order::FocLearning || (o >= 176 && o <= 190) || o == order::SynchroClear; }

int clampInt(double v, int lo, int hi)
{
    return static_cast<int>(std::clamp(std::lround(v), static_cast<long>(lo), static_cast<long>(hi)));
}

// Reads a stored 16-bit value as two's complement: 64286 becomes -1250.
int toSigned16(int v) { return static_cast<qint16>(static_cast<quint16>(v & 0xFFFF)); }

double settledHeat(double power) { return power * kHeatPerPowerUnit; }

// Moves the heat exponentially towards the settled value, covering about 63 % of the gap in one
// time constant. Many short steps at the same power give the same result as one long step, so it
// does not matter how often advance() is called.
double approach(double heat, double power, double ms)
{
    const double target = settledHeat(power);
    return target + (heat - target) * std::exp(-ms / kHeatTimeConstantMs);
}

// Every order listed here needs a case in defaultValueOf(), because the constructor dereferences
// that result unchecked.
const int kStoredOrders[] = {16, 17, 18, 19, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 36, 37, 39, 42,
                             176, 177, 178, 179, 180, 181, 182, 183, 184, 185, 186, 187, 188, 189, 190};
const int kCommandOrders[] = {order::ServoId, order::ParameterReset, order::ParamWrite, order::IdAssignment,
                              order::AutoTravel, order::SynchroClear};
const int kLiveOrders[] = {order::Version, order::Product, order::CurrentPosition, order::CurrentPower,
                           order::CurrentTemperature, order::ServoVoltage};

} // namespace

std::optional<int> VirtualServo::defaultValueOf(int o)
{
    switch (o) {
    case 16: return 0;     // NORMAL
    case 17: return 0;     // neutral at the centre
    // As a travel value 128 means a factor of one, since outputFor() divides by 128.
    case 18: return 128;   // the travel reset value
    case 19: return 128;
    case 22: return 40;    // holding gain
    case 23: return 20;    // integer gain
    case 24: return 30;    // damping gain
    case 25: return 0;
    case 26: return 10;    // boost
    case 27: return 50;    // alarm level
    case 28: return 500;   // alarm delay
    case 29: return 0;     // 120 deg
    case 30: return 0;     // slow start OFF
    case 31: return 1;     // stop mode Hold
    case 36: return 0;
    case 37: return 0;
    case 39: return 1;     // beep ENABLE
    case 42: return 0;     // not learning
    // FOC values in their x1000 wire form.
    case 176: return 500;  // current Kp 0.500
    case 177: return 50;   // current Ki 0.050
    case 178: return 1200; // nominal current 1.200 A
    case 179: return 1;    // FOC ENABLE
    case 180: return 3000; // current limit 3.000 A
    // Masked to the 16 bits that go on the wire, so the table holds 64286 rather than a negative
    // number.
    case 181: return -1250 & 0xFFFF; // hall advance -1.250 deg
    case 182: return 20000; // injection frequency 20.000 kHz
    case 183: return 300;  // injection amplitude 0.300
    case 184: return 1000; // position estimator gain 1.000
    case 185: return 0;    // speed control DISABLE
    case 186: return 800;  // speed Kp 0.800
    case 187: return 10;   // speed Ki 0.010
    case 188: return 0;    // output torque control DISABLE
    case 189: return 450;  // output torque limit 0.450 N·m
    case 190: return 8400; // voltage limit 8.400 V
    default: return std::nullopt;
    }
}

VirtualServo::VirtualServo(int address, int productCode, int version, bool hasFoc)
    : _address(address & 0xFF), _productCode(productCode & 0xFFFF), _version(version & 0xFFFF), _hasFoc(hasFoc),
      _synchro(subIdOf(address))
{
    for (int o : kStoredOrders) {
        if (!hasFoc && isFocOrder(o))
            continue;
        const int v = *defaultValueOf(o);
        _params[o] = Stored{v, v};
        _supported.insert(o);
    }
    for (int o : kCommandOrders) {
        if (hasFoc || !isFocOrder(o))
            _supported.insert(o);
    }
    for (int o : kLiveOrders)
        _supported.insert(o);
}

// ---------------------------------------------------------------- parameters

void VirtualServo::setSupported(int o, bool supported)
{
    // The stored value stays in the table, so the parameter has its old value when support is
    // switched on again.
    if (!supported) {
        _supported.remove(o);
        return;
    }
    _supported.insert(o);
    if (!isLiveOrder(o) && !_params.count(o)) {
        const bool isCommand = std::find(std::begin(kCommandOrders), std::end(kCommandOrders), o)
                               != std::end(kCommandOrders);
        // A command must get no table entry, or handleGet() would answer a read of it with a value
        // instead of Unsupported.
        if (!isCommand)
            _params[o] = Stored{};
    }
}

std::optional<int> VirtualServo::parameter(int o) const
{
    const auto it = _params.find(o);
    if (it == _params.end())
        return std::nullopt;
    return it->second.value;
}

void VirtualServo::setParameter(int o, int value)
{
    // Changes the working value only, so the change is lost at a power cycle unless ParamWrite
    // saves it. An order without an entry gets one, and a one-byte order keeps just the low byte.
    _params[o].value = value & widthMask(o);
}

std::optional<int> VirtualServo::savedParameter(int o) const
{
    const auto it = _params.find(o);
    if (it == _params.end())
        return std::nullopt;
    return it->second.saved;
}

void VirtualServo::restoreParameter(int o, int value, int saved)
{
    _params[o] = Stored{value & widthMask(o), saved & widthMask(o)};
}

QList<int> VirtualServo::storedOrders() const
{
    QList<int> orders;
    for (const auto &entry : _params)
        orders.append(entry.first);
    return orders;
}

int VirtualServo::stored(int o) const
{
    if (const auto v = parameter(o))
        return *v;
    // Motion code asks for parameters this servo may not have in its table, so a missing one
    // counts as its factory default, or 0 when there is none.
    return defaultValueOf(o).value_or(0);
}

// Overwrites the saved copies too, so the old settings do not come back at the next power cycle.
// The address is left alone; callers that need it back at 1 set it themselves.
void VirtualServo::resetToDefaults()
{
    for (auto &[o, p] : _params) {
        p.value = defaultValueOf(o).value_or(0);
        p.saved = p.value;
    }
}

void VirtualServo::powerCycle(double nowMs)
{
    // Settles position and heat up to this moment while the old target, command and parameters
    // still apply.
    advance(nowMs);
    _firmware.powerCycle();
    for (auto &entry : _params)
        entry.second.value = entry.second.saved;
    _command.reset();
    _assignment.reset();
    _autoTravel.reset();
    // The servo stays where it stopped and, with its command gone, draws no holding power until
    // the next one. Heat and address carry over.
    _target = _position;
    _lostRequest.clear();
    _previousReply.reset();
}

void VirtualServo::waitInBootLoader()
{
    _firmware.waitInBootLoader();
    _baudRate = VirtualBootLoader::kBootLoaderBaudRate;
    _assignment.reset();
    _autoTravel.reset();
}

// ---------------------------------------------------------------- motion and telemetry

double VirtualServo::outputFor(int command) const
{
    // Reverse mirrors the offset before the travel side is picked, so a reversed servo uses the
    // other side's factor. With TravelPlus at 64 and TravelMinus at 128, a command 10000 above the
    // centre moves 5000 up, or 10000 down when reversed.
    double offset = command - kCentre;
    if (stored(order::Reverse) == 1)
        offset = -offset;
    const double travel = offset >= 0 ? stored(order::TravelPlus) : stored(order::TravelMinus);
    const double neutral = toSigned16(stored(order::Neutral));
    return std::clamp(kCentre + neutral + offset * travel / 128.0, 0.0, 65535.0);
}

double VirtualServo::positionAt(double nowMs) const
{
    const double dt = std::max(0.0, nowMs - _since);
    const double distance = _target - _position;
    const double reach = kSpeedPerMs * dt;
    // Returns the target itself once it is in reach, with no rounding error, because isMoving()
    // compares the two for equality.
    if (std::abs(distance) <= reach)
        return _target;
    return _position + (distance > 0 ? reach : -reach);
}

double VirtualServo::holdingPower() const
{
    // Limp: no command since the start, or the surface is free to be moved by hand in auto travel.
    if (!_command || _autoTravel)
        return 0.0;
    // Holding a deflected surface takes more than holding it at the centre, and a command beyond the
    // end of travel leaves the motor pushing against the end stop.
    double offset = *_command - kCentre;
    if (stored(order::Reverse) == 1)
        offset = -offset;
    const double travel = offset >= 0 ? stored(order::TravelPlus) : stored(order::TravelMinus);
    // The sum of outputFor() without its clamp, since the clamped result cannot show that the
    // command went past the end. The two formulas have to be changed together.
    const double wanted = kCentre + toSigned16(stored(order::Neutral)) + offset * travel / 128.0;
    const bool againstTheEnd = wanted < 0.0 || wanted > 65535.0;
    const double deflection = std::min(1.0, std::abs(_target - kCentre) / kCentre);
    // At full deflection against the end stop this is 6 + 24 + 60 = 90 units.
    return kHoldingPower + kLoadPower * deflection + (againstTheEnd ? kStallPower : 0.0);
}

double VirtualServo::heatAt(double nowMs) const
{
    const double dt = std::max(0.0, nowMs - _since);
    // Splits the time into the move and the hold after it: a move that takes 200 ms, looked at
    // after 500 ms, heats for 200 ms at moving power and 300 ms at holding power.
    const double moving = std::min(dt, std::abs(_target - _position) / kSpeedPerMs);
    const double heat = approach(_heat, kMovingPower, moving);
    return approach(heat, holdingPower(), dt - moving);
}

void VirtualServo::advance(double nowMs)
{
    if (nowMs <= _since)
        return;
    // Heat comes first because heatAt() works out the length of the move from the old _position
    // and _since, which the next two lines overwrite.
    _heat = heatAt(nowMs);
    _position = positionAt(nowMs);
    _since = nowMs;
}

void VirtualServo::retarget(double nowMs)
{
    // The way covered so far belongs to the old target, so it is recorded before the new one is
    // set.
    advance(nowMs);
    if (_command && !_autoTravel)
        _target = outputFor(*_command);
}

void VirtualServo::commandPosition(int position, double nowMs)
{
    _command = position & 0xFFFF;
    retarget(nowMs); // a servo in auto travel mode is limp: it keeps the command but does not move
}

void VirtualServo::placeByHand(int position, double nowMs)
{
    advance(nowMs);
    _position = std::clamp(position, 0, 0xFFFF);
    _target = _position;
    // Tells an interactive auto travel capture to use this position instead of a made-up one.
    _handPlaced = true;
}

int VirtualServo::position(double nowMs) const { return clampInt(positionAt(nowMs), 0, 0xFFFF); }

bool VirtualServo::isMoving(double nowMs) const { return positionAt(nowMs) != _target; }

int VirtualServo::power(double nowMs) const
{
    return clampInt(isMoving(nowMs) ? kMovingPower : holdingPower(), 0, 255);
}

int VirtualServo::temperature(double nowMs) const
{
    return clampInt(kAmbientCelsius + heatAt(nowMs), 0, 0xFFFF);
}

int VirtualServo::voltage(double nowMs) const
{
    // 7400 mV at rest drops to 7100 mV while moving, at 150 units of power.
    return kSupplyMillivolts - kSagPerPowerUnit * power(nowMs);
}

// ---------------------------------------------------------------- the line

QByteArray VirtualServo::reply(int o, int hi, int lo) const
{
    return buildStatusFrame(_address, o, hi & 0xFF, lo & 0xFF);
}

QByteArray VirtualServo::replyValue(int o, int value) const
{
    // Two-byte values fill both data bytes, so 500 goes out as 1 and 244. A one-byte value sits in
    // the first data byte with 0 after it, so 40 goes out as 40 and 0.
    if (isTwoByteOrder(o) || isLiveOrder(o))
        return reply(o, (value >> 8) & 0xFF, value & 0xFF);
    return reply(o, value & 0xFF, 0);
}

// Order 6 names the order it is about in byte 5.
QByteArray VirtualServo::unsupported(int o) const { return reply(order::Unsupported, o, 0); }

std::optional<QByteArray> VirtualServo::receive(const QByteArray &frame, double nowMs)
{
    // The shortest frame handled below has 8 bytes, so the fixed byte positions read from here on
    // exist.
    if (frame.size() < 8)
        return std::nullopt;
    if (!_firmware.listening(nowMs))
        return std::nullopt; // restarting or erasing
    // Comes before the address check because update frames have their own in receiveFirmware(),
    // and a boot loader must not react to ordinary frames.
    if (_firmware.inBootLoader() || VirtualBootLoader::isFwupFrame(frame))
        return receiveFirmware(frame, nowMs);
    const int syncByte = byteAt(frame, 0);
    bool forMe = false;
    if (syncByte == sync::Position && frame.size() == 11) {
        const int id = byteAt(frame, 4);
        // Position frames carry only a servo ID, so servos that share an ID and differ in sub-ID
        // move together. ID 0 matches none.
        forMe = id != 0 && id == servoIdOf(_address);
    } else if ((syncByte == sync::Set || syncByte == sync::Get) && frame.size() == 8) {
        const int tag = byteAt(frame, 2), address = byteAt(frame, 3), o = byteAt(frame, 4);
        // Session frames carry their key in the tag byte and go to address 0, so every listening
        // servo takes them, whatever its own address.
        const bool isThisYou = syncByte == sync::Set && tag != 0 && address == 0 && o == order::IdAssignment;
        forMe = isThisYou || (tag == 0 && address == _address);
    }
    if (!forMe)
        return std::nullopt;

    if (_failureMode == FailureMode::ReplyOnlyOnRetry && syncByte != sync::Position) {
        // The first copy is not carried out at all. An identical repeat is, and it clears the
        // memory, so a third copy counts as a new request.
        if (frame != _lostRequest) {
            _lostRequest = frame;
            return std::nullopt;
        }
        _lostRequest.clear();
    }
    return withFailureMode(handle(frame, nowMs));
}

// A boot loader hears only update frames; it keeps the address the application had.
std::optional<QByteArray> VirtualServo::receiveFirmware(const QByteArray &frame, double nowMs)
{
    if (!VirtualBootLoader::isFwupFrame(frame) || byteAt(frame, 3) != _address)
        return std::nullopt;
    auto outcome = _firmware.receive(frame, _address, _productCode, nowMs);
    _replyDelayMs = outcome.replyDelayMs;
    switch (outcome.then) {
    case VirtualBootLoader::Then::EnterBootLoader:
        _baudRate = VirtualBootLoader::kBootLoaderBaudRate;
        _assignment.reset();
        _autoTravel.reset();
        break;
    case VirtualBootLoader::Then::StartApplication:
        // The new application starts with factory settings, address 1 included.
        _baudRate = VirtualBootLoader::kApplicationBaudRate;
        // Keeps the old version number when the boot loader reports none.
        _version = _firmware.installedVersion().value_or(_version);
        resetToDefaults();
        _address = 1;
        _command.reset();
        break;
    case VirtualBootLoader::Then::Nothing:
        break;
    }
    return outcome.reply;
}

std::optional<QByteArray> VirtualServo::withFailureMode(std::optional<QByteArray> answer)
{
    switch (_failureMode) {
    case FailureMode::NoReply:
        // The request has been carried out by now; only its answer is missing.
        return std::nullopt;
    case FailureMode::BadChecksum:
        if (answer)
            spoilChecksum(*answer);
        return answer;
    case FailureMode::AnswerWithPreviousStep: {
        if (!answer)
            return std::nullopt; // frames without a reply do not shift the stale answers
        // Each answer is held back by one request: the first gets silence, the second gets the
        // first one's answer, and so on.
        auto previous = std::move(_previousReply);
        _previousReply = std::move(answer);
        return previous;
    }
    case FailureMode::None:
    case FailureMode::ReplyOnlyOnRetry:
        break;
    }
    return answer;
}

std::optional<QByteArray> VirtualServo::handle(const QByteArray &frame, double nowMs)
{
    const int syncByte = byteAt(frame, 0);
    if (syncByte == sync::Position) {
        const int position = byteAt(frame, 6) * 256 + byteAt(frame, 7);
        commandPosition(position, nowMs);
        if (_hasFoc)
            _synchro.hearPosition(position);
        return std::nullopt;
    }
    const int o = byteAt(frame, 4), hi = byteAt(frame, 5), lo = byteAt(frame, 6);
    // Handled ahead of handleGet() because this read uses its data bytes as arguments, and
    // handleGet() does not receive them.
    if (syncByte == sync::Get && o == order::SynchroTable)
        return _hasFoc ? _synchro.chunkReply(_address, hi, lo) : std::optional<QByteArray>(unsupported(o));
    // A tag other than 0 is a session key. Nothing is answered here; the step is only noted, and
    // answerIsThisYou() builds the reply.
    if (byteAt(frame, 2) != 0) {
        handleIdAssignment(byteAt(frame, 2), hi, lo);
        return std::nullopt;
    }
    if (syncByte == sync::Get)
        return handleGet(o, nowMs);
    return handleSet(o, hi, lo, nowMs);
}

std::optional<QByteArray> VirtualServo::handleGet(int o, double nowMs)
{
    if (!supports(o))
        return unsupported(o);
    switch (o) {
    case order::ServoId: return replyValue(o, _address);
    case order::Version: return replyValue(o, _version);
    case order::Product: return replyValue(o, _productCode);
    case order::CurrentPosition:
        if (_pretendHandMoves && !_command) {
            // Interactive: nobody can move the free surface, so each look finds it somewhere else.
            advance(nowMs);
            _position = _target = _synchro.nextPretendHandPosition();
        }
        return replyValue(o, position(nowMs));
    case order::CurrentPower: return replyValue(o, power(nowMs));
    case order::CurrentTemperature: return replyValue(o, temperature(nowMs));
    case order::ServoVoltage: return replyValue(o, voltage(nowMs));
    default: break;
    }
    if (const auto v = parameter(o))
        return replyValue(o, *v);
    return unsupported(o); // commands have nothing to read
}

std::optional<QByteArray> VirtualServo::handleSet(int o, int hi, int lo, double nowMs)
{
    if (!supports(o) || isLiveOrder(o))
        return unsupported(o);
    const int wide = hi * 256 + lo;
    switch (o) {
    case order::ServoId:
        if (servoIdOf(hi) == 0)
            return unsupported(o);
        // The address changes before the reply is built, so the reply already carries the new one.
        _address = hi;
        return reply(o, hi, 0);
    case order::ParameterReset:
        if (wide != 1)
            return unsupported(o);
        resetToDefaults();
        _address = 1;
        _autoTravel.reset();
        // The last command survives the reset, but neutral, travel and direction may have changed,
        // so the surface moves to where the defaults put it.
        retarget(nowMs);
        return reply(o, 0, 1);
    case order::ParamWrite: {
        // Label 32 is also the one the synchro wizard saves everything with, so it saves the whole table.
        bool any = false;
        for (auto &[p, value] : _params) {
            if (wide == 32 || saveLabelOf(p) == wide) {
                value.saved = value.value;
                any = true;
            }
        }
        // A label that belongs to no stored parameter is refused, since nothing was saved.
        if (!any)
            return unsupported(o);
        return reply(o, hi, lo);
    }
    case order::AutoTravel:
        return handleAutoTravel(hi, nowMs);
    case order::IdAssignment:
        return unsupported(o); // only the session frames, with their key, mean something
    case order::SynchroClear:
        _synchro.clear();
        return reply(o, hi, 0);
    case order::FocLearning:
        // Stores what setLearning() returns, not the byte that was sent, and the reply reports
        // that.
        setParameter(o, _synchro.setLearning(hi));
        return replyValue(o, stored(o));
    default:
        break;
    }
    // A one-byte value arrives in the first data byte, so 40 and 0 mean 40, not 10240.
    const int value = isTwoByteOrder(o) ? wide : hi;
    setParameter(o, value);
    // These four enter outputFor(), so a standing command now leads to another position.
    if (o == order::Reverse || o == order::Neutral || o == order::TravelPlus || o == order::TravelMinus)
        retarget(nowMs);
    return replyValue(o, stored(o));
}

std::optional<QByteArray> VirtualServo::handleAutoTravel(int stage, double nowMs)
{
    const auto ack = [&] { return reply(order::AutoTravel, stage, 0); };
    if (stage == 0) {
        advance(nowMs);
        // Entering the mode again keeps the first snapshot, so a cancel goes back to the values
        // from before the whole session.
        if (!_autoTravel)
            _autoTravel = AutoTravel{stored(order::Neutral), stored(order::TravelPlus), stored(order::TravelMinus)};
        _target = _position; // limp, so the surface can be moved by hand
        _handPlaced = false;
        return ack();
    }
    if (stage == kAutoTravelCancel) {
        if (_autoTravel) {
            setParameter(order::Neutral, _autoTravel->neutral);
            setParameter(order::TravelPlus, _autoTravel->plusTravel);
            setParameter(order::TravelMinus, _autoTravel->minusTravel);
            // Must come before retarget(), which leaves the target alone while the mode is on.
            // Stage 3 below follows the same order.
            _autoTravel.reset();
            retarget(nowMs);
        }
        return ack();
    }
    if (stage < 1 || stage > 3)
        return unsupported(order::AutoTravel);
    if (!_autoTravel)
        return std::nullopt; // a capture outside the mode is not acknowledged
    if (_pretendHandMoves && !_handPlaced)
        placeByHand(stage == 1 ? kPretendNeutral : stage == 2 ? kPretendUpper : kPretendLower, nowMs);
    // Each placement serves one capture, so the next interactive stage makes up its own position
    // unless the surface is placed again.
    _handPlaced = false;
    const double here = positionAt(nowMs);
    if (stage == 1) {
        setParameter(order::Neutral, clampInt(here - kCentre, -32768, 32767));
    } else {
        // Travel is measured from the stored neutral, which stage 1 has set if it ran, and not
        // from the middle of the range.
        const double centre = kCentre + toSigned16(stored(order::Neutral));
        const double span = stage == 2 ? 32767.0 : 32768.0;
        setParameter(stage == 2 ? order::TravelPlus : order::TravelMinus,
                     clampInt(std::abs(here - centre) * 128.0 / span, 0, 0xFFFF));
    }
    if (stage == 3) {
        // The surface's range is known now: the servo finishes in 180-degree mode and holds again.
        setParameter(order::MotionAngle, 1);
        _autoTravel.reset();
        retarget(nowMs);
    }
    return ack();
}

void VirtualServo::handleIdAssignment(int key, int targetId, int step)
{
    if (step == 0) {
        // Step 0 opens a session and replaces an earlier one, even one with another key.
        _assignment = Assignment{key, targetId, subIdOf(_address), 0, false};
        return;
    }
    // Steps with another key or target ID are ignored, and so is everything after the address was
    // given, so one session cannot assign this servo twice.
    if (_assignment && _assignment->key == key && _assignment->targetId == targetId && !_assignment->assigned)
        _assignment->pendingStep = step;
}

std::optional<QByteArray> VirtualServo::answerIsThisYou(IsThisYouAnswer how)
{
    if (!_assignment || _assignment->pendingStep == 0)
        return std::nullopt;
    if (_failureMode == FailureMode::AnswerWithPreviousStep && how == IsThisYouAnswer::Correct)
        how = IsThisYouAnswer::PreviousStep;
    const int step = _assignment->pendingStep;
    int key = _assignment->key;
    int reportedStep = step;
    switch (how) {
    case IsThisYouAnswer::Correct:
        // The step that gets the correct answer becomes part of the address together with the
        // target ID. The wrong answers below change neither the address nor the pending step, so a
        // later call can still answer correctly.
        _address = makeAddress(_assignment->targetId, step);
        _assignment->assigned = true;
        _assignment->pendingStep = 0;
        break;
    case IsThisYouAnswer::PreviousStep:
        reportedStep = step - 1;
        break;
    case IsThisYouAnswer::OtherKey:
        // Gives a different key that is still between 1 and 255: 7 becomes 8, and 255 wraps to 1.
        key = key % 255 + 1;
        break;
    }
    QByteArray answer = buildStatusFrame(_address, order::IdAssignment, _assignment->targetId, reportedStep, key);
    // Checked after the switch, so a servo that stays silent here has still taken its new address.
    if (_failureMode == FailureMode::NoReply)
        return std::nullopt;
    if (_failureMode == FailureMode::BadChecksum)
        spoilChecksum(answer);
    return answer;
}

} // namespace zelk
