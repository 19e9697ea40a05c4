/*
 * Builds the main window's content (app bar, tab bar, a stack of pages) and keeps it in step with
 * the hub. Hub changes arrive in redraw, which relabels the widgets and hands one snapshot of the
 * hub to the pages that exist; button presses go the other way, to the hub or to a dialog whose
 * result decides what the hub is asked to do. Pages are built on demand: the first in the
 * constructor, the other lasting ones in turns of the event loop after the first paint, the two
 * recreated ones on a tab change. The first paint also leads to the offer to continue a cut-off
 * bus update.
 */
#include "home_page.h"

#include "app_bar.h"
#include "bus_monitor/bus_monitor_window.h"
#include "servo_list/servo_list_window.h"
#include "hub/home_page_state.h"
#include "hub/whole_bus_update.h"
#include "my_app.h"
#include "overlay_dialog.h"
#include "pages/guarded_start.h"
#include "pages/page_factories.h"
#include "snack_bar.h"
#include "software_info_dialog.h"
#include "widgets/window_accessibility.h"
#include "widgets/zelk_button.h"
#include "widgets/zelk_tooltip.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabBar>
#include <QTimer>
#include <QVBoxLayout>

namespace zelk {

namespace {
// Both texts are UTF-8 bytes and must go through QString::fromUtf8 before they are shown.
struct TabTitle
{
    const char *english;
    const char *japanese;
};
// The position in this table is the tab index, which also picks the holder in _stack, the slot in
// _pages and the case in createPage. Moving a row means moving the case there and the numbers in
// isRecreatedTab with it.
constexpr TabTitle kTabTitles[HomePage::kTabCount] = {
    {"BASIC SETTING", "基本設定"}, {"GAIN SETTING", "ゲイン調整"}, {"MODE SETTING", "モード設定"},
    {"FOC SETTING", "FOC設定"},   {"SYNCHRO", "シンクロ"},      {"SERVO TEST", "サーボテスト"},
    {"FW UPDATE", "FW更新"},
};
// These two pages start afresh each time they are shown.
bool isRecreatedTab(int index) { return index == 5 || index == 6; }
} // namespace

HomePage::HomePage(HomePageState &hub, QWidget *parent) : QWidget(parent), _hub(hub)
{
    installWindowAccessibility();
    setObjectName(QStringLiteral("homePage"));
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::black);
    setPalette(pal);

    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    // App bar.
    auto *appBar = new QWidget(this);
    appBar->setFixedHeight(56);
    auto *bar = new QHBoxLayout(appBar);
    bar->setContentsMargins(16, 0, 16, 0);
    bar->setSpacing(0);
    _logo = new ZelkProgrammerExLogo(appBar);
    ZelkTooltip::attach(_logo, [this] {
        return _hub.isJapanese() ? QStringLiteral("ソフトウェア情報") : QStringLiteral("Software Information");
    });
    connect(_logo, &ZelkProgrammerExLogo::clicked, this, &HomePage::_showSoftwareInfo);
    bar->addWidget(_logo);
    bar->addStretch(1);

    _monitorButton = new ZelkOutlineButton(QStringLiteral("Bus Monitor"), [this] { _showBusMonitor(); }, 110, appBar);
    bar->addWidget(_monitorButton);
    bar->addSpacing(8);

    _servosButton = new ZelkOutlineButton(QStringLiteral("Servos"), [this] { _showServoList(); }, 90, appBar);
    bar->addWidget(_servosButton);
    bar->addSpacing(8);

    _language = new LanguageButton(appBar);
    // The tooltip speaks the other language: it says what a click does.
    ZelkTooltip::attach(_language, [this] {
        return _hub.isJapanese() ? QStringLiteral("Switch to English") : QStringLiteral("日本語に切り替え");
    });
    connect(_language, &LanguageButton::clicked, &_hub, &HomePageState::_toggleLanguage);
    bar->addWidget(_language);
    bar->addSpacing(8);

    _reset = new ZelkOutlineButton(QStringLiteral("Parameter Reset"), [this] { _hub._onParameterResetPressed(); }, 130,
                                   appBar);
    bar->addWidget(_reset);
    bar->addSpacing(8);

    _connect = new ConnectButton(appBar);
    connect(_connect, &ConnectButton::clicked, this, &HomePage::_onConnectButtonPressed);
    bar->addWidget(_connect);
    root->addWidget(appBar);

    // Tabs.
    _tabs = new QTabBar(this);
    _tabs->setExpanding(true);
    _tabs->setDrawBase(false);
    _tabs->setFocusPolicy(Qt::TabFocus);
    // Fixed: Japanese titles have taller glyphs, and the page must not move on a language switch.
    _tabs->setFixedHeight(kTabHeight);
    for (int i = 0; i < kTabCount; ++i)
        _tabs->addTab(QString::fromUtf8(kTabTitles[i].english));
    root->addWidget(_tabs);
    auto *tabLine = new QWidget(this);
    tabLine->setFixedHeight(1);
    tabLine->setStyleSheet(QStringLiteral("background: #2b312b;"));
    root->addWidget(tabLine);

    _stack = new QStackedWidget(this);
    root->addWidget(_stack, 1);
    // An empty holder for each tab makes the stack index equal to the tab index from the start.
    // Pages can then be built in any order, and a recreated page can go, without the other indexes
    // shifting.
    for (int i = 0; i < kTabCount; ++i) {
        auto *holder = new QWidget(_stack);
        auto *l = new QVBoxLayout(holder);
        l->setContentsMargins(0, 0, 0, 0);
        _stack->addWidget(holder);
    }
    // Only the first screen's page is built before the window shows; the other tabs' pages follow
    // once it has been painted (paintEvent), or at once when something asks for one. Building them
    // all first kept the window off the screen for longer than the rest of start-up together.
    ensurePage(0);
    // Connected only now because QTabBar already emits currentChanged when its first tab is added,
    // and at that time neither _stack nor its holders existed.
    connect(_tabs, &QTabBar::currentChanged, this, &HomePage::onTabChanged);

    _snackBar = new SnackBar(this);

    connect(&_hub, &HomePageState::changed, this, &HomePage::redraw);
    connect(&_hub, &HomePageState::connectionFailed, this, [this](const QString &name) {
        QString text = QStringLiteral("Failed to open %1").arg(name);
        if (_hub.lastConnectionDenied())
            text += QLatin1Char('\n') + openDeniedAdvice(name, _hub.isJapanese());
        showInfoDialog(QStringLiteral("Connection Error"), text);
    });
    // Needs every widget above to exist. It replaces the English tab titles with those of the
    // hub's language and gives the connect button its first state.
    redraw();
}

// Defined here because the header only declares SoftwareUpdateOps, and the unique_ptr holding it
// needs the complete type to delete it.
HomePage::~HomePage() = default;

// A snapshot, not a live view: a page sees a later change of the hub only when redraw hands it a
// new one. The port is null unless the hub is connected, and busMessage is filled only while
// something holds the bus, in the language of that moment.
HubView hubViewOf(const HomePageState &hub)
{
    HubView v;
    v.isJapanese = hub.isJapanese();
    v.isConnected = hub.isConnected();
    v.selectedServoAddress = hub.selectedServoAddress();
    v.firmwareUpdateBusy = hub.firmwareUpdateBusy();
    v.synchroBusy = hub.synchroBusy();
    v.isThisYouBusy = hub.isThisYouBusy();
    v.autoTravelBusy = hub.autoTravelBusy();
    v.busHolder = hub.busHolder();
    if (v.busHolder)
        v.busMessage = busHolderMessage(*v.busHolder, v.isJapanese);
    v.port = hub.isConnected() ? hub.port() : nullptr;
    return v;
}

HubView HomePage::currentView() const { return hubViewOf(_hub); }

TabPage *HomePage::page(int index) const
{
    // Building a page that was only put off does not change what the window is.
    return isRecreatedTab(index) ? _pages[static_cast<std::size_t>(index)].data()
                                 : const_cast<HomePage *>(this)->ensurePage(index);
}

// Gives the page in the slot or builds it there. The slot is a QPointer, so a page that was
// destroyed reads as null and is built anew. Adding the page to the holder's layout also makes the
// holder its parent in place of this widget.
TabPage *HomePage::ensurePage(int index)
{
    auto &page = _pages[static_cast<std::size_t>(index)];
    if (!page) {
        page = createPage(index);
        _stack->widget(index)->layout()->addWidget(page);
    }
    return page;
}

void HomePage::paintEvent(QPaintEvent *event)
{
    QWidget::paintEvent(event);
    if (!_restOfPagesScheduled) {
        // Set before the timer is started, so that later paints do not schedule the start-up work
        // again. The zero timer lets this paint finish first.
        _restOfPagesScheduled = true;
        QTimer::singleShot(0, this, &HomePage::_afterFirstPaint);
    }
}

void HomePage::_afterFirstPaint()
{
    emit firstPainted();
    _buildNextPage();
    _offerToContinueBusUpdate();
}

// The language is read once and captured by value, so the question and what follows its answer use
// the same language even if the user switches in between.
void HomePage::_offerToContinueBusUpdate()
{
    const bool japanese = _hub.isJapanese();
    const auto help = [japanese](const char *english, const char *japaneseText) {
        return QString::fromUtf8(japanese ? japaneseText : english);
    };
    std::optional<BusUpdateJournal> journal;
    // An unusable journal is reported and ends the offer; having no journal at all is the normal
    // case and stays silent.
    try {
        journal = loadBusUpdateJournal(busUpdateFolder());
    } catch (const BusUpdateJournalError &e) {
        showInfoDialog(help("Update Cut Off", "中断された更新"),
                       help("An update of every servo was cut off, but its journal cannot be used: %1",
                            "全サーボの更新が中断されていますが、そのジャーナルは使えません: %1")
                           .arg(e.message()));
        return;
    }
    if (!journal)
        return;
    auto *dialog = new OverlayDialog(this, help("Update Cut Off", "中断された更新"));
    dialog->setObjectName(QStringLiteral("continueBusUpdateDialog"));
    const QString port = journal->port.isEmpty() ? help("the bus", "バス") : journal->port;
    // The markers are numbered because the two languages place them differently: the first arg
    // fills %1 with the count, the second fills %2 with the port. With 12 servos on COM3 the
    // English text reads "12 servos on COM3", while the Japanese one names COM3 first.
    dialog->setMessage(help("An update of every servo (%1 servos on %2) was cut off. Continue it now? Its servos get "
                            "the new firmware, their settings and their addresses back.",
                            "全サーボの更新 (%2 の %1 台) が中断されています。今すぐ続行しますか？ 対象のサーボに新しい"
                            "ファームウェア、設定、アドレスを戻します。")
                           .arg(journal->servos.size())
                           .arg(port));
    dialog->addButton(help("Later", "後で"), 0);
    QPushButton *go = dialog->addButton(help("Continue", "続行"), 1);
    go->setAutoDefault(true);
    go->setDefault(true);
    // Copied out because the journal is a local that is gone by the time the dialog finishes.
    const QString journalPort = journal->port;
    connect(dialog, &OverlayDialog::finished, this, [this, journalPort, help](int result) {
        if (result != 1)
            return;
        // The update continues on the port it was cut off on.
        if (!_hub.isConnected() && !journalPort.isEmpty() && _hub._getAvailableComPorts().contains(journalPort))
            _hub._connectToPort(journalPort);
        // Asked again after the attempt above: the port may not be listed now, or opening it may
        // have failed. The user is then told how to continue by hand.
        if (!_hub.isConnected()) {
            showInfoDialog(help("Update Cut Off", "中断された更新"),
                           help("Connect to %1, then press \"Update every servo...\" in the Servos window to continue.",
                                "%1 に接続してから、サーボ一覧ウィンドウの「全サーボを更新...」を押して続行してください。")
                               .arg(journalPort));
            return;
        }
        // Must come first: it creates the window when there is none, and the next line
        // dereferences _servoList.
        _showServoList();
        startGuarded(_servoList->resumeBusUpdate(), QStringLiteral("Continue the update of every servo"));
    });
    dialog->open();
    go->setFocus(Qt::OtherFocusReason);
}

// Each turn searches from the first tab again, so a page the user opened meanwhile is simply
// passed over. With only page 0 built, the turns build 1, 2, 3 and 4; the next one finds nothing
// left, sets no timer and the chain ends.
void HomePage::_buildNextPage()
{
    // One page a turn of the event loop, so input and paints get through in between.
    for (int i = 0; i < kTabCount; ++i) {
        if (!isRecreatedTab(i) && !_pages[static_cast<std::size_t>(i)]) {
            ensurePage(i);
            QTimer::singleShot(0, this, &HomePage::_buildNextPage);
            return;
        }
    }
}

TabPage *HomePage::createPage(int index)
{
    const PageContext context{_hub, [this](const QString &m, int ms) { showMessage(m, ms); }};
    TabPage *page = nullptr;
    switch (index) {
    case 0: page = createBasicSettingPage(context, this); break;
    case 1: page = createGainSettingPage(context, this); break;
    case 2: page = createModeSettingPage(context, this); break;
    case 3: page = createFocSettingPage(context, this); break;
    case 4: page = createSynchroPage(context, this); break;
    case 5: page = createServoTestPage(context, this); break;
    default: page = createFirmwareUpdatePage(context, this); break;
    }
    // Redraw reaches only pages that already exist, so a new page gets the current view here and
    // need not wait for the next change of the hub.
    page->setHubView(currentView());
    return page;
}

// Drops the page being left if it is a recreated one, then shows the new one. Going from tab 5 to
// tab 2 ends and deletes page 5 and shows the lasting page 2; coming back to 5 builds a fresh
// page.
void HomePage::onTabChanged(int index)
{
    // QTabBar reports -1 when it has no current tab, which would be no valid index below.
    if (index < 0)
        return;
    const int previous = _currentTab;
    _currentTab = index;
    if (isRecreatedTab(previous) && previous != index) {
        if (auto &old = _pages[static_cast<std::size_t>(previous)]) {
            // The page is told to leave while it is still whole. Its deletion waits for the event
            // loop, as its own code may still be running further up the call stack.
            old->leave();
            old->deleteLater();
            // The QPointer clears itself only when the deferred deletion happens. Until then
            // ensurePage would take the old page for a usable one.
            old = nullptr;
        }
    }
    // Built before the stack switches, so an empty holder is not brought to the front.
    ensurePage(index);
    _stack->setCurrentIndex(index);
}

void HomePage::redraw()
{
    retranslate();
    _language->setJapanese(_hub.isJapanese());
    _connect->setState(_hub.isConnected(), _hub.connectedPortName().value_or(QString()));
    const HubView view = currentView();
    // Empty slots are pages not built yet or dropped on leaving their tab; createPage gives them
    // their view when they come.
    for (auto &page : _pages)
        if (page)
            page->setHubView(view);
}

void HomePage::retranslate()
{
    _monitorButton->setLabel(_hub.isJapanese() ? QStringLiteral("バスモニター") : QStringLiteral("Bus Monitor"));
    _servosButton->setLabel(_hub.isJapanese() ? QStringLiteral("サーボ一覧") : QStringLiteral("Servos"));
    for (int i = 0; i < kTabCount; ++i) {
        const QString title =
            QString::fromUtf8(_hub.isJapanese() ? kTabTitles[i].japanese : kTabTitles[i].english);
        // Redraw runs on every change of the hub, not just on a language switch, so the tab bar is
        // touched only when a title really differs.
        if (_tabs->tabText(i) != title)
            _tabs->setTabText(i, title);
    }
}

void HomePage::showMessage(const QString &message, int durationMs) { _snackBar->showMessage(message, durationMs); }

void HomePage::_onConnectButtonPressed()
{
    if (_hub.isConnected())
        _showDisconnectDialog();
    else
        _showComSelectDialog();
}

// The ports are listed anew at each press, so a device plugged in since the last time shows up.
void HomePage::_showComSelectDialog()
{
    const QStringList ports = _hub._getAvailableComPorts();
    if (ports.isEmpty()) {
        showInfoDialog(QStringLiteral("No COM Ports"), QStringLiteral("No serial ports were found."));
        return;
    }
    auto *dialog = new OverlayDialog(this, QStringLiteral("Select COM Port"));
    auto *combo = new QComboBox();
    combo->setObjectName(QStringLiteral("portSelect"));
    combo->addItems(ports);
    combo->setCurrentIndex(0);
    combo->setMinimumWidth(280);
    combo->setAccessibleName(QStringLiteral("COM Port"));
    dialog->setContent(combo);
    dialog->addButton(QStringLiteral("Cancel"), 0);
    dialog->addButton(QStringLiteral("Connect"), 1);
    // The choice is read when the dialog finishes, not when it opens. Any result but 1 leaves the
    // hub unconnected.
    connect(dialog, &OverlayDialog::finished, this, [this, combo](int result) {
        if (result == 1)
            _hub._connectToPort(combo->currentText());
    });
    dialog->open();
}

void HomePage::_showDisconnectDialog()
{
    auto *dialog = new OverlayDialog(this, QStringLiteral("Disconnect"));
    dialog->setMessage(QStringLiteral("Disconnect from %1 ?").arg(_hub.connectedPortName().value_or(QString())));
    dialog->addButton(QStringLiteral("Cancel"), 0);
    dialog->addButton(QStringLiteral("Disconnect"), 1);
    connect(dialog, &OverlayDialog::finished, this, [this](int result) {
        if (result == 1)
            _hub._disconnect();
    });
    dialog->open();
}

// Returns as soon as the dialog is open, without waiting for the user to close it; callers must
// not count on the text having been read.
void HomePage::showInfoDialog(const QString &title, const QString &text)
{
    auto *dialog = new OverlayDialog(this, title);
    dialog->setMessage(text);
    dialog->open();
}

BusMonitorWindow *HomePage::busMonitor() const { return _busMonitor; }

// The QPointer turns null if the window is destroyed, and the next press then builds a new one. As
// a child of this page the window goes with it.
void HomePage::_showBusMonitor()
{
    if (!_busMonitor)
        _busMonitor = new BusMonitorWindow(_hub, this);
    _busMonitor->show();
    _busMonitor->raise();
    _busMonitor->activateWindow();
}

ServoListWindow *HomePage::servoList() const { return _servoList; }

void HomePage::_showServoList()
{
    if (!_servoList) {
        _servoList = new ServoListWindow(_hub, this);
        // Handed over only on creation, so setVirtualBench has to be called before the list is
        // first opened; a later call does not reach an existing window.
        _servoList->setVirtualBench(_bench);
    }
    _servoList->show();
    _servoList->raise();
    _servoList->activateWindow();
}

void HomePage::_showSoftwareInfo()
{
    // Asked when the user presses "Download & Update", not now: a run may end or start meanwhile.
    const QPointer<HomePageState> hub(&_hub);
    // Holds the hub through a QPointer because the dialog may ask after the hub is gone; that
    // counts as a free bus. A holder is reported only if it rules a self-update out: where
    // besideRun answers anything but Refused, the query gives none.
    BusRunQuery busRun = [hub]() -> std::optional<BusUse> {
        if (!hub)
            return std::nullopt;
        const auto holder = hub->busHolder();
        if (!holder || besideRun(*holder, BusUse::SelfUpdate) != Beside::Refused)
            return std::nullopt;
        return holder;
    };
    SoftwareInfoDialog::openOn(window(), _hub.isJapanese(), std::move(busRun),
                               _updateOps ? *_updateOps : SoftwareUpdateOps::real());
    emit softwareInfoRequested();
}

void HomePage::setSoftwareUpdateOps(const SoftwareUpdateOps &ops) { _updateOps = std::make_unique<SoftwareUpdateOps>(ops); }

} // namespace zelk
