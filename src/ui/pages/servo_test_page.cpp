/*
 * Moves a servo by joystick or preset motion while polling, graphing and optionally recording its
 * telemetry. Joystick handlers, motion ticks and the busy coroutine all write _commandPosition,
 * which _publishPosition turns into frame 0 of a stream run by the port's FrameSchedule.
 * _positionActive and _slowActive say which streams are wanted and the stream ids say which exist,
 * so one wanted without a port is started later by _refreshStreams. hubViewChanged supplies the
 * port, so nothing is sent before it has run. Telemetry returns through subscriptions that update
 * the widgets and feed _record.
 */
#include "pages/servo_test_page.h"

#include "async/clock.h"
#include "async/thread_priority.h"
#include "catalog/parameter_catalog.h"
#include "link/serial_port.h"
#include "log.h"
#include "protocol/address.h"
#include "protocol/frames.h"
#include "telemetry_plot_dialog.h"
#include "widgets/servo_joystick.h"
#include "widgets/telemetry_line_graph.h"
#include "widgets/zelk_button.h"
#include "widgets/zelk_outline.h"
#include "widgets/zelk_textfield.h"
#include "widgets/zelk_outlined_column.h"
#include "widgets/zelk_label.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include <atomic>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace zelk {

// ---------------------------------------------------------------- paced timer

// The motion timer: its ticks fall on a fixed grid (start + n x period on the scaled clock), so the
// command position neither drifts nor bunches up: a late tick does not push the later ones back, and
// slots that passed while the loop was held up are skipped rather than sent in a burst. The frames
// themselves go out on the link's schedule, which only ever carries the latest command position.
class PacedTimer
{
public:
    // The callback is stored once and runs inside _fire, which reads members again after it
    // returns, so a tick must not destroy its own PacedTimer.
    explicit PacedTimer(std::function<void()> tick) : _tick(std::move(tick))
    {
        // Single shot, because _arm computes a fresh delay to the next grid slot after each tick;
        // a repeating timer would carry its own lateness along.
        _timer.setSingleShot(true);
        _timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&_timer, &QTimer::timeout, [this] { _fire(); });
    }

    // The first tick firstDelayMs from now, then one every periodMs (nominal milliseconds).
    void start(double firstDelayMs, double periodMs)
    {
        // A new generation tells a _fire that is still running its tick that the timer was
        // restarted, so it does not arm a second time over this start.
        ++_generation;
        _period = periodMs;
        // The grid's origin. Slot n is due at _firstDue + n x _period, and periodMs must be above
        // zero because _arm divides by it.
        _firstDue = Clock::nowMs() + firstDelayMs;
        _next = 0;
        _active = true;
        _arm();
    }
    void stop()
    {
        // Stopping the QTimer alone would not be enough when stop() is called from inside a tick,
        // since _fire would arm it again on return.
        ++_generation;
        _active = false;
        _timer.stop();
    }
    bool isActive() const { return _active; }

private:
    double _dueOf(qint64 slot) const { return _firstDue + static_cast<double>(slot) * _period; }

    void _arm()
    {
        const double now = Clock::nowMs();
        // The half millisecond tolerates rounding, so a slot that is only just due still fires.
        // Example with period 500 and first slot at 1000: if slot 1 (1500) is handled at 2100,
        // ceil(1100 / 500) gives slot 3, due at 2500, and slots 1 and 2 are dropped.
        if (_dueOf(_next) < now - 0.5)
            _next = static_cast<qint64>(std::ceil((now - _firstDue) / _period)); // skip, do not catch up
        // Due times are in nominal milliseconds, while QTimer waits in real ones, so the
        // difference is scaled. A slot already slightly past gives a negative delay, which the
        // next line raises to zero.
        const double realDelay = (_dueOf(_next) - now) * Clock::timeScale();
        _timer.start(std::chrono::milliseconds(std::max<qint64>(0, std::llround(realDelay))));
    }

    void _fire()
    {
        const quint64 generation = _generation;
        // Advanced before the tick, so that a start() made inside the tick can set _next back to 0
        // without this step spoiling it.
        ++_next;
        _tick();
        // The tick may have stopped or restarted this timer (or ended its page's interest in it).
        if (generation == _generation && _active)
            _arm();
    }

    std::function<void()> _tick;
    QTimer _timer;
    quint64 _generation = 0;
    double _period = 1.0;
    double _firstDue = 0.0;
    qint64 _next = 0;
    bool _active = false;
};

// ---------------------------------------------------------------- texts and small pieces

namespace {

struct Text
{
    const char *english;
    const char *japanese;
};

enum class Motion { Step, Quick, Slow, Sine, Busy, Stop };

// The order must match the actions array in the constructor. Each button keeps its index into this
// table, which _retranslate uses to relabel it.
const Text kMotionTexts[] = {
    {"STEP", "ステップ"}, {"QUICK", "クイック"}, {"SLOW", "スロー"},
    {"SINE WAVE", "正弦波"}, {"BUSY", "ビジー"},  {"STOP", "ストップ"},
};

const Text kJoystickTitle{"Joystick", "ジョイスティック"};
const Text kSpringOn{"CENTER SPRING : ON", "センタースプリング : ON"};
const Text kSpringOff{"CENTER SPRING : OFF", "センタースプリング : OFF"};
const Text kMotionTitle{"Auto Motion", "オート動作"};
const Text kSwingRange{"Swing Range", "スイング幅"};
const Text kTelemetryTitle{"Telemetry", "テレメトリ"};
const Text kCurrentPosition{"Current Position", "現在位置"};
const Text kCurrentPower{"Current Power", "現在パワー"};
const Text kServoTemperature{"Servo Temperature", "サーボ温度"};
const Text kServoVoltage{"Servo Voltage", "サーボ電圧"};
const Text kRecordingTitle{"Recording", "記録"};
const Text kRecord{"RECORD", "記録開始"};
const Text kStopRecording{"STOP RECORDING", "記録停止"};
const Text kSaveCsv{"SAVE CSV...", "CSV保存..."};
const Text kPlot{"PLOT", "グラフ"};
const Text kNotRecording{"Not recording", "記録なし"};
const Text kRecordingNow{"● REC", "● 記録中"};
const Text kRecorded{"Recorded", "記録済み"};
const Text kValues{"values", "件"};
const Text kLimitReached{"Recording stopped: it reached its limit. What was recorded is kept.",
                         "記録が上限に達したため停止しました。記録した内容は残っています。"};
const Text kDisconnectedWhileRecording{"Recording stopped: the port was disconnected.",
                                       "ポートが切断されたため記録を停止しました。"};
const Text kOutOfMemory{"Recording stopped: not enough memory.", "メモリが足りないため記録を停止しました。"};
const Text kNothingRecorded{"Nothing has been recorded yet.", "まだ記録がありません。"};
const Text kSaveTitle{"Save recording as CSV", "記録をCSVで保存"};
const Text kSaved{"Saved ", "保存しました: "};
const Text kCouldNotSave{"Could not save the CSV file: ", "CSVファイルを保存できませんでした: "};
const Text kSaving{"Saving CSV...", "CSV保存中..."};
const Text kStillSaving{"The CSV file is still being saved.", "CSVファイルを保存中です。"};

// For texts outside _retranslate. The language is chosen at the time of the call, so a message
// already shown keeps the language it was made in.
QString pick(const TabPage *page, const Text &text)
{
    return page->_help(QString::fromUtf8(text.english), QString::fromUtf8(text.japanese));
}

constexpr int kRecordingButtonWidth = 132;
constexpr int kRecordingClockMs = 200;

// "mm:ss", or "h:mm:ss" from an hour on.
QString elapsedText(quint32 ms)
{
    // Part seconds are cut off, not rounded: 65900 ms gives 01:05, and 3725000 ms gives 1:02:05.
    const quint32 s = ms / 1000;
    const auto two = [](quint32 v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); };
    if (s >= 3600)
        return QString::number(s / 3600) + u':' + two(s / 60 % 60) + u':' + two(s % 60);
    return two(s / 60) + u':' + two(s % 60);
}

// These become frames 1 and 2 of the position stream, behind the command in frame 0.
// _startPositionStream and _refreshStreams both rely on this order.
const int kFastPollOrders[] = {order::CurrentPosition, order::CurrentPower};
// Position per STEP tick. With four entries of 500 ms each, one full cycle takes two seconds and
// passes the centre twice.
const double kStepTable[] = {-1.0, 0.0, 1.0, 0.0};
// One full turn in 3000 ms: at 750 ms the angle is pi / 2 and the sine reaches 1.
constexpr double kSineOmegaPerMs = 2 * std::numbers::pi / 3000.0;
constexpr int kStepPeriodMs = 500;

} // namespace

// ---------------------------------------------------------------- construction

CommunicationPage::CommunicationPage(ServoTestOps ops, QWidget *parent) : TabPage(parent), _ops(std::move(ops))
{
    setObjectName(QStringLiteral("servoTestPage"));
    // An idle timer, so _stopMotionOnly can call stop() without a null check before any motion has
    // been started.
    _motionTimer = std::make_unique<PacedTimer>([] {});

    // Joystick column.
    auto *joystickColumn = new QVBoxLayout;
    joystickColumn->setSpacing(16);
    _joystickTitle = makeLabel(18, true, 1.0);
    _joystick = new MetallicServoJoystick;
    _springButton = new ZelkOutlineButton(QString(), [this] { _toggleCenterSpring(); }, 200);
    joystickColumn->addWidget(_joystickTitle, 0, Qt::AlignHCenter);
    joystickColumn->addWidget(_joystick, 0, Qt::AlignHCenter);
    joystickColumn->addWidget(_springButton, 0, Qt::AlignHCenter);
    joystickColumn->addStretch(1);
    connect(_joystick, &MetallicServoJoystick::dragStarted, this, &CommunicationPage::_onJoystickPress);
    connect(_joystick, &MetallicServoJoystick::dragUpdated, this, &CommunicationPage::_onJoystickDrag);
    connect(_joystick, &MetallicServoJoystick::dragEnded, this, &CommunicationPage::_onJoystickRelease);
    // A cancelled drag is handled as a release; otherwise the knob and the command would stay off
    // centre even with the spring on.
    connect(_joystick, &MetallicServoJoystick::dragCancelled, this, &CommunicationPage::_onJoystickRelease);

    // Auto Motion column.
    auto *motionColumn = new QVBoxLayout;
    motionColumn->setSpacing(10);
    _motionTitle = makeLabel(18, true, 1.0);
    motionColumn->addWidget(_motionTitle, 0, Qt::AlignHCenter);
    motionColumn->addSpacing(6);
    auto *swingRow = new QHBoxLayout;
    swingRow->setSpacing(0);
    _swingLabel = makeLabel(13, false, 0.85);
    _swingField = new ZelkTextField(QStringLiteral("100"), [this](const QString &t) { _onSwingRangeChanged(t); }, 80);
    swingRow->addWidget(_swingLabel);
    swingRow->addWidget(_swingField);
    motionColumn->addLayout(swingRow);
    motionColumn->addSpacing(6);
    // One action per entry of kMotionTexts, in the same order. The sweeps take their seconds per
    // direction: 1 for QUICK and 10 for SLOW.
    const std::function<void()> actions[] = {
        [this] { _startStep(); },      [this] { _startSweep(1); }, [this] { _startSweep(10); },
        [this] { _startSineSweep(); }, [this] { _startBusy(); },   [this] { _neutralHold(); },
    };
    for (int i = 0; i < static_cast<int>(std::size(kMotionTexts)); ++i) {
        // The English label is only a start value; _retranslate at the end of the constructor puts
        // in the current language.
        auto *button = new ZelkOutlineButton(QString::fromUtf8(kMotionTexts[i].english), actions[i], 200);
        _motionButtons.emplace_back(button, i);
        motionColumn->addWidget(button, 0, Qt::AlignHCenter);
    }
    // Why nothing is sent while another run holds the bus.
    _busPausedLabel = makeLabel(12, false, 1.0);
    _busPausedLabel->setObjectName(QStringLiteral("busPausedLabel"));
    _busPausedLabel->setWordWrap(true);
    _busPausedLabel->setFixedWidth(200);
    _busPausedLabel->setStyleSheet(QStringLiteral("color: #FFD54F;"));
    _busPausedLabel->hide();
    motionColumn->addSpacing(6);
    motionColumn->addWidget(_busPausedLabel, 0, Qt::AlignHCenter);
    motionColumn->addStretch(1);

    // Telemetry panel.
    auto *telemetryColumn = new QVBoxLayout;
    telemetryColumn->setSpacing(16);
    _telemetryTitle = makeLabel(18, true, 1.0);
    telemetryColumn->addWidget(_telemetryTitle, 0, Qt::AlignHCenter);
    auto *boxes = new QHBoxLayout;
    boxes->setSpacing(12);
    auto *box1 = new ZelkOutlinedColumn(QMargins(16, 16, 16, 16), 4);
    box1->setFixedWidth(220);
    _positionLabel = makeLabel(12, false, 0.6);
    _positionValue = makeLabel(20, true, 1.0);
    // The graph's fixed scale covers the full 16-bit position range, the same range
    // _convertTo16bit produces.
    _positionGraph = new TelemetryLineGraph(0, 65535);
    _powerLabel = makeLabel(12, false, 0.6);
    _powerValue = makeLabel(20, true, 1.0);
    _powerGraph = new TelemetryLineGraph(0, 255);
    box1->column()->addWidget(_positionLabel);
    box1->column()->addWidget(_positionValue);
    box1->column()->addWidget(_positionGraph);
    box1->column()->addSpacing(12);
    box1->column()->addWidget(_powerLabel);
    box1->column()->addWidget(_powerValue);
    box1->column()->addWidget(_powerGraph);
    auto *box2 = new ZelkOutlinedColumn(QMargins(16, 16, 16, 16), 4);
    box2->setFixedWidth(180);
    _temperatureLabel = makeLabel(12, false, 0.6);
    _temperatureValue = makeLabel(20, true, 1.0);
    _voltageLabel = makeLabel(12, false, 0.6);
    _voltageValue = makeLabel(20, true, 1.0);
    box2->column()->addWidget(_temperatureLabel);
    box2->column()->addWidget(_temperatureValue);
    box2->column()->addSpacing(12);
    box2->column()->addWidget(_voltageLabel);
    box2->column()->addWidget(_voltageValue);
    box2->column()->addStretch(1);
    boxes->addWidget(box1, 0, Qt::AlignTop);
    boxes->addWidget(box2, 0, Qt::AlignTop);
    telemetryColumn->addLayout(boxes);

    // Recording: below the live values it keeps.
    _shelf = _ops.recordings ? _ops.recordings : std::make_shared<TelemetryRecordingShelf>();
    auto *recordingColumn = new QVBoxLayout;
    recordingColumn->setSpacing(8);
    _recordingTitle = makeLabel(14, true, 0.9);
    recordingColumn->addWidget(_recordingTitle);
    auto *recordingButtons = new QHBoxLayout;
    recordingButtons->setSpacing(10);
    _recordButton = new ZelkOutlineButton(QString(), [this] { _toggleRecording(); }, kRecordingButtonWidth);
    _saveButton = new ZelkOutlineButton(QString(), [this] { _saveCsv(); }, kRecordingButtonWidth);
    _plotButton = new ZelkOutlineButton(QString(), [this] { _openPlot(); }, kRecordingButtonWidth);
    recordingButtons->addWidget(_recordButton);
    recordingButtons->addWidget(_saveButton);
    recordingButtons->addWidget(_plotButton);
    recordingButtons->addStretch(1);
    recordingColumn->addLayout(recordingButtons);
    _recordingStatus = makeLabel(12, false, 0.75);
    _recordingStatus->setObjectName(QStringLiteral("recordingStatus"));
    recordingColumn->addWidget(_recordingStatus);
    telemetryColumn->addLayout(recordingColumn);
    telemetryColumn->addStretch(1);
    _recordingClock.setInterval(kRecordingClockMs);
    connect(&_recordingClock, &QTimer::timeout, this, &CommunicationPage::_onRecordingClock);
    // A clock separate from the recording one, because a save can run while nothing is being
    // recorded and its percentage still has to be refreshed.
    _saveClock.setInterval(kRecordingClockMs);
    connect(&_saveClock, &QTimer::timeout, this, &CommunicationPage::_updateRecordingTexts);

    auto *root = new QHBoxLayout(this);
    root->setContentsMargins(0, 28, 0, 16);
    root->setSpacing(0);
    root->addStretch(1);
    root->addLayout(joystickColumn);
    root->addStretch(1);
    root->addLayout(motionColumn);
    root->addStretch(1);
    root->addLayout(telemetryColumn);
    root->addStretch(1);

    _positionValue->setText(QString::number(_currentPosition));
    _powerValue->setText(QString::number(_currentPower));
    _temperatureValue->setText(QString::number(_temperature) + QStringLiteral(" ℃"));
    _voltageValue->setText(voltageText(_servoVoltage));

    // A stream may be absent, in which case its label simply keeps the start value. The
    // subscriptions are held as members so that the destructor can end them before the page is
    // torn down.
    if (_ops.currentPositionStream)
        _subscriptions.push_back(_ops.currentPositionStream->listen([this](const int &v) { _onPosition(v); }));
    if (_ops.currentPowerStream)
        _subscriptions.push_back(_ops.currentPowerStream->listen([this](const int &v) { _onPower(v); }));
    if (_ops.currentTemperatureStream)
        _subscriptions.push_back(_ops.currentTemperatureStream->listen([this](const int &v) { _onTemperature(v); }));
    if (_ops.servoVoltageStream)
        _subscriptions.push_back(_ops.servoVoltageStream->listen([this](const int &v) { _onVoltage(v); }));

    _retranslate();
    // There is no port yet, so this only marks the slow poll as wanted; the first hubViewChanged
    // then starts it through _refreshStreams.
    _startSlowTelemetryTimer();
}

CommunicationPage::~CommunicationPage()
{
    // The joystick ends a held gesture when it is torn down with the page; this part of the page
    // is gone by then.
    _joystick->disconnect(this);
    // Ended before the streams are stopped, so that no late telemetry value is delivered to
    // widgets that are about to go.
    _subscriptions.clear();
    _stopAll();
    // Leaving the tab ends a recording; the shelf keeps it for the next page.
    _recordingActive = false;
    _recordingClock.stop();
}

// Looks a button up by the label it shows now, so the result depends on the language and on
// toggled states such as RECORD and STOP RECORDING. Gives nullptr when no label matches.
ZelkOutlineButton *CommunicationPage::button(const QString &label) const
{
    if (_springButton->label() == label)
        return _springButton;
    for (ZelkOutlineButton *b : {_recordButton, _saveButton, _plotButton}) {
        if (b->label() == label)
            return b;
    }
    for (const auto &[b, index] : _motionButtons) {
        if (b->label() == label)
            return b;
    }
    return nullptr;
}

void CommunicationPage::_retranslate()
{
    const auto t = [this](const Text &text) { return _help(QString::fromUtf8(text.english), QString::fromUtf8(text.japanese)); };
    _joystickTitle->setText(t(kJoystickTitle));
    _joystick->setAccessibleName(t(kJoystickTitle));
    // This label depends on state as well as language, so it is chosen again from _centerSpring
    // instead of from a fixed text.
    _springButton->setLabel(t(_centerSpring ? kSpringOn : kSpringOff));
    _motionTitle->setText(t(kMotionTitle));
    _swingLabel->setText(t(kSwingRange) + QStringLiteral(" (%)  "));
    _swingField->setAccessibleName(t(kSwingRange));
    _swingField->setLabel(t(kSwingRange)); // the line edit inside is what a screen reader reaches
    for (const auto &[b, index] : _motionButtons)
        b->setLabel(t(kMotionTexts[index]));
    _telemetryTitle->setText(t(kTelemetryTitle));
    _positionLabel->setText(t(kCurrentPosition));
    describeValueByRow(_positionValue, t(kCurrentPosition));
    _positionGraph->setAccessibleName(t(kCurrentPosition));
    _powerLabel->setText(t(kCurrentPower));
    describeValueByRow(_powerValue, t(kCurrentPower));
    _powerGraph->setAccessibleName(t(kCurrentPower));
    _temperatureLabel->setText(t(kServoTemperature));
    describeValueByRow(_temperatureValue, t(kServoTemperature));
    _voltageLabel->setText(t(kServoVoltage));
    describeValueByRow(_voltageValue, t(kServoVoltage));
    // The recording labels depend on the recording and saving state, so their own method sets
    // them; it also runs from the two clocks.
    _updateRecordingTexts();
}

// ---------------------------------------------------------------- inputs

bool CommunicationPage::_busyOf(const HubView &view)
{
    return view.synchroBusy || view.isThisYouBusy || view.autoTravelBusy;
}

bool CommunicationPage::_hasPortIn(const HubView &view)
{
    // The page gets no port while any run holds the bus, the firmware transfer included: its frames
    // would go between the run's.
    return view.port && !view.firmwareUpdateBusy && !_busyOf(view) && !view.busHolder;
}

// Gives the port only when frames may be written now. Callers use it mainly as a yes or no for the
// gate; _streamSchedule looks at the port itself, so streams can exist while silenced.
SerialPort *CommunicationPage::_openPort() const
{
    if (!_hasPortIn(hubView()) || !_port || !_port->isOpen())
        return nullptr;
    return _port.data();
}

void CommunicationPage::_showBusPaused()
{
    const HubView &now = hubView();
    // Both a holder and a port are needed: without a port there is no stream to pause, so the text
    // stays empty and the label is hidden.
    const QString text = now.busHolder && now.port
                             ? _help(QStringLiteral("Paused: %1 The stream goes on when it ends."),
                                     QStringLiteral("一時停止中: %1終了すると再開します。"))
                                   .arg(now.busMessage)
                             : QString();
    _busPausedLabel->setText(text);
    _busPausedLabel->setAccessibleName(text);
    _busPausedLabel->setVisible(!text.isEmpty());
}

void CommunicationPage::hubViewChanged(const HubView &previous, bool first)
{
    const HubView &now = hubView();
    // Must come first, since _openPort and _streamSchedule, used by the calls below, read _port
    // rather than the view.
    _port = now.port;
    if (first || now.busMessage != previous.busMessage || bool(now.port) != bool(previous.port))
        _showBusPaused();
    // Only the change from connected to disconnected ends a recording, so one started while no
    // port is open is not stopped by later view changes.
    if (!first && _recordingActive && previous.isConnected && !now.isConnected) {
        _stopRecording(pick(this, kDisconnectedWhileRecording));
    }
    if (first || previous.isJapanese != now.isJapanese)
        _retranslate();
    // The first view starts the polls the constructor asked for but does not call
    // _ensureSendTimersRunning, so opening the page does not by itself begin position commands.
    if (first) {
        _refreshStreams();
        return;
    }

    const bool wasBusy = _busyOf(previous);
    const bool isBusy = _busyOf(now);
    if (!wasBusy && isBusy) {
        // Streaming stops; a running motion keeps moving the command position, unseen.
        _stopPositionStream();
        // After the position stream is gone, this closes the gate of the slow poll, which stays
        // scheduled but silent during the run.
        _refreshStreams();
        return;
    }
    // True for a new connection and also when a firmware update or another holder lets go of the
    // bus, since _hasPortIn counts both as having no port.
    const bool portArrived = !_hasPortIn(previous) && _hasPortIn(now);
    if (!isBusy && ((wasBusy && !isBusy) || portArrived)) {
        // Streams are first moved to the current port, then the slow poll's period starts afresh,
        // then the command stream resumes. It carries the current _commandPosition, which a motion
        // may have changed in the meantime.
        _refreshStreams();
        _startSlowTelemetryTimer();
        _ensureSendTimersRunning();
    }
    // Runs for every other change too, such as a newly selected servo, whose address has to be
    // written into the scheduled frames.
    _refreshStreams();
}

bool CommunicationPage::isStreaming() const { return _positionActive; }

// ---------------------------------------------------------------- sending

int CommunicationPage::_convertTo16bit(double commandPosition, double swingRange)
{
    const double c = std::clamp(commandPosition, -1.0, 1.0);
    const double pulse = std::clamp(c * (swingRange / 100.0 * 400.0) + 1500.0, 800.0, 2200.0);
    const double value = std::round((pulse - 800.0) / 1400.0 * 65535.0); // halves away from zero
    return static_cast<int>(std::clamp(value, 0.0, 65535.0));
}

// Does nothing when the stream is already wanted, so each motion and joystick handler can call it
// without disturbing the rhythm of a running stream.
void CommunicationPage::_ensureSendTimersRunning()
{
    if (!_busy() && !_positionActive)
        _startA4Timer();
}

// The link's schedule sends the position command every 14 ms with the two polls behind it, and the
// slow poll; this thread only tells it what the next frames carry and whether they may go out.
void CommunicationPage::_startA4Timer()
{
    if (_busy())
        return;
    // The stop clears _positionActive, so the flag has to be set after it; _startPositionStream
    // returns at once when it is false.
    _stopPositionStream();
    _positionActive = true;
    _startPositionStream(true);
}

// firstNow is true for a fresh start and false when a wanted stream is carried over to another
// port, where it waits one period first.
void CommunicationPage::_startPositionStream(bool firstNow)
{
    const auto schedule = _streamSchedule();
    // Without a schedule the wish stays in _positionActive, and _refreshStreams calls this again
    // once a port is there.
    if (!schedule || !_positionActive)
        return;
    StreamPlan plan;
    plan.kind = StreamPlan::Kind::Group;
    plan.periodMs = kPositionPeriodMs;
    plan.firstDelayMs = firstNow ? 0.0 : kPositionPeriodMs;
    plan.frames = {_positionFrame(), _getFrame(kFastPollOrders[0]), _getFrame(kFastPollOrders[1])};
    // The two polls follow the command at one and two spacings, so the three frames of a group are
    // not written back to back.
    plan.offsetsMs = {0.0, double(kPollSpacingMs), double(2 * kPollSpacingMs)};
    plan.sendFirstNow = firstNow && _openPort();
    // With the bus taken the stream is still created but silent; _refreshStreams opens the gate
    // later without a new start.
    plan.gate = _openPort() ? StreamGate::Open : StreamGate::Silent;
    plan.writeFailedPrefix = QStringLiteral("SERVO TEST write failed: ");
    plan.context = this;
    plan.onSent = [this](int index, int value, double atMs) {
        // Index 0 is the position command. The polls are ignored here because their answers come
        // in through the telemetry subscriptions.
        if (index != 0)
            return;
        if (_ops.updateServoPosition)
            _ops.updateServoPosition(value);
        // Recorded with the time it was sent, not the time of this callback, so commands line up
        // with the telemetry even when the event loop is late.
        _record(TelemetryRecording::Channel::Command, value, atMs);
    };
    _positionStream = schedule->start(std::move(plan));
}

// The schedule is held weakly because it can vanish with its port. In that case there is nothing
// to stop, but the id is still cleared, as 0 means no stream.
void CommunicationPage::_stopPositionStream()
{
    _positionActive = false;
    if (const auto schedule = _schedule.lock(); schedule && _positionStream)
        schedule->stop(_positionStream);
    _positionStream = 0;
}

void CommunicationPage::_startSlowTelemetryTimer()
{
    // Set before the schedule is checked, so that a call without a port is remembered and
    // _refreshStreams can make up for it.
    _slowActive = true;
    const auto schedule = _streamSchedule();
    if (!schedule)
        return;
    // A running poll is only given a new period start, which keeps its id and its place in the
    // rotation.
    if (_slowStream && schedule->isRunning(_slowStream)) {
        schedule->restart(_slowStream, kSlowPollPeriodMs);
        return;
    }
    StreamPlan plan;
    plan.kind = StreamPlan::Kind::Rotate;
    plan.periodMs = kSlowPollPeriodMs;
    plan.firstDelayMs = kSlowPollPeriodMs;
    plan.frames = {_getFrame(order::ServoVoltage), _getFrame(order::CurrentTemperature)};
    // Takes up the rotation where it stopped: if voltage was the last one sent, _slowPollToggle is
    // true and the new stream begins with temperature, so frequent restarts do not starve one of
    // the two.
    plan.rotateStart = _slowPollToggle ? 1 : 0;
    plan.gate = _openPort() ? StreamGate::Open : StreamGate::Silent;
    plan.writeFailedPrefix = QStringLiteral("SERVO TEST write failed: ");
    plan.context = this;
    plan.onSent = [this](int, int order, double) { _slowPollToggle = order == order::ServoVoltage; };
    _slowStream = schedule->start(std::move(plan));
}

// Ends the streams but leaves _positionActive and _slowActive alone. That lets _refreshStreams
// bring them back on another port; _stopAll clears the flags as well.
void CommunicationPage::_stopStreams()
{
    const auto schedule = _schedule.lock();
    for (int *id : {&_positionStream, &_slowStream}) {
        if (schedule && *id)
            schedule->stop(*id);
        *id = 0;
    }
}

void CommunicationPage::leave()
{
    // From here on _streamSchedule finds no port, so a late hub change or button press cannot
    // start a stream again. Nothing in this code resets the flag.
    _left = true;
    _stopAll();
}

// The single place where the page moves from one port to another. The result is null when the page
// has been left or no open port exists.
std::shared_ptr<FrameSchedule> CommunicationPage::_streamSchedule()
{
    SerialPort *port = !_left && _port && _port->isOpen() ? _port.data() : nullptr;
    if (port != _streamPort.data() || !_schedule.lock()) {
        // Another port (or the old one closed): the streams start over on the new one.
        _stopStreams();
        _streamPort = port;
        _schedule = port ? port->scheduleHandle() : std::weak_ptr<FrameSchedule>();
    }
    return _schedule.lock();
}

void CommunicationPage::_refreshStreams()
{
    // Taken before _streamSchedule, which may switch ports; comparing the two tells whether the
    // streams need a new start.
    const auto before = _schedule.lock();
    const auto schedule = _streamSchedule();
    if (!schedule)
        return;
    if (schedule != before || (_positionStream && !schedule->isRunning(_positionStream))) {
        // Streams that were running go on on this port, at their next slot.
        if (_positionActive && !schedule->isRunning(_positionStream))
            _startPositionStream(false);
        if (_slowActive && !schedule->isRunning(_slowStream))
            _startSlowTelemetryTimer();
    }
    const StreamGate gate = _openPort() ? StreamGate::Open : StreamGate::Silent;
    if (_positionStream) {
        schedule->setGate(_positionStream, gate);
        // Rebuilt on each refresh because the frames contain the servo address. The indexes 1 and
        // 2 must match the order of plan.frames in _startPositionStream.
        schedule->setFrame(_positionStream, 1, _getFrame(kFastPollOrders[0]));
        schedule->setFrame(_positionStream, 2, _getFrame(kFastPollOrders[1]));
    }
    if (_slowStream) {
        schedule->setGate(_slowStream, gate);
        // Same rule as above for the slow poll: 0 is voltage and 1 is temperature, as in
        // _startSlowTelemetryTimer.
        schedule->setFrame(_slowStream, 0, _getFrame(order::ServoVoltage));
        schedule->setFrame(_slowStream, 1, _getFrame(order::CurrentTemperature));
    }
    _publishPosition();
}

// The common way in for every motion and for the joystick. The position is kept even when no
// stream exists, so the next stream starts from it.
void CommunicationPage::_setCommandPosition(double position)
{
    _commandPosition = position;
    _publishPosition();
}

void CommunicationPage::_publishPosition()
{
    if (!_positionStream)
        return;
    // Overwrites the frame instead of queueing one. If a motion sets several positions between two
    // slots, only the last is sent.
    if (const auto schedule = _schedule.lock())
        schedule->setFrame(_positionStream, 0, _positionFrame());
}

ScheduledFrame CommunicationPage::_positionFrame() const
{
    const int id = servoIdOf(hubView().selectedServoAddress);
    if (id == 0)
        return {}; // no servo answers to ID 0: the slot passes without a command, the polls still go
    // Computed here from the stored position and swing range, so a changed swing range takes
    // effect without any new motion step.
    const int value = _convertTo16bit(_commandPosition, _swingRange);
    return {buildPositionFrame(id, value), QStringLiteral("SERVO TEST A4 : ") + QString::number(value), value};
}

ScheduledFrame CommunicationPage::_getFrame(int order) const
{
    // Only the low byte of the selected address goes into the frame. The order is passed along as
    // the third value, which the slow poll's onSent uses to see which poll was sent.
    const QByteArray frame = buildGetFrame(hubView().selectedServoAddress & 0xFF, order);
    return {frame, QStringLiteral("GET : ") + hexBytes(frame, true), order};
}

// ---------------------------------------------------------------- motions

void CommunicationPage::_stopMotionOnly()
{
    _motionRunning = false;
    ++_motionGeneration;
    _motionTimer->stop();
}

void CommunicationPage::_stopAll()
{
    _stopMotionOnly();
    _positionActive = false;
    _slowActive = false;
    _stopStreams();
}

// STOP does not end the sending: it centres the servo and keeps commanding that position, starting
// the stream if it was not running.
void CommunicationPage::_neutralHold()
{
    _stopMotionOnly();
    _setCommandPosition(0.0);
    _ensureSendTimersRunning();
}

void CommunicationPage::_beginMotion()
{
    _stopMotionOnly();
    _motionRunning = true;
}

void CommunicationPage::_startStep()
{
    _beginMotion();
    _setCommandPosition(-1.0); // before the stream starts, so its first command already carries it
    _ensureSendTimersRunning();
    _stepIndex = 0;
    // The first tick repeats -1, so -1 holds for two periods at the start.
    _motionTimer = std::make_unique<PacedTimer>([this] {
        if (!_motionRunning)
            return;
        _setCommandPosition(kStepTable[_stepIndex]);
        _stepIndex = (_stepIndex + 1) % 4;
    });
    _motionTimer->start(kStepPeriodMs, kStepPeriodMs);
}

// Moves evenly from one end to the other in about the given number of seconds, then back, until
// another motion or the joystick takes over.
void CommunicationPage::_startSweep(int seconds)
{
    _beginMotion();
    _ensureSendTimersRunning();
    // Whole steps per direction at the stream's own period: 1 second gives 1000 / 14 = 71 steps,
    // or 994 ms. The lower limit of 1 keeps the division in the tick valid.
    _sweepSteps = std::max(seconds * 1000 / kPositionPeriodMs, 1);
    _sweepIndex = 0;
    _sweepUp = true;
    _motionTimer = std::make_unique<PacedTimer>([this] {
        if (!_motionRunning)
            return;
        const double fraction = static_cast<double>(_sweepIndex) / _sweepSteps;
        // The fraction runs from 0 to 70 / 71, so the upward leg ends near 0.97 and the exact 1 is
        // the first value of the downward leg. Each end is therefore set once, not twice.
        _setCommandPosition(_sweepUp ? fraction * 2 - 1 : 1 - fraction * 2);
        if (++_sweepIndex >= _sweepSteps) {
            _sweepIndex = 0;
            _sweepUp = !_sweepUp;
        }
    });
    _motionTimer->start(kPositionPeriodMs, kPositionPeriodMs);
}

void CommunicationPage::_startSineSweep()
{
    _beginMotion();
    _ensureSendTimersRunning();
    // Time zero is the centre, so the first tick commands 0 wherever the servo was before.
    _sineTimeMs = 0.0;
    _motionTimer = std::make_unique<PacedTimer>([this] {
        if (!_motionRunning)
            return;
        _setCommandPosition(std::sin(kSineOmegaPerMs * _sineTimeMs));
        // Advances by one nominal period per tick rather than by the clock. If ticks are skipped,
        // the wave runs late instead of jumping ahead.
        _sineTimeMs += kPositionPeriodMs;
    });
    _motionTimer->start(kPositionPeriodMs, kPositionPeriodMs);
}

void CommunicationPage::_startBusy()
{
    _beginMotion();
    // The token is what ties one coroutine to this start. Any later motion, stop or joystick press
    // raises the generation, and the coroutine ends at its next check.
    const int token = _motionGeneration + 1;
    _motionGeneration = token;
    // The returned task is dropped on purpose of control: the coroutine runs on by itself and only
    // the token or the loss of the page ends it.
    _runBusy(token); // sets its first value before its first wait
    _ensureSendTimersRunning();
}

bool CommunicationPage::_busyMayContinue(int token) const
{
    return _motionRunning && _motionGeneration == token;
}

QCoro::Task<bool> CommunicationPage::_waitWithCheck(int ms, int token)
{
    // The page can be deleted during the wait, so this guard lives in the coroutine and is tested
    // before a member is used.
    QPointer<CommunicationPage> self(this);
    co_await sleepFor(std::chrono::milliseconds(ms));
    if (!self)
        co_return false;
    co_return _busyMayContinue(token);
}

QCoro::Task<> CommunicationPage::_runBusy(int token)
{
    // Not a timer: the motion generation is its cancellation token, checked before every value and
    // after every wait.
    QPointer<CommunicationPage> self(this);
    // Checks the page and the token first, so an outdated run cannot overwrite the position of the
    // motion that replaced it. False tells the caller to end.
    const auto set = [&](double v) {
        if (!self || !_busyMayContinue(token))
            return false;
        _setCommandPosition(v);
        return true;
    };
    for (;;) {
        // The added 0.0001 makes up for the error of repeatedly adding 0.1, so 1.0 is still
        // reached; rounding to one decimal removes that error from the value. This gives 21 values
        // at 100 ms each, or about 2.1 seconds.
        for (double v = -1.0; v <= 1.0001; v += 0.1) {
            if (!set(std::round(v * 10) / 10))
                co_return;
            if (!co_await _waitWithCheck(100, token) || !self)
                co_return;
        }
        // Begins at 1.0 again, so the upper end is held for two waits in a row before the way
        // down.
        for (double v = 1.0; v >= -1.0001; v -= 0.1) {
            if (!set(std::round(v * 10) / 10))
                co_return;
            if (!co_await _waitWithCheck(100, token) || !self)
                co_return;
        }
        // Two full jumps, each held for half a second, between the staircase and the smooth
        // sweeps.
        if (!set(1.0) || !co_await _waitWithCheck(500, token) || !self)
            co_return;
        if (!set(-1.0) || !co_await _waitWithCheck(500, token) || !self)
            co_return;
        // Counts to 71 inclusive, so both ends are hit exactly: i = 0 gives -1 and i = 71 gives 1.
        // That is 72 values at the stream's period, about one second.
        for (int i = 0; i <= 71; ++i) {
            if (!set(static_cast<double>(i) / 71 * 2 - 1))
                co_return;
            if (!co_await _waitWithCheck(kPositionPeriodMs, token) || !self)
                co_return;
        }
        // The mirrored way down ends at -1, which is also where the endless loop begins again, so
        // there is no jump between rounds.
        for (int j = 0; j <= 71; ++j) {
            if (!set(1 - static_cast<double>(j) / 71 * 2))
                co_return;
            if (!co_await _waitWithCheck(kPositionPeriodMs, token) || !self)
                co_return;
        }
    }
}

// ---------------------------------------------------------------- joystick

void CommunicationPage::_onJoystickPress()
{
    // Touching the joystick ends a running motion but does not change the command; the servo stays
    // where it was until the first drag.
    _stopMotionOnly();
    _ensureSendTimersRunning();
}

void CommunicationPage::_onJoystickDrag(double x)
{
    // x is measured from the widget's left edge, so half the width is taken off to get an offset
    // from the centre. Beyond the knob's travel the offset, and with it the command, stays at its
    // end value.
    _setKnobOffset(std::clamp(x - MetallicServoJoystick::kWidth / 2.0, -kKnobTravel, kKnobTravel));
    _setCommandPosition(std::clamp(_knobOffset / kKnobTravel, -1.0, 1.0));
}

void CommunicationPage::_onJoystickRelease()
{
    // With the spring off, the knob and command keep the last dragged position and the stream goes
    // on sending it.
    if (_centerSpring) {
        _setKnobOffset(0.0);
        _setCommandPosition(0.0);
    }
    _ensureSendTimersRunning();
}

// Keeps the offset in widget units and gives the joystick the same value scaled to -1..1. The
// command position is set separately by the callers.
void CommunicationPage::_setKnobOffset(double offset)
{
    _knobOffset = offset;
    _joystick->setValue(std::clamp(_knobOffset / kKnobTravel, -1.0, 1.0));
}

void CommunicationPage::_toggleCenterSpring()
{
    // Takes effect at the next release: a knob already resting off centre is not moved by
    // switching the spring on.
    _centerSpring = !_centerSpring;
    _springButton->setLabel(
        _help(QString::fromUtf8(_centerSpring ? kSpringOn.english : kSpringOff.english),
              QString::fromUtf8(_centerSpring ? kSpringOn.japanese : kSpringOff.japanese)));
}

// ---------------------------------------------------------------- swing range and telemetry

void CommunicationPage::_onSwingRangeChanged(const QString &text)
{
    bool ok = false;
    double value = text.trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(value))
        value = 0.0;
    _swingRange = std::clamp(value, 0.0, 150.0);
    _publishPosition();
    // Shown without decimals though they are kept: 50.4 is used as 50.4 but appears as 50.
    const QString shown = QString::number(_swingRange, 'f', 0);
    // Let the field know what the user typed first, so the stored value replaces it even when the
    // stored value itself did not change (typing 300 after 200 still shows 150).
    _swingField->update(text);
    _swingField->update(shown);
}

void CommunicationPage::_pushHistory(QList<double> &history, double value)
{
    // Tested before the append, so a full history gains one value and loses its oldest, and its
    // length stays at kHistoryLength.
    const bool full = history.size() >= kHistoryLength;
    history.append(value);
    if (full)
        history.removeFirst();
}

QString CommunicationPage::voltageText(int millivolts)
{
    // Three decimals keep the full millivolt reading: 7412 becomes 7.412 V.
    return QString::number(millivolts / 1000.0, 'f', 3) + QStringLiteral(" V");
}

void CommunicationPage::_onPosition(int value)
{
    _currentPosition = value;
    // No time is given, so the value is stamped with its arrival; commands carry their time of
    // sending instead.
    _record(TelemetryRecording::Channel::Position, value);
    _positionValue->setText(QString::number(value));
    _pushHistory(_positionHistory, value);
    _positionGraph->setValues(_positionHistory);
}

void CommunicationPage::_onPower(int value)
{
    _currentPower = value;
    _record(TelemetryRecording::Channel::Power, value);
    _powerValue->setText(QString::number(value));
    _pushHistory(_powerHistory, value);
    _powerGraph->setValues(_powerHistory);
}

void CommunicationPage::_onTemperature(int value)
{
    _temperature = value;
    _record(TelemetryRecording::Channel::Temperature, value);
    _temperatureValue->setText(QString::number(value) + QStringLiteral(" ℃"));
}

void CommunicationPage::_onVoltage(int value)
{
    _servoVoltage = value;
    _record(TelemetryRecording::Channel::Voltage, value);
    _voltageValue->setText(voltageText(value));
}

// ---------------------------------------------------------------- recording

void CommunicationPage::_message(const QString &message)
{
    // An empty message means there is nothing to say, which lets _stopRecording pass its argument
    // on unchecked.
    if (_ops.showMessage && !message.isEmpty())
        _ops.showMessage(message, 4000);
}

void CommunicationPage::_toggleRecording()
{
    if (_recordingActive)
        _stopRecording();
    else
        _startRecording();
}

void CommunicationPage::_startRecording()
{
    // The previous recording is dropped here, so at most one is ever held.
    _shelf->last.reset();
    _shelf->last = std::make_shared<TelemetryRecording>(_ops.recordingLimits);
    // Wall clock time, used for the suggested file name. Sample times are counted from
    // _recordingStartMs, which is on the same clock as the streams' send times.
    _shelf->startedAt = QDateTime::currentDateTime();
    _recordingStartMs = Clock::nowMs();
    _recordingActive = true;
    _recordingClock.start();
    _updateRecordingTexts();
}

void CommunicationPage::_stopRecording(const QString &message)
{
    // Makes a second stop harmless, so the user, the limits and a disconnect can each end the
    // recording without a repeated message.
    if (!_recordingActive)
        return;
    _recordingActive = false;
    _recordingClock.stop();
    _updateRecordingTexts();
    _message(message);
}

quint32 CommunicationPage::_recordingTimeMs(std::optional<double> atMs) const
{
    // A command sent just before the recording began may be reported just after it, which would
    // give a negative time; it is counted as 0.
    const double elapsed = std::max(0.0, atMs.value_or(Clock::nowMs()) - _recordingStartMs);
    // The cap comes before the cast, so a very long run cannot overflow the 32-bit time.
    return static_cast<quint32>(std::min<double>(std::llround(elapsed), TelemetryRecording::kMaxTimeMs));
}

void CommunicationPage::_record(TelemetryRecording::Channel channel, int value, std::optional<double> atMs)
{
    if (!_recordingActive || !_shelf->last)
        return;
    try {
        // append refuses a value once a limit is reached. The recording is then ended, and the
        // values stored before stay on the shelf.
        if (!_shelf->last->append(_recordingTimeMs(atMs), channel, value))
            _stopRecording(pick(this, kLimitReached));
    } catch (const std::bad_alloc &) {
        // Called from stream callbacks and timer ticks: nothing may escape into the event loop.
        _stopRecording(pick(this, kOutOfMemory));
    }
}

void CommunicationPage::_onRecordingClock()
{
    // A recording that receives nothing still ends at its duration limit.
    if (_recordingActive && _shelf->last && _shelf->last->isFullAt(_recordingTimeMs())) {
        _stopRecording(pick(this, kLimitReached));
        return;
    }
    _updateRecordingTexts();
}

void CommunicationPage::_updateRecordingTexts()
{
    if (!_recordButton)
        return;
    _recordingTitle->setText(pick(this, kRecordingTitle));
    _recordButton->setLabel(pick(this, _recordingActive ? kStopRecording : kRecord));
    _saveButton->setLabel(pick(this, kSaveCsv));
    _plotButton->setLabel(pick(this, kPlot));
    const TelemetryRecording *recording = _shelf->last.get();
    QString status;
    if (!recording) {
        status = pick(this, kNotRecording);
    } else {
        // While recording, the time runs on with the clock; afterwards it is that of the last
        // value. A recording stopped at 65 s whose last value came at 64.2 s changes from 01:05 to
        // 01:04.
        const quint32 ms = _recordingActive ? _recordingTimeMs() : recording->lastTimeMs();
        status = pick(this, _recordingActive ? kRecordingNow : kRecorded) + QStringLiteral("  ") + elapsedText(ms)
                 + QStringLiteral("  ·  ") + QString::number(recording->size()) + u' ' + pick(this, kValues);
    }
    // Added after either kind of status, because a save can overlap with a recording that is still
    // running or with a new one.
    if (_saving && _saveProgress)
        status += QStringLiteral("  ·  ") + pick(this, kSaving) + u' ' + QString::number(_saveProgress()) + QStringLiteral(" %");
    _recordingStatus->setText(status);
    _recordingStatus->setAccessibleName(status);
}

void CommunicationPage::_saveCsv()
{
    // Saving while recording writes what has been recorded so far.
    const std::shared_ptr<const TelemetryRecording> recording = _shelf->last;
    if (!recording || recording->isEmpty()) {
        _message(pick(this, kNothingRecorded));
        return;
    }
    const QString name = QStringLiteral("telemetry_")
                         + _shelf->startedAt.toString(QStringLiteral("yyyyMMdd_HHmmss")) + QStringLiteral(".csv");
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    const QString suggested = folder.isEmpty() ? name : QDir(folder).filePath(name);
    QPointer<CommunicationPage> self(this);
    QString path;
    if (_ops.chooseCsvFile) {
        path = _ops.chooseCsvFile(this, suggested);
    } else {
        path = QFileDialog::getSaveFileName(window(), pick(this, kSaveTitle), suggested,
                                            QStringLiteral("CSV (*.csv)"));
    }
    // The file dialog runs its own event loop; the page may have gone meanwhile.
    if (!self || path.isEmpty())
        return;
    // Checked after the dialog, since its event loop can let another save start; a check made
    // before it would miss that.
    if (_saving) {
        _message(pick(this, kStillSaving));
        return;
    }
    // Written on a worker thread: an hour of values takes a while, and the page (and its bus
    // streams) go on meanwhile. The worker reads only what was recorded up to now, which the
    // recording never changes again; it holds the recording, so leaving the tab cannot free it.
    struct Job
    {
        std::shared_ptr<const TelemetryRecording> recording;
        TelemetryRecording::Prefix samples;
        std::atomic<qint64> written{0};
        std::optional<QString> error;
        bool outOfMemory = false;
    };
    auto job = std::make_shared<Job>();
    job->recording = recording;
    // The extent is fixed here on the page's thread, so values appended later are not part of the
    // file.
    job->samples = recording->prefix();
    _saving = true;
    _saveProgress = [job] {
        // At least 1, so an empty set cannot cause a division by zero. With 1500 of 6000 values
        // written, the result is 25.
        const qint64 total = std::max<qint64>(1, job->samples.size());
        return static_cast<int>(job->written.load() * 100 / total);
    };
    _updateRecordingTexts();
    _saveClock.start();
    QThread *worker = QThread::create([job, path] {
        BackgroundThreadScope background; // the bus and the window come first
        // An exception leaving a thread's function would end the whole program, so lack of memory
        // is noted in the job and reported by the page.
        try {
            job->error = TelemetryRecording::saveCsv(job->samples, path, [&job = *job](qint64 n) {
                job.written = n;
                return true;
            });
        } catch (const std::bad_alloc &) {
            job->outOfMemory = true;
        }
    });
    // The page is the context object: this runs on the page's thread and is dropped if the page is
    // gone, while the worker still completes the file.
    QObject::connect(worker, &QThread::finished, this, [this, job, path] {
        _saving = false;
        // Releases the progress function's share of the job, which would otherwise keep the
        // recording in memory until the next save.
        _saveProgress = {};
        _saveClock.stop();
        _updateRecordingTexts();
        if (job->outOfMemory)
            _message(pick(this, kCouldNotSave) + pick(this, kOutOfMemory));
        else if (job->error)
            _message(pick(this, kCouldNotSave) + *job->error);
        else
            _message(pick(this, kSaved) + QFileInfo(path).fileName());
    });
    // Connected apart from the page, so the thread object is also freed when the page was closed
    // during the save.
    QObject::connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    worker->start();
}

void CommunicationPage::_openPlot()
{
    // Hands over the shelf's shared pointer as it is: it can be null before the first recording,
    // and the recording can still be growing.
    openTelemetryPlotDialog(window(), _shelf->last, hubView().isJapanese);
}

} // namespace zelk
