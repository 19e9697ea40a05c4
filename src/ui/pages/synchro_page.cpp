// The SYNCHRO wizard: its screens, master and slave detection, copying the master's settings,
// 180-degree mode, capturing Upper and Lower, cancelling and failing.
#include "pages/synchro_page.h"

#include "async/clock.h"
#include "catalog/parameter_catalog.h"
#include "catalog/servo_product_catalog.h"
#include "log.h"
#include "widgets/synchro_load_graph.h"
#include "widgets/zelk_button.h"
#include "widgets/zelk_spinner.h"
#include "pages/guarded_start.h"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <exception>

namespace zelk {

using namespace std::chrono_literals;

namespace {

// Given to a servo after each confirmed save, before the next request of the copy or the
// 180-degree step goes out.
constexpr auto kAfterSave = 60ms;
constexpr int kBodyWidth = 760;
constexpr int kCardWidth = 680;
constexpr int kPrimaryWidth = 180;
constexpr int kSecondaryWidth = 140;
constexpr int kPageMargin = 24;
constexpr int kCompleteMargin = 8;
constexpr int kCompleteSpacing = 6;

const QString kMasterLabel = QStringLiteral("Master (Sub ID1)");

QString subIdLabel(int subId) { return QStringLiteral("Sub ID") + QString::number(subId); }

// Ties an order number to the name the error messages show. The name is a plain C string, which
// lets the table below be a compile-time constant.
struct SettingName
{
    int order;
    const char *name;
};
// Read and written in exactly this order.
constexpr SettingName kMasterSettings[] = {
    {22, "HOLDING GAIN"}, {23, "INTEGER GAIN"}, {24, "DAMPING GAIN"}, {26, "BOOST"},
    {27, "ALARM LEVEL"}, {28, "ALARM DELAY"}, {30, "SLOW START"}, {29, "MOTION ANGLE"},
    {31, "STOP MODE"}, {37, "INTERPOLATE MODE"}, {36, "PWM MODE"}, {176, "CURRENT KP"},
    {177, "CURRENT KI"}, {178, "NOMINAL CURRENT"}, {179, "FOC ENABLE"}, {180, "CURRENT LIMIT"},
    {181, "HALL ADVANCE"}, {182, "INJECTION FREQUENCY"}, {183, "INJECTION AMPLITUDE"}, {184, "POSITION EST. GAIN"},
    {185, "SPEED CONTROL"}, {186, "SPEED KP"}, {187, "SPEED KI"}, {188, "OUTPUT TORQUE CONTROL"},
    {189, "OUTPUT TORQUE LIMIT"}, {190, "VOLTAGE LIMIT"},
};

QLabel *textLabel(const QString &text, const QString &style, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setStyleSheet(style);
    label->setWordWrap(true);
    return label;
}

QPushButton *primaryButton(const QString &text, std::function<void()> action, QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    button->setMinimumWidth(kPrimaryWidth);
    button->setFixedHeight(40);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QStringLiteral(
        "QPushButton { background: #0A6063; color: white; border: none; border-radius: 6px; padding: 0 18px;"
        " font-weight: bold; }"
        "QPushButton:hover { background: #138589; }"
        "QPushButton:focus { border: 2px solid #FFD54F; }"
        "QPushButton:disabled { background: #263131; color: #6d7a7a; }"));
    // The button is sender and context at once, so the connection and the action stored in it go
    // when a screen is replaced.
    QObject::connect(button, &QPushButton::clicked, button, std::move(action));
    return button;
}


const QString kTitleStyle = QStringLiteral("color: white; font-size: 22px; font-weight: bold;");
const QString kBodyStyle = QStringLiteral("color: white; font-size: 15px;");
const QString kSmallStyle = QStringLiteral("color: rgba(255,255,255,200); font-size: 13px;");

} // namespace

// ---------------------------------------------------------------- set-up

SynchroPage::SynchroPage(SynchroOps ops, QWidget *parent) : TabPage(parent), _ops(std::move(ops))
{
    setObjectName(QStringLiteral("synchroPage"));
    setAutoFillBackground(true);
    // Black comes from the palette and not from a style sheet, which Qt would pass on to the child
    // widgets.
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::black);
    setPalette(pal);
    _root = new QVBoxLayout(this);
    _root->setContentsMargins(kPageMargin, kPageMargin, kPageMargin, kPageMargin);
}

SynchroPage::~SynchroPage()
{
    // The window closes or the page goes: the bus goes back to the other tabs. Clearing the busy
    // flag redraws the window, which may be the one being destroyed right now, so that waits for
    // the next turn of the event loop; no position passes meanwhile, the gate is shut at once.
    _state.busHeld = false;
    if (_ops._setSynchroA4Allowed)
        _ops._setSynchroA4Allowed(false);
    // The function is copied into the timer's lambda and the timer has no context object: when it
    // fires, this page and its _ops no longer exist.
    if (auto release = _ops._setSynchroBusy)
        QTimer::singleShot(0, [release] { release(false); });
}

// _redraw reads the current view itself, so the arguments are not needed. _screenKey carries the
// enabled state and the language; a view change that alters neither leaves the widgets standing.
void SynchroPage::hubViewChanged(const HubView &, bool)
{
    _redraw();
}

// ---------------------------------------------------------------- texts

const QList<int> &SynchroPage::masterSettingOrders()
{
    // Built from kMasterSettings on the first call and kept, so callers may hold the reference.
    // The list has the table's order, which is also the order of reading and writing.
    static const QList<int> orders = [] {
        QList<int> out;
        for (const auto &s : kMasterSettings)
            out.append(s.order);
        return out;
    }();
    return orders;
}

// Order numbers outside the table fall back to hexadecimal: 192 gives "Order 0xC0".
QString SynchroPage::_settingName(int order)
{
    for (const auto &s : kMasterSettings) {
        if (s.order == order)
            return QString::fromLatin1(s.name);
    }
    return QStringLiteral("Order 0x") + QString::number(order, 16).toUpper();
}

// Turns a reply into the integer a SET takes. Orders for which isX1000Order holds answer with a
// decimal number and are scaled, "1.25" to 1250; the others have to be plain integers. Empty text,
// "Unsupported" and anything unreadable give no value, which the verification in
// _copyMasterSettingsToSlaves treats as a mismatch.
std::optional<int> SynchroPage::_wireValueFromResponse(int order, const QString &text)
{
    const QString t = text.trimmed();
    if (t.isEmpty() || t == QStringLiteral("Unsupported"))
        return std::nullopt;
    bool ok = false;
    if (isX1000Order(order)) {
        const double v = t.toDouble(&ok);
        if (!ok || !std::isfinite(v))
            return std::nullopt;
        // Rounded, not truncated: 1.005 * 1000 can come out just below 1005 in binary floating
        // point and would turn into 1004.
        return static_cast<int>(std::lround(v * 1000.0));
    }
    const int v = t.toInt(&ok);
    return ok ? std::optional<int>(v) : std::nullopt;
}

// The low six bits are the ID, the top two bits of the byte the Sub ID minus one: address 65 reads
// "ID1 - Sub ID2", 193 reads "ID1 - Sub ID4".
QString SynchroPage::_addressLabel(int address)
{
    return QStringLiteral("ID%1 - Sub ID%2").arg(address & 0x3F).arg(((address & 0xFF) >> 6) + 1);
}

// Shows a code as four hex digits, with the model name in front when servoModelName knows one:
// 0xA1B becomes "0x0A1B". toUpper also changes the prefix to "0X", which the replace puts back;
// hex digits hold no X, so nothing else matches.
QString SynchroPage::_modelLabel(std::optional<int> productCode)
{
    if (!productCode)
        return QStringLiteral("---");
    const QString code = QStringLiteral("0x%1").arg(*productCode & 0xFFFF, 4, 16, QLatin1Char('0')).toUpper().replace(
        QStringLiteral("0X"), QStringLiteral("0x"));
    if (const auto name = servoModelName(*productCode))
        return *name + QStringLiteral(" (") + code + QStringLiteral(")");
    return code;
}

// ---------------------------------------------------------------- bus, status, failure

void SynchroPage::_setBusBusy(bool held)
{
    if (held) {
        if (_state.busHeld)
            return;
        _state.busHeld = true;
        _ops._setSynchroBusy(true);
        return;
    }
    // Giving back runs whether or not the bus was held. The gate for positions is shut first, so
    // none can go out once other tabs may use the bus.
    _state.busHeld = false;
    _ops._setSynchroA4Allowed(false);
    _ops._setSynchroBusy(false);
}

// Common end of a step that went wrong. _abandoned stays set until _startWizard clears it. What
// was found out about master and slaves is kept, because the error screen shows it in the servo
// card.
void SynchroPage::_fail(const QString &message)
{
    _abandoned = true;
    _setBusBusy(false);
    _state.step = SynchroStep::error;
    _state.statusText = message;
    _redraw();
}

// While a step works this changes a label in place; on the legacy, error and complete screens the
// text is part of _screenKey, so a new text rebuilds the screen.
void SynchroPage::_setStatus(const QString &text)
{
    _state.statusText = text;
    _redraw();
}

// Entry point for the coroutines behind the buttons. An error that escapes one comes back as text
// and ends the wizard through _fail; the QPointer covers a page destroyed while the step waited.
void SynchroPage::_launch(QCoro::Task<> task, const QString &what)
{
    startGuarded(std::move(task), QStringLiteral("SYNCHRO ") + what, [page = QPointer<SynchroPage>(this)](const QString &error) {
        if (page)
            page->_fail(error);
    });
}

// Master first, then the slaves in the order they were detected. Clearing, the learning flag and
// the 180-degree step go through this list, which is a copy and so does not change under their
// waits.
QList<SynchroPage::Servo> SynchroPage::_allServos() const
{
    QList<Servo> out{{_state.masterAddress, kMasterLabel}};
    for (const auto &s : _state.slaves)
        out.append({s.address, subIdLabel(s.subId)});
    return out;
}

// Gives the same empty result for no answer, "Unsupported" and text that is no integer. Where a
// caller has to tell these apart, as _masterConnected does for FOC_LEARNING, it reads the text
// itself.
QCoro::Task<std::optional<int>> SynchroPage::_readInt(int address, int order)
{
    auto read = _ops.readParameterAtAddress(address, order);
    const auto text = co_await std::move(read);
    // Nothing of the page is touched here; the caller checks that it still exists.
    if (!text || text->trimmed() == QStringLiteral("Unsupported"))
        co_return std::nullopt;
    bool ok = false;
    const int v = text->trimmed().toInt(&ok);
    co_return ok ? std::optional<int>(v) : std::nullopt;
}

// The value comes unclamped; its three callers limit it to 0..0xFFFF.
QCoro::Task<std::optional<int>> SynchroPage::_readMasterPosition()
{
    co_return co_await _readInt(_state.masterAddress, order::CurrentPosition);
}

// ---------------------------------------------------------------- wizard

void SynchroPage::_startWizard()
{
    // "Start Again" on the complete screen stays enabled without a connection, so the check is
    // needed here as well as on the idle button. Another run holding the bus is named through the
    // hub's message.
    if (!enabled()) {
        _state.step = SynchroStep::error;
        _state.statusText = hubView().isConnected && hubView().busHolder
                                ? hubView().busMessage
                                : _help(QStringLiteral("Connect the ZELK adapter before starting Synchro."),
                                        QStringLiteral("シンクロを開始する前にZELKアダプタを接続してください。"));
        _redraw();
        return;
    }
    // A cancelled step may still wait for its last reply, or Cancel still switch the servos off;
    // a new wizard must not meet either.
    if (_running > 0 || _cancelling)
        return;
    // Keeps the ID and drops the Sub ID bits, since the master is addressed as Sub ID 1: 66 gives
    // 2. ID 0 is replaced by 1, so 64 gives 1.
    const int id = hubView().selectedServoAddress & 0x3F;
    _abandoned = false;
    _learningSwitchedOn = false;
    SynchroPageState fresh;
    fresh.masterAddress = id == 0 ? 1 : id;
    fresh.step = SynchroStep::connectMaster;
    // Carried over so that _setBusBusy(true) below knows whether the bus still has to be taken;
    // the rest of the old run is dropped with the old state.
    fresh.busHeld = _state.busHeld;
    _state = fresh;
    // Shut from the start: no position should go out during the wizard until _sweep opens the gate
    // for a movement.
    _ops._setSynchroA4Allowed(false);
    _setBusBusy(true);
    _redraw();
}

// Identifies the master. FOC_LEARNING is asked first, because its absence ends the wizard on the
// legacy screen; then Product and Version are read and kept as the pair the slaves must match.
// Success leads to connectSlave.
QCoro::Task<> SynchroPage::_masterConnected()
{
    // A second press while the first one's request waits does nothing.
    if (_running > 0)
        co_return;
    Running running(this);
    QPointer<SynchroPage> self(this);
    _state.step = SynchroStep::detectingMaster;
    _setStatus(_help(QStringLiteral("Checking master servo..."), QStringLiteral("マスターサーボを確認しています...")));
    const int master = _state.masterAddress;
    const auto learning = co_await _ops.readParameterAtAddress(master, order::FocLearning);
    if (!self || _stopped())
        co_return;
    // Silence and "Unsupported" lead to the same screen with different texts. The bus goes back
    // first, since that screen has no Cancel button that would do it.
    if (!learning || learning->trimmed() == QStringLiteral("Unsupported")) {
        _setBusBusy(false);
        _state.step = SynchroStep::legacy;
        _setStatus(learning ? _help(QStringLiteral("FOC_LEARNING is unsupported. This servo was detected as a "
                                                   "conventional servo."),
                                    QStringLiteral("FOC_LEARNINGがUnsupportedのため、従来サーボと判定しました。"))
                            : _help(QStringLiteral("FOC_LEARNING timed out. This servo was detected as a "
                                                   "conventional servo."),
                                    QStringLiteral("FOC_LEARNINGがTIMEOUTしたため、従来サーボと判定しました。")));
        co_return;
    }
    const auto model = co_await _readInt(master, order::Product);
    if (!self || _stopped())
        co_return;
    const auto version = co_await _readInt(master, order::Version);
    if (!self || _stopped())
        co_return;
    if (!model || !version) {
        _fail(_help(QStringLiteral("Could not read the master Model / Version."),
                    QStringLiteral("マスターサーボのModel / Versionを読み取れませんでした。")));
        co_return;
    }
    _state.masterModel = model;
    _state.masterVersion = version;
    _state.statusText.clear();
    _state.step = SynchroStep::connectSlave;
    _redraw();
}

// Finds the slaves, then makes them ready: scan Sub IDs 2 to 4, compare each with the master, copy
// the master's settings, put master and slaves in 180-degree mode. The helpers report their own
// errors through _fail, so a false result just ends this step. Success leads to moveUpper.
QCoro::Task<> SynchroPage::_slavesConnected()
{
    // A second press while the first one's request waits does nothing.
    if (_running > 0)
        co_return;
    Running running(this);
    QPointer<SynchroPage> self(this);
    _state.step = SynchroStep::checkingSlave;
    _state.slaves.clear();
    _setStatus(_help(QStringLiteral("Scanning Slave Sub IDs in order from 2..."),
                     QStringLiteral("Slave Sub ID 2から連番で確認しています...")));
    const int master = _state.masterAddress;
    for (int k = 2; k <= 4; ++k) {
        // Puts the Sub ID minus one into the top two bits. With master 1 the scan asks 65, 129 and
        // 193; master is at most 63, so the bits do not overlap.
        const int address = ((k - 1) * 64) | master;
        const auto learning = co_await _ops.readParameterAtAddress(address, order::FocLearning);
        if (!self || _stopped())
            co_return;
        if (!learning || learning->trimmed() == QStringLiteral("Unsupported")) {
            // Without FOC_LEARNING the place may be empty or hold a servo that lacks the order; an
            // answer to Product tells the two apart.
            const auto model = co_await _readInt(address, order::Product);
            if (!self || _stopped())
                co_return;
            // An empty place is an error at Sub ID2; at 3 or 4 the slaves found so far are taken
            // as the full set.
            if (!model) {
                if (k == 2) {
                    _fail(_help(QStringLiteral("Sub ID2 is required, but no servo was detected."),
                                QStringLiteral("Sub ID2のサーボを接続してください。")));
                    co_return;
                }
                break; // the first empty Sub ID ends the scan
            }
            _fail(_help(QStringLiteral("A servo is present at Sub ID%1, but it does not support FOC_LEARNING."),
                        QStringLiteral("Sub ID%1にサーボを検出しましたが、FOC_LEARNINGに対応していません。"))
                      .arg(k));
            co_return;
        }
        const auto model = co_await _readInt(address, order::Product);
        if (!self || _stopped())
            co_return;
        const auto version = co_await _readInt(address, order::Version);
        if (!self || _stopped())
            co_return;
        if (!model || !version) {
            _fail(_help(QStringLiteral("Could not read Model / Version from Sub ID%1."),
                        QStringLiteral("Sub ID%1のModel / Versionを読み取れませんでした。"))
                      .arg(k));
            co_return;
        }
        // Both sides are optionals that hold a value here, so the values are compared. One
        // mismatch fails the step before any setting has been written to a slave.
        if (model != _state.masterModel || version != _state.masterVersion) {
            _fail(_help(QStringLiteral("Master and Sub ID%1 Model / Version do not match. Learning has been stopped."),
                        QStringLiteral("MasterとSub ID%1のModel / Versionが一致しません。学習を中止しました。"))
                      .arg(k));
            co_return;
        }
        _state.slaves.append(DetectedSlave{address, k, *model, *version});
        _redraw();
    }
    if (_state.slaves.isEmpty() || _state.slaves.front().subId != 2) {
        _fail(_help(QStringLiteral("Sub ID2 is required."), QStringLiteral("Sub ID2のサーボを接続してください。")));
        co_return;
    }
    _setStatus(_help(QStringLiteral("Checking servo settings..."), QStringLiteral("サーボ設定を確認しています...")));
    const bool copied = co_await _copyMasterSettingsToSlaves();
    if (!self || !copied || _stopped())
        co_return;
    // Has to follow the copy: MOTION ANGLE is among the copied settings and would overwrite the
    // 180-degree value on the slaves.
    const bool forced = co_await _forceAngle180ForAllServos();
    if (!self || !forced || _stopped())
        co_return;
    _state.statusText.clear();
    _state.step = SynchroStep::moveUpper;
    _redraw();
}

// Collects (order, wire value) pairs from the master before the first write, so a read that fails
// leaves the slaves untouched. No result means that _fail has already shown the reason, or that
// the step was stopped.
QCoro::Task<std::optional<QList<std::pair<int, int>>>> SynchroPage::_readMasterSettings()
{
    QPointer<SynchroPage> self(this);
    QList<std::pair<int, int>> settings;
    for (int o : masterSettingOrders()) {
        if (_stopped())
            co_return std::nullopt;
        _setStatus(_help(QStringLiteral("Checking servo settings..."), QStringLiteral("サーボ設定を確認しています...")));
        const auto text = co_await _ops.readParameterAtAddress(_state.masterAddress, o);
        if (!self || _stopped())
            co_return std::nullopt;
        if (text && text->trimmed() == QStringLiteral("Unsupported"))
            continue; // the master does not have it, so there is nothing to copy
        if (!text) {
            _fail(_help(QStringLiteral("Timed out while reading %1 from the Master servo."),
                        QStringLiteral("Masterサーボの %1 読出しがTIMEOUTしました。"))
                      .arg(_settingName(o)));
            co_return std::nullopt;
        }
        // Kept as a wire value, the form in which the SET to a slave takes it, so scaled orders
        // need no second conversion.
        const auto wire = _wireValueFromResponse(o, *text);
        if (!wire) {
            _fail(_help(QStringLiteral("Could not decode %1 from the Master servo."),
                        QStringLiteral("Masterサーボの %1 を解釈できませんでした。"))
                      .arg(_settingName(o)));
            co_return std::nullopt;
        }
        settings.append({o, *wire});
    }
    co_return settings;
}

// Slave by slave: write a setting, read it back, compare, and after the last one save once. The
// first error ends the copy; slaves handled before it keep what they saved.
QCoro::Task<bool> SynchroPage::_copyMasterSettingsToSlaves()
{
    QPointer<SynchroPage> self(this);
    const auto settings = co_await _readMasterSettings();
    if (!self || !settings || _stopped())
        co_return false;
    // A copy, because the loop holds a reference into the list over many waits and must not depend
    // on _state staying unchanged meanwhile.
    const QList<DetectedSlave> slaves = _state.slaves;
    for (const auto &slave : slaves) {
        for (const auto &[o, value] : *settings) {
            if (_stopped())
                co_return false;
            _setStatus(_help(QStringLiteral("Applying servo settings..."), QStringLiteral("サーボ設定を適用しています...")));
            const bool written = co_await _ops.sendSetCommandAndWaitAtAddress(slave.address, o, value);
            if (!self || _stopped())
                co_return false;
            if (!written) {
                _fail(_help(QStringLiteral("Failed to write %1 to Sub ID%2."),
                            QStringLiteral("Sub ID%2への %1 書込みに失敗しました。"))
                          .arg(_settingName(o))
                          .arg(slave.subId));
                co_return false;
            }
            const auto back = co_await _ops.readParameterAtAddress(slave.address, o);
            if (!self || _stopped())
                co_return false;
            // Compared as wire values and not as text: 1250 written and "1.25" read back match. A
            // missing or unreadable reply leaves no value, which differs from any number and so
            // fails the check.
            const auto backValue = back ? _wireValueFromResponse(o, *back) : std::nullopt;
            if (backValue != value) {
                _fail(_help(QStringLiteral("Verification failed for %1 on Sub ID%2."),
                            QStringLiteral("Sub ID%2の %1 書込み確認に失敗しました。"))
                          .arg(_settingName(o))
                          .arg(slave.subId));
                co_return false;
            }
        }
        // Sent once the settings of this slave are verified, so a slave that fails the check gets
        // no save request from this step.
        const bool saved = co_await _ops.sendParamWriteLabelAndWaitAtAddress(slave.address, kSaveLabel);
        if (!self || _stopped())
            co_return false;
        if (!saved) {
            _fail(_help(QStringLiteral("Failed to save the copied settings on Sub ID%1."),
                        QStringLiteral("Sub ID%1でコピーした設定のFlash保存に失敗しました。"))
                      .arg(slave.subId));
            co_return false;
        }
        co_await sleepFor(kAfterSave);
        if (!self || _stopped())
            co_return false;
    }
    co_return true;
}

// Writes MotionAngle = 1 to the master and the slaves and saves it on each. Here the
// acknowledgement is enough, with no read-back. False means stopped, or failed with the message
// already shown.
QCoro::Task<bool> SynchroPage::_forceAngle180ForAllServos()
{
    QPointer<SynchroPage> self(this);
    const auto servos = _allServos();
    for (const auto &servo : servos) {
        if (_stopped())
            co_return false;
        const bool set = co_await _ops.sendSetCommandAndWaitAtAddress(servo.address, order::MotionAngle, 1);
        if (!self || _stopped())
            co_return false;
        if (!set) {
            _fail(_help(QStringLiteral("Could not set %1 to 180 degree mode."), QStringLiteral("%1を180°モードに設定できませんでした。"))
                      .arg(servo.label));
            co_return false;
        }
        const bool saved = co_await _ops.sendParamWriteLabelAndWaitAtAddress(servo.address, kSaveLabel);
        if (!self || _stopped())
            co_return false;
        if (!saved) {
            _fail(_help(QStringLiteral("Could not save the 180 degree setting on %1."),
                        QStringLiteral("%1の180°設定を保存できませんでした。"))
                      .arg(servo.label));
            co_return false;
        }
        co_await sleepFor(kAfterSave);
        if (!self || _stopped())
            co_return false;
    }
    co_return true;
}

// Takes the master's present position as Upper while the user holds the surface there. The
// comparison with Lower has to wait for _captureLower.
QCoro::Task<> SynchroPage::_captureUpper()
{
    // A second press while the first one's request waits does nothing.
    if (_running > 0)
        co_return;
    Running running(this);
    QPointer<SynchroPage> self(this);
    // Shut before the read: the surface is being moved by hand here, and no position should drive
    // the servos against it.
    _ops._setSynchroA4Allowed(false);
    const auto position = co_await _readMasterPosition();
    if (!self || _stopped())
        co_return;
    if (!position) {
        _fail(_help(QStringLiteral("Failed to read the current position at Upper."),
                    QStringLiteral("Upper位置で現在位置を読み取れませんでした。")));
        co_return;
    }
    _state.upper = std::clamp(*position, 0, 0xFFFF);
    _state.step = SynchroStep::moveLower;
    _redraw();
}

// Takes Lower the same way and then checks that there is a distance to sweep. Success leads to
// ready, where the user starts the learning.
QCoro::Task<> SynchroPage::_captureLower()
{
    // A second press while the first one's request waits does nothing.
    if (_running > 0)
        co_return;
    Running running(this);
    QPointer<SynchroPage> self(this);
    _ops._setSynchroA4Allowed(false);
    const auto position = co_await _readMasterPosition();
    if (!self || _stopped())
        co_return;
    if (!position) {
        _fail(_help(QStringLiteral("Failed to read the current position at Lower."),
                    QStringLiteral("Lower位置で現在位置を読み取れませんでした。")));
        co_return;
    }
    const int lower = std::clamp(*position, 0, 0xFFFF);
    // Compared after clamping, so readings of -3 and -10 both become 0 and count as identical.
    if (lower == _state.upper) {
        _fail(_help(QStringLiteral("Upper and Lower positions are identical. Move the control surface through a "
                                   "usable range and try again."),
                    QStringLiteral("Upper位置とLower位置が同じです。翼面を十分に動かしてから再度実行してください。")));
        co_return;
    }
    _state.lower = lower;
    _state.statusText.clear();
    _state.step = SynchroStep::ready;
    _redraw();
}

// Ends the wizard and returns to idle. Unless learning may be on, it does not wait for a running
// step: that one sees the cancel after its next reply and returns, and _startWizard refuses to
// begin until it has. If a servo does not confirm learning off, the error screen comes instead.
QCoro::Task<> SynchroPage::_cancelWizard()
{
    if (_cancelling)
        co_return; // a second press while the first one switches the servos off
    QPointer<SynchroPage> self(this);
    _cancelling = true;
    // Cleared on every way out, a write error included: otherwise no later Cancel would run.
    const auto cancelled = qScopeGuard([self] {
        if (self)
            self->_cancelling = false;
    });
    _state.cancelRequested = true;
    _ops._setSynchroA4Allowed(false);
    // learningSet knows the servos that confirmed, _learningSwitchedOn covers a SET whose answer
    // was not seen. Either is reason enough to switch off.
    if (!_state.learningSet.isEmpty() || _learningSwitchedOn) {
        // The running step stops at its next wait, its own switch-off included; only then are the
        // flags switched off here, so no two requests compete for one slot of the hub.
        while (_running > 0) {
            // Short polling until the run's coroutine has ended. The page can be destroyed during
            // the sleep, so self is tested before _running is read again.
            co_await sleepFor(5ms);
            if (!self)
                co_return;
        }
        // Every servo of the run, not only the confirmed ones: a servo may have taken the SET
        // whose read-back the cancel cut short.
        const QList<Servo> notOff = co_await _setLearning(0, 5, false);
        if (!self)
            co_return;
        // Names each servo by ID and Sub ID on a line of its own; address 130 gives ID 2 / Sub ID
        // 3. _fail gives the bus back on this path, and learningSet is not cleared.
        if (!notOff.isEmpty()) {
            QStringList lines;
            for (const auto &servo : notOff)
                lines.append(_help(QStringLiteral("Servo ID %1 / Sub ID %2 did not confirm learning off."),
                                   QStringLiteral("サーボ ID %1 / Sub ID %2 の学習停止を確認できませんでした。"))
                                 .arg(servo.address & 0x3F)
                                 .arg(((servo.address & 0xFF) >> 6) + 1));
            _fail(lines.join(QLatin1Char('\n')));
            co_return;
        }
        _state.learningSet.clear();
    }
    // The cancel flag stays set until the next start, so a late step of the old run stops silently.
    _setBusBusy(false);
    // Reset field by field instead of with a fresh state, which would also drop cancelRequested.
    // Master and slave data remain until _startWizard replaces them.
    _state.step = SynchroStep::idle;
    _state.statusText.clear();
    _state.noteEnglish.clear();
    _state.noteJapanese.clear();
    _state.cycle = 0;
    _state.learningProgress = 0;
    _state.loadProgress = 0;
    _state.tables.clear();
    _state.visible.clear();
    _redraw();
}

// Answers whether the window may close. Without a run it is true at once; otherwise the run is
// cancelled, or a Cancel already under way is awaited, and the answer is false if that ended on
// the error screen or threw.
QCoro::Task<bool> SynchroPage::endRunBeforeClose()
{
    QPointer<SynchroPage> self(this);
    // _cancelling is tested as well, because an error in the running step gives the bus back
    // through _fail while a Cancel may still have servos to switch off.
    if (!_state.busHeld && !_cancelling)
        co_return true;
    try {
        if (_cancelling) {
            // A Cancel is switching the servos off already: its outcome decides.
            while (self && _cancelling)
                co_await sleepFor(5ms);
        } else {
            // Awaited directly and not through _launch, so that its outcome can be judged here;
            // that makes the catch below necessary.
            co_await _cancelWizard();
        }
    } catch (const std::exception &e) {
        const QString error = QString::fromUtf8(e.what());
        logLine(QStringLiteral("SYNCHRO CANCEL failed: ") + error);
        if (self)
            _fail(error);
        co_return !self;
    }
    // A servo that did not confirm learning off is named on the error screen: the window stays.
    co_return !self || _state.step != SynchroStep::error;
}

// ---------------------------------------------------------------- screens

QString SynchroPage::_screenKey() const
{
    // Lists what decides which widgets a screen has and what their fixed texts say. Progress,
    // cycle and the working status are left out, so they are updated in place. A missing position
    // counts as -1, which no clamped position can be.
    QStringList parts{QString::number(static_cast<int>(_state.step)), QString::number(hubView().isJapanese),
                      QString::number(enabled()), QString::number(_state.slaves.size()),
                      QString::number(_state.masterModel.value_or(-1)), QString::number(_state.upper.value_or(-1)),
                      QString::number(_state.lower.value_or(-1))};
    for (int subId : _state.tables.keys())
        parts.append(QString::number(subId));
    const SynchroStep s = _state.step;
    // These screens build the status text or the note into labels that _refresh does not fully
    // cover, so a changed text needs a new screen.
    if (s == SynchroStep::legacy || s == SynchroStep::error || s == SynchroStep::complete)
        parts << _state.statusText << _state.noteEnglish;
    return parts.join(QLatin1Char('|'));
}

// To be called after a change to _state. The screen is rebuilt when its key changed, otherwise it
// stays and _refresh updates the moving parts; rebuilding on each progress step would replace the
// Cancel button under the user's pointer.
void SynchroPage::_redraw()
{
    const QString key = _screenKey();
    if (!_screen || key != _shownKey)
        _rebuild();
    _refresh();
}

void SynchroPage::_rebuild()
{
    if (_screen) {
        // A button of the old screen may be the one running this redraw: let it finish first.
        _screen->hide();
        _root->removeWidget(_screen);
        _screen->setParent(nullptr);
        _screen->deleteLater();
    }
    // These point into the old screen, which is about to be deleted. The builders set the ones
    // their screen has, and _refresh skips the labels and the bar that stay null.
    _statusLabel = nullptr;
    _cycleLabel = nullptr;
    _progress = nullptr;
    _graph = nullptr;
    _noteLabel = nullptr;
    _startAgain = nullptr;
    // The complete screen needs the page's height for its graph.
    const int vertical = _state.step == SynchroStep::complete ? kCompleteMargin : kPageMargin;
    _root->setContentsMargins(kPageMargin, vertical, kPageMargin, vertical);
    _screen = _buildScreen();
    _root->addWidget(_screen);
    _shownKey = _screenKey();
}

// Writes status, progress and cycle into the widgets the current screen has. It also runs right
// after a rebuild, which gives a new bar and cycle label their first value.
void SynchroPage::_refresh()
{
    if (_statusLabel)
        _statusLabel->setText(_state.statusText);
    if (_progress) {
        // One bar serves learning and loading, so the step picks the source. The fraction is
        // scaled to the bar's range: 0.4 gives 400.
        const double p = _state.step == SynchroStep::loadingTable ? _state.loadProgress : _state.learningProgress;
        _progress->setValue(static_cast<int>(std::lround(std::clamp(p, 0.0, 1.0) * 1000)));
    }
    if (_cycleLabel)
        _cycleLabel->setText(QStringLiteral("Cycle %1 / %2").arg(_state.cycle).arg(kCycles));
}

QWidget *SynchroPage::_buildScreen()
{
    // Makes a click handler from a step's coroutine: the coroutine is created at the click, not
    // when the screen is built. The second argument is a string literal at each call, so the
    // stored pointer stays valid.
    const auto launch = [this](auto method, const char *what) {
        return [this, method, what] { _launch((this->*method)(), QString::fromLatin1(what)); };
    };
    // Leaves the legacy or error screen. The step that led there has already given the bus back,
    // so just the step and its text are reset.
    const auto back = [this] {
        _state.step = SynchroStep::idle;
        _state.statusText.clear();
        _redraw();
    };
    switch (_state.step) {
    case SynchroStep::idle:
        return _idleScreen();
    case SynchroStep::connectMaster:
        return _instructionScreen(
            _help(QStringLiteral("1. Connect Master Servo"), QStringLiteral("1. Masterサーボを接続")),
            _help(QStringLiteral("Connect the Master servo (%1)."), QStringLiteral("Masterサーボ（%1）を接続してください。"))
                .arg(_addressLabel(_state.masterAddress)),
            false, {{_help(QStringLiteral("Connected"), QStringLiteral("接続しました")), launch(&SynchroPage::_masterConnected, "MASTER")}},
            true);
    case SynchroStep::connectSlave:
        return _instructionScreen(
            _help(QStringLiteral("2. Connect Slave Servo(s)"), QStringLiteral("2. Slaveサーボを接続")),
            _help(QStringLiteral("Keep the Master connected and connect the Slave servos from Sub ID2 in order. Sub ID2 "
                                 "is required."),
                  QStringLiteral("Masterを接続したまま、SlaveサーボをSub ID2から順番に接続してください。Sub ID2は必須です。")),
            true, {{_help(QStringLiteral("Connected"), QStringLiteral("接続しました")), launch(&SynchroPage::_slavesConnected, "SLAVES")}},
            true);
    case SynchroStep::moveUpper:
        return _instructionScreen(
            _help(QStringLiteral("3. Move to Upper"), QStringLiteral("3. Upper位置へ移動")),
            _help(QStringLiteral("Move the control surface by hand to the desired Upper position, then press OK."),
                  QStringLiteral("翼面を手動で希望するUpper位置まで移動し、OKを押してください。")),
            true, {{QStringLiteral("OK"), launch(&SynchroPage::_captureUpper, "UPPER")}}, true);
    case SynchroStep::moveLower:
        return _instructionScreen(
            _help(QStringLiteral("4. Move to Lower"), QStringLiteral("4. Lower位置へ移動")),
            _help(QStringLiteral("Move the control surface by hand to the desired Lower position, then press OK."),
                  QStringLiteral("翼面を手動で希望するLower位置まで移動し、OKを押してください。")),
            false, {{QStringLiteral("OK"), launch(&SynchroPage::_captureLower, "LOWER")}}, true);
    case SynchroStep::ready: {
        const QString upper = QString::number(_state.upper.value_or(0));
        const QString lower = QString::number(_state.lower.value_or(0));
        return _instructionScreen(
            _help(QStringLiteral("5. Ready for Synchro Learning"), QStringLiteral("5. シンクロ学習準備完了")),
            _help(QStringLiteral("Upper = %1\nLower = %2\n\nPress Start Learning to begin automatic movement. Keep hands "
                                 "and objects away from the control surface and linkage until learning is complete."),
                  QStringLiteral("Upper = %1\nLower = %2\n\n「シンクロ開始」を押すと自動でサーボが動きます。学習完了まで翼面・リンケージから手や物を離してください。"))
                .arg(upper, lower),
            true, {{_help(QStringLiteral("Start Learning"), QStringLiteral("シンクロ開始")), launch(&SynchroPage::_startLearning, "LEARNING")}},
            true);
    }
    case SynchroStep::legacy:
        return _instructionScreen(
            _help(QStringLiteral("Conventional Servo Detected"), QStringLiteral("従来サーボを検出")),
            _state.statusText + QStringLiteral("\n\n")
                + _help(QStringLiteral("Conventional-servo Synchro will be implemented separately. This version stops here."),
                        QStringLiteral("従来サーボは現在このシンクロ機能に対応していません。")),
            false, {{_help(QStringLiteral("Back"), QStringLiteral("戻る")), back}}, false);
    case SynchroStep::error:
        // The card appears once anything is known about the servos; a failure before the master
        // was identified shows the text alone.
        return _instructionScreen(_help(QStringLiteral("Synchro Stopped"), QStringLiteral("シンクロを中止しました")),
                                  _state.statusText, _state.masterModel.has_value() || !_state.slaves.isEmpty(),
                                  {{_help(QStringLiteral("Back"), QStringLiteral("戻る")), back}}, false);
    case SynchroStep::detectingMaster:
    case SynchroStep::checkingSlave:
        return _workingScreen();
    case SynchroStep::learning:
        return _progressScreen(_help(QStringLiteral("Synchro Learning"), QStringLiteral("シンクロ学習中")),
                               _state.learningProgress, true);
    case SynchroStep::loadingTable:
        return _progressScreen(_help(QStringLiteral("Loading Learning Data"), QStringLiteral("学習データ読込中")),
                               _state.loadProgress, false);
    case SynchroStep::complete:
        return _completeScreen();
    }
    return _idleScreen();
}

// Start screen. When starting is impossible the button is disabled and a red line says why.
// enabled() is part of _screenKey, so the screen is rebuilt when that changes.
QWidget *SynchroPage::_idleScreen()
{
    auto *screen = new QWidget();
    auto *column = new QVBoxLayout(screen);
    column->setSpacing(18);
    column->addStretch(1);
    auto *intro = textLabel(_help(QStringLiteral("Synchronize a slave servo to a master servo so mechanically linked "
                                                 "servos do not fight each other."),
                                  QStringLiteral("機械的に連結された複数サーボが駆動時に喧嘩しないよう、SlaveサーボをMasterサーボへ同期学習させます。")),
                            kBodyStyle, screen);
    intro->setAlignment(Qt::AlignCenter);
    intro->setFixedWidth(kBodyWidth);
    column->addWidget(intro, 0, Qt::AlignHCenter);
    auto *start = primaryButton(_help(QStringLiteral("Synchro Start"), QStringLiteral("シンクロ開始")),
                                [this] { _startWizard(); }, screen);
    start->setEnabled(enabled());
    column->addWidget(start, 0, Qt::AlignHCenter);
    if (!enabled()) {
        // Connected but another run holds the bus: that run is named.
        const bool held = hubView().isConnected && hubView().busHolder;
        auto *warning = textLabel(held ? hubView().busMessage
                                       : _help(QStringLiteral("ZELK is not connected."), QStringLiteral("ZELKが接続されていません。")),
                                  QStringLiteral("color: #FF8A80; font-size: 14px;"), screen);
        warning->setObjectName(QStringLiteral("synchroStartWarning"));
        warning->setWordWrap(true);
        warning->setFixedWidth(kBodyWidth);
        warning->setAccessibleName(warning->text());
        warning->setAlignment(Qt::AlignCenter);
        column->addWidget(warning, 0, Qt::AlignHCenter);
    }
    column->addStretch(2);
    return screen;
}

// Shared by the guided steps and the two end screens with Back. Its texts are fixed for the life
// of the screen: no label is registered for _refresh. The steps that hold the bus pass cancel =
// true, which gives the user a way out.
QWidget *SynchroPage::_instructionScreen(const QString &title, const QString &body, bool card,
                                         const QList<std::pair<QString, std::function<void()>>> &buttons, bool cancel)
{
    auto *screen = new QWidget();
    auto *column = new QVBoxLayout(screen);
    column->setSpacing(16);
    column->addStretch(1);
    auto *titleLabel = textLabel(title, kTitleStyle, screen);
    titleLabel->setObjectName(QStringLiteral("synchroTitle"));
    titleLabel->setWordWrap(false);
    column->addWidget(titleLabel, 0, Qt::AlignHCenter);
    auto *bodyLabel = textLabel(body, kBodyStyle, screen);
    bodyLabel->setObjectName(QStringLiteral("synchroBody"));
    bodyLabel->setFixedWidth(kBodyWidth);
    // A wrapped label in a column gets only its one-line height unless told its full one.
    bodyLabel->ensurePolished();
    // heightForWidth needs the font from the style sheet, which ensurePolished applies; asked
    // earlier it could measure with the default font and come out too low.
    bodyLabel->setMinimumHeight(bodyLabel->heightForWidth(kBodyWidth));
    column->addWidget(bodyLabel, 0, Qt::AlignHCenter);
    if (card)
        column->addWidget(_servoInfoCard(), 0, Qt::AlignHCenter);
    auto *row = new QHBoxLayout();
    row->setSpacing(16);
    row->addStretch(1);
    // Goes through _launch, so an error while cancelling reaches the error screen too. A second
    // press is ignored by _cancelWizard while the first is under way.
    if (cancel)
        row->addWidget(new ZelkOutlineButton(_help(QStringLiteral("Cancel"), QStringLiteral("中止")),
                                             [this] { _launch(_cancelWizard(), QStringLiteral("CANCEL")); },
                                             kSecondaryWidth, screen));
    for (const auto &[text, action] : buttons)
        row->addWidget(primaryButton(text, action, screen));
    row->addStretch(1);
    column->addLayout(row);
    column->addStretch(2);
    return screen;
}

// Shown while servos are being checked. _statusLabel is registered here, so _setStatus can change
// the text without building a new screen.
QWidget *SynchroPage::_workingScreen()
{
    auto *screen = new QWidget();
    auto *column = new QVBoxLayout(screen);
    column->setSpacing(18);
    column->addStretch(1);
    column->addWidget(new ZelkSpinner(36, QColor(0x36, 0xCD, 0xD2), 3.5, screen), 0, Qt::AlignHCenter);
    _statusLabel = textLabel(_state.statusText, kBodyStyle, screen);
    _statusLabel->setObjectName(QStringLiteral("synchroStatus"));
    _statusLabel->setAlignment(Qt::AlignCenter);
    _statusLabel->setFixedWidth(kBodyWidth);
    column->addWidget(_statusLabel, 0, Qt::AlignHCenter);
    column->addWidget(new ZelkOutlineButton(_help(QStringLiteral("Cancel"), QStringLiteral("中止")),
                                            [this] { _launch(_cancelWizard(), QStringLiteral("CANCEL")); },
                                            kSecondaryWidth, screen),
                      0, Qt::AlignHCenter);
    column->addStretch(2);
    return screen;
}

// Used for learning and for loading the tables. The bar and the labels get their values from
// _refresh, which _redraw calls right after the rebuild.
QWidget *SynchroPage::_progressScreen(const QString &title, double, bool showCycle)
{
    auto *screen = new QWidget();
    auto *column = new QVBoxLayout(screen);
    column->setSpacing(16);
    column->addStretch(1);
    auto *titleLabel = textLabel(title, kTitleStyle, screen);
    titleLabel->setObjectName(QStringLiteral("synchroTitle"));
    titleLabel->setWordWrap(false);
    column->addWidget(titleLabel, 0, Qt::AlignHCenter);
    _progress = new QProgressBar(screen);
    _progress->setRange(0, 1000);
    _progress->setTextVisible(false);
    _progress->setFixedSize(kBodyWidth, 10);
    _progress->setAccessibleName(title);
    _progress->setStyleSheet(QStringLiteral(
        "QProgressBar { background: #1d2a2a; border: none; border-radius: 5px; }"
        "QProgressBar::chunk { background: #36CDD2; border-radius: 5px; }"));
    column->addWidget(_progress, 0, Qt::AlignHCenter);
    _statusLabel = textLabel(_state.statusText, kBodyStyle, screen);
    _statusLabel->setObjectName(QStringLiteral("synchroStatus"));
    _statusLabel->setAlignment(Qt::AlignCenter);
    _statusLabel->setFixedWidth(kBodyWidth);
    column->addWidget(_statusLabel, 0, Qt::AlignHCenter);
    if (showCycle) {
        _cycleLabel = textLabel(QString(), kSmallStyle, screen);
        _cycleLabel->setObjectName(QStringLiteral("synchroCycle"));
        column->addWidget(_cycleLabel, 0, Qt::AlignHCenter);
    }
    column->addWidget(new ZelkOutlineButton(_help(QStringLiteral("Cancel"), QStringLiteral("中止")),
                                            [this] { _launch(_cancelWizard(), QStringLiteral("CANCEL")); },
                                            kSecondaryWidth, screen),
                      0, Qt::AlignHCenter);
    column->addStretch(2);
    return screen;
}

// Shows the result: text, servo card, note, load graph and a button to run again. Note and graph
// are left out when there is nothing for them. The column is built first and then put into a
// scroll area, which is what the page receives.
QWidget *SynchroPage::_completeScreen()
{
    // Tighter than the other screens: the 360-high graph and "Start Again" below it fit the page.
    auto *content = new QWidget();
    // The name is also the selector in the scroll area's style sheet below; renamed here alone,
    // the content would lose its transparent background.
    content->setObjectName(QStringLiteral("synchroCompleteContent"));
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(kCompleteSpacing);
    auto *titleLabel = textLabel(_help(QStringLiteral("Synchro Complete"), QStringLiteral("シンクロ学習完了")), kTitleStyle, content);
    titleLabel->setObjectName(QStringLiteral("synchroTitle"));
    titleLabel->setWordWrap(false);
    column->addWidget(titleLabel, 0, Qt::AlignHCenter);
    _statusLabel = textLabel(_state.statusText, kBodyStyle, content);
    _statusLabel->setObjectName(QStringLiteral("synchroStatus"));
    _statusLabel->setAlignment(Qt::AlignCenter);
    _statusLabel->setFixedWidth(kBodyWidth);
    column->addWidget(_statusLabel, 0, Qt::AlignHCenter);
    column->addWidget(_servoInfoCard(), 0, Qt::AlignHCenter);
    const QString note = _tableGraphNote();
    if (!note.isEmpty()) {
        _noteLabel = textLabel(note, kSmallStyle, content);
        _noteLabel->setObjectName(QStringLiteral("synchroNote"));
        _noteLabel->setAlignment(Qt::AlignCenter);
        _noteLabel->setFixedWidth(kBodyWidth);
        column->addWidget(_noteLabel, 0, Qt::AlignHCenter);
    }
    if (!_state.tables.isEmpty()) {
        QPointer<SynchroPage> self(this);
        // Stores a curve's visibility in the state, so a rebuild, after a language change for
        // example, shows the same curves. The QPointer covers a page that is gone.
        _graph = new SynchroLoadGraph(hubView().isJapanese, [self](int subId, bool visible) {
            if (self)
                self->_state.visible[subId] = visible;
        }, content);
        _graph->setData(_state.tables, _state.visible);
        column->addWidget(_graph, 0, Qt::AlignHCenter);
    }
    // Goes straight to the connect-master step; _startWizard replaces the state, so the tables
    // shown here are dropped.
    auto *again = primaryButton(_help(QStringLiteral("Start Again"), QStringLiteral("もう一度実行")),
                                [this] { _startWizard(); }, content);
    _startAgain = again;
    column->addWidget(again, 0, Qt::AlignHCenter);
    column->addStretch(1);

    // Should a larger font still not fit, the screen scrolls instead of putting the button over the
    // graph's axis.
    auto *scroll = new QScrollArea();
    scroll->setObjectName(QStringLiteral("synchroCompleteScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    // Lets the content take the full width of the view, so its centred widgets stay centred in the
    // page.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(QStringLiteral("QScrollArea, #synchroCompleteContent { background: transparent; }"));
    scroll->viewport()->setAutoFillBackground(false);
    // The scroll area takes ownership of content, so deleting the screen removes both.
    scroll->setWidget(content);
    return scroll;
}

// Built anew from _state on each call and without a parent; the layout it is added to gives it
// one.
QWidget *SynchroPage::_servoInfoCard()
{
    auto *card = new QFrame();
    card->setObjectName(QStringLiteral("servoInfoCard"));
    card->setFixedWidth(kCardWidth);
    // Bound to the object name: QLabel is a QFrame too, and a bare border rule would also draw a
    // border around the labels inside.
    card->setStyleSheet(QStringLiteral("#servoInfoCard { border: 1.5px solid #0A6063; border-radius: 8px; }"));
    auto *grid = new QGridLayout(card);
    grid->setContentsMargins(16, 10, 16, 10);
    grid->setHorizontalSpacing(18);
    const QString bold = QStringLiteral("color: white; font-weight: bold; font-size: 14px;");
    const QString plain = QStringLiteral("color: white; font-size: 14px;");
    const QString spaces = QStringLiteral("   ");
    // One servo as a line, such as "ID1 - Sub ID2   0x0A1B   Ver 3" for a model without a known
    // name; a missing model or version shows as "---".
    const auto line = [&](const QString &address, std::optional<int> model, std::optional<int> version) -> QString {
        return address + spaces + _modelLabel(model) + spaces + QStringLiteral("Ver ")
               + (version ? QString::number(*version) : QStringLiteral("---"));
    };
    grid->addWidget(textLabel(_help(QStringLiteral("Master"), QStringLiteral("Master")), bold, card), 0, 0, Qt::AlignTop);
    auto *master = textLabel(line(_addressLabel(_state.masterAddress), _state.masterModel, _state.masterVersion), plain, card);
    master->setObjectName(QStringLiteral("cardMaster"));
    grid->addWidget(master, 0, 1);
    grid->addWidget(textLabel(_help(QStringLiteral("Slave(s)"), QStringLiteral("Slave")), bold, card), 1, 0, Qt::AlignTop);
    QStringList slaveLines;
    for (const auto &s : _state.slaves)
        slaveLines.append(line(_addressLabel(s.address), s.model, s.version));
    // One label with a line per slave, so the grid keeps two rows whatever their number; before
    // the scan has found one it shows "---".
    auto *slaves = textLabel(slaveLines.isEmpty() ? QStringLiteral("---") : slaveLines.join(QLatin1Char('\n')), plain, card);
    slaves->setObjectName(QStringLiteral("cardSlaves"));
    grid->addWidget(slaves, 1, 1);
    grid->setColumnStretch(1, 1);
    return card;
}

} // namespace zelk
