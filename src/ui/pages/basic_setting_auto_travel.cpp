// The AUTO TRAVEL wizard of the BASIC SETTING page: the servos of one surface capture neutral,
// upper and lower end while the user moves the surface by hand.
#include "pages/basic_setting_page.h"

#include "async/clock.h"
#include "catalog/parameter_catalog.h"
#include "overlay_dialog.h"

#include <QLabel>
#include <QStringList>

#include <chrono>
#include <exception>

namespace zelk {

using namespace std::chrono_literals;

namespace {

constexpr int kStageStart = 0;
// Sent under the same order as the start value 0 and the capture stages 1 to 3 in kSteps.
constexpr int kStageCancel = 255;
// The pause between the last capture and the reading of the final values.
constexpr auto kBeforeReadBack = 200ms;
// Wide enough that the dialog texts wrap at most once.
constexpr int kDialogTextWidth = 420;

const QString kStartFailure = QStringLiteral("AUTO NEUTRAL / TRAVEL START (Sub ID1)");

// One question to the user and the stage sent after OK. The texts are UTF-16 literals so that the
// table can be constexpr; they become QString where they are used. The failure text names the step
// in the read error.
struct WizardStep
{
    const char16_t *englishTitle;
    const char16_t *japaneseTitle;
    const char16_t *englishText;
    const char16_t *japaneseText;
    int stage;
    const char16_t *failure;
};

constexpr WizardStep kSteps[] = {
    {u"1. Neutral", u"1. ニュートラル", u"Move the control surface by hand to the Neutral position, then press OK.",
     u"翼面を手でニュートラル位置に合わせて、OKを押してください。", 1, u"NEUTRAL CAPTURE"},
    {u"2. Upper", u"2. Upper位置", u"Move the control surface by hand to the Upper position, then press OK.",
     u"翼面を手でUpper位置に合わせて、OKを押してください。", 2, u"UPPER CAPTURE"},
    {u"3. Lower", u"3. Lower位置", u"Move the control surface by hand to the Lower position, then press OK.",
     u"翼面を手でLower位置に合わせて、OKを押してください。", 3, u"LOWER CAPTURE"},
};

// A read without an answer stays empty instead of becoming 0.
std::optional<int> integerOf(const std::optional<QString> &read)
{
    return read ? BasicSettingPageState::_parseInteger(*read) : std::nullopt;
}

} // namespace

// Owned by the wizard coroutine and filled by _runAutoTravel() through a reference, so the
// clean-up knows which servos were started even if the run ends with an exception.
struct BasicSettingPage::AutoTravelRun
{
    // The Sub ID addresses that acknowledged the start, in Sub ID order.
    QList<int> participants;
    // The final values are shown: from then on no cancel is sent.
    bool completed = false;
    // The read-error name of the part running, shown if it fails unexpectedly.
    QString stage = kStartFailure;
};

// Frames the run with the busy state and the clean-up. Any end before completion, be it Cancel, a
// failed stage or an exception, leads to the cancel order for the servos that had started.
QCoro::Task<> BasicSettingPage::_startAutoTravelWizard()
{
    // Only one wizard runs at a time; another start returns without effect.
    if (_state._autoTravelRunning)
        co_return;
    // The page can be deleted during any co_await, so its members are used afterwards only if this
    // pointer is still set.
    QPointer<BasicSettingPage> self(this);
    // Copied: the clean-up has to run even when the page is gone by then.
    const SendAtAddress send = _ops.sendSetCommandAndWaitAtAddress;
    // Copied for the same reason, as the busy state has to be cleared without the page as well.
    const auto setAutoTravelBusy = _ops._setAutoTravelBusy;
    _state._autoTravelRunning = true;
    _redraw();
    setAutoTravelBusy(true);

    AutoTravelRun run;
    std::exception_ptr error;
    try {
        co_await _runAutoTravel(run);
    } catch (...) {
        // Kept for later because co_await is not allowed inside a catch block, and the cancel
        // orders have to be awaited first.
        error = std::current_exception();
    }
    try {
        if (!run.completed && !run.participants.isEmpty())
            co_await _cancelAutoTravel(send, run.participants);
    } catch (...) {
        // An error from the run itself is the more telling one and is not replaced by one from the
        // clean-up.
        if (!error)
            error = std::current_exception();
    }
    setAutoTravelBusy(false);
    if (self) {
        _state._autoTravelRunning = false;
        _redraw();
    }
    if (error) {
        if (self)
            _showReadError(run.stage);
        // Passed on to whoever awaits the wizard, once busy state and display are back to normal.
        std::rethrow_exception(error);
    }
}

QCoro::Task<> BasicSettingPage::_runAutoTravel(AutoTravelRun &run)
{
    QPointer<BasicSettingPage> self(this);
    const SendAtAddress send = _ops.sendSetCommandAndWaitAtAddress;
    const auto readAt = _ops.readParameterAtAddress;
    // Fixed for the whole run: the final values are read from the servo the wizard started with.
    const int startAddress = hubView().selectedServoAddress;
    // The low six bits hold the ID and the two above them the Sub ID less one. Address 69 (0x45)
    // has base ID 5, and the loop below then asks 5, 69, 133 and 197.
    const int baseId = startAddress & 0x3F;

    // Every Sub ID of the surface is asked to start; the ones that acknowledge take part.
    for (int subId = 1; subId <= 4; ++subId) {
        const int address = ((subId - 1) << 6) | baseId;
        // A servo that does not acknowledge is left out and does not stop the loop.
        if (co_await send(address, order::AutoTravel, kStageStart))
            run.participants.append(address);
    }
    // The base ID is also the address of Sub ID 1. Without that servo the run does not go on, even
    // if others have acknowledged.
    if (!run.participants.contains(baseId)) {
        co_await _cancelAutoTravel(send, run.participants);
        if (self)
            _showReadError(kStartFailure);
        co_return;
    }

    for (const WizardStep &step : kSteps) {
        const bool ok = co_await _showAutoTravelStep(self, QString::fromUtf16(step.englishText),
                                                     QString::fromUtf16(step.japaneseText),
                                                     QString::fromUtf16(step.englishTitle),
                                                     QString::fromUtf16(step.japaneseTitle));
        // Returning with completed still false makes the wizard send the cancel orders.
        if (!ok)
            co_return;
        // Set before sending, so that an exception during the send is reported under this step's
        // name.
        run.stage = QString::fromUtf16(step.failure);
        if (!co_await _sendAutoTravelStageToAll(send, run.participants, step.stage)) {
            if (self)
                _showReadError(run.stage);
            co_return;
        }
    }

    co_await sleepFor(kBeforeReadBack);
    // Without the page the run counts as not completed, and the servos are cancelled.
    if (!self)
        co_return;
    const std::optional<QString> neutral = co_await readAt(startAddress, order::Neutral);
    const std::optional<QString> plus = co_await readAt(startAddress, order::TravelPlus);
    const std::optional<QString> minus = co_await readAt(startAddress, order::TravelMinus);
    // Checked again after the reads, before their values are stored in the page's state.
    if (!self)
        co_return;
    _state._currentNeutral = integerOf(neutral);
    _state._currentPlusTravel = integerOf(plus);
    _state._currentMinusTravel = integerOf(minus);
    _redraw();
    // Set before the closing dialog is shown, so that neither the way it ends nor the loss of the
    // page can still cause a cancel.
    run.completed = true;
    co_await _showAutoTravelComplete(self, run.participants);
}

// Stops at the first servo that does not acknowledge. Those before it have already taken the
// stage, which is why the caller gives up the whole run. The arguments are taken by value because
// a coroutine may outlive what its caller passed.
QCoro::Task<bool> BasicSettingPage::_sendAutoTravelStageToAll(SendAtAddress send, QList<int> participants, int value)
{
    for (const int address : participants) {
        if (!co_await send(address, order::AutoTravel, value))
            co_return false;
    }
    co_return true;
}

// The acknowledgement is not looked at: a servo that stays silent must not keep the next ones from
// being cancelled.
QCoro::Task<> BasicSettingPage::_cancelAutoTravel(SendAtAddress send, QList<int> participants)
{
    for (const int address : participants)
        co_await send(address, order::AutoTravel, kStageCancel);
}

QCoro::Task<bool> BasicSettingPage::_showAutoTravelStep(QPointer<BasicSettingPage> page, QString englishText,
                                                        QString japaneseText, QString englishTitle,
                                                        QString japaneseTitle)
{
    if (!page)
        co_return false;
    constexpr int kCancel = 0, kOk = 1;
    // Not dismissible: Escape or a click beside the card must not end a step by accident, so the
    // user has to choose a button.
    QPointer<OverlayDialog> dialog = new OverlayDialog(page->window(), page->_help(englishTitle, japaneseTitle), false);
    dialog->setObjectName(QStringLiteral("autoTravelStepDialog"));
    dialog->setMessage(page->_help(englishText, japaneseText));
    // The label exists only after setMessage().
    dialog->messageLabel()->setMinimumWidth(kDialogTextWidth);
    dialog->addButton(page->_help(QStringLiteral("Cancel"), QStringLiteral("中止")), kCancel);
    dialog->addButton(QStringLiteral("OK"), kOk);
    // Cancel gives 0 and a dialog destroyed with its window gives -1; both count as no.
    co_return co_await OverlayDialog::execAsync(dialog) == kOk;
}

QCoro::Task<> BasicSettingPage::_showAutoTravelComplete(QPointer<BasicSettingPage> page, QList<int> participants)
{
    if (!page)
        co_return;
    QStringList subIds;
    // Turns an address back into its Sub ID: 133 >> 6 is 2, plus 1 gives 3. Participants 5 and 133
    // are listed as "1, 3".
    for (const int address : participants)
        subIds.append(QString::number(((address >> 6) & 3) + 1));
    const QString list = subIds.join(QStringLiteral(", "));
    QPointer<OverlayDialog> dialog =
        new OverlayDialog(page->window(), page->_help(QStringLiteral("Setup complete"), QStringLiteral("設定完了")));
    dialog->setObjectName(QStringLiteral("autoTravelCompleteDialog"));
    dialog->setMessage(page->_help(QStringLiteral("Neutral and Travel were set for Sub ID %1.\nAngle Mode is set to 180 "
                                                  "degrees."),
                                   QStringLiteral("Sub ID %1 のニュートラルとトラベルを設定しました。\nAngle "
                                                  "Modeは180°に設定されています。"))
                           .arg(list));
    dialog->messageLabel()->setMinimumWidth(kDialogTextWidth);
    dialog->addButton(QStringLiteral("OK"), 0);
    // Any way of closing will do here, so the result is not used.
    co_await OverlayDialog::execAsync(dialog);
}

} // namespace zelk
