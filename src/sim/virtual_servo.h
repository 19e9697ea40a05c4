#pragma once

#include "sim/virtual_boot_loader.h"
#include "sim/virtual_synchro.h"

#include <QByteArray>
#include <QList>
#include <QSet>

#include <map>
#include <optional>
#include <utility>

namespace zelk {

// Named ways a servo misbehaves, so the program's failure paths can be walked through.
enum class FailureMode {
    None,
    // Acts on every request, but its replies never come back.
    NoReply,
    // The first copy of each request is lost on the way in; the same request sent again is answered.
    ReplyOnlyOnRetry,
    // Replies carry a wrong checksum byte.
    BadChecksum,
    // Answers each request with its reply to the request before (none for the first); an IS THIS YOU
    // answer carries the previous step's number.
    AnswerWithPreviousStep,
};

// How a servo answers an IS THIS YOU step when a test makes it answer.
enum class IsThisYouAnswer {
    Correct,      // the step's key, target and number; the servo takes its new address
    PreviousStep, // the number of the step before (a stale duplicate); the servo stays where it is
    OtherKey,     // the key of another session; the servo stays where it is
};

// One simulated servo: address, identity, parameter table with a saved copy, motion and telemetry.
// It is a function of the frames it hears and of the time it is given (milliseconds on the bus's
// clock), so it can be driven without an event loop.
class VirtualServo
{
public:
    static constexpr int kDefaultBaudRate = 250000;
    static constexpr int kCentre = 32768;
    // A full sweep of the position range takes about half a second.
    static constexpr double kSpeedPerMs = 65536.0 / 500.0;

    VirtualServo(int address, int productCode, int version, bool hasFoc);

    int address() const { return _address; }
    void setAddress(int address) { _address = address & 0xFF; }
    int productCode() const { return _productCode; }
    int version() const { return _version; }
    bool hasFoc() const { return _hasFoc; }
    // The rate the servo listens and answers at.
    int baudRate() const { return _baudRate; }
    void setBaudRate(int baudRate) { _baudRate = baudRate; }
    // Servos of one control surface share a surface number; IS THIS YOU answers come from the
    // surface the user moves.
    int surface() const { return _surface; }
    void setSurface(int surface) { _surface = surface; }
    FailureMode failureMode() const { return _failureMode; }
    void setFailureMode(FailureMode mode) { _failureMode = mode; }

    // ---- parameters, in their wire form: 16 bits for the 2-byte orders, 8 bits for the others ----
    // Factory value of a stored parameter of the catalogue; none for live values and commands.
    static std::optional<int> defaultValueOf(int order);
    bool supports(int order) const { return _supported.contains(order); }
    // Adding an order without a stored value gives it the value 0.
    void setSupported(int order, bool supported);
    QSet<int> supportedOrders() const { return _supported; }
    std::optional<int> parameter(int order) const;
    void setParameter(int order, int value);
    std::optional<int> savedParameter(int order) const;
    // Puts a working value and its saved copy back as they were (a bench servo kept between runs).
    void restoreParameter(int order, int value, int saved);
    // The orders that hold a stored value.
    QList<int> storedOrders() const;
    // The firmware version the application reports (a servo brought back after an update).
    void setVersion(int version) { _version = version & 0xFFFF; }
    // Switches the servo off and on: the saved copy becomes the working table again.
    void powerCycle(double nowMs);
    // Starts in its boot loader at 500 kbps, as after an update that was cut off.
    void waitInBootLoader();

    // ---- motion and telemetry ----
    // A position command (0..65535, 32768 = centre) as the servo receives it; neutral, travel and
    // direction decide where the output goes.
    void commandPosition(int position, double nowMs);
    // The surface moved by hand: the output is at the position now and stays there.
    void placeByHand(int position, double nowMs);
    int position(double nowMs) const;
    int targetPosition() const { return static_cast<int>(_target); }
    bool isMoving(double nowMs) const;
    // Power 0..255, temperature in degrees Celsius, voltage in millivolts.
    int power(double nowMs) const;
    int temperature(double nowMs) const;
    int voltage(double nowMs) const;
    bool inAutoTravel() const { return _autoTravel.has_value(); }
    // Interactive use: captures of auto travel find the surface at made-up hand positions when no
    // hand position was placed since the previous stage.
    void setPretendHandMoves(bool pretend) { _pretendHandMoves = pretend; }

    // ---- the line ----
    // Handles one verified frame heard on the bus; gives the reply this servo sends, if any.
    // Frames for other addresses are ignored; position commands reach every Sub ID of the ID.
    std::optional<QByteArray> receive(const QByteArray &frame, double nowMs);

    // ---- synchro learning and its table (FOC servos only) ----
    VirtualSynchro &synchro() { return _synchro; }
    const VirtualSynchro &synchro() const { return _synchro; }

    // ---- firmware: the application's update REQUEST and the boot loader behind it ----
    VirtualBootLoader &firmware() { return _firmware; }
    const VirtualBootLoader &firmware() const { return _firmware; }
    bool inBootLoader() const { return _firmware.inBootLoader(); }
    // Time the servo spent on the last frame before its reply could leave (erasing flash); read once.
    double takeReplyDelayMs() { return std::exchange(_replyDelayMs, 0.0); }

    // IS THIS YOU: the step this servo heard and has not answered yet (0 = none).
    int pendingIsThisYouStep() const { return _assignment ? _assignment->pendingStep : 0; }
    int isThisYouKey() const { return _assignment ? _assignment->key : 0; }
    // The Sub ID the servo had when the session started; surfaces answer in this order.
    int isThisYouStartSubId() const { return _assignment ? _assignment->subIdAtStart : 0; }
    // The surface was moved: answers the pending step. None when there is no step to answer or the
    // failure mode swallows the answer.
    std::optional<QByteArray> answerIsThisYou(IsThisYouAnswer how = IsThisYouAnswer::Correct);

private:
    struct Stored
    {
        int value = 0;
        int saved = 0;
    };
    struct Assignment
    {
        int key = 0;
        int targetId = 0;
        int subIdAtStart = 1;
        int pendingStep = 0;
        bool assigned = false;
    };
    struct AutoTravel
    {
        int neutral = 0;
        int plusTravel = 0;
        int minusTravel = 0;
    };

    std::optional<QByteArray> receiveFirmware(const QByteArray &frame, double nowMs);
    std::optional<QByteArray> handle(const QByteArray &frame, double nowMs);
    std::optional<QByteArray> handleGet(int order, double nowMs);
    std::optional<QByteArray> handleSet(int order, int hi, int lo, double nowMs);
    std::optional<QByteArray> handleAutoTravel(int stage, double nowMs);
    void handleIdAssignment(int key, int targetId, int step);
    std::optional<QByteArray> withFailureMode(std::optional<QByteArray> reply);

    QByteArray reply(int order, int hi, int lo) const;
    QByteArray replyValue(int order, int value) const;
    QByteArray unsupported(int order) const;
    int stored(int order) const;
    void resetToDefaults();
    void retarget(double nowMs);
    double outputFor(int command) const;
    // Brings position and heat up to the given time.
    void advance(double nowMs);
    double positionAt(double nowMs) const;
    double heatAt(double nowMs) const;
    double holdingPower() const;

    int _address;
    int _productCode;
    int _version;
    bool _hasFoc;
    int _baudRate = kDefaultBaudRate;
    int _surface = 0;
    FailureMode _failureMode = FailureMode::None;

    std::map<int, Stored> _params;
    QSet<int> _supported;

    // Motion: the output moves from _position (at _since) towards _target at kSpeedPerMs.
    double _position = kCentre;
    double _target = kCentre;
    double _since = 0.0;
    double _heat = 0.0; // degrees above ambient at _since
    std::optional<int> _command; // last position command; none = the servo holds nothing
    bool _handPlaced = false;
    bool _pretendHandMoves = false;

    std::optional<Assignment> _assignment;
    std::optional<AutoTravel> _autoTravel;

    VirtualBootLoader _firmware;
    double _replyDelayMs = 0.0;
    VirtualSynchro _synchro;

    QByteArray _lostRequest;  // ReplyOnlyOnRetry: the request whose first copy was lost
    std::optional<QByteArray> _previousReply; // AnswerWithPreviousStep
};

} // namespace zelk
