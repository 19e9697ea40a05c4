// The whole self-update as a user goes through it: the Software information dialog with the real
// update client, a real HTTPS server holding latest.json and a package, and a stand-in for
// powershell.exe. Only the program's own exit is replaced.
#include "software_info_dialog.h"

#include "support/coro_test.h"
#include "support/required_tool.h"
#include "update_test_server.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

using namespace zelk;
using namespace zelk::test;

namespace {

// File names are appended directly to this path, so the trailing slash has to stay. The host and
// port are not part of it; they come from the server's origin.
const QString kBase = QStringLiteral("/Downloadable/ZELK_Servo_Programmer_EX/");

// Each test gets a new fixture, with its own server, window and list of exits. The path of the
// updater program is the exception: it is static in UpdateService, so SetUp and TearDown must set
// it in pairs.
class SoftwareUpdateFlowTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ZELK_REQUIRE_TOOL(TestCertificate::get(), "openssl is needed to make the test certificate");
        // The server was already constructed as a member, so its state can only be checked here. A
        // failed ASSERT in SetUp keeps the test body from running.
        ASSERT_TRUE(server.isListening());
        // A stand-in for powershell.exe that leaves a mark when it runs.
        QFile fake(_tools.filePath(QStringLiteral("powershell.exe")));
        ASSERT_TRUE(fake.open(QIODevice::WriteOnly));
        // The mark is placed next to the script itself, through $0, so updaterStarted() finds it
        // in _tools whatever working directory the process is started with.
        fake.write("#!/bin/sh\ntouch \"$(dirname \"$0\")/started\"\n");
        fake.close();
        // Without the execute bit the system would refuse to start the script. The file is closed
        // first because Linux does not execute a file that is still open for writing.
        fake.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        UpdateService::setUpdaterProgram(fake.fileName());

        window.resize(980, 740);
        window.show();
    }
    // gtest also runs this after a failed ASSERT in the test body, so the static path does not go
    // on pointing into _tools once that folder is deleted.
    void TearDown() override { UpdateService::setUpdaterProgram(QString()); }

    bool updaterStarted() const { return QFileInfo::exists(_tools.filePath(QStringLiteral("started"))); }

    // The hash is passed separately from the package so that a test can announce one that does not
    // fit. It is put into the JSON unescaped, which hex digits allow; the quotes around it belong
    // to the two raw strings.
    void publish(const QByteArray &package, const QByteArray &manifestSha)
    {
        server.serve(kBase + QStringLiteral("ZELK_Servo_Programmer_EX_1.0.2.zip"), package, "application/zip");
        server.serve(kBase + QStringLiteral("latest.json"),
                     R"({"version": "1.0.2", "package": "ZELK_Servo_Programmer_EX_1.0.2.zip", "sha256": ")"
                         + manifestSha + R"(", "notes": "Faster ID scan."})",
                     "application/json");
    }

    // updaterCanRun: as on Windows, with the stand-in for powershell.exe; false: as this system decides.
    SoftwareInfoDialog *openDialog(bool updaterCanRun = true)
    {
        SoftwareUpdateOps ops = SoftwareUpdateOps::real();
        // Records the code and returns, so the test process lives on and the test can see whether,
        // and with what code, the program would have ended.
        ops.exitApplication = [this](int code) { exits.append(code); };
        if (updaterCanRun)
            ops.updaterCanRun = true;
        auto *dialog = new SoftwareInfoDialog(&window, false, ops);
        dialog->open();
        return dialog;
    }

    // The whole text must be equal; a label that merely contains it does not count. Hidden labels
    // are passed over, so a message that is prepared but not displayed is not taken as shown.
    static bool shows(SoftwareInfoDialog *dialog, const QString &text)
    {
        for (const QLabel *label : dialog->findChildren<QLabel *>())
            if (label->isVisible() && label->text() == text)
                return true;
        return false;
    }
    static QPushButton *button(SoftwareInfoDialog *dialog, const QString &accessibleName)
    {
        for (QPushButton *b : dialog->findChildren<QPushButton *>())
            if (b->isVisible() && b->accessibleName() == accessibleName)
                return b;
        return nullptr;
    }
    // The button is looked up again for the click, and no pointer is kept from the polling. True
    // means that the click was sent, not that it had an effect, so callers wait for the outcome
    // themselves.
    static bool clickWhenShown(SoftwareInfoDialog *dialog, const QString &accessibleName)
    {
        if (!eventually([&] { return button(dialog, accessibleName) != nullptr; }))
            return false;
        QTest::mouseClick(button(dialog, accessibleName), Qt::LeftButton);
        return true;
    }

    ScopedTempRoot tempRoot; // the downloads land here and go with it
    UpdateTestServer server;
    ScopedTrust trust;
    // Reads server.origin() while the fixture is being constructed, so server must stay declared
    // above it.
    ScopedVendorServer vendor{server.origin()};
    QWidget window;
    QList<int> exits;

private:
    QTemporaryDir _tools;
};

} // namespace

TEST_F(SoftwareUpdateFlowTest, CheckDownloadStartTheUpdaterAndEndTheProgram)
{
    const QByteArray package(300 * 1024, 'z');
    publish(package, QCryptographicHash::hash(package, QCryptographicHash::Sha256).toHex());
    QPointer<SoftwareInfoDialog> dialog = openDialog();

    ASSERT_TRUE(clickWhenShown(dialog, QStringLiteral("Check for Updates")));
    ASSERT_TRUE(eventually([&] { return shows(dialog, QStringLiteral("New version 1.0.2 is available.")); }));
    EXPECT_TRUE(shows(dialog, QStringLiteral("Faster ID scan.")));

    ASSERT_TRUE(clickWhenShown(dialog, QStringLiteral("Download & Update")));
    ASSERT_TRUE(eventually([&] { return !exits.isEmpty(); }));
    // Comparing the whole list also catches a second exit request or a code other than 0.
    EXPECT_EQ(exits, QList<int>{0});
    // The mark may appear later than the exit request, because the started process runs on its
    // own. Hence the wait.
    EXPECT_TRUE(eventually([&] { return updaterStarted(); }));
    EXPECT_EQ(server.requestCount(kBase + QStringLiteral("ZELK_Servo_Programmer_EX_1.0.2.zip")), 1);
}

TEST_F(SoftwareUpdateFlowTest, PackageThatDoesNotMatchItsHashIsRefusedAndTheProgramKeepsRunning)
{
    const QByteArray package(300 * 1024, 'z');
    // This is a well-formed SHA-256, only of other bytes, so the refusal must come from comparing
    // the hashes and not from the format check.
    publish(package, QCryptographicHash::hash("another package", QCryptographicHash::Sha256).toHex());
    QPointer<SoftwareInfoDialog> dialog = openDialog();

    ASSERT_TRUE(clickWhenShown(dialog, QStringLiteral("Check for Updates")));
    ASSERT_TRUE(clickWhenShown(dialog, QStringLiteral("Download & Update")));
    const QString refused = QStringLiteral("The downloaded update package is damaged: its SHA-256 does not match latest.json.");
    ASSERT_TRUE(eventually([&] { return shows(dialog, refused); }));
    // The offer and its button must survive the failure, so that the user can try again without a
    // new check.
    EXPECT_TRUE(shows(dialog, QStringLiteral("New version 1.0.2 is available.")));
    EXPECT_NE(button(dialog, QStringLiteral("Download & Update")), nullptr);
    // Run before the two checks for absence, so that an exit or a start following the message has
    // a chance to show.
    pump(20);
    EXPECT_TRUE(exits.isEmpty());
    EXPECT_FALSE(updaterStarted());
}

TEST_F(SoftwareUpdateFlowTest, UpdaterThatCannotStartIsReportedAndTheProgramKeepsRunning)
{
    const QByteArray package(64 * 1024, 'z');
    publish(package, QCryptographicHash::hash(package, QCryptographicHash::Sha256).toHex());
    QTemporaryDir nowhere;
    UpdateService::setUpdaterProgram(nowhere.filePath(QStringLiteral("missing/powershell.exe")));
    QPointer<SoftwareInfoDialog> dialog = openDialog();

    ASSERT_TRUE(clickWhenShown(dialog, QStringLiteral("Check for Updates")));
    ASSERT_TRUE(clickWhenShown(dialog, QStringLiteral("Download & Update")));
    ASSERT_TRUE(eventually([&] { return !dialog->state().downloading; }));
    ASSERT_TRUE(dialog->state().errorText.has_value());
    // Only the beginning is fixed; the rest is the system's own wording and differs between
    // systems.
    EXPECT_TRUE(dialog->state().errorText->startsWith(QStringLiteral("Could not start the updater: ")))
        << dialog->state().errorText->toStdString();
    EXPECT_TRUE(shows(dialog, *dialog->state().errorText));
    EXPECT_TRUE(dialog->closeButton()->isEnabled());
    EXPECT_TRUE(exits.isEmpty());
}

#ifndef Q_OS_WIN
// On Linux, as a new user tries it: a newer version on the server is announced with its notes, the
// dialog says how to update through the package manager, and the package is never fetched.
TEST_F(SoftwareUpdateFlowTest, OnLinuxANewVersionIsAnnouncedButNothingIsDownloaded)
{
    // openDialog(false) keeps the value from real(), so the test makes sense only where that
    // system answer is no.
    ASSERT_FALSE(UpdateService::updaterCanRun());
    const QByteArray package(64 * 1024, 'z');
    publish(package, QCryptographicHash::hash(package, QCryptographicHash::Sha256).toHex());
    QPointer<SoftwareInfoDialog> dialog = openDialog(/*updaterCanRun=*/false);

    ASSERT_TRUE(clickWhenShown(dialog, QStringLiteral("Check for Updates")));
    ASSERT_TRUE(eventually([&] { return shows(dialog, QStringLiteral("New version 1.0.2 is available.")); }));
    EXPECT_TRUE(shows(dialog, QStringLiteral("Faster ID scan.")));
    EXPECT_TRUE(shows(dialog, QStringLiteral("This program cannot update itself on this system. Install version 1.0.2 "
                                             "through your package manager. For the Debian package:\n"
                                             "sudo apt install ./zelk-servo-programmer_1.0.2_*.deb")));
    EXPECT_EQ(button(dialog, QStringLiteral("Download & Update")), nullptr);
    // Called directly because there is no button to click: the method itself must decline, without
    // starting a download or setting an error.
    dialog->_downloadAndInstall();
    pump(20);
    EXPECT_FALSE(dialog->state().downloading);
    EXPECT_FALSE(dialog->state().errorText.has_value());
    EXPECT_EQ(server.requestCount(kBase + QStringLiteral("ZELK_Servo_Programmer_EX_1.0.2.zip")), 0);
    EXPECT_TRUE(exits.isEmpty());
    EXPECT_FALSE(updaterStarted());
    // A download folder would carry this prefix, so none may be present, not even an empty one.
    for (const QString &entry : tempRoot.entries())
        EXPECT_FALSE(entry.startsWith(UpdateService::tempFolderPrefix)) << entry.toStdString();
}
#endif
