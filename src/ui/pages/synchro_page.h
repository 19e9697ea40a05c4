#pragma once

#include "pages/tab_page.h"

#include <QCoroTask>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QSet>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>
#include <utility>

class QLabel;
class QProgressBar;
class QVBoxLayout;

namespace zelk {

class HomePageState;
class SynchroLoadGraph;

// The hub's operations the SYNCHRO page uses, bound by its factory.
struct SynchroOps
{
    std::function<QCoro::Task<std::optional<QString>>(int address, int order)> readParameterAtAddress;
    std::function<QCoro::Task<std::optional<QList<double>>>(int address, int offset)> readSynchroTableChunkAtAddress;
    std::function<QCoro::Task<bool>(int address, int order, int value)> sendSetCommandAndWaitAtAddress;
    std::function<QCoro::Task<bool>(int address, int label)> sendParamWriteLabelAndWaitAtAddress;
    std::function<void(int address, int position)> sendA4PositionRaw;
    // A whole sweep, paced by the link's schedule; true when it ran through.
    std::function<QCoro::Task<bool>(int address, QList<int> positions, std::chrono::milliseconds step)> sendA4Sweep;
    std::function<void(bool)> _setSynchroA4Allowed;
    std::function<void(bool)> _setSynchroBusy;
};

// The hub's operations bound for the page; safe to call after the hub is gone.
SynchroOps synchroOpsOf(HomePageState &hub);

enum class SynchroStep {
    idle,
    connectMaster,
    detectingMaster,
    connectSlave,
    checkingSlave,
    moveUpper,
    moveLower,
    ready,
    learning,
    loadingTable,
    complete,
    legacy,
    error,
};

struct DetectedSlave
{
    int address = 0;
    int subId = 2;
    int model = 0;
    int version = 0;
};

// Everything the wizard knows; it survives tab and language switches.
struct SynchroPageState
{
    SynchroStep step = SynchroStep::idle;
    bool busHeld = false;
    bool cancelRequested = false;
    QSet<int> learningSet;
    int masterAddress = 1;
    std::optional<int> masterModel;
    std::optional<int> masterVersion;
    QList<DetectedSlave> slaves;
    std::optional<int> upper;
    std::optional<int> lower;
    int cycle = 0;
    double learningProgress = 0.0;
    double loadProgress = 0.0;
    QMap<int, QList<double>> tables;
    QMap<int, bool> visible;
    QString noteEnglish;
    QString noteJapanese;
    QString statusText;
};

// SYNCHRO: makes the servos of one surface (master Sub ID1, slaves Sub ID2..4) learn correction
// tables, then reads the tables back and draws them.
class SynchroPage : public TabPage
{
    Q_OBJECT

public:
    static constexpr int kCycles = 5;
    static constexpr int kSweepSteps = 214; // 3000 ms in steps of 14 ms
    static constexpr std::chrono::milliseconds kSweepStep{14};
    static constexpr int kSaveLabel = 0x20;

    SynchroPage(SynchroOps ops, QWidget *parent = nullptr);
    ~SynchroPage() override;

    const SynchroPageState &state() const { return _state; }
    // Connected, and no other run holds the bus (the wizard's own learning run may).
    bool enabled() const
    {
        return hubView().isConnected && !hubView().firmwareUpdateBusy
               && (!hubView().busHolder || *hubView().busHolder == BusUse::SynchroLearning);
    }

    // ---- wizard ----
    void _startWizard();
    QCoro::Task<> _masterConnected();
    QCoro::Task<> _slavesConnected();
    QCoro::Task<std::optional<QList<std::pair<int, int>>>> _readMasterSettings();
    QCoro::Task<bool> _copyMasterSettingsToSlaves();
    QCoro::Task<bool> _forceAngle180ForAllServos();
    QCoro::Task<> _captureUpper();
    QCoro::Task<> _captureLower();
    QCoro::Task<> _cancelWizard();
    void _fail(const QString &message);
    void _setBusBusy(bool held);
    QCoro::Task<std::optional<int>> _readInt(int address, int order);
    QCoro::Task<std::optional<int>> _readMasterPosition();

    // ---- learning run ----
    QCoro::Task<> _startLearning();
    QCoro::Task<QStringList> _clearSynchroForAllServos();
    // The run's own calls stop at a cancel request (stopOnCancel); Cancel's switch-off does not.
    QCoro::Task<QStringList> _setLearningForAll(int value, int polls, bool stopOnCancel = true);
    QCoro::Task<bool> _setLearningFlagVerified(int address, int value, int polls, bool stopOnCancel = true);
    QCoro::Task<bool> _sweep(int from, int to);
    QCoro::Task<bool> _waitCancelable(std::chrono::milliseconds duration);

    // ---- tables ----
    QCoro::Task<bool> _loadSynchroTables();
    QList<std::pair<int, int>> _graphServoTargets() const;
    QString _tableGraphNote() const;
    SynchroLoadGraph *graph() const { return _graph; }
    // The button of the complete screen, while it is shown.
    QWidget *startAgainButton() const { return _startAgain; }

    // The window closes: a wizard that holds the bus is cancelled first (learning switched off).
    QCoro::Task<bool> endRunBeforeClose() override;

    // ---- texts ----
    static std::optional<int> _wireValueFromResponse(int order, const QString &text);
    static QString _settingName(int order);
    static QString _addressLabel(int address);
    static QString _modelLabel(std::optional<int> productCode);
    // The 26 settings copied from the master, in reading order.
    static const QList<int> &masterSettingOrders();
    // The positions of one sweep, first exactly from, last exactly to.
    static QList<int> sweepPositions(int from, int to);

protected:
    void hubViewChanged(const HubView &previous, bool first) override;

private:
    struct Servo
    {
        int address;
        QString label;
    };
    // Counts the bus operations running, so Cancel can wait until they have stopped.
    class Running
    {
    public:
        explicit Running(SynchroPage *page) : _page(page) { ++page->_running; }
        ~Running()
        {
            if (_page)
                --_page->_running;
        }
        Running(const Running &) = delete;
        Running &operator=(const Running &) = delete;

    private:
        QPointer<SynchroPage> _page;
    };

    QList<Servo> _allServos() const;
    // A cancelled or failed wizard: every running step stops at its next wait.
    bool _stopped() const { return _state.cancelRequested || _abandoned; }
    QCoro::Task<QList<Servo>> _setLearning(int value, int polls, bool stopOnCancel);
    void _setStatus(const QString &text);
    void _redraw();
    void _rebuild();
    void _refresh();
    QString _screenKey() const;
    void _launch(QCoro::Task<> task, const QString &what);
    QWidget *_buildScreen();
    QWidget *_instructionScreen(const QString &title, const QString &body, bool card,
                                const QList<std::pair<QString, std::function<void()>>> &buttons, bool cancel);
    QWidget *_workingScreen();
    QWidget *_progressScreen(const QString &title, double progress, bool showCycle);
    QWidget *_completeScreen();
    QWidget *_idleScreen();
    QWidget *_servoInfoCard();
    QString _learningFailureLabels(const QStringList &labels) const { return labels.join(QStringLiteral(", ")); }

    SynchroOps _ops;
    SynchroPageState _state;
    int _running = 0;
    bool _cancelling = false;
    // Set by _fail until the next start: a reply that comes back afterwards moves nothing on.
    bool _abandoned = false;
    // FOC_LEARNING = 1 went out in this run and has not been confirmed off on every servo since.
    bool _learningSwitchedOn = false;

    QVBoxLayout *_root = nullptr;
    QPointer<QWidget> _screen;
    QString _shownKey;
    QLabel *_statusLabel = nullptr;
    QLabel *_cycleLabel = nullptr;
    QProgressBar *_progress = nullptr;
    SynchroLoadGraph *_graph = nullptr;
    QLabel *_noteLabel = nullptr;
    QWidget *_startAgain = nullptr;
};

} // namespace zelk
