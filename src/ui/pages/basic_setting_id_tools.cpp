// The ID tools of the BASIC SETTING page: ID SCAN, SET ID and IS THIS YOU.
#include "pages/basic_setting_page.h"

#include "async/clock.h"
#include "catalog/parameter_catalog.h"
#include "link/serial_port.h"
#include "log.h"
#include "overlay_dialog.h"
#include "protocol/frames.h"
#include "widgets/zelk_selectbox.h"
#include "widgets/zelk_spinner.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <memory>

namespace zelk {

using namespace std::chrono_literals;

namespace {

// Runs the page's three ID jobs over the serial bus: finding a servo and reading its basic values,
// sending the current servo a new address, and numbering up to four servos while their control
// surface is moved by hand. The scan and the numbering are coroutines that suspend while the bus
// or a dialog answers, so a QPointer to the page is taken first and tested before page state is
// touched again. Results go into _state, _redraw shows them, and _setSelectedServoAddress passes
// the address on. For the numbering, a first dialog supplies the count; the session's callback and
// a one-second timer then share one progress record.
constexpr int kCountdownSeconds = 15;
constexpr auto kCountdownTick = 1000ms;
// Wide enough that the dialog texts wrap at most once.
constexpr int kDialogTextWidth = 420;


// Turns the Target ID text into a usable ID instead of rejecting it: "75" gives 50, "0" gives 1,
// and text that does not parse, an empty field included, gives 1. A number too long for 64 bits
// also fails to parse and so gives 1, not 50.
int targetIdOf(const QString &text)
{
    bool ok = false;
    const qint64 id = text.trimmed().toLongLong(&ok);
    return ok ? int(std::clamp<qint64>(id, 1, 50)) : 1;
}

} // namespace

// ---------------------------------------------------------------- ID SCAN

QCoro::Task<> BasicSettingPage::_scanId()
{
    if (_state._scanning)
        co_return;
    QPointer<BasicSettingPage> self(this);
    FlagGuard scanning(this, &BasicSettingPageState::_scanning);
    // Stays empty both when no servo answers and when the scan throws, so the two cases share the
    // "not found" path below.
    std::optional<ServoScanResult> found;
    try {
        found = co_await _ops.scanServoId();
    } catch (const std::exception &e) {
        // A port the driver refuses ends the scan like a bus without servos.
        logLine(QStringLiteral("ID SCAN failed: ") + QString::fromLocal8Bit(e.what()));
    }
    if (!self)
        co_return;
    // Cleared by hand before the redraw, so that the button reads ID SCAN again while the
    // follow-up reads are still running.
    _state._scanning = false;
    if (found) {
        // The order matters: _clearCurrentParameterDisplay also resets the scanned identity, so
        // the product code and version must be stored after it or they would be lost at once.
        _state._setCurrentFromAddress(found->address);
        _state._clearCurrentParameterDisplay();
        _state._scannedProductCode = found->productCode;
        _state._scannedVersion = found->version;
    }
    _redraw();
    if (!found) {
        if (_showMessage)
            _showMessage(QStringLiteral("ZELK servo was not found."), 4000);
        co_return;
    }
    // The hub already holds the address; the pages learn of it at the window's next redraw.
    _ops._setSelectedServoAddress(found->address);

    // The found servo's basic values, each shown as it arrives; these reads show no errors.
    const std::optional<int> neutral = co_await _ops.readNeutral();
    if (!self)
        co_return;
    if (neutral) {
        _state._currentNeutral = *neutral;
        _redraw();
    }
    const std::optional<QString> plus = co_await _ops.readParameter(order::TravelPlus);
    if (!self)
        co_return;
    // A read without an answer and a text that is not a number, such as "Unsupported", both end as
    // an empty value, which the page shows as "--".
    _state._currentPlusTravel = plus ? BasicSettingPageState::_parseInteger(*plus) : std::nullopt;
    _redraw();
    const std::optional<QString> minus = co_await _ops.readParameter(order::TravelMinus);
    if (!self)
        co_return;
    _state._currentMinusTravel = minus ? BasicSettingPageState::_parseInteger(*minus) : std::nullopt;
    _redraw();
    const std::optional<QString> beep = co_await _ops.readParameter(order::BeepSound);
    if (!self)
        co_return;
    // A missing answer becomes the text LOAD TIMEOUT, which _beepDisplayValue passes through
    // unchanged; an answer of "0" or "1" becomes DISABLE or ENABLE.
    _state._beepText = BasicSettingPageState::_beepDisplayValue(beep.value_or(QStringLiteral("LOAD TIMEOUT")));
    _redraw();
}

// ---------------------------------------------------------------- SET ID

void BasicSettingPage::_sendServoIdSet()
{
    // A run keeps the servo it started with: no ID changes under it.
    if (hubView().busHolder) {
        if (_showMessage)
            _showMessage(hubView().busMessage, 4000);
        return;
    }
    SerialPort *port = hubView().port;
    if (!port || !port->isOpen())
        return;
    // Both addresses carry ID and Sub ID in one number: ID 5 with Sub ID 2 is 5 + 64 = 69. The
    // current fields name the servo that is to change, the target fields what it is to become.
    const int current = _state._currentServoAddress();
    const int target = _state._targetServoAddress();
    // Written here rather than through the hub: no answer is awaited.
    const QByteArray frame = buildIdChangeFrame(current, target);
    // Logged before the write, so the frame is in the log even when the write throws.
    logLine(QStringLiteral("SET : ") + hexBytes(frame, true));
    try {
        port->write(frame);
    } catch (const std::exception &e) {
        // Returning here keeps the old address in the page and in the hub, since the frame did not
        // go out.
        logLine(QStringLiteral("SET ID failed: ") + QString::fromLocal8Bit(e.what()));
        return;
    }
    // From here on the page addresses the servo by its target address, and the values read under
    // the old one are dropped.
    _state._setCurrentFromAddress(target);
    _state._clearCurrentParameterDisplay();
    _redraw();
    _ops._setSelectedServoAddress(target);
}

// ---------------------------------------------------------------- IS THIS YOU

QCoro::Task<std::optional<int>> BasicSettingPage::_askServoCount(int targetId)
{
    // Starts at 1 to match the label the box opens with. It is shared because the box's callback
    // and this coroutine both use it, and the box may already be gone when the number is returned.
    auto chosen = std::make_shared<int>(1);
    QPointer<OverlayDialog> dialog =
        new OverlayDialog(window(), _help(QStringLiteral("Servo ID Assignment"), QStringLiteral("サーボID一括割り当て")));
    dialog->setObjectName(QStringLiteral("servoCountDialog"));
    auto *content = new QWidget;
    content->setMinimumWidth(kDialogTextWidth);
    auto *layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(14);
    auto *text = new QLabel(_help(QStringLiteral("Select the number of servos connected to this control surface."),
                                  QStringLiteral("この翼面に接続されているサーボ数を選択してください。")));
    text->setWordWrap(true);
    layout->addWidget(text);
    auto *row = new QHBoxLayout;
    row->setSpacing(12);
    const QString countLabel = _help(QStringLiteral("Servo count"), QStringLiteral("サーボ数"));
    auto *countText = new QLabel(countLabel);
    row->addWidget(countText);
    // The choices end at 4 because an address has room for four Sub IDs. The labels must stay
    // plain digits, since the callback converts the label itself into the count.
    const QList<ZelkSelectItem> counts{{QStringLiteral("1"), 1}, {QStringLiteral("2"), 2}, {QStringLiteral("3"), 3},
                                       {QStringLiteral("4"), 4}};
    auto *countBox = new ZelkSelectBox(QStringLiteral("1"), [chosen](const QString &label) { *chosen = label.toInt(); },
                                       120, counts, QString());
    countBox->setObjectName(QStringLiteral("servoCountBox"));
    countBox->setLabel(countLabel);
    countText->setBuddy(countBox->comboBox());
    row->addWidget(countBox);
    row->addStretch(1);
    layout->addLayout(row);
    auto *note = new QLabel(_help(QStringLiteral("Servos will be assigned to ID %1 starting from Sub ID 1."),
                                  QStringLiteral("ID %1 の Sub ID 1 から順番に割り当てます。"))
                                .arg(targetId));
    QFont small = note->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    note->setFont(small);
    note->setWordWrap(true);
    layout->addWidget(note);
    dialog->setContent(content);
    constexpr int kCancel = 0, kStart = 1;
    dialog->addButton(_help(QStringLiteral("Cancel"), QStringLiteral("中止")), kCancel);
    dialog->addButton(_help(QStringLiteral("Start Assignment"), QStringLiteral("割り当て開始")), kStart);
    const int result = co_await OverlayDialog::execAsync(dialog);
    // Every result other than kStart counts as a cancel, and the caller then starts nothing. After
    // the wait only local values are used, so this coroutine does not need the page to exist any
    // more.
    if (result != kStart)
        co_return std::nullopt;
    co_return *chosen;
}

// Asks for the number of servos, runs the assignment session under a progress dialog, then selects
// the first numbered servo and reports how many were reached. The dialog and its helpers are built
// to work without the page, because the page can be destroyed while the session is still running.
QCoro::Task<> BasicSettingPage::_sendIsThisYou()
{
    if (_state._isThisYouRunning)
        co_return;
    // The port is only tested here, so that no dialog opens without a connection; the session
    // itself is started through _ops.
    SerialPort *port = hubView().port;
    if (!port || !port->isOpen())
        co_return;
    QPointer<BasicSettingPage> self(this);
    // The target Sub ID field is not used: numbering always starts at Sub ID 1.
    const int targetId = targetIdOf(_state._targetIdText);
    // The target ID was read before this wait, so editing the field while the dialog is open does
    // not change the run.
    const std::optional<int> count = co_await _askServoCount(targetId);
    if (!self || !count)
        co_return;

    FlagGuard running(this, &BasicSettingPageState::_isThisYouRunning);
    // The language is copied so that the progress texts can still be written after the page is
    // gone; they keep this language until the run ends.
    const bool japanese = hubView().isJapanese;
    const auto help = [japanese](const QString &english, const QString &japaneseText) {
        return japanese ? japaneseText : english;
    };

    // The progress dialog, redrawn whenever the countdown or the number assigned changes.
    struct Progress
    {
        int countdown = kCountdownSeconds;
        int assigned = 0;
        bool dialogOpen = false;
    };
    // Shared by the dialog's finished handler, the timer, the session callback and this coroutine,
    // each of which may look at it after another has ended.
    auto progress = std::make_shared<Progress>();
    QPointer<OverlayDialog> dialog =
        new OverlayDialog(window(), help(QStringLiteral("Assigning Servo IDs"), QStringLiteral("サーボID割り当て中")), false);
    dialog->setObjectName(QStringLiteral("isThisYouProgressDialog"));
    auto *content = new QWidget;
    content->setMinimumWidth(kDialogTextWidth);
    auto *layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    auto *text = new QLabel(help(QStringLiteral("Move the target control surface back and forth repeatedly by hand."),
                                 QStringLiteral("対象の翼面を手で繰り返し往復させてください。")));
    text->setWordWrap(true);
    layout->addWidget(text);
    // The labels belong to the dialog and are deleted with it, while the timer and the session may
    // still call showProgress; a QPointer then reads as null and the text is skipped.
    QPointer<QLabel> assignedLabel = new QLabel;
    assignedLabel->setObjectName(QStringLiteral("assignedLabel"));
    QFont semiBold = assignedLabel->font();
    semiBold.setWeight(QFont::DemiBold);
    assignedLabel->setFont(semiBold);
    layout->addWidget(assignedLabel);
    auto *waitingRow = new QHBoxLayout;
    waitingRow->setSpacing(10);
    // A small turning arc: the run is waiting for the next servo.
    waitingRow->addWidget(new ZelkSpinner(18, QColor(0xA6, 0xD3, 0xA0), 2.5));
    QPointer<QLabel> waitingLabel = new QLabel;
    waitingLabel->setObjectName(QStringLiteral("waitingLabel"));
    waitingRow->addWidget(waitingLabel);
    waitingRow->addStretch(1);
    layout->addLayout(waitingRow);
    dialog->setContent(content);

    const int chosenCount = *count;
    const auto showProgress = [progress, assignedLabel, waitingLabel, help, chosenCount] {
        if (assignedLabel)
            assignedLabel->setText(help(QStringLiteral("Assigned: %1 / %2"), QStringLiteral("割り当て済み：%1 / %2"))
                                       .arg(progress->assigned)
                                       .arg(chosenCount));
        if (waitingLabel)
            waitingLabel->setText(help(QStringLiteral("Waiting for the next servo: %1 s"),
                                       QStringLiteral("次のサーボを待っています：%1 秒"))
                                      .arg(progress->countdown));
    };
    showProgress();
    // Records that the dialog has already closed, so that done() is not called on it a second time
    // at the end of the run.
    QObject::connect(dialog, &OverlayDialog::finished, dialog, [progress] { progress->dialogOpen = false; });
    dialog->open();
    progress->dialogOpen = true;

    // Counts down once a second and rests at 0; every assigned servo starts it again at 15.
    QTimer countdown;
    countdown.setInterval(Clock::scaled(kCountdownTick));
    QObject::connect(&countdown, &QTimer::timeout, [progress, showProgress] {
        // Reaching 0 changes only the label. The run goes on until the session returns or throws.
        progress->countdown = std::max(progress->countdown - 1, 0);
        showProgress();
    });
    countdown.start();

    // A named callback: g++ 12 destroys a lambda converted in a co_await expression twice.
    const std::function<void(int)> onAssigned = [progress, showProgress](int n) {
        // The session passes the number assigned so far: 2 with three servos chosen shows
        // "Assigned: 2 / 3" and a fresh 15 seconds.
        progress->assigned = n;
        progress->countdown = kCountdownSeconds;
        showProgress();
    };
    int numbered = 0;
    try {
        const QList<int> reported = co_await _ops.runIsThisYouAssignmentSession(targetId, chosenCount, onAssigned);
        // The length of the returned list is the final count; the progress record stands in for it
        // only when the session throws and returns no list.
        numbered = int(reported.size());
    } catch (const std::exception &e) {
        // The port failed during the run: it ends with the servos numbered so far.
        logLine(QStringLiteral("IS THIS YOU failed: ") + QString::fromLocal8Bit(e.what()));
        numbered = progress->assigned;
    }
    countdown.stop();
    // Closed whether or not the page still exists: nobody else can close it.
    if (dialog && progress->dialogOpen)
        dialog->done(0);
    if (!self)
        co_return;

    _state._isThisYouRunning = false;
    // Numbering starts at Sub ID 1, so a single success is enough to make the target ID with Sub
    // ID 1 the current servo. With none numbered, the earlier selection stays.
    if (numbered > 0) {
        _state._currentIdText = QString::number(targetId);
        _state._currentSubIdText = QStringLiteral("1");
        _state._clearCurrentParameterDisplay();
    }
    _redraw();
    // With Sub ID 1 the two upper address bits are 0, so the address equals the ID: target ID 5 is
    // address 5.
    if (numbered > 0)
        _ops._setSelectedServoAddress(targetId & 0x3F);
    // The redraw and the selection callback above run code outside this method, so the page is
    // tested once more before its members are used.
    if (!self || !_showMessage)
        co_return;
    // Decides between full and partial success. Three of three on ID 5 reads "Assigned 3 servos to
    // ID 5 / Sub ID 1-3.", because arg() fills both places marked %1 with the same number.
    if (numbered == chosenCount) {
        _showMessage(_help(QStringLiteral("Assigned %1 servos to ID %2 / Sub ID 1-%1."),
                           QStringLiteral("%1 個のサーボを ID %2 / Sub ID 1〜%1 に割り当てました。"))
                         .arg(chosenCount)
                         .arg(targetId),
                     5000);
    } else {
        _showMessage(_help(QStringLiteral("Assigned %1 of %2 servos. The session ended because the next servo was not "
                                          "identified."),
                           QStringLiteral("%1 / %2 個まで割り当てました。次のサーボを確認できなかったため終了しました。"))
                         .arg(numbered)
                         .arg(chosenCount),
                     5000);
    }
}

} // namespace zelk
