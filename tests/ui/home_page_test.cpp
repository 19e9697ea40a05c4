/*
 * Drives the main window as a user would, with real mouse clicks on its app bar, tabs and
 * in-window dialogs, over a fake serial port provider. A click travels from the window to the hub
 * and on to the fake port, and the tests read the outcome at each end: dialog texts, the hub's
 * state, the view handed to a page, and the bytes written. The fixture builds a fresh provider,
 * hub and window for each test, so a test sets up ports, failures or language before its first
 * click. Dialogs open without blocking, which is why the helpers look up the topmost one after the
 * event loop has run.
 */
#include "app_bar.h"
#include "home_page.h"
#include "hub/home_page_state.h"
#include "overlay_dialog.h"
#include "protocol/frames.h"
#include "support/coro_test.h"
#include "support/fake_serial_port.h"
#include "widgets/zelk_button.h"

#include <QAccessible>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTabBar>
#include <QTest>
#include <gtest/gtest.h>

using namespace zelk;
using namespace zelk::test;

namespace {

class HomePageFixture : public ::testing::Test
{
protected:
    HomePageFixture()
    {
        window.resize(980, 740);
        window.show();
    }

    // Takes the last entry of the window's open dialogs as the topmost; null when none is open,
    // which tests use to check that a dialog has closed.
    OverlayDialog *topDialog() const
    {
        const auto open = OverlayDialog::openDialogs(&window);
        return open.isEmpty() ? nullptr : open.last();
    }
    // Relies on the title being the first label found in the dialog. With no dialog the result is
    // an empty string, so a title comparison fails instead of crashing; a dialog without labels
    // would dereference null.
    QString dialogTitle() const
    {
        auto *d = topDialog();
        return d ? d->findChildren<QLabel *>().value(0)->text() : QString();
    }
    // Matches the button's exact text. The fatal assertions return from this helper alone, so
    // after a missing button the calling test runs on and fails at its next check.
    void pressDialogButton(const QString &text)
    {
        auto *d = topDialog();
        ASSERT_NE(d, nullptr);
        for (auto *b : d->findChildren<QPushButton *>())
            if (b->text() == text) {
                QTest::mouseClick(b, Qt::LeftButton);
                // Lets the event loop run, so that work the click started has a chance to finish
                // before the test looks at the result.
                pump(10);
                return;
            }
        FAIL() << "no button " << text.toStdString();
    }
    void clickConnect()
    {
        QTest::mouseClick(window.connectButton(), Qt::LeftButton);
        pump(10);
    }

    // Declaration order matters: the hub holds a pointer to the provider and the window is built
    // on the hub, so destruction in reverse takes the window down first.
    FakePortProvider provider;
    HomePageState hub{&provider};
    HomePage window{hub};
};

} // namespace

TEST_F(HomePageFixture, TabsInOrderAndLanguageSwitchFlipsEveryTitle)
{
    const QStringList english{QStringLiteral("BASIC SETTING"), QStringLiteral("GAIN SETTING"), QStringLiteral("MODE SETTING"),
                              QStringLiteral("FOC SETTING"),   QStringLiteral("SYNCHRO"),      QStringLiteral("SERVO TEST"),
                              QStringLiteral("FW UPDATE")};
    const QStringList japanese{QStringLiteral("基本設定"), QStringLiteral("ゲイン調整"), QStringLiteral("モード設定"),
                               QStringLiteral("FOC設定"),  QStringLiteral("シンクロ"),   QStringLiteral("サーボテスト"),
                               QStringLiteral("FW更新")};
    // Reads the tab texts afresh at each call, so the same lambda serves before and after a
    // language switch.
    auto titles = [this] {
        QStringList t;
        for (int i = 0; i < window.tabBar()->count(); ++i)
            t.append(window.tabBar()->tabText(i));
        return t;
    };
    EXPECT_EQ(titles(), english);
    QTest::mouseClick(window.languageButton(), Qt::LeftButton);
    EXPECT_TRUE(hub.isJapanese());
    EXPECT_TRUE(window.languageButton()->isJapanese());
    EXPECT_EQ(titles(), japanese);
    EXPECT_EQ(window.page(0)->hubView().isJapanese, true);
    QTest::mouseClick(window.languageButton(), Qt::LeftButton);
    EXPECT_EQ(titles(), english);
}

TEST_F(HomePageFixture, NoPortsShowsNoComPortsDialogOnly)
{
    // The provider offers ports by default, as other tests connect without setting names; clearing
    // them leaves the selection dialog nothing to offer.
    provider.names.clear();
    clickConnect();
    EXPECT_EQ(dialogTitle(), QStringLiteral("No COM Ports"));
    ASSERT_NE(topDialog()->messageLabel(), nullptr);
    EXPECT_EQ(topDialog()->messageLabel()->text(), QStringLiteral("No serial ports were found."));
    EXPECT_TRUE(topDialog()->findChildren<QPushButton *>().isEmpty());
    // A click outside the card closes it.
    QTest::mouseClick(topDialog(), Qt::LeftButton, {}, QPoint(5, 5));
    pump(10);
    EXPECT_EQ(topDialog(), nullptr);
    EXPECT_FALSE(hub.isConnected());
}

TEST_F(HomePageFixture, ConnectAndDisconnectThroughTheDialogs)
{
    // The list is ordered as text, not by number: COM3, COM10, COM4 becomes COM10, COM3, COM4,
    // because '1' sorts before '3'. Index 2 below is therefore COM4.
    provider.names = {QStringLiteral("COM3"), QStringLiteral("COM10"), QStringLiteral("COM4")};
    clickConnect();
    EXPECT_EQ(dialogTitle(), QStringLiteral("Select COM Port"));
    auto *combo = topDialog()->findChild<QComboBox *>();
    ASSERT_NE(combo, nullptr);
    ASSERT_EQ(combo->count(), 3);
    EXPECT_EQ(combo->itemText(0), QStringLiteral("COM10"));
    EXPECT_EQ(combo->currentText(), QStringLiteral("COM10"));

    pressDialogButton(QStringLiteral("Cancel"));
    EXPECT_FALSE(hub.isConnected());

    clickConnect();
    topDialog()->findChild<QComboBox *>()->setCurrentIndex(2);
    pressDialogButton(QStringLiteral("Connect"));
    ASSERT_TRUE(hub.isConnected());
    EXPECT_EQ(window.connectButton()->text(), QStringLiteral("ZELK Connected (COM4)"));
    EXPECT_TRUE(window.page(0)->hubView().isConnected);

    // While connected, the same button asks about disconnecting instead of offering ports, and
    // cancelling must leave the connection up.
    clickConnect();
    EXPECT_EQ(dialogTitle(), QStringLiteral("Disconnect"));
    EXPECT_EQ(topDialog()->messageLabel()->text(), QStringLiteral("Disconnect from COM4 ?"));
    pressDialogButton(QStringLiteral("Cancel"));
    EXPECT_TRUE(hub.isConnected());
    clickConnect();
    pressDialogButton(QStringLiteral("Disconnect"));
    EXPECT_FALSE(hub.isConnected());
    EXPECT_EQ(window.connectButton()->text(), QStringLiteral("Connect ZELK Adapter"));
}

TEST_F(HomePageFixture, OpenFailureShowsConnectionErrorInEnglishEvenInJapanese)
{
    hub._toggleLanguage();
    provider.failOpen = true;
    clickConnect();
    pressDialogButton(QStringLiteral("Connect"));
    EXPECT_EQ(dialogTitle(), QStringLiteral("Connection Error"));
    EXPECT_EQ(topDialog()->messageLabel()->text(), QStringLiteral("Failed to open COM10"));
    EXPECT_FALSE(hub.isConnected());
}

// A port this user may not open: the same error, then what to do, in the window's language.
TEST_F(HomePageFixture, PermissionRefusalAddsWhatToDoInTheWindowsLanguage)
{
    provider.denied = {QStringLiteral("COM10")};
    const QString english = QStringLiteral("You may not open COM10. Add your user to the dialout group and log in again.");
    const QString japanese =
        QStringLiteral("COM10 を開く権限がありません。ユーザーを dialout グループに追加し、ログインし直してください。");
    // The first round runs in English and the second after the toggle. The first line of the
    // message stays English in both; just the advice below it is translated.
    for (const QString &advice : {english, japanese}) {
        if (advice == japanese)
            hub._toggleLanguage();
        clickConnect();
        pressDialogButton(QStringLiteral("Connect"));
        EXPECT_EQ(dialogTitle(), QStringLiteral("Connection Error"));
        EXPECT_EQ(topDialog()->messageLabel()->text(), QStringLiteral("Failed to open COM10\n") + advice);
        EXPECT_FALSE(hub.isConnected());
        // Closes the error dialog before the next round, since an open one would cover the connect
        // button.
        topDialog()->done(0);
        QCoreApplication::processEvents();
    }
}

TEST_F(HomePageFixture, ParameterResetOnlyWhileConnectedAndNotBusy)
{
    auto *reset = window.parameterResetButton();
    // Pressed with no connection. Nothing can be checked yet because no port has been opened, but
    // the empty record after the busy press below covers this one too.
    QTest::mouseClick(reset, Qt::LeftButton);
    ASSERT_TRUE(hub._connectToPort(QStringLiteral("COM3")));
    hub._setSelectedServoAddress(5);
    hub._setAutoTravelBusy(true);
    QTest::mouseClick(reset, Qt::LeftButton);
    EXPECT_TRUE(provider.last->written.isEmpty());
    hub._setAutoTravelBusy(false);
    QTest::mouseClick(reset, Qt::LeftButton);
    ASSERT_EQ(provider.last->written.size(), 1);
    EXPECT_EQ(provider.last->written[0], buildParameterResetFrame(5));
    // The frame goes to address 5, the one selected at the time of the press; afterwards the
    // selection has moved to address 1.
    EXPECT_EQ(window.page(0)->hubView().selectedServoAddress, 1);
}

TEST_F(HomePageFixture, ServoTestAndFirmwarePagesStartAfreshOthersKeepState)
{
    TabPage *basic = window.page(0);
    EXPECT_EQ(window.page(5), nullptr);
    window.tabBar()->setCurrentIndex(5);
    // A guarded pointer turns null when the page is deleted, so the test can watch the page's end
    // without touching freed memory.
    QPointer<TabPage> servoTest = window.page(5);
    ASSERT_NE(servoTest, nullptr);
    window.tabBar()->setCurrentIndex(0);
    // Deferred deletions are not run by an ordinary pass of processEvents at this loop level, so
    // they are flushed explicitly; without this the old page could still exist at the next check.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(servoTest.isNull());
    window.tabBar()->setCurrentIndex(5);
    EXPECT_NE(window.page(5), nullptr);
    EXPECT_EQ(window.page(0), basic);
}

TEST_F(HomePageFixture, BusyFlagsReachThePages)
{
    ASSERT_TRUE(hub._connectToPort(QStringLiteral("COM3")));
    hub._setSynchroBusy(true);
    EXPECT_TRUE(window.page(0)->hubView().synchroBusy);
    hub._setSynchroBusy(false);
    EXPECT_FALSE(window.page(0)->hubView().synchroBusy);
}

TEST_F(HomePageFixture, AppBarControlsAreButtonsWithTheirVisibleText)
{
    struct Case
    {
        QWidget *widget;
        QString name;
    } cases[] = {
        {window.connectButton(), QStringLiteral("Connect ZELK Adapter")},
        {window.parameterResetButton(), QStringLiteral("Parameter Reset")},
        {window.languageButton(), QStringLiteral("日本語に切り替え")},
        {window.logo(), QStringLiteral("ZELK SERVO PROGRAMMER EX")},
    };
    for (const auto &c : cases) {
        QAccessibleInterface *a = QAccessible::queryAccessibleInterface(c.widget);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->role(), QAccessible::Button) << c.name.toStdString();
        EXPECT_EQ(a->text(QAccessible::Name), c.name);
    }
    // Pressing through the accessibility layer works like a click.
    QAccessibleInterface *language = QAccessible::queryAccessibleInterface(window.languageButton());
    ASSERT_NE(language->actionInterface(), nullptr);
    language->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    // Waits in steps of 10 for at most 100 rounds and stops as soon as the language has changed.
    for (int i = 0; i < 100 && !hub.isJapanese(); ++i)
        pump(10); // the press is animated, like a real click
    EXPECT_TRUE(hub.isJapanese());
}
