// The FW UPDATE page's keep-settings choice on the virtual bus, through the main window: an update
// that brings the servo back at its own ID and Sub ID with its values, a failure that leaves the
// saved file and names it, and the refusal and warning while another servo answers at ID 1 / Sub ID 1.
// With ZELK_SCREENSHOT_DIR set, pictures of the page and the dialogs are saved there in both languages.
#include "app_settings.h"
#include "home_page.h"
#include "hub/home_page_state.h"
#include "net/vendor_server.h"
#include "overlay_dialog.h"
#include "pages/basic_setting_page.h"
#include "pages/firmware_update_page.h"
#include "setting_page_test_support.h"
#include "sim/demo_firmware_server.h"
#include "sim/virtual_serial_port.h"
#include "shell_word.h"
#include "sim/virtual_servo_bus.h"
#include "widgets/zelk_button.h"
#include "widgets/zelk_icon_button.h"
#include "widgets/zelk_textfield.h"

#include <QAccessible>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QSettings>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdint>
#include <string_view>

using namespace zelk;
using namespace zelk::test;

namespace {

// Wire facts written out here rather than taken from the code under test.
constexpr int kFocProduct = 0x290;
constexpr int kHoldingGain = 22;
constexpr int kDampingGain = 24;
constexpr int kBoost = 26;
constexpr int kFwupCommit = 0xA2;
constexpr int kFirmwarePage = 6;
const char kChoiceKey[] = "firmwareUpdate/keepSettings";

const QString kKeptNote = QStringLiteral(
    "Do not disconnect power or ZELK while the update is running. Servo parameters, including ID/Sub ID, are saved "
    "before the update and written back after it.");
const QString kResetNote = QStringLiteral(
    "Do not disconnect power or ZELK while the update is running. Servo parameters, including ID/Sub ID, are reset "
    "after a successful update.");

QString screenshotDir() { return qEnvironmentVariable("ZELK_SCREENSHOT_DIR"); }

// The demo firmware directory on loopback stands in for the vendor's server.
struct DemoVendorServer
{
    DemoFirmwareServer server;
    const QUrl previous = net::vendorServer();
    const bool started = server.start();

    DemoVendorServer()
    {
        if (started)
            net::setVendorServer(server.origin());
    }
    ~DemoVendorServer() { net::setVendorServer(previous); }
};

QPushButton *dialogButton(OverlayDialog *dialog, const QString &text)
{
    if (!dialog)
        return nullptr;
    for (QPushButton *b : dialog->findChildren<QPushButton *>())
        if (b->text() == text)
            return b;
    return nullptr;
}

// The main window on the virtual bus with the FW UPDATE tab shown, servos as the test places them.
class KeepSettingsPage : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(vendor.started);
        ASSERT_TRUE(h.connected);
        // A home of its own: tests run side by side must not see each other's kept files or choice
        // (test mode puts both under the home folder).
        ASSERT_TRUE(home.isValid());
        qputenv("HOME", home.path().toLocal8Bit());
        appSettings()->remove(QLatin1String(kChoiceKey));
        QDir(keptFolder()).removeRecursively();
        h.bus.clearServos();
        h.bus.setZeroLatency(false);
        window.resize(980, 740);
        window.show();
        window.tabBar()->setCurrentIndex(kFirmwarePage);
    }
    void TearDown() override
    {
        appSettings()->remove(QLatin1String(kChoiceKey));
        QDir(keptFolder()).removeRecursively();
        qputenv("HOME", previousHome);
    }

    InfoPage *page() const { return qobject_cast<InfoPage *>(window.page(kFirmwarePage)); }
    QString status() const { return page()->statusLabel()->text(); }
    OverlayDialog *topDialog() const
    {
        const auto open = OverlayDialog::openDialogs(&window);
        return open.isEmpty() ? nullptr : open.back();
    }
    VirtualServo &tunedServo(int address)
    {
        VirtualServo &s = h.bus.addServo(address, kFocProduct, 0x0102, true);
        for (const auto &[order, value] : tuned)
            s.restoreParameter(order, value, value);
        return s;
    }
    // Selects the servo, LOADs it and picks the newest online firmware.
    void loadAndChoose(int address)
    {
        h.hub._setSelectedServoAddress(address);
        QTest::mouseClick(page()->loadButton(), Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return page()->state().remoteFirmware.size() == 3 && !page()->state().busy; }))
            << status().toStdString();
        QTest::mouseClick(page()->onlineButton(), Qt::LeftButton);
        ASSERT_NE(topDialog(), nullptr);
        for (QAbstractButton *b : topDialog()->findChildren<QAbstractButton *>())
            if (b->text().startsWith(QStringLiteral("Version 260")))
                QTest::mouseClick(b, Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return page()->state().image.has_value() && !page()->state().busy; }));
    }
    // Presses Firmware Update and gives the dialog that opens (the confirmation, or the refusal).
    OverlayDialog *pressUpdate()
    {
        QTest::mouseClick(page()->updateButton(), Qt::LeftButton);
        if (!waitUntil([&] { return topDialog() != nullptr; }))
            return nullptr;
        return topDialog();
    }
    // Starts the confirmed update and gives the dialog that reports its end.
    OverlayDialog *startAndWait(OverlayDialog *confirm)
    {
        QPushButton *start = dialogButton(confirm, QStringLiteral("Start Update"));
        if (!start)
            return nullptr;
        QTest::mouseClick(start, Qt::LeftButton);
        if (!waitUntil([&] {
                OverlayDialog *d = topDialog();
                return d && d->title() != QStringLiteral("Start Firmware Update?") && !page()->state().busy;
            }, 60000))
            return nullptr;
        return topDialog();
    }
    // Where the kept files must be: under the test's own home (the data folder in test mode).
    QString keptFolder() const { return home.filePath(QStringLiteral(".qttest/share/zelk-servo-programmer/kept-settings")); }
    QStringList keptFiles() const
    {
        return QDir(keptFolder()).entryList({QStringLiteral("*.json")}, QDir::Files);
    }
    void picture(const QString &name)
    {
        if (const QString dir = screenshotDir(); !dir.isEmpty()) {
            pump(50);
            window.grab().save(dir + u'/' + name);
        }
    }

    const QList<std::pair<int, int>> tuned{{kHoldingGain, 77}, {kDampingGain, 12}, {kBoost, 300}};
    const QByteArray previousHome = qgetenv("HOME");
    QTemporaryDir home;
    ScopedTimeScale fast{0.1};
    DemoVendorServer vendor;
    VirtualBusHub h;
    HomePage window{h.hub};
};

TEST_F(KeepSettingsPage, ChoiceIsOffByDefaultNamedByItsLabelAndRemembered)
{
    QCheckBox *box = page()->keepSettingsBox();
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->isVisible());
    EXPECT_FALSE(box->isChecked());
    EXPECT_EQ(box->accessibleName(), QStringLiteral("Keep the servo's settings (ID/Sub ID included)"));
    QAccessibleInterface *a = QAccessible::queryAccessibleInterface(box);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->role(), QAccessible::CheckBox);
    EXPECT_EQ(a->text(QAccessible::Name), box->text());

    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
    EXPECT_TRUE(box->isChecked());
    EXPECT_TRUE(page()->state().keepSettings);
    // The page is rebuilt whenever its tab is shown: it finds the choice again.
    window.tabBar()->setCurrentIndex(1);
    window.tabBar()->setCurrentIndex(kFirmwarePage);
    ASSERT_NE(page(), nullptr);
    EXPECT_TRUE(page()->keepSettingsBox()->isChecked());
    EXPECT_TRUE(appSettings()->value(QLatin1String(kChoiceKey)).toBool());

    h.hub._toggleLanguage();
    EXPECT_EQ(page()->keepSettingsBox()->text(), QStringLiteral("サーボの設定を保持する (ID/Sub IDを含む)"));
    EXPECT_EQ(page()->keepSettingsBox()->accessibleName(), page()->keepSettingsBox()->text());
    h.hub._toggleLanguage();
}

TEST_F(KeepSettingsPage, UpdateBringsTheServoBackAtItsIdAndSubIdWithItsGains)
{
    VirtualServo &servo = tunedServo(0x42); // ID 2 Sub ID 2
    loadAndChoose(0x42);
    page()->keepSettingsBox()->setChecked(true);
    picture(QStringLiteral("fw_keep_settings_page_en.png"));

    OverlayDialog *confirm = pressUpdate();
    ASSERT_NE(confirm, nullptr);
    ASSERT_EQ(confirm->title(), QStringLiteral("Start Firmware Update?"));
    auto *note = confirm->findChild<QLabel *>(QStringLiteral("parametersNote"));
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->text(), kKeptNote);
    EXPECT_EQ(confirm->findChild<QLabel *>(QStringLiteral("factoryAddressClashWarning")), nullptr);
    picture(QStringLiteral("fw_keep_settings_confirm_en.png"));

    OverlayDialog *done = startAndWait(confirm);
    ASSERT_NE(done, nullptr) << status().toStdString();
    EXPECT_EQ(done->title(), QStringLiteral("Update Complete")) << status().toStdString();
    EXPECT_TRUE(done->messageLabel()->text().startsWith(QStringLiteral(
        "Firmware update completed successfully. The servo's settings were written back and it answers again at "
        "ID 2 / Sub ID 2.")))
        << done->messageLabel()->text().toStdString();
    picture(QStringLiteral("fw_keep_settings_done_en.png"));

    // The servo, the hub and the page's ID and Sub ID are back at the old address, read again there.
    EXPECT_EQ(servo.address(), 0x42);
    EXPECT_EQ(servo.version(), 0x0104);
    EXPECT_EQ(h.hub.selectedServoAddress(), 0x42);
    EXPECT_EQ(page()->rowValue(QStringLiteral("Servo ID")), QStringLiteral("2"));
    EXPECT_EQ(page()->rowValue(QStringLiteral("Sub ID")), QStringLiteral("2"));
    EXPECT_TRUE(waitUntil([&] { return page()->rowValue(QStringLiteral("Current Version")) == QStringLiteral("0x0104"); }));
    // Written back and saved: a power cycle keeps them.
    servo.powerCycle(0);
    for (const auto &[order, value] : tuned)
        EXPECT_EQ(servo.parameter(order), value) << order;
    EXPECT_TRUE(keptFiles().isEmpty());
    EXPECT_FALSE(h.hub.firmwareUpdateBusy());
}

// The page is rebuilt whenever its tab is shown: a look at another tab does not cut the run off,
// and the page shown afterwards says how it ended.
TEST_F(KeepSettingsPage, ARunOutlivesItsPageAndTheNextPageTellsHowItEnded)
{
    VirtualServo &servo = tunedServo(0x42);
    loadAndChoose(0x42);
    page()->keepSettingsBox()->setChecked(true);
    OverlayDialog *confirm = pressUpdate();
    ASSERT_NE(confirm, nullptr);
    QTest::mouseClick(dialogButton(confirm, QStringLiteral("Start Update")), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return servo.inBootLoader(); }));
    QPointer<InfoPage> starter = page();
    window.tabBar()->setCurrentIndex(1);
    // The page that started the run goes as it does in the running program.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(starter.isNull());
    EXPECT_TRUE(h.hub.firmwareUpdateBusy());
    ASSERT_TRUE(waitUntil([&] { return !h.hub.firmwareUpdateBusy(); }, 60000));
    EXPECT_EQ(servo.address(), 0x42);
    EXPECT_EQ(h.hub.selectedServoAddress(), 0x42);

    window.tabBar()->setCurrentIndex(kFirmwarePage);
    ASSERT_NE(page(), nullptr);
    OverlayDialog *told = topDialog();
    ASSERT_NE(told, nullptr);
    EXPECT_EQ(told->title(), QStringLiteral("Update Complete"));
    EXPECT_TRUE(told->messageLabel()->text().contains(QStringLiteral("answers again at ID 2 / Sub ID 2.")));
    EXPECT_EQ(status(), told->messageLabel()->text());
    EXPECT_EQ(page()->rowValue(QStringLiteral("Sub ID")), QStringLiteral("2"));
    // Once: the next visit starts afresh.
    QTest::mouseClick(dialogButton(told, QStringLiteral("OK")), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return topDialog() == nullptr; }));
    window.tabBar()->setCurrentIndex(1);
    window.tabBar()->setCurrentIndex(kFirmwarePage);
    EXPECT_EQ(topDialog(), nullptr);
    EXPECT_EQ(status(), QStringLiteral("Select a HEX file, then LOAD current Product / Version."));
}

// Closing the window while the run holds the bus asks first and says what each phase would leave:
// nothing changed yet while the settings are read; the servo in its boot loader and the settings in
// their file during the transfer; the file not yet written back while the settings go back.
TEST_F(KeepSettingsPage, ClosingTheWindowDuringTheRunAsksAndSaysWhatEachPhaseWouldLeave)
{
    struct Case
    {
        const char *phase;
        std::function<bool(const QByteArray &frame, bool committed)> now;
        QString message; // %1: the settings file
    } cases[] = {
        {"saving the settings",
         [](const QByteArray &frame, bool) { return static_cast<std::uint8_t>(frame[4]) == kHoldingGain; },
         QStringLiteral("A firmware update that keeps the servo's settings is starting. If you close the window now, "
                        "nothing on the servo has been changed yet.")},
        {"the transfer",
         [](const QByteArray &frame, bool) {
             return static_cast<std::uint8_t>(frame[2]) == 0x01 && static_cast<std::uint8_t>(frame[4]) == 0xA1;
         },
         QStringLiteral("A firmware update is running. If you close the window now, the servo is left waiting in its "
                        "boot loader; the next firmware update resumes it.\nThe servo's settings are saved in %1 and "
                        "are written back only if the update runs to its end.")},
        {"writing the settings back",
         [](const QByteArray &frame, bool committed) {
             return committed && static_cast<std::uint8_t>(frame[0]) == 0x20 && static_cast<std::uint8_t>(frame[3]) == 1;
         },
         QStringLiteral("The servo runs the new firmware at ID 1 / Sub ID 1 and its settings are being written back. If "
                        "you close the window now, the settings not yet written back stay only in %1.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.phase);
        h.bus.clearServos();
        VirtualServo &servo = tunedServo(0x42);
        loadAndChoose(0x42);
        page()->keepSettingsBox()->setChecked(true);
        bool committed = false;
        bool asked = false;
        QString file;
        const auto hook = QObject::connect(&h.bus, &VirtualServoBus::frameWritten, &h.bus, [&](const QByteArray &frame) {
            if (static_cast<std::uint8_t>(frame[2]) == 0x01 && static_cast<std::uint8_t>(frame[4]) == kFwupCommit)
                committed = true;
            if (asked || !c.now(frame, committed))
                return;
            asked = true;
            file = QDir::toNativeSeparators(h.hub.keptSettingsFile());
            QTimer::singleShot(0, &window, [&] { window.close(); });
        });
        const auto unhook = qScopeGuard([&] { QObject::disconnect(hook); });
        OverlayDialog *confirm = pressUpdate();
        ASSERT_NE(confirm, nullptr);
        QTest::mouseClick(dialogButton(confirm, QStringLiteral("Start Update")), Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] {
            return topDialog() && topDialog()->objectName() == QStringLiteral("closeDuringUpdateDialog");
        }));
        OverlayDialog *ask = topDialog();
        EXPECT_EQ(ask->messageLabel()->text(), c.message.contains(QStringLiteral("%1")) ? c.message.arg(file) : c.message);
        if (std::string_view(c.phase) == "the transfer")
            picture(QStringLiteral("fw_keep_settings_close_en.png"));
        QTest::mouseClick(dialogButton(ask, QStringLiteral("Keep Running")), Qt::LeftButton);
        EXPECT_TRUE(window.isVisible());

        ASSERT_TRUE(waitUntil([&] { return topDialog() && topDialog()->title() == QStringLiteral("Update Complete"); },
                              60000));
        EXPECT_EQ(servo.address(), 0x42);
        EXPECT_EQ(servo.parameter(kHoldingGain), 77);
        EXPECT_TRUE(keptFiles().isEmpty());
        topDialog()->done(0);
        ASSERT_TRUE(waitUntil([&] { return topDialog() == nullptr && !page()->state().busy; }));
    }
}

TEST_F(KeepSettingsPage, AFailureWhileWritingBackLeavesTheFileAndSaysWhereItIs)
{
    VirtualServo &servo = tunedServo(0x42);
    loadAndChoose(0x42);
    page()->keepSettingsBox()->setChecked(true);
    bool committed = false;
    const auto pull = QObject::connect(&h.bus, &VirtualServoBus::frameWritten, &h.bus, [&](const QByteArray &frame) {
        if (static_cast<std::uint8_t>(frame[4]) == kFwupCommit)
            committed = true;
        // The adapter is pulled while the first value goes back to the restarted servo.
        if (committed && static_cast<std::uint8_t>(frame[0]) == 0x20 && static_cast<std::uint8_t>(frame[3]) == 1)
            h.bus.unplug();
    });
    const auto unhook = qScopeGuard([&] { QObject::disconnect(pull); });

    OverlayDialog *confirm = pressUpdate();
    ASSERT_NE(confirm, nullptr);
    OverlayDialog *failed = startAndWait(confirm);
    ASSERT_NE(failed, nullptr) << status().toStdString();
    EXPECT_EQ(failed->title(), QStringLiteral("Update Failed"));
    const QStringList files = keptFiles();
    ASSERT_EQ(files.size(), 1);
    const QString path = QDir::toNativeSeparators(QDir(keptFolder()).filePath(files.first()));
    const QString message = failed->messageLabel()->text();
    EXPECT_TRUE(message.startsWith(QStringLiteral("The firmware was updated. Its settings could not all be written back: ")))
        << message.toStdString();
    EXPECT_TRUE(message.contains(QStringLiteral("The servo's settings are saved in %1.").arg(path))) << message.toStdString();
    // The path as a shell takes it (quoted where the home folder has blanks, as it does when the
    // whole program runs with the window's name as the application's).
    EXPECT_TRUE(message.contains(QStringLiteral("zelk-cli restore %1 --port %2 --address 1/1")
                                     .arg(shellWord(path), VirtualSerialPort::portName())))
        << message.toStdString();
    EXPECT_EQ(status(), message);
    EXPECT_EQ(servo.version(), 0x0104);
    picture(QStringLiteral("fw_keep_settings_failed_en.png"));
}

// Servos at ID 1 / Sub ID 1 and ID 1 / Sub ID 2; the second is to be updated.
TEST_F(KeepSettingsPage, AnotherServoAtIdOneSubIdOneRefusesTheKeptUpdateAndWarnsThePlainOne)
{
    VirtualServo &other = tunedServo(0x01);
    VirtualServo &target = tunedServo(0x41);
    loadAndChoose(0x41);
    page()->keepSettingsBox()->setChecked(true);

    h.bus.clearWritten();
    OverlayDialog *refused = pressUpdate();
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->title(), QStringLiteral("Update Refused"));
    const QString message = QStringLiteral(
        "Another servo answers at ID 1 / Sub ID 1, where the updated servo restarts: writing its settings back would "
        "change both servos. Connect only the servo to update, then try again.");
    EXPECT_EQ(refused->messageLabel()->text(), message);
    EXPECT_EQ(status(), message);
    EXPECT_FALSE(page()->state().busy);
    picture(QStringLiteral("fw_keep_settings_refused_en.png"));
    // Only the question at address 1 went on the bus.
    const QList<QByteArray> frames = h.bus.writtenFrames();
    ASSERT_FALSE(frames.isEmpty());
    for (const QByteArray &frame : frames) {
        EXPECT_EQ(static_cast<std::uint8_t>(frame[0]), 0x21) << frame.toHex().toStdString();
        EXPECT_EQ(static_cast<std::uint8_t>(frame[3]), 1) << frame.toHex().toStdString();
    }
    EXPECT_TRUE(keptFiles().isEmpty());
    QTest::mouseClick(dialogButton(refused, QStringLiteral("OK")), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return topDialog() == nullptr; }));

    // The plain update's confirmation names the clash, in both languages.
    page()->keepSettingsBox()->setChecked(false);
    for (const bool japanese : {false, true}) {
        if (japanese)
            h.hub._toggleLanguage();
        OverlayDialog *confirm = pressUpdate();
        ASSERT_NE(confirm, nullptr);
        auto *warning = confirm->findChild<QLabel *>(QStringLiteral("factoryAddressClashWarning"));
        ASSERT_NE(warning, nullptr);
        EXPECT_EQ(warning->text(),
                  japanese ? QStringLiteral("ID 1 / Sub ID 1 ですでに別のサーボが応答しています。更新したサーボもそこで再起動し、"
                                            "両方が同じアドレスで応答します。更新するサーボだけを接続してください。")
                           : QStringLiteral("Another servo already answers at ID 1 / Sub ID 1. The updated servo restarts "
                                            "there too, and both would answer at that address. Connect only the servo to "
                                            "update."));
        auto *note = confirm->findChild<QLabel *>(QStringLiteral("parametersNote"));
        ASSERT_NE(note, nullptr);
        EXPECT_EQ(note->text(),
                  japanese ? QStringLiteral("更新中は電源やZELKを切断しないでください。更新成功後、ID/Sub IDを含むサーボパラメータは"
                                            "初期値にリセットされます。")
                           : kResetNote);
        picture(japanese ? QStringLiteral("fw_clash_confirm_ja.png") : QStringLiteral("fw_clash_confirm_en.png"));
        QTest::mouseClick(dialogButton(confirm, japanese ? QStringLiteral("キャンセル") : QStringLiteral("Cancel")),
                          Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return topDialog() == nullptr && !page()->state().busy; }));
    }
    // With the choice on again, the confirmation says the settings are kept (no clash there: the
    // servo at ID 1 / Sub ID 1 is the one to update).
    page()->keepSettingsBox()->setChecked(true);
    h.hub._setSelectedServoAddress(0x01);
    loadAndChoose(0x01);
    OverlayDialog *confirm = pressUpdate();
    ASSERT_NE(confirm, nullptr);
    ASSERT_NE(confirm->findChild<QLabel *>(QStringLiteral("parametersNote")), nullptr);
    EXPECT_EQ(confirm->findChild<QLabel *>(QStringLiteral("parametersNote"))->text(),
              QStringLiteral("更新中は電源やZELKを切断しないでください。ID/Sub IDを含むサーボパラメータは更新前に保存され、"
                             "更新後に書き戻されます。"));
    EXPECT_EQ(confirm->findChild<QLabel *>(QStringLiteral("factoryAddressClashWarning")), nullptr);
    picture(QStringLiteral("fw_keep_settings_confirm_ja.png"));
    QTest::mouseClick(dialogButton(confirm, QStringLiteral("キャンセル")), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return topDialog() == nullptr && !page()->state().busy; }));
    picture(QStringLiteral("fw_keep_settings_page_ja.png"));
    h.hub._toggleLanguage();

    EXPECT_EQ(target.version(), 0x0102);
    EXPECT_EQ(other.version(), 0x0102);
    EXPECT_EQ(target.address(), 0x41);
}

} // namespace

// Servos at ID 2 / Sub ID 2 (updated) and ID 3 / Sub ID 1. While the update runs the user tries to
// choose the other servo: in BASIC SETTING's ID fields (disabled, and saying why) and through the
// hub's selection as those fields and the Servos window ask for it. The update's frames all go to
// the servo it started with, and ID 3 / Sub ID 1 is never written.
TEST_F(KeepSettingsPage, TheServoAnUpdateStartedWithIsTheOneItUpdates)
{
    struct Case
    {
        const char *what;
        bool keepSettings;
        int whenOrder; // the frame whose writing is the moment the user tries (22: the settings save)
    } cases[] = {
        {"settings kept, during the save", true, kHoldingGain},
        {"settings kept, during the transfer", true, 0xA1},
        {"plain update, during the transfer", false, 0xA1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        h.bus.clearServos();
        QDir(keptFolder()).removeRecursively();
        VirtualServo &updated = tunedServo(0x42);
        VirtualServo &other = h.bus.addServo(0x03, kFocProduct, 0x0102, true);
        other.restoreParameter(kHoldingGain, 33, 33);
        loadAndChoose(0x42);
        page()->keepSettingsBox()->setChecked(c.keepSettings);
        h.bus.clearWritten();

        auto *basic = qobject_cast<BasicSettingPage *>(window.page(0));
        ASSERT_NE(basic, nullptr);
        auto *idField = basic->findChild<ZelkTextField *>(QStringLiteral("currentIdField"));
        auto *setId = basic->findChild<ZelkOutlineButton *>(QStringLiteral("setIdButton"));
        ASSERT_NE(idField, nullptr);
        ASSERT_NE(setId, nullptr);
        bool tried = false;
        bool refused = false;
        const auto hook = QObject::connect(&h.bus, &VirtualServoBus::frameWritten, &h.bus, [&](const QByteArray &frame) {
            // A FWUP block carries tag 1 (a parameter of the same order number does not).
            const bool fwup = static_cast<std::uint8_t>(frame[2]) == 0x01;
            if (tried || static_cast<std::uint8_t>(frame[4]) != c.whenOrder || fwup != (c.whenOrder == 0xA1))
                return;
            tried = true;
            QTimer::singleShot(0, &window, [&] {
                const QString holder = c.keepSettings
                                           ? QStringLiteral("The firmware update that keeps the servo's settings is "
                                                            "using the bus.")
                                           : QStringLiteral("The firmware update is using the bus.");
                EXPECT_FALSE(idField->isEnabled());
                EXPECT_EQ(idField->lineEdit()->accessibleDescription(), holder);
                EXPECT_EQ(setId->accessibleDescription(), holder);
                QTest::keyClicks(idField->lineEdit(), QStringLiteral("3"));
                QTest::mouseClick(setId, Qt::LeftButton); // refused with the holder's message
                // What typing and a row of the Servos window ask of the hub.
                refused = !h.hub._setSelectedServoAddress(0x03);
                EXPECT_EQ(h.hub.selectedServoAddress(), 0x42);
            });
        });
        const auto unhook = qScopeGuard([&] { QObject::disconnect(hook); });

        OverlayDialog *confirm = pressUpdate();
        ASSERT_NE(confirm, nullptr);
        OverlayDialog *done = startAndWait(confirm);
        ASSERT_NE(done, nullptr) << status().toStdString();
        EXPECT_EQ(done->title(), QStringLiteral("Update Complete")) << done->messageLabel()->text().toStdString();
        QTest::mouseClick(dialogButton(done, QStringLiteral("OK")), Qt::LeftButton);
        EXPECT_TRUE(tried);
        EXPECT_TRUE(refused);

        int fwup = 0;
        for (const QByteArray &frame : h.bus.writtenFrames()) {
            const int sync = static_cast<std::uint8_t>(frame[0]);
            if (sync != 0x20 && sync != 0x21)
                continue;
            EXPECT_NE(static_cast<std::uint8_t>(frame[3]), 0x03) << "a frame to ID 3 / Sub ID 1: " << frame.toHex().constData();
            const int order = static_cast<std::uint8_t>(frame[4]);
            // The only ID change is the run's own, moving the updated servo back from ID 1 / Sub ID 1.
            if (sync == 0x20 && order == 0x03) {
                EXPECT_TRUE(c.keepSettings);
                EXPECT_EQ(static_cast<std::uint8_t>(frame[3]), 0x01) << frame.toHex().constData();
                EXPECT_EQ(static_cast<std::uint8_t>(frame[5]), 0x42) << frame.toHex().constData();
            }
            if (static_cast<std::uint8_t>(frame[2]) == 0x01 && order >= 0xA0 && order <= 0xA3) {
                ++fwup;
                EXPECT_EQ(static_cast<std::uint8_t>(frame[3]), 0x42) << frame.toHex().constData();
            }
        }
        EXPECT_GT(fwup, 3);
        EXPECT_EQ(updated.version(), 0x0104);
        EXPECT_EQ(other.version(), 0x0102);
        EXPECT_EQ(other.address(), 0x03);
        EXPECT_EQ(other.parameter(kHoldingGain), 33);
        EXPECT_EQ(updated.address(), c.keepSettings ? 0x42 : 0x01);
        if (c.keepSettings) {
            EXPECT_EQ(updated.parameter(kHoldingGain), 77);
        }
        ASSERT_TRUE(waitUntil([&] { return !page()->state().busy && topDialog() == nullptr; }));
    }
}

// With "Keep the servo's settings" ticked, a servo left waiting in its boot loader by a failed run is
// found there (by Firmware Update itself, or by LOAD first), restored, and given back the settings
// that run kept, at its own address.
TEST_F(KeepSettingsPage, ATransferThatFailedIsFinishedWithTheSettingsItKept)
{
    for (const bool loadFirst : {false, true}) {
        SCOPED_TRACE(loadFirst ? "LOAD first" : "Firmware Update again");
        h.bus.clearServos();
        QDir(keptFolder()).removeRecursively();
        VirtualServo &servo = tunedServo(0x42);
        FirmwareFaults refused;
        refused.rejectBlockAt = 1;
        servo.firmware().setFaults(refused);
        loadAndChoose(0x42);
        page()->keepSettingsBox()->setChecked(true);

        OverlayDialog *failed = startAndWait(pressUpdate());
        ASSERT_NE(failed, nullptr) << status().toStdString();
        EXPECT_EQ(failed->title(), QStringLiteral("Update Failed"));
        const QString message = failed->messageLabel()->text();
        EXPECT_TRUE(message.contains(QStringLiteral("The servo is waiting in its boot loader, which cannot take settings.")))
            << message.toStdString();
        EXPECT_TRUE(message.contains(QStringLiteral("Press Firmware Update again with \"Keep the servo's settings\" "
                                                    "ticked")))
            << message.toStdString();
        EXPECT_FALSE(message.contains(QStringLiteral("zelk-cli restore"))) << message.toStdString();
        QTest::mouseClick(dialogButton(failed, QStringLiteral("OK")), Qt::LeftButton);
        ASSERT_TRUE(servo.inBootLoader());
        ASSERT_EQ(keptFiles().size(), 1);

        servo.firmware().setFaults({});
        if (loadFirst) {
            QTest::mouseClick(page()->loadButton(), Qt::LeftButton);
            ASSERT_TRUE(waitUntil([&] { return page()->state().bootLoaderWaiting && !page()->state().busy; }))
                << status().toStdString();
            // The choice stays open for the restore.
            EXPECT_TRUE(page()->keepSettingsBox()->isEnabled());
            EXPECT_TRUE(page()->keepSettingsBox()->isChecked());
        }
        OverlayDialog *confirm = pressUpdate();
        ASSERT_NE(confirm, nullptr);
        if (loadFirst) {
            auto *note = confirm->findChild<QLabel *>(QStringLiteral("parametersNote"));
            ASSERT_NE(note, nullptr);
            EXPECT_EQ(note->text(), QStringLiteral("Do not disconnect power or ZELK while the update is running. The "
                                                   "settings that the interrupted update kept for this servo, including "
                                                   "ID/Sub ID, are written back after the restore."));
        }
        OverlayDialog *done = startAndWait(confirm);
        ASSERT_NE(done, nullptr) << status().toStdString();
        EXPECT_EQ(done->title(), QStringLiteral("Update Complete")) << done->messageLabel()->text().toStdString();
        QTest::mouseClick(dialogButton(done, QStringLiteral("OK")), Qt::LeftButton);
        EXPECT_EQ(servo.version(), 0x0104);
        EXPECT_EQ(servo.address(), 0x42);
        for (const auto &[order, value] : tuned)
            EXPECT_EQ(servo.parameter(order), value) << order;
        EXPECT_TRUE(keptFiles().isEmpty());
        ASSERT_TRUE(waitUntil([&] { return !page()->state().busy && topDialog() == nullptr; }));
    }
}
