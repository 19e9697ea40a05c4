// The Software information dialog on the offscreen platform, with an update client whose every
// step the test finishes by hand.
#include "software_info_dialog.h"

#include "app_bar.h"
#include "async/completer.h"
#include "firmware/firmware_image.h"
#include "home_page.h"
#include "hub/home_page_state.h"
#include "log.h"
#include "sim/demo_firmware_server.h"
#include "sim/virtual_serial_port.h"
#include "sim/virtual_servo_bus.h"
#include "support/coro_test.h"
#include "support/fake_serial_port.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <variant>

using namespace zelk;
using namespace zelk::test;
using namespace std::chrono_literals;

namespace {

// How a step of the fake client ends instead of giving its value: an UpdateException with this text.
struct Fail
{
    QString message;
};

// An update client that waits for the test at every step.
class FakeUpdateClient
{
public:
    // A step ends with its value or with a Fail. The separate Fail type matters for the download,
    // whose value is itself a QString: a package path and an error text cannot be mixed up.
    template<typename T>
    using Outcome = std::variant<T, Fail>;

    // The callables capture this, so the fake has to outlive their use. They are given in the
    // order check, download, launch and exit. The first three count or record the call, install a
    // fresh completer and suspend until the matching finish method is called.
    SoftwareUpdateOps ops()
    {
        SoftwareUpdateOps ops{
            [this]() -> QCoro::Task<AppUpdateCheckResult> {
                ++checks;
                // A new completer for each check, so the outcome of an earlier check cannot end
                // this one. It also means that a test must let the dialog start the check before
                // calling finishCheck(): an outcome given earlier goes to the completer that is
                // replaced here.
                check = {};
                co_return co_await waitFor(check);
            },
            [this](AppUpdateManifest manifest, UpdateService::Progress onProgress) -> QCoro::Task<QString> {
                ++downloads;
                downloaded = manifest;
                // The callback is kept after the download ends, so a test can report chunks by
                // hand, even after the dialog has closed.
                progress = std::move(onProgress);
                download = {};
                co_return co_await waitFor(download);
            },
            [this](AppUpdateManifest, QString package) -> QCoro::Task<> {
                // The path is recorded and the completer renewed without suspending in between. A
                // test that sees launchedWith grow can therefore call finishLaunch() at once and
                // reach the right completer.
                launchedWith.append(package);
                launch = {};
                co_await waitFor(launch);
            },
            [this](int code) { exits.append(code); },
        };
        // Copied when ops() is called. A test that changes updaterCanRun has to do so before it
        // opens the dialog.
        ops.updaterCanRun = updaterCanRun;
        return ops;
    }

    void finishCheck(Outcome<AppUpdateCheckResult> outcome) { check.complete(std::move(outcome)); }
    void finishDownload(Outcome<QString> outcome) { download.complete(std::move(outcome)); }
    // The launch step gives no value, but the variant needs a type for success, so a bool is used.
    // The launch callable drops it; just the difference between a value and a Fail counts.
    void finishLaunch(Outcome<bool> outcome = true) { launch.complete(std::move(outcome)); }

    // As on Windows unless a test says otherwise: these tests follow the updater's path.
    bool updaterCanRun = true;
    // The counters run on for the life of the fake. Tests that loop over cases set them back to
    // zero before the next case expects an exact count.
    int checks = 0;
    int downloads = 0;
    AppUpdateManifest downloaded;
    UpdateService::Progress progress;
    QStringList launchedWith;
    // The exit callable records the code instead of ending the test process, so an empty list
    // means that the program would have kept running.
    QList<int> exits;

private:
    // Turns an outcome into what a real step would do: it returns the value or throws. The
    // completer is taken by value, so this coroutine keeps its own handle when a later step
    // assigns a new one to the member, while completing the member still has to reach this copy.
    template<typename T>
    QCoro::Task<T> waitFor(Completer<Outcome<T>> step)
    {
        // One hour is far beyond the limits the tests wait for, so a step that is not finished
        // shows up as a failed expectation in the test, not as a timeout here.
        const auto outcome = co_await step.wait(1h, &_context);
        // Not an UpdateException, so an abandoned wait differs in type from a failure that the
        // test asked for.
        if (!outcome)
            throw std::runtime_error("the test ended first");
        if (const Fail *error = std::get_if<Fail>(&*outcome))
            throw UpdateException(error->message);
        co_return std::get<T>(*outcome);
    }

    QObject _context;
    Completer<Outcome<AppUpdateCheckResult>> check;
    Completer<Outcome<QString>> download;
    Completer<Outcome<bool>> launch;
};

// Whether an update is available is passed in and not worked out from the version, so a test can
// pair an older version such as 1.0.0 with "no update". The fake client downloads nothing, so the
// address and the 64-character string (2 x 32) are not used by it.
AppUpdateCheckResult resultFor(const QString &version, bool available, const QString &notes = QString())
{
    AppUpdateManifest manifest{version, QUrl(QStringLiteral("https://zelk-servo.example/p.zip")),
                               QStringLiteral("ab").repeated(32), std::nullopt};
    // A null QString leaves the manifest without notes. Text that is blank but not null, such as
    // two spaces, is stored, which lets a test cover notes that are present but have nothing to
    // show.
    if (!notes.isNull())
        manifest.notes = notes;
    return {available, manifest};
}

// GoogleTest builds a new fixture for each test, so the window, the fake client and the bus state
// start afresh. Within one test they are shared by all the dialogs it opens, which is why loops
// over cases reset what they changed.
class SoftwareInfoDialogTest : public ::testing::Test
{
protected:
    // The window has to be shown, because isVisible() is false for a child of a hidden window and
    // the helpers below look at visible widgets. The size leaves room around the card for clicks
    // outside it.
    SoftwareInfoDialogTest()
    {
        window.resize(980, 740);
        window.show();
    }

    SoftwareInfoDialog *open(bool japanese = false)
    {
        // The window is the parent and owns the dialog. The last argument reads busRun at each
        // call, so a test can change who holds the bus while the dialog is open.
        dialog = new SoftwareInfoDialog(&window, japanese, fake.ops(), [this] { return busRun; });
        dialog->open();
        pump(5);
        return dialog;
    }

    // The texts a user sees in the dialog, in no particular order.
    QStringList visibleTexts() const
    {
        QStringList texts;
        // The QPointer is null once the dialog is deleted; the list is then empty and shows()
        // answers false.
        if (!dialog)
            return texts;
        // The search covers labels at any depth, but not buttons or the progress bar; those have
        // their own helpers.
        for (const QLabel *label : dialog->findChildren<QLabel *>())
            if (label->isVisible() && !label->text().isEmpty())
                texts.append(label->text());
        return texts;
    }
    // Compares with the whole text of a label, not a part of it. "Downloading update..." does not
    // match a label that reads "Downloading update... 25%", so the tests can tell the two apart.
    bool shows(const QString &text) const { return visibleTexts().contains(text); }

    QPushButton *button(const QString &text) const
    {
        // Qt takes a single & in a button text as the mark of a shortcut key, so a literal one is
        // written &&. The pair is folded on a copy, which lets tests ask for "Download & Update"
        // as the user reads it. Disabled buttons are found too.
        for (QPushButton *b : dialog->findChildren<QPushButton *>())
            if (b->isVisible() && QString(b->text()).replace(QStringLiteral("&&"), QStringLiteral("&")) == text)
                return b;
        return nullptr;
    }
    // Clicks like a user, so the button has to be visible and enabled. A failed ASSERT leaves this
    // helper, not the test that called it. The events pumped at the end let the operation behind
    // the button start, so the matching finish method can be called straight afterwards.
    void press(const QString &text)
    {
        QPushButton *b = button(text);
        ASSERT_NE(b, nullptr) << "no button " << text.toStdString() << " among " << visibleTexts().join(u'|').toStdString();
        ASSERT_TRUE(b->isEnabled()) << text.toStdString();
        QTest::mouseClick(b, Qt::LeftButton);
        pump(5);
    }
    // Null when no bar is visible, so tests check the result before they read its range.
    QProgressBar *bar() const
    {
        for (QProgressBar *b : dialog->findChildren<QProgressBar *>())
            if (b->isVisible())
                return b;
        return nullptr;
    }

    // The dialog has closed and its deferred deletion has run.
    bool dialogGone() const
    {
        // A deleteLater() runs when control returns to a suitable event loop, which plain event
        // processing inside a test may not be. Sending the DeferredDelete events explicitly, for
        // all receivers, makes the deletion happen now.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return dialog.isNull();
    }

    // Opens the dialog and checks, arriving at "New version 1.0.2 is available.".
    void openWithUpdate(bool japanese = false)
    {
        open(japanese);
        // Called directly and not through the button, whose text depends on the language. The pump
        // after it lets the check reach its wait before the outcome is given.
        dialog->_checkForUpdate();
        pump(5);
        fake.finishCheck(resultFor(QStringLiteral("1.0.2"), true, QStringLiteral("Faster ID scan.")));
        ASSERT_TRUE(eventually([&] { return !dialog->state().checking; }));
    }

    QWidget window;
    FakeUpdateClient fake;
    // Becomes null by itself when the dialog is deleted, which is what dialogGone() relies on.
    QPointer<SoftwareInfoDialog> dialog;
    std::optional<BusUse> busRun; // what the window says holds the bus
};

} // namespace

TEST_F(SoftwareInfoDialogTest, OpensWithLogoVersionAndCheckButton)
{
    open();
    const QStringList texts = visibleTexts();
    EXPECT_TRUE(texts.contains(QStringLiteral("Powered by NORVIK 2026")));
    EXPECT_TRUE(texts.contains(QStringLiteral("Application Version")));
    EXPECT_TRUE(texts.contains(QStringLiteral("1.0.1")));
    EXPECT_TRUE(texts.contains(QStringLiteral("Check server for the latest release.")));
    EXPECT_FALSE(texts.contains(QStringLiteral("Software Information"))); // no visible title
    EXPECT_EQ(dialog->title(), QStringLiteral("Software Information"));  // but screen readers get one
    ASSERT_NE(button(QStringLiteral("Check for Updates")), nullptr);
    EXPECT_EQ(button(QStringLiteral("Check for Updates"))->accessibleName(), QStringLiteral("Check for Updates"));
    ASSERT_NE(button(QStringLiteral("Close")), nullptr);
    EXPECT_TRUE(button(QStringLiteral("Close"))->isEnabled());

    // The logo has no text to search for, so it is recognised as a visible label that has a pixmap
    // and measures exactly 410 x 56.
    bool logoDrawn = false;
    for (const QLabel *label : dialog->findChildren<QLabel *>())
        if (label->isVisible() && !label->pixmap().isNull() && label->size() == QSize(410, 56))
            logoDrawn = true;
    EXPECT_TRUE(logoDrawn);
    EXPECT_EQ(fake.checks, 0); // nothing is fetched before the user asks

    press(QStringLiteral("Close"));
    // Closing and deleting are separate steps, so the test waits for the deletion instead of
    // expecting it right after the click.
    EXPECT_TRUE(eventually([&] { return dialogGone(); }));
}

TEST_F(SoftwareInfoDialogTest, CheckShowsSpinnerThenItsOutcome)
{
    struct Case
    {
        AppUpdateCheckResult result;
        QStringList shown;
        QString button;
        QStringList hidden;
    };
    // The second case has notes of two spaces, which must not appear as a label of their own. In
    // the third no update is offered, so its notes stay hidden although the server sent them.
    const Case cases[] = {
        {resultFor(QStringLiteral("1.0.2"), true, QStringLiteral("Faster ID scan.")),
         {QStringLiteral("New version 1.0.2 is available."), QStringLiteral("Faster ID scan.")},
         QStringLiteral("Download & Update"), {}},
        {resultFor(QStringLiteral("1.0.2"), true, QStringLiteral("  ")),
         {QStringLiteral("New version 1.0.2 is available.")}, QStringLiteral("Download & Update"), {QStringLiteral("  ")}},
        // An older server version is named as the server gives it, not the running one.
        {resultFor(QStringLiteral("1.0.0"), false, QStringLiteral("Old notes.")),
         {QStringLiteral("You are using the latest version (1.0.0).")}, QStringLiteral("Check Again"),
         {QStringLiteral("Old notes.")}},
    };
    for (const Case &c : cases) {
        open();
        press(QStringLiteral("Check for Updates"));
        EXPECT_TRUE(shows(QStringLiteral("Checking for updates...")));
        // The button is gone during the check, so a second check can be tried just by calling the
        // method, as the next line does.
        EXPECT_EQ(button(QStringLiteral("Check for Updates")), nullptr);
        dialog->_checkForUpdate(); // ignored while a check runs
        pump(5);
        // Still one: a second accepted call would have made it two and replaced the completer that
        // the first check waits on.
        EXPECT_EQ(fake.checks, 1);

        fake.finishCheck(c.result);
        ASSERT_TRUE(eventually([&] { return !shows(QStringLiteral("Checking for updates...")); }));
        for (const QString &text : c.shown)
            EXPECT_TRUE(shows(text)) << text.toStdString() << " not in " << visibleTexts().join(u'|').toStdString();
        for (const QString &text : c.hidden)
            EXPECT_FALSE(shows(text)) << text.toStdString();
        EXPECT_NE(button(c.button), nullptr) << c.button.toStdString();
        EXPECT_FALSE(dialog->state().errorText.has_value());

        dialog->done(0);
        // The fake is shared by the three cases, and each expects exactly one check.
        fake.checks = 0;
        pump(5);
    }
}

// Text from the server is shown as it is written: markup in a version, the notes or an error
// neither renders nor hides anything.
TEST_F(SoftwareInfoDialogTest, ServerTextIsShownAsPlainText)
{
    const QString version = QStringLiteral("<b>2.0.0</b>");
    const QString notes = QStringLiteral("<img src=\"x\"> <a href=\"https://evil.example\">Update here</a>");
    const QString error = QStringLiteral("HTTP 500 <i>Broken</i><br>");
    // Covers both sources of an error: with an update the download fails, without one the second
    // check fails. Either way the error appears beside the headline of the first check, so all
    // server texts are on screen together.
    for (bool available : {true, false}) {
        open();
        press(QStringLiteral("Check for Updates"));
        fake.finishCheck(resultFor(version, available, notes));
        ASSERT_TRUE(eventually([&] { return !dialog->state().checking; }));
        press(available ? QStringLiteral("Download & Update") : QStringLiteral("Check Again"));
        if (available)
            fake.finishDownload(Fail{error});
        else
            fake.finishCheck(Fail{error});
        ASSERT_TRUE(eventually([&] { return dialog->state().errorText.has_value(); }));
        pump(5);
        const QString headline = available ? QStringLiteral("New version <b>2.0.0</b> is available.")
                                           : QStringLiteral("You are using the latest version (<b>2.0.0</b>).");
        EXPECT_TRUE(shows(headline)) << visibleTexts().join(u'|').toStdString();
        EXPECT_TRUE(shows(error)) << visibleTexts().join(u'|').toStdString();
        // Notes belong to an offered update, so they are expected in the first round and must be
        // absent in the second.
        EXPECT_EQ(shows(notes), available);
        // Labels with a '<' are counted so that the format check cannot pass by finding none. An
        // available update gives three: headline, notes and error. Without one the notes are
        // missing, which leaves two.
        int withMarkup = 0;
        for (const QLabel *label : dialog->findChildren<QLabel *>()) {
            if (label->isVisible() && label->text().contains(u'<')) {
                ++withMarkup;
                // The default format of a QLabel is Qt::AutoText, which renders text that looks
                // like rich text. Checking the text alone would not notice this, since text()
                // returns the markup in both formats.
                EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
            }
        }
        EXPECT_EQ(withMarkup, available ? 3 : 2);
        dialog->done(0);
        fake.checks = 0;
        fake.downloads = 0;
        pump(5);
    }
}

TEST_F(SoftwareInfoDialogTest, FailedCheckAfterASuccessfulOneKeepsTheOutcomeUnderAnErrorLine)
{
    open();
    dialog->_checkForUpdate();
    pump(5);
    fake.finishCheck(resultFor(QStringLiteral("1.0.1"), false));
    ASSERT_TRUE(eventually([&] { return button(QStringLiteral("Check Again")) != nullptr; }));

    press(QStringLiteral("Check Again"));
    fake.finishCheck(Fail{QStringLiteral("Could not connect to zelk-servo.example. Please check your internet connection.")});
    ASSERT_TRUE(eventually([&] { return !dialog->state().checking; }));
    EXPECT_TRUE(shows(QStringLiteral("You are using the latest version (1.0.1).")));
    EXPECT_TRUE(shows(QStringLiteral("Could not connect to zelk-servo.example. Please check your internet connection.")));

    // The next check clears the line as it starts.
    press(QStringLiteral("Check Again"));
    EXPECT_FALSE(shows(QStringLiteral("Could not connect to zelk-servo.example. Please check your internet connection.")));
    EXPECT_TRUE(shows(QStringLiteral("Checking for updates...")));
    // Ends the check that is still waiting, so the test does not leave it pending.
    fake.finishCheck(resultFor(QStringLiteral("1.0.1"), false));
    ASSERT_TRUE(eventually([&] { return !dialog->state().checking; }));
}

TEST_F(SoftwareInfoDialogTest, DownloadShowsProgressThenStartsTheUpdaterAndEndsTheProgram)
{
    openWithUpdate();
    press(QStringLiteral("Download & Update"));
    ASSERT_EQ(fake.downloads, 1);
    // The manifest found by the check has to be the one handed to the download.
    EXPECT_EQ(fake.downloaded.version, QStringLiteral("1.0.2"));
    EXPECT_TRUE(shows(QStringLiteral("Downloading update...")));
    EXPECT_TRUE(shows(QStringLiteral("The application will close and restart automatically.")));
    EXPECT_FALSE(button(QStringLiteral("Close"))->isEnabled());
    ASSERT_NE(bar(), nullptr);
    // QProgressBar shows a busy indicator when its minimum and maximum are both 0.
    EXPECT_EQ(bar()->maximum(), 0); // indeterminate until a size is known

    struct Step
    {
        qint64 received, total;
        QString text;
        bool determinate;
    };
    // The rows run in order on one dialog. 1 of 3 is 33.3 and gives 33%, while 2 of 3 is 66.7 and
    // gives 67%, so the value is rounded, not cut off. 250 of 200 would be 125% and is held at
    // 100%. A total of -1 or 0 counts as unknown: no percentage, and the bar goes back to its busy
    // state.
    const Step steps[] = {
        {50, 200, QStringLiteral("Downloading update... 25%"), true},
        {1, 3, QStringLiteral("Downloading update... 33%"), true},
        {2, 3, QStringLiteral("Downloading update... 67%"), true},
        {250, 200, QStringLiteral("Downloading update... 100%"), true}, // more than announced
        {4096, -1, QStringLiteral("Downloading update..."), false},
        {10, 0, QStringLiteral("Downloading update..."), false},
    };
    for (const Step &s : steps) {
        // No events are pumped before the checks, so the callback itself has to update the label
        // and the bar.
        fake.progress(s.received, s.total);
        EXPECT_TRUE(shows(s.text)) << s.text.toStdString() << " not in " << visibleTexts().join(u'|').toStdString();
        ASSERT_NE(bar(), nullptr);
        EXPECT_EQ(bar()->maximum() > 0, s.determinate) << s.text.toStdString();
    }
    // The last row left the bar without a range, so a known size is reported again. A quarter
    // received must fill a quarter of the bar; multiplying by 4 tests this whatever maximum the
    // bar uses.
    fake.progress(50, 200);
    EXPECT_EQ(bar()->value() * 4, bar()->maximum());

    fake.finishDownload(QStringLiteral("/tmp/zelk_sp_update_x/ZELK_Servo_Programmer_EX_update.zip"));
    ASSERT_TRUE(eventually([&] { return fake.launchedWith.size() == 1; }));
    EXPECT_EQ(fake.launchedWith.front(), QStringLiteral("/tmp/zelk_sp_update_x/ZELK_Servo_Programmer_EX_update.zip"));
    EXPECT_TRUE(fake.exits.isEmpty()); // not before the updater runs
    fake.finishLaunch();
    ASSERT_TRUE(eventually([&] { return !fake.exits.isEmpty(); }));
    // Comparing the whole list also proves that the exit was asked for once, with code 0.
    EXPECT_EQ(fake.exits, QList<int>{0});
}

TEST_F(SoftwareInfoDialogTest, FailedDownloadOrStartLeavesDownloadAndUpdatePressable)
{
    openWithUpdate();
    const QString error = QStringLiteral("The update download timed out. Please try again.");
    press(QStringLiteral("Download & Update"));
    // Gives the dialog a progress value, so that the later check that it is empty shows it was
    // really cleared by the failure.
    fake.progress(10, 100);
    fake.finishDownload(Fail{error});
    ASSERT_TRUE(eventually([&] { return !dialog->state().downloading; }));
    EXPECT_TRUE(shows(QStringLiteral("New version 1.0.2 is available.")));
    EXPECT_TRUE(shows(error));
    EXPECT_FALSE(dialog->state().downloadProgress.has_value());
    EXPECT_TRUE(button(QStringLiteral("Close"))->isEnabled());

    // Again, now failing to start the updater.
    press(QStringLiteral("Download & Update"));
    EXPECT_EQ(fake.downloads, 2);
    EXPECT_FALSE(shows(error)); // cleared as the download starts
    fake.finishDownload(QStringLiteral("/tmp/p.zip"));
    // The second download succeeds and the updater is asked to start, so the failure that follows
    // comes from the launch step. It must leave the dialog as usable as a failed download does.
    ASSERT_TRUE(eventually([&] { return fake.launchedWith.size() == 1; }));
    fake.finishLaunch(Fail{QStringLiteral("Could not start the updater: No such file or directory")});
    ASSERT_TRUE(eventually([&] { return !dialog->state().downloading; }));
    EXPECT_TRUE(shows(QStringLiteral("Could not start the updater: No such file or directory")));
    EXPECT_NE(button(QStringLiteral("Download & Update")), nullptr);
    EXPECT_TRUE(fake.exits.isEmpty());
}

TEST_F(SoftwareInfoDialogTest, DialogClosedDuringTheDownloadLetsTheUpdaterStartButKeepsTheProgram)
{
    openWithUpdate();
    press(QStringLiteral("Download & Update"));
    // "Close" is disabled, but a click outside the card closes the dialog.
    QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint(5, 5));
    ASSERT_TRUE(eventually([&] { return dialogGone(); }));

    fake.progress(10, 100); // a late chunk touches nothing
    fake.finishDownload(QStringLiteral("/tmp/p.zip"));
    // The download goes on without its dialog and still hands the package to the updater.
    ASSERT_TRUE(eventually([&] { return fake.launchedWith.size() == 1; }));
    fake.finishLaunch();
    // That something does not happen can be judged only after the event loop has had time to do
    // it, hence the longer pump before looking at the exits.
    pump(20);
    EXPECT_TRUE(fake.exits.isEmpty());
}

TEST_F(SoftwareInfoDialogTest, DialogClosedDuringTheCheckIgnoresItsOutcome)
{
    open();
    press(QStringLiteral("Check for Updates"));
    dialog->done(-1);
    ASSERT_TRUE(eventually([&] { return dialogGone(); }));
    // A failure is the harder case: the exception reaches a check whose dialog is already deleted,
    // and it must neither touch the dialog nor escape.
    fake.finishCheck(Fail{QStringLiteral("late failure")});
    pump(20);
    EXPECT_EQ(fake.checks, 1);
}

TEST_F(SoftwareInfoDialogTest, DownloadAndUpdateIsRefusedWhileARunHoldsTheBus)
{
    struct Case
    {
        BusUse run;
        const char *english;
        const char *japanese;
    };
    // A firmware update and one that keeps the settings share a message; each of the other runs
    // has its own.
    const Case cases[] = {
        {BusUse::FirmwareUpdate, "Finish the firmware update before updating the application.",
         "ファームウェア更新を完了してからアプリを更新してください。"},
        {BusUse::KeepSettingsUpdate, "Finish the firmware update before updating the application.",
         "ファームウェア更新を完了してからアプリを更新してください。"},
        {BusUse::ProfileWrite, "Wait until the file is written to the servo before updating the application.",
         "ファイルのサーボへの書き込みが終わってからアプリを更新してください。"},
        {BusUse::SynchroLearning, "Finish the synchro learning before updating the application.",
         "シンクロ学習を完了してからアプリを更新してください。"},
        {BusUse::IsThisYou, "Finish IS THIS YOU before updating the application.",
         "IS THIS YOU を完了してからアプリを更新してください。"},
        {BusUse::AutoTravel, "Finish the auto travel setup before updating the application.",
         "自動設定を完了してからアプリを更新してください。"},
    };
    for (const Case &c : cases) {
        for (const bool japanese : {false, true}) {
            const QString message = QString::fromUtf8(japanese ? c.japanese : c.english);
            SCOPED_TRACE(message.toStdString());
            // Set before the dialog opens, yet the check for updates still goes through: a run
            // blocks the download, not the check.
            busRun = c.run;
            openWithUpdate(japanese);
            const QString download = japanese ? QStringLiteral("ダウンロードして更新") : QStringLiteral("Download & Update");
            press(download);
            EXPECT_TRUE(shows(message)) << visibleTexts().join(u'|').toStdString();
            EXPECT_EQ(fake.downloads, 0);
            EXPECT_FALSE(dialog->state().downloading);
            EXPECT_NE(button(download), nullptr); // the offer stays, for when the run is over
            // Reached through its accessor, because the text of the button differs between the two
            // languages.
            EXPECT_TRUE(dialog->closeButton()->isEnabled());

            // The run is over: the same button downloads now, and the message goes.
            busRun.reset();
            press(download);
            EXPECT_EQ(fake.downloads, 1);
            EXPECT_FALSE(shows(message));
            // A failed download is the short way to end the operation: it leads to no launch and
            // no exit, so the next case starts from an idle client.
            fake.finishDownload(Fail{QStringLiteral("stop here")});
            ASSERT_TRUE(eventually([&] { return !dialog->state().downloading; }));
            EXPECT_TRUE(fake.exits.isEmpty());

            dialog->done(0);
            pump(5);
            fake.downloads = 0;
        }
    }
}

TEST_F(SoftwareInfoDialogTest, RunThatTookTheBusDuringTheDownloadKeepsTheProgramRunning)
{
    openWithUpdate();
    press(QStringLiteral("Download & Update"));
    // The bus is taken after the press was accepted, so the refusal at the button cannot catch it.
    // The dialog has to ask again before it ends the program: here the updater has been started,
    // but the exit is held back and the message is shown.
    busRun = BusUse::FirmwareUpdate;
    fake.finishDownload(QStringLiteral("/tmp/p.zip"));
    ASSERT_TRUE(eventually([&] { return fake.launchedWith.size() == 1; }));
    fake.finishLaunch();
    ASSERT_TRUE(eventually([&] { return !dialog->state().downloading; }));
    pump(20);
    EXPECT_TRUE(fake.exits.isEmpty());
    EXPECT_TRUE(shows(QStringLiteral("Finish the firmware update before updating the application.")));
}

TEST_F(SoftwareInfoDialogTest, EveryTextInJapanese)
{
    openWithUpdate(/*japanese=*/true);
    EXPECT_TRUE(shows(QStringLiteral("アプリバージョン")));
    EXPECT_TRUE(shows(QStringLiteral("新しいバージョン 1.0.2 が利用できます。")));
    EXPECT_EQ(dialog->title(), QStringLiteral("ソフトウェア情報"));
    ASSERT_NE(button(QStringLiteral("閉じる")), nullptr);

    press(QStringLiteral("ダウンロードして更新"));
    EXPECT_TRUE(shows(QStringLiteral("アップデートをダウンロード中...")));
    EXPECT_TRUE(shows(QStringLiteral("ダウンロード後、アプリを終了して自動的に再起動します。")));
    // 1 of 2 gives 50%, added to the Japanese text in the same form as in English.
    fake.progress(1, 2);
    EXPECT_TRUE(shows(QStringLiteral("アップデートをダウンロード中... 50%")));
    // Errors of the update client stay in English.
    fake.finishDownload(Fail{QStringLiteral("The downloaded update package is empty.")});
    ASSERT_TRUE(eventually([&] { return !dialog->state().downloading; }));
    EXPECT_TRUE(shows(QStringLiteral("The downloaded update package is empty.")));
    // The invitation to check belongs to a dialog that has not checked yet, so a new one is opened
    // for the remaining texts.
    dialog->done(0);
    pump(5);

    open(true);
    EXPECT_TRUE(shows(QStringLiteral("サーバ上の本ソフトウェア最新版を確認します。")));
    press(QStringLiteral("更新を確認"));
    EXPECT_TRUE(shows(QStringLiteral("アップデートを確認中...")));
    fake.finishCheck(resultFor(QStringLiteral("1.0.1"), false));
    ASSERT_TRUE(eventually([&] { return !dialog->state().checking; }));
    EXPECT_TRUE(shows(QStringLiteral("最新版です (1.0.1)。")));
    EXPECT_NE(button(QStringLiteral("再確認")), nullptr);
}

// Where the updater cannot run, a new version is still announced with its notes, but the dialog says
// how to update through the package manager and downloads nothing, in either language.
TEST_F(SoftwareInfoDialogTest, WhereTheUpdaterCannotRunItTellsHowToUpdateAndDownloadsNothing)
{
    // Has to come before the dialogs are opened, because the flag is copied into the operations at
    // that point.
    fake.updaterCanRun = false;
    const struct
    {
        bool japanese;
        QString headline;
        QString how;
        QString download;
    } cases[] = {
        {false, QStringLiteral("New version 1.0.2 is available."),
         QStringLiteral("This program cannot update itself on this system. Install version 1.0.2 through your package "
                        "manager. For the Debian package:\nsudo apt install ./zelk-servo-programmer_1.0.2_*.deb"),
         QStringLiteral("Download & Update")},
        {true, QStringLiteral("新しいバージョン 1.0.2 が利用できます。"),
         QStringLiteral("このシステムではアプリを自動更新できません。バージョン 1.0.2 はパッケージマネージャーからインストールして"
                        "ください。Debian パッケージの場合:\nsudo apt install ./zelk-servo-programmer_1.0.2_*.deb"),
         QStringLiteral("ダウンロードして更新")},
    };
    for (const auto &c : cases) {
        openWithUpdate(c.japanese);
        EXPECT_TRUE(shows(c.headline));
        EXPECT_TRUE(shows(QStringLiteral("Faster ID scan.")));
        EXPECT_TRUE(shows(c.how)) << visibleTexts().join(u'|').toStdString();
        // The offer is taken away altogether, not just disabled: button() would also find a
        // disabled one.
        EXPECT_EQ(button(c.download), nullptr);
        // Not even a direct call starts a download.
        dialog->_downloadAndInstall();
        pump(5);
        EXPECT_FALSE(dialog->state().downloading);
        EXPECT_EQ(fake.downloads, 0);
        EXPECT_TRUE(fake.exits.isEmpty());
        dialog->done(0);
        pump(5);
    }
}

TEST(SoftwareInfoFromTheAppBarTest, ClickOnTheLogoOpensTheDialogInTheWindowsLanguage)
{
    FakePortProvider provider;
    HomePageState hub{&provider};
    HomePage window{hub};
    window.resize(980, 740);
    window.show();

    for (const bool japanese : {false, true}) {
        // The method flips the language, so it is called just when the current one differs. The
        // loop then works whichever language the hub starts in.
        if (hub.isJapanese() != japanese)
            hub._toggleLanguage();
        QTest::mouseClick(window.logo(), Qt::LeftButton);
        pump(5);
        const auto open = OverlayDialog::openDialogs(&window);
        // Exactly one open dialog also shows that the one from the previous round was closed.
        ASSERT_EQ(open.size(), 1);
        auto *dialog = qobject_cast<SoftwareInfoDialog *>(open.front());
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->title(), japanese ? QStringLiteral("ソフトウェア情報") : QStringLiteral("Software Information"));
        // A click outside closes it.
        QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint(3, 3));
        pump(5);
        EXPECT_TRUE(OverlayDialog::openDialogs(&window).isEmpty());
    }
}

// The window asks the hub at the moment of the press: a firmware update really running on the
// virtual bus, and each of the other runs by its busy flag, keep "Download & Update" from ending the
// program; once the run is over the same dialog downloads.
TEST(SoftwareInfoFromTheAppBarTest, RunsHoldingTheBusKeepTheProgramFromUpdatingItself)
{
    // Silences the log for the length of the test. It is declared first and so destroyed last,
    // which keeps lines logged while the hub and the bus are torn down out of the output too.
    struct QuietLog
    {
        QuietLog() { setLogSink([](const QString &) {}); }
        ~QuietLog() { setLogSink({}); }
    } quiet;
    // The bus, provider, hub and window each refer to the one before, so this order also gives the
    // right order of destruction. Zero latency is not switched on here, as the update has to be
    // still running while the dialog is used.
    VirtualServoBus bus;
    populateDefaultServos(bus);
    VirtualBusPortProvider provider{&bus};
    HomePageState hub{&provider};
    HomePage window{hub};
    FakeUpdateClient fake;
    window.setSoftwareUpdateOps(fake.ops());
    window.resize(980, 740);
    window.show();
    ASSERT_TRUE(hub._connectToPort(VirtualSerialPort::portName()));

    // Goes from the click on the logo to the attempt to download and returns the dialog for
    // inspection, or null unless exactly one dialog of the right type is open. The methods are
    // called directly, so a refusal is read from the dialog's state and not from its buttons.
    const auto openAndPress = [&]() -> SoftwareInfoDialog * {
        QTest::mouseClick(window.logo(), Qt::LeftButton);
        pump(5);
        const auto open = OverlayDialog::openDialogs(&window);
        auto *dialog = open.size() == 1 ? qobject_cast<SoftwareInfoDialog *>(open.front()) : nullptr;
        if (!dialog)
            return nullptr;
        dialog->_checkForUpdate();
        pump(5);
        fake.finishCheck(resultFor(QStringLiteral("1.0.2"), true));
        eventually([&] { return !dialog->state().checking; });
        dialog->_downloadAndInstall();
        pump(5);
        return dialog;
    };
    const auto closeDialog = [&](SoftwareInfoDialog *dialog) {
        dialog->done(0);
        pump(5);
    };

    const FirmwareImage image =
        FirmwareImage::fromHexText(DemoFirmwareServer::firmwareHex(0x290, 0x0103), QStringLiteral("new.hex"));
    // A QCoro task starts running when it is created and goes on as events are pumped. It is not
    // awaited, because the dialog has to be used while the update runs; the busy flag tells when
    // it begins and ends.
    auto update = hub.startFirmwareUpdate(image, {});
    ASSERT_TRUE(eventually([&] { return hub.firmwareUpdateBusy(); }));
    SoftwareInfoDialog *dialog = openAndPress();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->state().errorText, QStringLiteral("Finish the firmware update before updating the application."));
    EXPECT_EQ(fake.downloads, 0);
    EXPECT_TRUE(fake.exits.isEmpty());
    EXPECT_TRUE(hub.firmwareUpdateBusy()) << "the update ran to its end before the press";
    closeDialog(dialog);
    {
        // The firmware update ends by itself (the rest of it at ten times the speed).
        ScopedTimeScale fast{0.1};
        // The limit is a minute, as the rest of the update still takes a while. The block ends the
        // faster time scale before the other runs are tried.
        ASSERT_TRUE(eventually([&] { return !hub.firmwareUpdateBusy(); }, 60000));
    }

    // Every other run, as the bus's owner holds it: the ones that change a servo refuse; a scan or a
    // settings file saved does not.
    const struct
    {
        BusUse run;
        const char *message; // null: the download starts
    } holders[] = {
        {BusUse::SynchroLearning, "Finish the synchro learning before updating the application."},
        {BusUse::IsThisYou, "Finish IS THIS YOU before updating the application."},
        {BusUse::AutoTravel, "Finish the auto travel setup before updating the application."},
        {BusUse::KeepSettingsUpdate, "Finish the firmware update before updating the application."},
        {BusUse::ProfileWrite, "Wait until the file is written to the servo before updating the application."},
        {BusUse::ProfileSave, nullptr},
        {BusUse::BusScan, nullptr},
    };
    for (const auto &holder : holders) {
        SCOPED_TRACE(busUseName(holder.run).toStdString());
        // The hold lasts until the end of this round, past the closing of the dialog. It is then
        // given back, so the next round can take the bus for another run.
        auto hold = hub.takeBus(holder.run, {1});
        ASSERT_TRUE(hold);
        dialog = openAndPress();
        ASSERT_NE(dialog, nullptr);
        if (holder.message) {
            EXPECT_EQ(dialog->state().errorText, QString::fromUtf8(holder.message));
            EXPECT_EQ(fake.downloads, 0);
        } else {
            EXPECT_FALSE(dialog->state().errorText.has_value());
            EXPECT_EQ(fake.downloads, 1);
            fake.finishDownload(Fail{QStringLiteral("stop here")});
            ASSERT_TRUE(eventually([&] { return !dialog->state().downloading; }));
            // The runs that refuse expect a count of zero, as does the start of each round, so a
            // download that was allowed must not carry over.
            fake.downloads = 0;
        }
        closeDialog(dialog);
    }

    // Nothing holds the bus any more: the download starts.
    dialog = openAndPress();
    ASSERT_NE(dialog, nullptr);
    EXPECT_FALSE(dialog->state().errorText.has_value());
    EXPECT_EQ(fake.downloads, 1);
    // Ends the download with a failure, so no updater is started and the final check for exits
    // covers the whole test.
    fake.finishDownload(Fail{QStringLiteral("stop here")});
    ASSERT_TRUE(eventually([&] { return !dialog->state().downloading; }));
    EXPECT_TRUE(fake.exits.isEmpty());
    closeDialog(dialog);
}
