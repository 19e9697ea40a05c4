// Closing the window while a run holds the bus.
#include "home_page.h"

#include "async/clock.h"
#include "hub/home_page_state.h"
#include "log.h"
#include "overlay_dialog.h"

#include <QCloseEvent>
#include <QLabel>
#include <QPushButton>
#include <QScopeGuard>
#include <QTabBar>

#include <chrono>
#include <exception>

namespace zelk {

using namespace std::chrono_literals;

namespace {
constexpr int kKeepRunning = 0;
constexpr int kCloseAnyway = 1;
constexpr auto kPoll = 10ms;

QCoro::Task<> runClose(QCoro::Task<> task)
{
    // Exceptions never cross the event loop.
    try {
        co_await std::move(task);
    } catch (const std::exception &e) {
        logLine(QStringLiteral("CLOSE failed: ") + QString::fromUtf8(e.what()));
    }
}
} // namespace

void HomePage::closeEvent(QCloseEvent *event)
{
    if (_closeAllowed) {
        QWidget::closeEvent(event);
        return;
    }
    // The owner table says whether the run that holds the bus lets the window go as it is. A synchro
    // Cancel that is still switching the servos off holds the bus until it is done.
    const auto holder = _hub.busHolder();
    const bool runHoldsBus = holder && besideRun(*holder, BusUse::CloseWindow) != Beside::Allowed;
    if (!runHoldsBus && !_closing) {
        QWidget::closeEvent(event);
        return;
    }
    event->ignore();
    if (_closing)
        return; // asking already, or ending a run: one close at a time
    auto running = runClose(_closeAfterRuns());
}

QCoro::Task<bool> HomePage::_confirmCloseDuringRun(BusUse run)
{
    const bool japanese = _hub.isJapanese();
    const auto help = [japanese](const char *english, const char *japaneseText) {
        return QString::fromUtf8(japanese ? japaneseText : english);
    };
    const bool update = run == BusUse::FirmwareUpdate || run == BusUse::KeepSettingsUpdate
                        || run == BusUse::WholeBusUpdate;
    const bool writing = run == BusUse::ProfileWrite || run == BusUse::BusRestore || run == BusUse::ReplaceServo;
    const QString title = update    ? help("Firmware Update Running", "ファームウェア更新中")
                          : writing ? help("Writing to a Servo", "サーボへの書き込み中")
                                    : help("AUTO TRAVEL Running", "自動設定中");
    QPointer<OverlayDialog> dialog = new OverlayDialog(this, title);
    dialog->setObjectName(update ? QStringLiteral("closeDuringUpdateDialog") : QStringLiteral("closeDuringRunDialog"));
    // What closing now would leave, from the run itself (its phase, its files).
    QString message = _hub.closeWarning();
    if (message.isEmpty())
        message = run == BusUse::AutoTravel
                      ? help("AUTO TRAVEL is running. If you close the window now, the servos leave their auto travel "
                             "mode and keep their old neutral and travel.",
                             "自動設定中です。今ウィンドウを閉じると、サーボは自動設定モードを終了し、ニュートラルと"
                             "トラベルは元のままになります。")
                      : busHolderMessage(run, japanese);
    dialog->setMessage(message);
    QPushButton *keep = dialog->addButton(update ? help("Keep Running", "更新を続ける") : help("Keep Running", "続ける"),
                                          kKeepRunning);
    dialog->addButton(help("Close Anyway", "閉じる"), kCloseAnyway);
    // Keeping the run going is the answer Enter gives.
    keep->setAutoDefault(true);
    keep->setDefault(true);
    dialog->open();
    keep->setFocus(Qt::OtherFocusReason);
    // Escape, a click beside the card or the dialog going away all keep the run going.
    co_return co_await OverlayDialog::execAsync(dialog) == kCloseAnyway;
}

QCoro::Task<> HomePage::_closeAfterRuns()
{
    QPointer<HomePage> self(this);
    _closing = true;
    const auto done = qScopeGuard([self] {
        if (self)
            self->_closing = false;
    });

    if (const auto holder = _hub.busHolder(); holder && besideRun(*holder, BusUse::CloseWindow) == Beside::Asks) {
        const bool close = co_await _confirmCloseDuringRun(*holder);
        if (!self || !close)
            co_return;
    }
    if (_hub.isThisYouBusy()) {
        // Ended as a step time-out would end it; the page closes its progress dialog.
        _hub.endIsThisYouSession();
        while (_hub.isThisYouBusy()) {
            co_await sleepFor(kPoll);
            if (!self)
                co_return;
        }
    }
    for (int index = 0; index < kTabCount; ++index) {
        QPointer<TabPage> page = _pages[static_cast<std::size_t>(index)];
        if (!page)
            continue;
        const bool mayClose = co_await page->endRunBeforeClose();
        if (!self)
            co_return;
        if (!mayClose) {
            // The page shows why (a servo that did not confirm learning off): the window stays.
            _tabs->setCurrentIndex(index);
            co_return;
        }
    }
    _closeAllowed = true;
    close();
}

} // namespace zelk
