#pragma once

#include <QList>
#include <QString>
#include <optional>

namespace zelk {

// Well-known orders (byte 4 of a frame).
namespace order {
constexpr int ServoId = 3;
constexpr int Version = 4;
constexpr int Product = 5;
constexpr int Unsupported = 6;
constexpr int ParameterReset = 7;
constexpr int ParamWrite = 8;
constexpr int Reverse = 16;
constexpr int Neutral = 17;
constexpr int TravelPlus = 18;
constexpr int TravelMinus = 19;
constexpr int HoldingGain = 22;
constexpr int IntegerGain = 23;
constexpr int DampingGain = 24;
constexpr int BoostGain = 26;
constexpr int AlarmLevel = 27;
constexpr int AlarmDelay = 28;
constexpr int MotionAngle = 29;
constexpr int SlowStart = 30;
constexpr int StopMode = 31;
constexpr int CurrentPosition = 32;
constexpr int CurrentPower = 33;
constexpr int PwmMode = 36;
constexpr int InterpolateMode = 37;
constexpr int BeepSound = 39;
constexpr int CurrentTemperature = 40;
constexpr int ServoVoltage = 41;
constexpr int FocLearning = 42;
constexpr int IdAssignment = 45;
constexpr int AutoTravel = 46;
constexpr int CurrentKp = 176;
constexpr int CurrentKi = 177;
constexpr int NominalCurrent = 178;
constexpr int FocEnable = 179;
constexpr int CurrentLimit = 180;
constexpr int HallAdvance = 181;
constexpr int InjectionFrequency = 182;
constexpr int InjectionAmplitude = 183;
constexpr int PositionEstGain = 184;
constexpr int SpeedControl = 185;
constexpr int SpeedKp = 186;
constexpr int SpeedKi = 187;
constexpr int OutputTorqueControl = 188;
constexpr int OutputTorqueLimit = 189;
constexpr int VoltageLimit = 190;
constexpr int SynchroTable = 191;
constexpr int SynchroClear = 192;
} // namespace order

// The text a read delivers for a STATUS reply's value bytes (hi = byte 5, lo = byte 6).
QString decodeParameterValue(int order, int hi, int lo);

// Orders whose wire value is the shown value times 1000.
bool isX1000Order(int order);

// The PARAM_WRITE label that saves an order's group, when it has one.
std::optional<int> saveLabelOf(int order);

// One choice of a drop-down: label shown, value sent on the wire.
struct SelectChoice
{
    QString label;
    int value;
    bool operator==(const SelectChoice &) const = default;
};

// The fixed choices of the select-type orders (empty for other orders).
QList<SelectChoice> selectChoicesOf(int order);

} // namespace zelk
