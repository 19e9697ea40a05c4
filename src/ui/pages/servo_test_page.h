#pragma once

#include "hub/broadcast_stream.h"
#include "link/frame_schedule.h"
#include "link/serial_port.h"
#include "pages/tab_page.h"
#include "telemetry/telemetry_recording.h"

#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QLabel;

namespace zelk {

class MetallicServoJoystick;
class PacedTimer;
class TelemetryLineGraph;
class ZelkOutlineButton;
class ZelkTextField;

// Where the SERVO TEST pages of one window keep the last recording, so that leaving the tab (which
// destroys the page) stops a recording without losing it. One recording at a time.
struct TelemetryRecordingShelf
{
    std::shared_ptr<TelemetryRecording> last;
    QDateTime startedAt;
};

// What the hub hands the SERVO TEST page besides the port: where to keep the last position sent,
// and the telemetry streams (any may be null in tests).
struct ServoTestOps
{
    std::function<void(int)> updateServoPosition;
    BroadcastStream<int> *currentPositionStream = nullptr;
    BroadcastStream<int> *currentPowerStream = nullptr;
    BroadcastStream<int> *currentTemperatureStream = nullptr;
    BroadcastStream<int> *servoVoltageStream = nullptr;
    // The window's message bar (may be empty in tests).
    ShowMessage showMessage;
    // Asks where to save a recording; an empty answer means cancelled. Empty: the platform's dialog.
    std::function<QString(QWidget *parent, const QString &suggestedPath)> chooseCsvFile;
    // Shared by the pages of one window; the page makes its own when none is given.
    std::shared_ptr<TelemetryRecordingShelf> recordings;
    TelemetryRecordingLimits recordingLimits;
};

// SERVO TEST: moves one servo by joystick or by automatic motions, writing its own position commands
// and telemetry polls straight to the port, and shows what the servo reports.
class CommunicationPage : public TabPage
{
    Q_OBJECT

public:
    static constexpr int kPositionPeriodMs = 14;
    static constexpr int kPollSpacingMs = kPositionPeriodMs / 3;
    static constexpr int kSlowPollPeriodMs = 250;
    static constexpr int kHistoryLength = 60;
    static constexpr double kKnobTravel = 58.0;

    explicit CommunicationPage(ServoTestOps ops, QWidget *parent = nullptr);
    ~CommunicationPage() override;

    // Command position (-1 ... +1) and swing range (percent) as the 16-bit position value.
    static int _convertTo16bit(double commandPosition, double swingRange);
    // Appends a value, keeping at most the last 60.
    static void _pushHistory(QList<double> &history, double value);
    static QString voltageText(int millivolts);

    // ---- state, for the window's tests ----
    double commandPosition() const { return _commandPosition; }
    double knobOffset() const { return _knobOffset; }
    double swingRange() const { return _swingRange; }
    bool centerSpring() const { return _centerSpring; }
    bool motionRunning() const { return _motionRunning; }
    int motionGeneration() const { return _motionGeneration; }
    bool isStreaming() const;
    int currentPosition() const { return _currentPosition; }
    int currentPower() const { return _currentPower; }
    int temperature() const { return _temperature; }
    int servoVoltage() const { return _servoVoltage; }
    const QList<double> &positionHistory() const { return _positionHistory; }
    const QList<double> &powerHistory() const { return _powerHistory; }

    MetallicServoJoystick *joystick() const { return _joystick; }
    TelemetryLineGraph *positionGraph() const { return _positionGraph; }
    TelemetryLineGraph *powerGraph() const { return _powerGraph; }
    ZelkTextField *swingRangeField() const { return _swingField; }
    bool isRecording() const { return _recordingActive; }
    // A CSV save is being written on its worker thread.
    bool isSavingCsv() const { return _saving; }
    // The tab was left: the streams end now and start no more.
    void leave() override;
    // The recording running now or the last one (also one kept from an earlier page), or null.
    std::shared_ptr<const TelemetryRecording> recording() const { return _shelf->last; }
    QLabel *recordingStatus() const { return _recordingStatus; }
    // Says why nothing is sent while another run holds the bus; hidden otherwise.
    QLabel *busPausedLabel() const { return _busPausedLabel; }
    // Replaces the save dialog (tests, automation).
    void setCsvFileChooser(std::function<QString(QWidget *, const QString &)> chooser)
    {
        _ops.chooseCsvFile = std::move(chooser);
    }
    // The button showing this label (English or Japanese as shown), or null.
    ZelkOutlineButton *button(const QString &label) const;

protected:
    void hubViewChanged(const HubView &previous, bool first) override;

private:
    // ---- inputs ----
    bool _busy() const { return _busyOf(hubView()); }
    static bool _busyOf(const HubView &view);
    static bool _hasPortIn(const HubView &view);
    void _showBusPaused();
    SerialPort *_openPort() const;

    // ---- sending ----
    void _ensureSendTimersRunning();
    void _startA4Timer();
    void _startPositionStream(bool firstNow);
    void _stopPositionStream();
    void _startSlowTelemetryTimer();
    void _stopStreams();
    // The schedule of the current port (the streams move when the port changes), or null.
    std::shared_ptr<FrameSchedule> _streamSchedule();
    // Brings the streams in line with the port, the busy state and the selected address.
    void _refreshStreams();
    void _setCommandPosition(double position);
    void _publishPosition();
    ScheduledFrame _positionFrame() const;
    ScheduledFrame _getFrame(int order) const;

    // ---- motions ----
    void _stopMotionOnly();
    void _stopAll();
    void _neutralHold();
    void _beginMotion();
    void _startStep();
    void _startSweep(int seconds);
    void _startSineSweep();
    void _startBusy();
    QCoro::Task<> _runBusy(int token);
    QCoro::Task<bool> _waitWithCheck(int ms, int token);
    bool _busyMayContinue(int token) const;

    // ---- joystick ----
    void _onJoystickPress();
    void _onJoystickDrag(double x);
    void _onJoystickRelease();
    void _toggleCenterSpring();
    void _setKnobOffset(double offset);

    // ---- swing range and telemetry ----
    void _onSwingRangeChanged(const QString &text);
    void _onPosition(int value);
    void _onPower(int value);
    void _onTemperature(int value);
    void _onVoltage(int value);
    void _retranslate();

    // ---- recording ----
    void _toggleRecording();
    void _startRecording();
    // Ends the recording, keeping what it holds; the message (if any) goes to the message bar.
    void _stopRecording(const QString &message = {});
    // atMs: when the value was sent or received, on the project's clock (default: now).
    void _record(TelemetryRecording::Channel channel, int value, std::optional<double> atMs = std::nullopt);
    quint32 _recordingTimeMs(std::optional<double> atMs = std::nullopt) const;
    void _onRecordingClock();
    void _updateRecordingTexts();
    void _saveCsv();
    void _openPlot();
    void _message(const QString &message);

    ServoTestOps _ops;
    // The port of the latest view; guarded, since the hub owns it.
    QPointer<SerialPort> _port;
    std::vector<Subscription> _subscriptions;

    // Joystick and motion state.
    double _knobOffset = 0.0;
    bool _motionRunning = false;
    bool _centerSpring = true;
    double _swingRange = 100.0;
    double _commandPosition = 0.0;
    int _motionGeneration = 0;

    // The motion timer runs here; the position stream (a command and its two polls every 14 ms)
    // and the slow poll run on the port's schedule, as long as they are active.
    std::unique_ptr<PacedTimer> _motionTimer;
    bool _left = false;
    bool _positionActive = false;
    bool _slowActive = false;
    QPointer<SerialPort> _streamPort;
    std::weak_ptr<FrameSchedule> _schedule;
    int _positionStream = 0;
    int _slowStream = 0;
    bool _slowPollToggle = false;

    // Motion progress.
    int _stepIndex = 0;
    int _sweepIndex = 0;
    int _sweepSteps = 1;
    bool _sweepUp = true;
    double _sineTimeMs = 0.0;

    // Telemetry.
    int _currentPosition = 32767;
    int _currentPower = 0;
    int _temperature = 0;
    int _servoVoltage = 0;
    QList<double> _positionHistory;
    QList<double> _powerHistory;

    // Widgets.
    QLabel *_joystickTitle = nullptr;
    MetallicServoJoystick *_joystick = nullptr;
    ZelkOutlineButton *_springButton = nullptr;
    QLabel *_motionTitle = nullptr;
    QLabel *_swingLabel = nullptr;
    ZelkTextField *_swingField = nullptr;
    std::vector<std::pair<ZelkOutlineButton *, int>> _motionButtons; // button, index into the motion texts
    QLabel *_telemetryTitle = nullptr;
    QLabel *_positionLabel = nullptr;
    QLabel *_positionValue = nullptr;
    TelemetryLineGraph *_positionGraph = nullptr;
    QLabel *_powerLabel = nullptr;
    QLabel *_powerValue = nullptr;
    TelemetryLineGraph *_powerGraph = nullptr;
    QLabel *_temperatureLabel = nullptr;
    QLabel *_temperatureValue = nullptr;
    QLabel *_voltageLabel = nullptr;
    QLabel *_voltageValue = nullptr;

    // Recording.
    std::shared_ptr<TelemetryRecordingShelf> _shelf;
    bool _recordingActive = false;
    double _recordingStartMs = 0.0;
    QTimer _recordingClock; // refreshes the elapsed time and enforces the duration limit
    bool _saving = false;
    std::function<int()> _saveProgress; // percent written of the save under way
    QTimer _saveClock;                  // shows the save's progress
    QLabel *_recordingTitle = nullptr;
    ZelkOutlineButton *_recordButton = nullptr;
    ZelkOutlineButton *_saveButton = nullptr;
    ZelkOutlineButton *_plotButton = nullptr;
    QLabel *_recordingStatus = nullptr;
    QLabel *_busPausedLabel = nullptr;
};

} // namespace zelk
