#pragma once

#include "hub/broadcast_stream.h"
#include "hub/home_page_state.h"
#include "pages/tab_page.h"
#include "widgets/zelk_selectbox.h"

#include <QCoroTask>
#include <QList>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

class QLabel;

namespace zelk {

class ZelkHelpIcon;
class ZelkOutlineButton;
class ZelkTextField;

// The hub operations the BASIC SETTING page uses, bound to the hub by the page's factory.
struct BasicSettingOps
{
    std::function<QCoro::Task<std::optional<int>>()> readNeutral;
    std::function<QCoro::Task<std::optional<QString>>(int order)> readParameter;
    std::function<void(int order, int value)> sendSetCommand;
    std::function<QCoro::Task<bool>(int order, int value)> sendSetCommandAndWait;
    std::function<QCoro::Task<bool>(int address, int order, int value)> sendSetCommandAndWaitAtAddress;
    std::function<QCoro::Task<std::optional<QString>>(int address, int order)> readParameterAtAddress;
    std::function<void(int label)> sendParamWriteLabel;
    std::function<void()> sendA4Once;
    std::function<QCoro::Task<std::optional<ServoScanResult>>()> scanServoId;
    std::function<QCoro::Task<QList<int>>(int targetId, int count, std::function<void(int)> progress)>
        runIsThisYouAssignmentSession;
    std::function<void(int address)> _setSelectedServoAddress;
    std::function<void(bool busy)> _setAutoTravelBusy;
};

// What the page shows and which of its operations run; the widgets are redrawn from it.
struct BasicSettingPageState
{
    QString _currentIdText = QStringLiteral("1");
    QString _currentSubIdText = QStringLiteral("1");
    QString _targetIdText = QStringLiteral("1");
    QString _targetSubIdText = QStringLiteral("1");
    QString _neutralStepText = QStringLiteral("4");
    QString _plusTravelStepText = QStringLiteral("4");
    QString _minusTravelStepText = QStringLiteral("4");
    QString _beepText = QStringLiteral("---");
    std::optional<int> _currentNeutral;
    std::optional<int> _currentPlusTravel;
    std::optional<int> _currentMinusTravel;
    bool _neutralBusy = false;
    bool _plusTravelBusy = false;
    bool _minusTravelBusy = false;
    bool _beepBusy = false;
    bool _scanning = false;
    bool _isThisYouRunning = false;
    bool _autoTravelRunning = false;
    std::optional<int> _scannedProductCode;
    std::optional<int> _scannedVersion;

    int _currentServoAddress() const { return _servoAddressOf(_currentIdText, _currentSubIdText); }
    int _targetServoAddress() const { return _servoAddressOf(_targetIdText, _targetSubIdText); }
    // Sets the Current Servo ID fields from an address byte.
    void _setCurrentFromAddress(int address);
    void _clearCurrentParameterDisplay();

    // ID text (1 when it does not parse, clamped to 1..50) and Sub ID text (1 when it does not
    // parse, clamped to 1..4) as one address byte.
    static int _servoAddressOf(const QString &idText, const QString &subIdText);
    // "0x" and at least three upper-case hex digits; "---" for none.
    static QString _identityHex(std::optional<int> value);
    // The catalogue's model name, "UNKNOWN" for a code it does not know, "---" for none.
    static QString _modelName(std::optional<int> productCode);
    // The BEEP box's text for a read result: 0 and 1 become the item labels.
    static QString _beepDisplayValue(const QString &text);
    // An integer text as an int, none for anything else ("Unsupported", "LOAD TIMEOUT", "").
    static std::optional<int> _parseInteger(const QString &text);
};

// The BASIC SETTING tab: the servo being talked to, its direction, neutral, travel and beep, the ID
// tools (ID SCAN, SET ID, IS THIS YOU) and the AUTO TRAVEL wizard.
class BasicSettingPage : public TabPage
{
    Q_OBJECT
public:
    BasicSettingPage(BasicSettingOps ops, BroadcastStream<int> *neutralStream, ShowMessage showMessage,
                     QWidget *parent = nullptr);
    ~BasicSettingPage() override;

    const BasicSettingPageState &state() const { return _state; }

protected:
    void hubViewChanged(const HubView &previous, bool first) override;

private:
    enum class TravelSide { Plus, Minus };
    struct TravelRowWidgets
    {
        QLabel *label = nullptr;
        ZelkTextField *step = nullptr;
        QLabel *current = nullptr;
    };
    struct SectionTitle
    {
        QLabel *title = nullptr;
        ZelkHelpIcon *help = nullptr;
    };

    // Sets one of the state's flags and clears it again, with a redraw, on every way out of an
    // operation (while the page still exists).
    class FlagGuard
    {
    public:
        FlagGuard(BasicSettingPage *page, bool BasicSettingPageState::*flag) : _page(page), _flag(flag)
        {
            page->_state.*flag = true;
            page->_redraw();
        }
        ~FlagGuard()
        {
            if (_page && _page->_state.*_flag) {
                _page->_state.*_flag = false;
                _page->_redraw();
            }
        }
        FlagGuard(const FlagGuard &) = delete;
        FlagGuard &operator=(const FlagGuard &) = delete;

    private:
        QPointer<BasicSettingPage> _page;
        bool BasicSettingPageState::*_flag;
    };

    // Runs one button's coroutine to its end. An error that escapes it is logged and onFailure
    // shows what the page shows for that failure, so no error crosses the event loop.
    void _launch(QCoro::Task<> task, const QString &what, std::function<void()> onFailure = {});

    // ---- layout ----
    void _build();
    QWidget *_buildLeftColumn();
    QWidget *_buildRightColumn();
    QWidget *_sectionTitle(SectionTitle &out, const QString &title);
    QWidget *_row(const QString &label, QWidget *field);
    QWidget *_travelRow(TravelSide side, TravelRowWidgets &out);
    ZelkOutlineButton *_button(const QString &objectName, const QString &label, qreal width,
                               std::function<void()> onPressed);
    ZelkTextField *_idField(const QString &objectName, const QString &value, int maxValue,
                            std::function<void(const QString &)> onChanged);
    ZelkTextField *_stepField(const QString &objectName, const QString &value, std::function<void(const QString &)> onChanged);
    // Brings every widget in line with the state and the language.
    void _redraw();

    // ---- parameter rows ----
    void _onCurrentIdEdited(const QString &idText, const QString &subIdText);
    // The ID fields and SET ID while a run holds the bus: the fields disabled, both with the holder's
    // message.
    void _showSelectionHeld();
    void _notifyCurrentServoAddressChanged();
    QCoro::Task<> _changeNeutral(bool increase);
    QCoro::Task<> _resetNeutral();
    QCoro::Task<> _changeTravel(TravelSide side, bool increase);
    QCoro::Task<> _resetTravel(TravelSide side);
    QCoro::Task<> _loadBeepSound();
    QCoro::Task<> _setBeepSound();
    void _sendNow(const std::function<void()> &send);
    // The pieces of one travel row's state.
    bool &_travelBusy(TravelSide side);
    std::optional<int> &_travelCurrent(TravelSide side);
    const QString &_travelStepText(TravelSide side) const;
    static int _travelOrder(TravelSide side);
    static QString _travelName(TravelSide side);

    // ---- ID tools (basic_setting_id_tools.cpp) ----
    QCoro::Task<> _scanId();
    void _sendServoIdSet();
    QCoro::Task<> _sendIsThisYou();
    QCoro::Task<std::optional<int>> _askServoCount(int targetId);

    // ---- auto travel (basic_setting_auto_travel.cpp) ----
    struct AutoTravelRun;
    using SendAtAddress = std::function<QCoro::Task<bool>(int address, int order, int value)>;
    QCoro::Task<> _startAutoTravelWizard();
    QCoro::Task<> _runAutoTravel(AutoTravelRun &run);
    // These take what they need by value: the wizard's clean-up runs them after the page is gone.
    static QCoro::Task<bool> _sendAutoTravelStageToAll(SendAtAddress send, QList<int> participants, int value);
    static QCoro::Task<> _cancelAutoTravel(SendAtAddress send, QList<int> participants);
    // OK gives true; Cancel, or a page that is gone, false.
    static QCoro::Task<bool> _showAutoTravelStep(QPointer<BasicSettingPage> page, QString englishText,
                                                 QString japaneseText, QString englishTitle, QString japaneseTitle);
    static QCoro::Task<> _showAutoTravelComplete(QPointer<BasicSettingPage> page, QList<int> participants);

    // ---- messages ----
    void _showReadError(const QString &name);
    void _showUnsupported(const QString &name);

    BasicSettingOps _ops;
    ShowMessage _showMessage;
    Subscription _neutralSubscription;
    BasicSettingPageState _state;
    // One long-lived list, so the box keeps the user's choice across redraws.
    const QList<ZelkSelectItem> _beepItems;

    SectionTitle _currentIdTitle, _targetIdTitle, _reverseTitle, _neutralTitle, _travelTitle, _beepTitle;
    ZelkOutlineButton *_idScanButton = nullptr;
    ZelkOutlineButton *_setIdButton = nullptr;
    QLabel *_productLine = nullptr;
    QLabel *_modelLine = nullptr;
    QLabel *_versionLine = nullptr;
    ZelkTextField *_currentIdField = nullptr;
    ZelkTextField *_currentSubIdField = nullptr;
    ZelkTextField *_targetIdField = nullptr;
    ZelkTextField *_targetSubIdField = nullptr;
    QLabel *_neutralCurrent = nullptr;
    ZelkOutlineButton *_autoTravelButton = nullptr;
    ZelkTextField *_neutralStepField = nullptr;
    TravelRowWidgets _plusTravelRow, _minusTravelRow;
    ZelkSelectBox *_beepBox = nullptr;
};

} // namespace zelk
