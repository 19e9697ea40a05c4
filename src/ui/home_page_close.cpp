// Closing the window while a run holds the bus.
#include "home_page.h"

#include "async/clock.h"
#include "hub/home_page_state.h"
#include "log.h"
#include "overlay_dialog.h"

#include <QCloseEvent>
#include <QDir>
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
    // A synchro Cancel that is still switching the servos off holds the bus until it is done.
    const bool runHoldsBus = _hub.firmwareUpdateBusy() || _hub.synchroBusy() || _hub.isThisYouBusy();
    if (!runHoldsBus && !_closing) {
        QWidget::closeEvent(event);
        return;
    }
    event->ignore();
    if (_closing)
        return; // asking already, or ending a run: one close at a time
    auto running = runClose(_closeAfterRuns());
}

QCoro::Task<bool> HomePage::_confirmCloseDuringFirmwareUpdate()
{
    const bool japanese = _hub.isJapanese();
    const auto help = [japanese](const char *english, const char *japaneseText) {
        return QString::fromUtf8(japanese ? japaneseText : english);
    };
    QPointer<OverlayDialog> dialog =
        new OverlayDialog(this, help("Firmware Update Running", "ファームウェア更新中"));
    dialog->setObjectName(QStringLiteral("closeDuringUpdateDialog"));
    dialog->setMessage(help("A firmware update is running. If you close the window now, the servo is left waiting "
                            "in its boot loader; the next firmware update resumes it.",
                            "ファームウェア更新中です。今ウィンドウを閉じると、サーボはブートローダーで待機したままに"
                            "なります。次回のファームウェア更新で再開できます。"));
    if (const QString kept = _hub.keptSettingsFile(); !kept.isEmpty()) {
        // The update keeps the servo's settings: closing now leaves them in the file only.
        dialog->setMessage(dialog->messageLabel()->text() + QLatin1Char('\n')
                           + help("The servo's settings are saved in %1 and are written back only if the update "
                                  "runs to its end.",
                                  "サーボの設定は %1 に保存されています。更新が最後まで完了した場合にのみ書き戻されます。")
                                 .arg(QDir::toNativeSeparators(kept)));
    }
    QPushButton *keep = dialog->addButton(help("Keep Running", "更新を続ける"), kKeepRunning);
    dialog->addButton(help("Close Anyway", "閉じる"), kCloseAnyway);
    // Keeping the update running is the answer Enter gives.
    keep->setAutoDefault(true);
    keep->setDefault(true);
    dialog->open();
    keep->setFocus(Qt::OtherFocusReason);
    // Escape, a click beside the card or the dialog going away all keep the update running.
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

    if (_hub.firmwareUpdateBusy()) {
        const bool close = co_await _confirmCloseDuringFirmwareUpdate();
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
