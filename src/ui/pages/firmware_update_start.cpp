// FW UPDATE: starting the update: the checks, the confirmation, the run (settings kept or not) and
// its outcome.
#include "pages/firmware_update_page.h"
#include "pages/firmware_update_page_parts.h"

#include "async/clock.h"
#include "catalog/parameter_catalog.h"
#include "catalog/servo_product_catalog.h"
#include "log.h"
#include "overlay_dialog.h"
#include "widgets/zelk_icon_button.h"
#include "widgets/zelk_icons.h"
#include "widgets/zelk_outline.h"
#include "widgets/zelk_outlined_column.h"
#include "widgets/zelk_label.h"
#include "pages/guarded_start.h"
#include "hub/home_page_state.h"

#include <QCheckBox>
#include <QPalette>
#include <QCoroFuture>
#include <QComboBox>
#include <QCoroSignal>
#include <QFileDialog>
#include <QFuture>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPromise>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QSignalBlocker>
#include <QThreadPool>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <stdexcept>

namespace zelk {

using namespace std::chrono_literals;
using namespace fwpage;

// ---------------------------------------------------------------- Firmware Update

QCoro::Task<> InfoPage::_firmwareUpdatePressed()
{
    // There is no co_await between this test and the BusyGuard below, so a second press cannot
    // slip in between testing the mark and setting it.
    if (_state.busy || _state.searching)
        co_return;
    if (!hubView().isConnected) {
        _showMessage(_help(QStringLiteral("ZELK is not connected."), QStringLiteral("ZELKが接続されていません。")));
        co_return;
    }
    if (!_state.image) {
        _showMessage(_help(QStringLiteral("Select a firmware HEX file first."),
                           QStringLiteral("先にファームウェアHEXファイルを選択してください。")));
        co_return;
    }
    const bool bootLoader = _state.bootLoaderWaiting;
    // The product and the version are dereferenced further down and in _confirmUpdate, so both
    // must be present here. A waiting boot loader is exempt because those places do not touch the
    // two values for it.
    if (!bootLoader && (!_state.identityLoaded || !_state.currentProduct || !_state.currentVersion)) {
        _showMessage(_help(QStringLiteral("Press LOAD first and read the current Product / Version."),
                           QStringLiteral("先にLOADを押して現在のProduct / Versionを読み込んでください。")));
        co_return;
    }
    // The page can be destroyed while this coroutine is suspended. After each co_await self is
    // tested before a member is used again.
    QPointer<InfoPage> self(this);
    // The guard's destructor clears busy and redraws, so the branches below that set a status and
    // return need no redraw of their own.
    BusyGuard busy(this);
    _setStatus("Checking firmware information...", "ファームウェア情報を確認しています...");
    _state.progress = 0;
    _redraw();

    // A copy, so that the file named in the dialog is the one written even if _state.image changes
    // while the coroutine waits.
    const FirmwareImage image = *_state.image;
    // A boot loader does not say which product it belongs to; it refuses another product's image itself.
    const bool productsMatch = bootLoader || *_state.currentProduct == image.productCode();
    // With the settings kept, a servo waiting in its boot loader is restored and then given the
    // settings the interrupted update kept for it.
    const bool keepSettings = _state.keepSettings && _ops.startFirmwareUpdateKeepingSettings;
    // The updated servo restarts at ID 1 / Sub ID 1: a servo already there is asked about before
    // anything else, so that the confirmation can say so.
    std::optional<bool> clash = false;
    // clash has three states: true, false and no answer. It starts as false, so a page without
    // this operation, or a servo in its boot loader, goes on as if the address were free.
    if (_ops.otherServoAtFactoryAddress && !bootLoader) {
        try {
            clash = co_await _ops.otherServoAtFactoryAddress();
        } catch (const std::exception &e) {
            // A failed check counts as no answer, which the next test turns into a refusal.
            logLine(QStringLiteral("FW UPDATE ID 1 / Sub ID 1 check failed: ") + errorText(e));
            clash.reset();
        }
        if (!self)
            co_return;
    }
    // When something holds the bus, its own message is shown as the reason; otherwise the general
    // text about the unanswered address is used.
    if (!clash) {
        // Not asked is not "nobody there": nothing starts without the answer.
        const QString refusal = hubView().busHolder ? hubView().busMessage
                                                    : HomePageState::factoryAddressUnknownMessage(hubView().isJapanese);
        _state.status = refusal;
        // Releasing early redraws the page, so the refusal is in the status line and the busy mark
        // is gone before the message opens.
        busy.release();
        _showMessage(refusal, _help(QStringLiteral("Update Refused"), QStringLiteral("更新できません")));
        co_return;
    }
    // Without the settings kept, a clash does not stop the run here: it goes on to the dialog as a
    // warning and the user decides.
    if (*clash && keepSettings) {
        // Writing the settings back would reach both servos: nothing is sent.
        const QString refusal = HomePageState::factoryAddressClashMessage(hubView().isJapanese);
        _state.status = refusal;
        busy.release();
        _showMessage(refusal, _help(QStringLiteral("Update Refused"), QStringLiteral("更新できません")));
        co_return;
    }
    // Noted before the dialog opens, because the selection can change while the dialog waits for
    // its answer.
    const int confirmedAddress = hubView().selectedServoAddress;
    const bool start = co_await _confirmUpdate(image, productsMatch, *clash, keepSettings);
    if (!self)
        co_return;
    if (start && hubView().selectedServoAddress != confirmedAddress) {
        // The servo the dialog named is the one the update is for.
        _setStatus("Another servo was chosen meanwhile: the update was not started.",
                   "その間に別のサーボが選択されたため、更新を開始しませんでした。");
        co_return;
    }
    // Another product's firmware is never written, whatever the dialog answered.
    if (!start || !productsMatch) {
        // On a mismatch the dialog's start button is disabled, so start is false there too.
        // Testing productsMatch first makes the status name the mismatch instead of a
        // cancellation.
        if (productsMatch)
            _setStatus("Firmware update cancelled.", "ファームウェア更新をキャンセルしました。");
        else
            _setStatus("Product mismatch.", "Productが一致しません。");
        co_return;
    }

    _setStatus("Starting firmware update...", "ファームウェア更新を開始しています...");
    _state.progress = 0;
    _redraw();
    // A named callback: g++ 12 destroys a lambda converted in a co_await expression twice.
    const std::function<void(const FirmwareUpdateProgress &)> onProgress = [self](const FirmwareUpdateProgress &p) {
        // The run may go on reporting after the page is gone; such reports are dropped.
        if (!self)
            return;
        // Clamping would let a NaN through, so finiteness is tested first: 1.2 becomes 1.0, -0.1
        // becomes 0.0, and NaN or infinity becomes 0.0.
        self->_state.progress = std::isfinite(p.fraction) ? std::clamp(p.fraction, 0.0, 1.0) : 0.0;
        self->_state.status = p.message;
        self->_redraw();
    };
    FirmwareUpdateResult result;
    try {
        // Only the plain run is told about the boot loader; the run that keeps the settings has no
        // argument for it.
        if (keepSettings)
            result = co_await _ops.startFirmwareUpdateKeepingSettings(image, onProgress);
        else
            result = co_await _ops.startFirmwareUpdate(image, onProgress, bootLoader);
    } catch (const std::exception &e) {
        // An exception becomes an ordinary failed result, so the status, the release of busy and
        // the closing message below serve both kinds of failure.
        result = FirmwareUpdateResult{false, QStringLiteral("Firmware update error: %1").arg(errorText(e))};
    }
    if (!self)
        co_return;
    // This page shows the outcome itself.
    if (keepSettings && _ops.takeKeepSettingsOutcome)
        _ops.takeKeepSettingsOutcome();
    _state.status = result.message;
    if (result.success) {
        // Fills the bar whatever fraction was reported last.
        _state.progress = 1.0;
        // The order matters: _rememberIdentity hands over what the page holds at that moment, so
        // the old product and version have to be cleared first or a rebuilt page would take them
        // up again.
        _clearIdentity();
        _rememberIdentity();
    }
    // Otherwise the page keeps what it knew: a servo left in its boot loader (refused file, cut-off
    // transfer) is updated again straight away, the run finds it there.
    busy.release();

    if (result.success) {
        // The servo restarted as ID 1 Sub ID 1 with the new firmware (or was set back to its own
        // address with its settings): show what it now reports.
        co_await sleepFor(kReReadDelay);
        if (!self)
            co_return;
        // The return value is not used: the update itself succeeded, and its message follows
        // whether or not the servo could be read again.
        co_await _readServoIdentity();
        if (!self)
            co_return;
    }
    // Shown last, after the new identity was read, so the dialog does not open over a page still
    // waiting for it.
    _showMessage(result.message, result.success ? _help(QStringLiteral("Update Complete"), QStringLiteral("更新完了"))
                                                : _help(QStringLiteral("Update Failed"), QStringLiteral("更新失敗")));
}

// Builds the dialog from top to bottom: the servo, its present firmware, the new image, the
// warnings that apply and a closing note. Unless a boot loader waits, _state must hold a product
// and a version, which _firmwareUpdatePressed checks beforehand.
QCoro::Task<bool> InfoPage::_confirmUpdate(const FirmwareImage &image, bool productsMatch, bool clash, bool keepSettings)
{
    const int address = hubView().selectedServoAddress;
    QPointer<OverlayDialog> dialog = new OverlayDialog(
        window(), _help(QStringLiteral("Start Firmware Update?"), QStringLiteral("ファームウェア更新を開始しますか？")), false);
    auto *content = new QWidget;
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    // Adds one wrapped line of fixed width to the column and returns its label, so that callers
    // can name or restyle it.
    const auto line = [column](const QString &text) {
        auto *label = makeLabel(13, false, 1.0);
        label->setText(text);
        label->setWordWrap(true);
        label->setFixedWidth(kDialogTextWidth);
        column->addWidget(label);
        return label;
    };
    // The low six bits of the address are the ID and the next two bits, plus one, the Sub ID:
    // address 69 (0x45) gives ID 5 and Sub ID 2, address 1 gives ID 1 and Sub ID 1.
    const QString id = QString::number(_mainId(address));
    const QString sub = QString::number(_subIdDisplay(address));
    line(_help(QStringLiteral("Servo ID : %1   Sub ID : %2"), QStringLiteral("サーボID : %1   Sub ID : %2")).arg(id, sub));
    // With a boot loader the product and version may be empty. The conditional expressions below
    // evaluate just the chosen side, so the empty values are not dereferenced.
    const bool bootLoader = _state.bootLoaderWaiting;
    line(_help(QStringLiteral("Current Product : %1"), QStringLiteral("現在のProduct : %1"))
             .arg(bootLoader ? _bootLoaderProductText() : _hex16(*_state.currentProduct)));
    line(_help(QStringLiteral("Current Version : %1"), QStringLiteral("現在のVersion : %1"))
             .arg(bootLoader ? _bootLoaderVersionText() : _hex16(*_state.currentVersion)));
    column->addSpacing(6);
    column->addWidget(thinLine());
    column->addSpacing(6);
    line(_help(QStringLiteral("New Product : %1"), QStringLiteral("更新後Product : %1")).arg(_hex16(image.productCode())));
    line(_help(QStringLiteral("New Version : %1"), QStringLiteral("更新後Version : %1")).arg(_hex16(image.version())));
    line(_help(QStringLiteral("Image Size : %1 bytes"), QStringLiteral("イメージサイズ : %1 bytes")).arg(image.size()));
    line(QStringLiteral("Image CRC32 : %1").arg(_hex32(image.crc32())));
    // Does not occur together with the boot loader note, because the caller sets productsMatch to
    // true for a boot loader.
    if (!productsMatch) {
        column->addSpacing(6);
        QLabel *warning =
            line(_help(QStringLiteral("Product mismatch. This firmware cannot be written to the connected servo."),
                       QStringLiteral("Productが一致しません。このファームウェアは接続中のサーボへ書き込めません。")));
        warning->setObjectName(QStringLiteral("productMismatchWarning"));
        QFont bold = warning->font();
        bold.setBold(true);
        warning->setFont(bold);
        // Its own style sheet: the dialog card's one paints every label white.
        warning->setStyleSheet(QStringLiteral("color: %1; font-weight: bold;").arg(QColor::fromRgba(kWarningRed).name()));
    }
    if (bootLoader) {
        column->addSpacing(6);
        QLabel *note = line(_help(QStringLiteral("The servo is waiting in its boot loader: the update starts by erasing "
                                                 "its application. A file for another product will be refused by the "
                                                 "servo."),
                                  QStringLiteral("サーボはブートローダで待機しています。更新はアプリケーションの消去から"
                                                 "始まります。別のProduct用のファイルはサーボが受け付けません。")));
        // Bold but without a style sheet of its own, so unlike the two warnings it keeps the
        // card's text colour.
        note->setObjectName(QStringLiteral("bootLoaderNote"));
        QFont bold = note->font();
        bold.setBold(true);
        note->setFont(bold);
    }
    // The caller passes true only for a plain update of a running servo: a boot loader skips the
    // check, and a clash with the settings kept was refused earlier.
    if (clash) {
        column->addSpacing(6);
        QLabel *warning = line(_help(QStringLiteral("Another servo already answers at ID 1 / Sub ID 1. The updated servo "
                                                    "restarts there too, and both would answer at that address. Connect "
                                                    "only the servo to update."),
                                     QStringLiteral("ID 1 / Sub ID 1 ですでに別のサーボが応答しています。更新したサーボも"
                                                    "そこで再起動し、両方が同じアドレスで応答します。更新するサーボだけを"
                                                    "接続してください。")));
        warning->setObjectName(QStringLiteral("factoryAddressClashWarning"));
        QFont bold = warning->font();
        bold.setBold(true);
        warning->setFont(bold);
        warning->setStyleSheet(QStringLiteral("color: %1; font-weight: bold;").arg(QColor::fromRgba(kWarningAmber).name()));
    }
    column->addSpacing(6);
    // line() adds its label to the column as it runs, and just one branch is evaluated, so one
    // note appears. The cases are settings restored from an interrupted run, settings saved and
    // written back, and, for each update without kept settings, settings reset.
    QLabel *closing = keepSettings && bootLoader
        ? line(_help(QStringLiteral("Do not disconnect power or ZELK while the update is running. The settings that "
                                    "the interrupted update kept for this servo, including ID/Sub ID, are written back "
                                    "after the restore."),
                     QStringLiteral("更新中は電源やZELKを切断しないでください。中断された更新がこのサーボについて保持した"
                                    "設定 (ID/Sub IDを含む) は、復旧後に書き戻されます。")))
        : keepSettings
        ? line(_help(QStringLiteral("Do not disconnect power or ZELK while the update is running. Servo parameters, "
                                    "including ID/Sub ID, are saved before the update and written back after it."),
                     QStringLiteral("更新中は電源やZELKを切断しないでください。ID/Sub IDを含むサーボパラメータは更新前に"
                                    "保存され、更新後に書き戻されます。")))
        : line(_help(QStringLiteral("Do not disconnect power or ZELK while the update is running. Servo parameters, "
                                    "including ID/Sub ID, are reset after a successful update."),
                     QStringLiteral("更新中は電源やZELKを切断しないでください。更新成功後、ID/Sub IDを含むサーボパラメータは"
                                    "初期値にリセットされます。")));
    closing->setObjectName(QStringLiteral("parametersNote"));
    dialog->setContent(content);
    // The numbers given to the buttons are the answers of execAsync: 0 for Cancel, 1 for Start
    // Update.
    dialog->addButton(_help(QStringLiteral("Cancel"), QStringLiteral("キャンセル")), 0);
    QPushButton *start = dialog->addButton(_help(QStringLiteral("Start Update"), QStringLiteral("更新開始")), 1);
    // A mismatch leaves the dialog readable but takes away the way to start.
    start->setEnabled(productsMatch);
    const int answer = co_await OverlayDialog::execAsync(dialog);
    // Only the start button's answer counts as consent; any other value means no.
    co_return answer == 1;
}

// Shows a message with a single OK button and returns without waiting for an answer. An empty
// title is replaced by the general firmware update title.
void InfoPage::_showMessage(const QString &text, const QString &title)
{
    auto *dialog = new OverlayDialog(
        window(), title.isEmpty() ? _help(QStringLiteral("Firmware Update"), QStringLiteral("ファームウェア更新")) : title);
    dialog->setMessage(text);
    // The width is the text measured as one line plus 8, capped at kDialogTextWidth: a text 200
    // wide gets a label of 208, while one 900 wide gets 460 and wraps.
    if (QLabel *label = dialog->messageLabel()) {
        label->setWordWrap(true);
        // A kept settings file's path and its restore command are copied from here.
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        // Long results read as a paragraph rather than a narrow column.
        label->setFixedWidth(std::min(kDialogTextWidth, label->fontMetrics().horizontalAdvance(text) + 8));
    }
    dialog->addButton(QStringLiteral("OK"), 0);
    dialog->open();
}

} // namespace zelk
