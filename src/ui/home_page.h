#pragma once

#include "pages/tab_page.h"

#include <QCoroTask>
#include <QPointer>
#include <QWidget>

#include <array>
#include <memory>

class QStackedWidget;
class QTabBar;

namespace zelk {

class BusMonitorWindow;
class ServoListWindow;
class VirtualServoBus;
class ConnectButton;
class HomePageState;
class LanguageButton;
class SnackBar;
struct SoftwareUpdateOps;
class ZelkOutlineButton;
class ZelkProgrammerExLogo;

// What the pages are handed after a redraw of the hub.
HubView hubViewOf(const HomePageState &hub);

// The main page: app bar, tab bar and the page of the selected tab. It listens to the hub's redraws
// and hands every page the new view.
class HomePage : public QWidget
{
    Q_OBJECT
public:
    static constexpr int kTabCount = 7;

    HomePage(HomePageState &hub, QWidget *parent = nullptr);
    ~HomePage() override;

    HomePageState &hub() { return _hub; }
    HubView currentView() const;
    QTabBar *tabBar() const { return _tabs; }
    // The page of tab index: built now if it is a lasting tab's page not built yet; for the two
    // tabs that start afresh each time, null unless that tab is shown.
    TabPage *page(int index) const;
    LanguageButton *languageButton() const { return _language; }
    ConnectButton *connectButton() const { return _connect; }
    ZelkOutlineButton *parameterResetButton() const { return _reset; }
    ZelkProgrammerExLogo *logo() const { return _logo; }
    ZelkOutlineButton *busMonitorButton() const { return _monitorButton; }
    // The bus monitor window once it was opened, else null.
    BusMonitorWindow *busMonitor() const;
    ZelkOutlineButton *servosButton() const { return _servosButton; }
    // The servo list window once it was opened, else null.
    ServoListWindow *servoList() const;
    SnackBar *snackBar() const { return _snackBar; }
    void showMessage(const QString &message, int durationMs = 4000);

    // The connect button's action: the disconnect dialog while connected, else port selection.
    void _onConnectButtonPressed();
    void _showComSelectDialog();
    void _showDisconnectDialog();
    // Opens the software information dialog (when one is provided).
    void _showSoftwareInfo();
    // Tests: the update client the software information dialog is given instead of the real one.
    void setSoftwareUpdateOps(const SoftwareUpdateOps &ops);
    // Opens the bus monitor (one window; raised when already open).
    void _showBusMonitor();
    // Opens the servo list (one window; raised when already open).
    void _showServoList();
    // The servos behind VIRTUAL (--virtual-bus), which the Servos window plugs in and out; null: none.
    void setVirtualBench(VirtualServoBus *bench) { _bench = bench; }
    // After a cut-off update of every servo (its journal is in the data folder): asks whether to
    // continue it, and does so in the Servos window. Nothing without a journal.
    void _offerToContinueBusUpdate();

signals:
    void softwareInfoRequested();
    // The window has been painted once (start-up work that can wait follows it).
    void firstPainted();

protected:
    // Closing never cuts a run off unasked: a run that changes a servo (a firmware update, a file
    // written to a servo, auto travel) asks first; synchro learning and IS THIS YOU are ended as their
    // Cancel would end them, then the window closes (home_page_close.cpp).
    void closeEvent(QCloseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    QCoro::Task<> _closeAfterRuns();
    // Asks whether to close while run holds the bus and would leave a servo half changed.
    QCoro::Task<bool> _confirmCloseDuringRun(BusUse run);

    void redraw();
    void retranslate();
    void onTabChanged(int index);
    TabPage *createPage(int index);
    TabPage *ensurePage(int index);
    void _afterFirstPaint();
    void _buildNextPage();
    void showInfoDialog(const QString &title, const QString &text);

    HomePageState &_hub;
    ZelkProgrammerExLogo *_logo;
    ZelkOutlineButton *_monitorButton;
    QPointer<BusMonitorWindow> _busMonitor;
    ZelkOutlineButton *_servosButton;
    QPointer<ServoListWindow> _servoList;
    VirtualServoBus *_bench = nullptr;
    LanguageButton *_language;
    ZelkOutlineButton *_reset;
    ConnectButton *_connect;
    QTabBar *_tabs;
    QStackedWidget *_stack;
    SnackBar *_snackBar = nullptr;
    std::array<QPointer<TabPage>, kTabCount> _pages{};
    int _currentTab = 0;
    bool _restOfPagesScheduled = false;
    std::unique_ptr<SoftwareUpdateOps> _updateOps; // null: the real update client
    // A close is on its way (asking, or ending a run); the next close event goes through.
    bool _closing = false;
    bool _closeAllowed = false;
};

} // namespace zelk
