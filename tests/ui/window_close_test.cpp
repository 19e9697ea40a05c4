// Closing the window while a run holds the bus, on the virtual bus: a run that changes a servo (a
// firmware update, a file written to a servo, auto travel) asks first and keeps running unless the
// user says otherwise; synchro learning and IS THIS YOU are ended the way their Cancel ends them
// before the window closes.
#include "firmware/firmware_image.h"
#include "home_page.h"
#include "hub/profile_job.h"
#include "overlay_dialog.h"
#include "pages/firmware_update_page.h"
#include "pages/synchro_page.h"
#include "snack_bar.h"
#include "widgets/zelk_button.h"
#include "widgets/zelk_icon_button.h"
#include "setting_page_test_support.h"
#include "sim/demo_firmware_server.h"

#include <QAbstractButton>
#include <QEvent>
#include <QLabel>
#include <QPushButton>
#include <QTabBar>

#include <functional>
#include <memory>

using namespace zelk;
using namespace zelk::test;
using namespace Qt::StringLiterals;

namespace {

// Runs once, the moment the window hides: what the bus looked like when the window really closed.
class AtHide : public QObject
{
public:
    AtHide(QWidget *window, std::function<void()> record) : _record(std::move(record))
    {
        window->installEventFilter(this);
    }
    bool happened() const { return _happened; }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Hide && !_happened) {
            _happened = true;
            _record();
        }
        return false;
    }

private:
    std::function<void()> _record;
    bool _happened = false;
};

// The window on a hub connected to the virtual bus.
struct WindowOnBus
{
    VirtualBusHub h;
    HomePage window{h.hub};

    explicit WindowOnBus(int tab)
    {
        window.resize(980, 740);
        window.show();
        window.tabBar()->setCurrentIndex(tab);
    }
    OverlayDialog *topDialog() const
    {
        const auto open = OverlayDialog::openDialogs(&window);
        return open.isEmpty() ? nullptr : open.back();
    }
    QStringList dialogButtons() const
    {
        QStringList texts;
        if (OverlayDialog *d = topDialog())
            for (auto *b : d->findChildren<QPushButton *>())
                texts << b->text();
        return texts;
    }
    bool pressDialogButton(const QString &text)
    {
        if (OverlayDialog *d = topDialog())
            for (auto *b : d->findChildren<QPushButton *>())
                if (b->text() == text) {
                    QTest::mouseClick(b, Qt::LeftButton);
                    return true;
                }
        return false;
    }
    // Presses the shown button with that text once it is on screen.
    bool press(const QString &text)
    {
        return eventually([&] {
            for (auto *b : window.findChildren<QAbstractButton *>())
                if ((b->text() == text || b->accessibleName() == text) && b->isVisible() && b->isEnabled()) {
                    b->click();
                    return true;
                }
            return false;
        });
    }
    // SET frames of FOC_LEARNING = 0 to one address.
    int learningOffFrames(int address) const
    {
        int n = 0;
        for (const QByteArray &f : h.bus.writtenFrames())
            n += f.size() == 8 && static_cast<quint8>(f[0]) == 0x20 && static_cast<quint8>(f[3]) == address
                 && static_cast<quint8>(f[4]) == 0x2A && f[5] == 0;
        return n;
    }
};

struct UpdateOutcome
{
    bool done = false;
    FirmwareUpdateResult result;
};

// The outcome is shared: the transfer may outlive a test that failed half way.
QCoro::Task<> runUpdate(HomePageState &hub, FirmwareImage image, std::shared_ptr<UpdateOutcome> outcome)
{
    outcome->result = co_await hub.startFirmwareUpdate(std::move(image), [](const FirmwareUpdateProgress &) {});
    outcome->done = true;
}

} // namespace

TEST(WindowClose, DuringAFirmwareUpdateAsksFirstAndKeepsRunningUnlessTold)
{
    ScopedTimeScale fast(0.1);
    WindowOnBus w(6);
    ASSERT_TRUE(w.h.connected);
    // Wire times and the boot loader's own pauses, so the transfer lasts a while.
    w.h.bus.setZeroLatency(false);
    const FirmwareImage image =
        FirmwareImage::fromHexText(DemoFirmwareServer::firmwareHex(0x290, 0x0104), u"ZHV_290_v260.hex"_s);

    struct Case
    {
        bool japanese;
        QString title;
        QString message;
        QStringList buttons;
    } cases[] = {
        {false, u"Firmware Update Running"_s,
         u"A firmware update is running. If you close the window now, the servo is left waiting in its boot loader; "
         u"the next firmware update resumes it."_s,
         {u"Keep Running"_s, u"Close Anyway"_s}},
        {true, u"ファームウェア更新中"_s,
         u"ファームウェア更新中です。今ウィンドウを閉じると、サーボはブートローダーで待機したままになります。"
         u"次回のファームウェア更新で再開できます。"_s,
         {u"更新を続ける"_s, u"閉じる"_s}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.japanese);
        if (w.h.hub.isJapanese() != c.japanese)
            w.h.hub._toggleLanguage();
        w.h.bus.clearWritten();
        auto outcome = std::make_shared<UpdateOutcome>();
        auto running = runUpdate(w.h.hub, image, outcome);
        ASSERT_TRUE(eventually([&] { return w.h.hub.firmwareUpdateBusy(); }));
        // In the transfer: the servo waits in its boot loader from here on.
        ASSERT_TRUE(eventually([&] { return w.h.bus.writtenFrames().size() > 20; }, 20000));

        EXPECT_FALSE(w.window.close());
        EXPECT_TRUE(w.window.isVisible());
        OverlayDialog *ask = w.topDialog();
        ASSERT_NE(ask, nullptr);
        EXPECT_EQ(ask->title(), c.title);
        EXPECT_EQ(ask->messageLabel()->text(), c.message);
        EXPECT_EQ(w.dialogButtons(), c.buttons);
        // For a person to look at: ZELK_SCREENSHOT_DIR=/tmp zelk_ui_tests --gtest_filter='WindowClose.*'
        if (const QString dir = qEnvironmentVariable("ZELK_SCREENSHOT_DIR"); !dir.isEmpty())
            w.window.grab().save(dir + (c.japanese ? u"/close_during_update_ja.png"_s : u"/close_during_update_en.png"_s));
        // A second close while asking opens no second dialog.
        EXPECT_FALSE(w.window.close());
        EXPECT_EQ(OverlayDialog::openDialogs(&w.window).size(), 1);

        if (!c.japanese) {
            // Escape keeps the update running: the window stays and asks again next time.
            QTest::keyClick(w.window.focusWidget(), Qt::Key_Escape);
            ASSERT_TRUE(eventually([&] { return w.topDialog() == nullptr; }));
            EXPECT_TRUE(w.window.isVisible());
            EXPECT_TRUE(w.h.hub.firmwareUpdateBusy());
            EXPECT_FALSE(w.window.close());
            ASSERT_NE(w.topDialog(), nullptr);
            // The default answer, Enter on the focused button, keeps the update running to its end.
            auto *keep = qobject_cast<QPushButton *>(w.window.focusWidget());
            ASSERT_NE(keep, nullptr);
            EXPECT_EQ(keep->text(), c.buttons[0]);
            EXPECT_TRUE(keep->isDefault());
            QTest::keyClick(keep, Qt::Key_Return);
            ASSERT_TRUE(eventually([&] { return w.topDialog() == nullptr; }));
            EXPECT_TRUE(w.h.hub.firmwareUpdateBusy());
            ASSERT_TRUE(eventually([&] { return outcome->done; }, 60000));
            EXPECT_TRUE(outcome->result.success) << outcome->result.message.toStdString();
            EXPECT_TRUE(w.window.isVisible());
        } else {
            bool busyAtClose = false;
            AtHide atHide(&w.window, [&] { busyAtClose = w.h.hub.firmwareUpdateBusy(); });
            ASSERT_TRUE(w.pressDialogButton(c.buttons[1]));
            ASSERT_TRUE(eventually([&] { return !w.window.isVisible(); }));
            EXPECT_TRUE(busyAtClose) << "the user chose to leave the servo in its boot loader";
            // The hub outlives the window here: let the transfer end before it goes.
            ASSERT_TRUE(eventually([&] { return outcome->done; }, 60000));
        }
    }
}

TEST(WindowClose, DuringSynchroLearningSwitchesLearningOffFirst)
{
    ScopedTimeScale fast(0.1);
    WindowOnBus w(4);
    ASSERT_TRUE(w.h.connected);
    auto *page = qobject_cast<SynchroPage *>(w.window.page(4));
    ASSERT_NE(page, nullptr);
    const auto reach = [page](SynchroStep s) {
        return eventually([&] { return page->state().step == s; }, 20000);
    };
    ASSERT_TRUE(w.press(u"Synchro Start"_s));
    ASSERT_TRUE(w.press(u"Connected"_s));
    ASSERT_TRUE(reach(SynchroStep::connectSlave));
    ASSERT_TRUE(w.press(u"Connected"_s));
    ASSERT_TRUE(reach(SynchroStep::moveUpper)) << page->state().statusText.toStdString();
    w.h.bus.placeByHand(0x01, 40000);
    ASSERT_TRUE(w.press(u"OK"_s));
    ASSERT_TRUE(reach(SynchroStep::moveLower));
    w.h.bus.placeByHand(0x01, 25000);
    ASSERT_TRUE(w.press(u"OK"_s));
    ASSERT_TRUE(reach(SynchroStep::ready));
    ASSERT_TRUE(w.press(u"Start Learning"_s));
    ASSERT_TRUE(eventually([&] { return page->state().cycle == 1; }, 20000)) << page->state().statusText.toStdString();
    ASSERT_EQ(w.h.servo(0x41).synchro().learningFlag(), 1);

    struct AtClose
    {
        int masterFlag = -1;
        int slaveFlag = -1;
        int masterOffFrames = 0;
        int slaveOffFrames = 0;
        bool busy = true;
    } atClose;
    AtHide atHide(&w.window, [&] {
        atClose = {w.h.servo(0x01).synchro().learningFlag(), w.h.servo(0x41).synchro().learningFlag(),
                   w.learningOffFrames(0x01), w.learningOffFrames(0x41), w.h.hub.synchroBusy()};
    });
    w.window.close();
    ASSERT_TRUE(eventually([&] { return atHide.happened(); }, 20000));
    EXPECT_EQ(atClose.masterFlag, 0);
    EXPECT_EQ(atClose.slaveFlag, 0);
    EXPECT_GE(atClose.masterOffFrames, 1);
    EXPECT_GE(atClose.slaveOffFrames, 1);
    EXPECT_FALSE(atClose.busy);
    EXPECT_EQ(page->state().step, SynchroStep::idle);
}

TEST(WindowClose, DuringIsThisYouEndsTheSessionFirst)
{
    // At full time, so only ending the session (not its 15.3 s step time-out) lets the window
    // close within the limit below.
    WindowOnBus w(0);
    ASSERT_TRUE(w.h.connected);
    auto *isThisYou = w.window.findChild<QWidget *>(u"isThisYouButton"_s);
    ASSERT_NE(isThisYou, nullptr);
    QTest::mouseClick(isThisYou, Qt::LeftButton);
    ASSERT_TRUE(eventually([&] { return w.topDialog() && w.topDialog()->objectName() == u"servoCountDialog"_s; }));
    ASSERT_TRUE(w.pressDialogButton(u"Start Assignment"_s));
    ASSERT_TRUE(eventually([&] { return w.h.hub.isThisYouBusy(); }));
    ASSERT_TRUE(eventually([&] { return w.h.bus.writtenFrames().size() == 2; })) << "start and step 1";

    bool busyAtClose = true;
    bool dialogAtClose = true;
    AtHide atHide(&w.window, [&] {
        busyAtClose = w.h.hub.isThisYouBusy();
        dialogAtClose = w.topDialog() != nullptr;
    });
    w.window.close();
    ASSERT_TRUE(eventually([&] { return atHide.happened(); }, 8000)) << "the session was ended, not waited out";
    EXPECT_FALSE(busyAtClose);
    EXPECT_FALSE(dialogAtClose) << "the progress dialog closed with the session";
    pump(50);
    EXPECT_EQ(w.h.bus.writtenFrames().size(), 2) << "no step frame after the end";
}

// A file being written to a servo and AUTO TRAVEL change what a servo holds: closing asks, says what
// it would leave, and only "Close Anyway" closes (Escape and Enter keep the run going).
TEST(WindowClose, ARunThatChangesAServoAsksFirst)
{
    struct Case
    {
        const char *what;
        std::function<std::unique_ptr<ProfileJob>(HomePageState &)> start;
        QString title;
        QString message;
    } cases[] = {
        {"a file written to a servo",
         [](HomePageState &hub) { return ProfileJob::start(&hub, ProfileJob::Kind::Write, 0x41); },
         u"Writing to a Servo"_s,
         u"A file is being written to ID 1 / Sub ID 2. If you close the window now, the values not yet written keep "
         u"their old ones, and values written but not yet saved go back when the servo is switched off."_s},
        {"AUTO TRAVEL",
         [](HomePageState &hub) {
             hub._setAutoTravelBusy(true);
             return std::unique_ptr<ProfileJob>();
         },
         u"AUTO TRAVEL Running"_s,
         u"AUTO TRAVEL is running. If you close the window now, the servos leave their auto travel mode and keep "
         u"their old neutral and travel."_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        WindowOnBus w(0);
        ASSERT_TRUE(w.h.connected);
        auto job = c.start(w.h.hub);
        ASSERT_TRUE(w.h.hub.busHolder().has_value());
        for (const Qt::Key key : {Qt::Key_Escape, Qt::Key_Return}) {
            EXPECT_FALSE(w.window.close());
            OverlayDialog *ask = w.topDialog();
            ASSERT_NE(ask, nullptr);
            EXPECT_EQ(ask->title(), c.title);
            EXPECT_EQ(ask->messageLabel()->text(), c.message);
            EXPECT_EQ(w.dialogButtons(), (QStringList{u"Keep Running"_s, u"Close Anyway"_s}));
            QTest::keyClick(w.window.focusWidget(), key);
            ASSERT_TRUE(eventually([&] { return w.topDialog() == nullptr; }));
            EXPECT_TRUE(w.window.isVisible());
        }
        EXPECT_FALSE(w.window.close());
        ASSERT_TRUE(w.pressDialogButton(u"Close Anyway"_s));
        ASSERT_TRUE(eventually([&] { return !w.window.isVisible(); }));
        job.reset();
        w.h.hub._setAutoTravelBusy(false);
    }
}

TEST(WindowClose, WithNothingRunningClosesAtOnce)
{
    WindowOnBus w(4);
    EXPECT_TRUE(w.window.close());
    EXPECT_FALSE(w.window.isVisible());
    EXPECT_EQ(w.topDialog(), nullptr);
}

// A page's own request while a run holds the bus goes nowhere, and the page says which run holds
// it: a LOAD on GAIN SETTING (message bar), NEUTRAL + on BASIC SETTING (message bar), LOAD on FW
// UPDATE (its status line). ID SCAN keeps its own text for a refused scan.
TEST(PageRequests, RefusedWhileARunHoldsTheBusWithTheHoldersMessage)
{
    WindowOnBus w(1);
    ASSERT_TRUE(w.h.connected);
    auto hold = w.h.hub.takeBus(BusUse::ProfileSave, {0x41});
    ASSERT_TRUE(hold);
    const QString why = u"Saving a servo's settings to a file is using the bus."_s;
    w.h.bus.clearWritten();
    const auto pressShown = [&w](const QString &objectNameOrLabel) {
        for (auto *b : w.window.findChildren<ZelkOutlineButton *>())
            if ((b->objectName() == objectNameOrLabel || b->label() == objectNameOrLabel) && b->isVisible()) {
                QTest::mouseClick(b, Qt::LeftButton);
                return true;
            }
        return false;
    };

    ASSERT_TRUE(pressShown(u"LOAD"_s));
    pump(60);
    EXPECT_EQ(w.window.snackBar()->currentMessage(), why);

    w.window.tabBar()->setCurrentIndex(0);
    const struct
    {
        QString button;
        QString message;
    } basic[] = {{u"neutralIncrease"_s, why}, {u"idScanButton"_s, u"ZELK servo was not found."_s}};
    for (const auto &b : basic) {
        w.window.snackBar()->showMessage(QString());
        ASSERT_TRUE(pressShown(b.button)) << b.button.toStdString();
        pump(60);
        EXPECT_EQ(w.window.snackBar()->currentMessage(), b.message) << b.button.toStdString();
    }

    w.window.tabBar()->setCurrentIndex(6);
    auto *fw = qobject_cast<InfoPage *>(w.window.page(6));
    ASSERT_NE(fw, nullptr);
    QTest::mouseClick(fw->loadButton(), Qt::LeftButton);
    pump(60);
    EXPECT_EQ(fw->statusLabel()->text(), why);
    EXPECT_TRUE(w.h.bus.writtenFrames().isEmpty());
}
