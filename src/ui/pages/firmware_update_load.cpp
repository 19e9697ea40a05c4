// FW UPDATE: LOAD (the servo's product and version, or the boot loader waiting instead) and what the
// page keeps of it while the connection lasts.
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

// ---------------------------------------------------------------- LOAD

QCoro::Task<> InfoPage::_loadServoIdentityPressed()
{
    if (_state.busy)
        co_return;
    // These refusals come before _clearIdentity, so a LOAD that cannot run leaves the product,
    // version and firmware list on the page as they were.
    if (!hubView().isConnected) {
        _showMessage(_help(QStringLiteral("ZELK is not connected."), QStringLiteral("ZELKが接続されていません。")));
        co_return;
    }
    // A run holds the bus: LOAD would go between its frames. What the page knew stays as it was.
    if (hubView().busHolder) {
        _state.status = hubView().busMessage;
        _redraw();
        co_return;
    }
    // The page can be destroyed while a read is pending. self turns null then, so it is tested
    // after each co_await below before a member is touched.
    QPointer<InfoPage> self(this);
    BusyGuard busy(this);
    ++_searchGeneration; // a search still running belongs to the previous LOAD
    _state.searching = false;
    // The old product and version go before the first read, so the rows show --- while the servo
    // is being asked. The chosen image is not part of this and stays.
    _clearIdentity();
    _state.remoteFirmware.clear();
    _state.onlineStatus.reset();
    _state.progress = 0;
    _setStatus("Loading current Product / Version...", "現在のProduct / Versionを読み込んでいます...");
    _redraw();

    // hubViewChanged raises _servoGeneration when the selected servo or the connection changes.
    // Comparing with this copy after a wait tells whether the answer still concerns the servo on
    // the page.
    const int servo = _servoGeneration;
    const bool loaded = co_await _readServoIdentity();
    if (!self)
        co_return;
    // One answered value is enough to skip the boot loader question: if the version was read and
    // only the product failed, an application is running, and LOAD ends with the timeout text
    // while the version stays on show.
    if (!loaded && servo == _servoGeneration && !_state.currentProduct && !_state.currentVersion
        && _ops.findWaitingBootLoader) {
        // No application answered at 250 kbps. A servo whose update was cut off waits in its boot
        // loader at 500 kbps: one question there before LOAD gives up.
        bool waiting = false;
        try {
            waiting = co_await _ops.findWaitingBootLoader();
        } catch (const std::exception &e) {
            // A query that throws counts as no boot loader found; waiting stays false and the
            // timeout text follows.
            logLine(QStringLiteral("FW UPDATE boot loader query failed: ") + errorText(e));
        }
        if (!self)
            co_return;
        // _rememberIdentity files the result under the address selected now, so an answer that
        // outlived a servo change must not reach it.
        if (waiting && servo == _servoGeneration) {
            _state.bootLoaderWaiting = true;
            _rememberIdentity();
            _setBootLoaderStatus();
            busy.release();
            co_return;
        }
    }
    busy.release();
    // Two different failures: the servo was changed during the read, which asks for a new LOAD, or
    // the same servo did not give both values.
    if (!loaded) {
        if (servo != _servoGeneration)
            _setStatus("Load current Product / Version before updating.",
                       "更新前に現在のProduct / VersionをLOADしてください。");
        else
            _setStatus("LOAD TIMEOUT: Version or Product could not be read.",
                       "LOADタイムアウト: VersionまたはProductを読み取れませんでした。");
        _redraw();
        co_return;
    }
    // loaded is true only when both values were read, so currentProduct can be dereferenced here.
    co_await _refreshRemoteFirmwareList(*_state.currentProduct);
}

// Reads version, then product, each in its own try block, so a failed version read does not
// prevent the product read. A partial result is stored and shown too, but the return value is true
// only when both are present.
QCoro::Task<bool> InfoPage::_readServoIdentity()
{
    QPointer<InfoPage> self(this);
    const int servo = _servoGeneration;
    std::optional<QString> versionText;
    std::optional<QString> productText;
    try {
        versionText = co_await _ops.readParameter(order::Version);
    } catch (const std::exception &e) {
        logLine(QStringLiteral("FW UPDATE version read failed: ") + errorText(e));
    }
    if (!self)
        co_return false;
    try {
        productText = co_await _ops.readParameter(order::Product);
    } catch (const std::exception &e) {
        logLine(QStringLiteral("FW UPDATE product read failed: ") + errorText(e));
    }
    if (!self)
        co_return false;
    // Answers from a servo that is no longer the selected one are not this servo's identity.
    if (servo != _servoGeneration)
        co_return false;
    _state.currentVersion = integerOf(versionText);
    _state.currentProduct = integerOf(productText);
    _state.identityLoaded = _state.currentVersion.has_value() && _state.currentProduct.has_value();
    _state.bootLoaderWaiting = false;
    _rememberIdentity();
    _redraw();
    co_return _state.identityLoaded;
}

// Forgets the identity on the page only. What _ops.rememberServo was given last is not changed
// here.
void InfoPage::_clearIdentity()
{
    _state.currentProduct.reset();
    _state.currentVersion.reset();
    _state.identityLoaded = false;
    _state.bootLoaderWaiting = false;
    _state.chosenProduct.reset();
}

void InfoPage::_rememberIdentity()
{
    if (!_ops.rememberServo)
        return;
    // With nothing known, nullopt is handed over instead of a record with empty fields. A version
    // without a product still makes a record.
    if (!_state.currentProduct && !_state.currentVersion && !_state.bootLoaderWaiting) {
        _ops.rememberServo(std::nullopt);
        return;
    }
    _ops.rememberServo(KnownServo{hubView().selectedServoAddress, _state.currentProduct, _state.currentVersion,
                                  _state.bootLoaderWaiting});
}

bool InfoPage::_recallIdentity()
{
    if (!_ops.recallServo)
        return false;
    const std::optional<KnownServo> known = _ops.recallServo();
    // The record holds for one address: if servo 3 was remembered and servo 5 is selected now,
    // nothing is taken over and the page keeps its first prompt.
    if (!known || known->address != hubView().selectedServoAddress)
        return false;
    _state.currentProduct = known->productCode;
    _state.currentVersion = known->version;
    _state.bootLoaderWaiting = known->bootLoaderWaiting;
    // identityLoaded is not stored but worked out again: a record with only a version gives false,
    // and so does a waiting boot loader.
    _state.identityLoaded = !known->bootLoaderWaiting && known->productCode && known->version;
    return true;
}

// Shared by LOAD, the return to the tab and a language change, so all three give the same prompt.
// Only the stored text changes; _redraw puts it on screen.
void InfoPage::_setBootLoaderStatus()
{
    _setStatus("The servo is waiting in its boot loader. Choose its firmware to restore it.",
               "サーボはブートローダで待機しています。復旧するファームウェアを選択してください。");
}

QString InfoPage::_bootLoaderProductText() const
{
    return _help(QStringLiteral("Boot loader (product unknown)"), QStringLiteral("ブートローダ (Product不明)"));
}

QString InfoPage::_bootLoaderVersionText() const
{
    return _help(QStringLiteral("Boot loader"), QStringLiteral("ブートローダ"));
}

} // namespace zelk
