// `zelk-cli flash --keep-settings` on the virtual bus: the servo's settings saved before the update,
// written back after it, and the servo found again at its own address. Waits run twenty times faster.
#include "cli_test_support.h"

#include "catalog/parameter_table.h"
#include "hub/home_page_state.h"
#include "profile/servo_profile.h"
#include "sim/demo_firmware_server.h"
#include "sim/virtual_serial_port.h"
#include "sim/virtual_servo_bus.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdint>

using namespace zelk;
using namespace zelk::cli;
using namespace zelk::clitest;

namespace {

// Wire facts written out here rather than taken from the code under test.
constexpr int kProduct = 0x290;
constexpr int kOldVersion = 0x0102;
constexpr int kNewVersion = 0x0203;
constexpr int kHoldingGain = 22;
constexpr int kDampingGain = 24;
constexpr int kBoost = 26;
constexpr int kSpeedKp = 186;
constexpr int kSyncGet = 0x21;

class FlashKeepSettings : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // A home of its own (test mode puts the data folder under it): tests run side by side must
        // not see each other's kept files.
        qputenv("HOME", dir.filePath(QStringLiteral("home")).toLocal8Bit());
        hexPath = dir.filePath(QStringLiteral("new.hex"));
        QFile file(hexPath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(DemoFirmwareServer::firmwareHex(kProduct, kNewVersion, 1024).toUtf8());
    }
    void TearDown() override { qputenv("HOME", previousHome); }

    // A servo set up by its user: gains away from the factory values, saved.
    VirtualServo &tunedServo(int address)
    {
        VirtualServo &s = bus.addServo(address, kProduct, kOldVersion, true);
        for (const auto &[order, value] : tuned)
            s.restoreParameter(order, value, value);
        return s;
    }
    CliRun flash(const QString &address, const QStringList &more = {})
    {
        return run(QStringLiteral("flash"),
                   QStringList{hexPath, QStringLiteral("--port"), QStringLiteral("VIRTUAL"), QStringLiteral("--address"),
                               address, QStringLiteral("--keep-settings")}
                       + more,
                   &ports);
    }
    // Where the kept files must be: under the test's own home (the data folder in test mode).
    QString keptFolder() const
    {
        return dir.filePath(QStringLiteral("home/.qttest/share/zelk-servo-programmer/kept-settings"));
    }
    QStringList keptFiles() const { return QDir(keptFolder()).entryList({QStringLiteral("*.json")}, QDir::Files); }

    const QList<std::pair<int, int>> tuned{{kHoldingGain, 77}, {kDampingGain, 12}, {kBoost, 300}, {kSpeedKp, 2500}};
    const QByteArray previousHome = qgetenv("HOME");
    QuietLog quiet;
    ScopedTimeScale fast{0.05};
    VirtualServoBus bus;
    VirtualBusPortProvider ports{&bus};
    QTemporaryDir dir;
    QString hexPath;
};

TEST_F(FlashKeepSettings, TheServoComesBackAtItsAddressWithItsSettings)
{
    VirtualServo &servo = tunedServo(0x82); // ID 2 Sub ID 3
    // The new firmware has no SPEED KP: it is named, not forced.
    QObject::connect(&bus, &VirtualServoBus::frameWritten, &bus, [&servo](const QByteArray &frame) {
        if (static_cast<std::uint8_t>(frame[4]) == 0xA2)
            servo.setSupported(kSpeedKp, false);
    });

    const CliRun r = flash(QStringLiteral("2/3"), {QStringLiteral("--json")});
    ASSERT_EQ(r.code, kExitOk) << r.err.toStdString() << r.out.toStdString();
    const QJsonObject doc = r.json();
    EXPECT_TRUE(doc.value(QStringLiteral("settingsKept")).toBool()) << r.out.toStdString();
    EXPECT_EQ(doc.value(QStringLiteral("address")).toInt(), 0x82);
    EXPECT_EQ(doc.value(QStringLiteral("reportedVersion")).toInt(), kNewVersion);
    EXPECT_EQ(doc.value(QStringLiteral("notSupported")).toArray(), QJsonArray{QStringLiteral("SPEED KP")});
    EXPECT_TRUE(doc.value(QStringLiteral("message")).toString().contains(
        QStringLiteral("written back and it answers again at ID 2 / Sub ID 3.")));

    // New firmware, old address, old values, and saved: a power cycle keeps them.
    EXPECT_EQ(servo.firmware().installedVersion(), kNewVersion);
    EXPECT_EQ(servo.address(), 0x82);
    servo.powerCycle(0);
    for (const auto &[order, value] : tuned) {
        if (order == kSpeedKp)
            continue;
        EXPECT_EQ(servo.parameter(order), value) << order;
    }
    // ID and Sub ID went last: the ID change is the final SET, sent to address 1.
    QList<QByteArray> sets;
    for (const QByteArray &frame : bus.writtenFrames())
        if (static_cast<std::uint8_t>(frame[0]) == 0x20 && static_cast<std::uint8_t>(frame[2]) == 0)
            sets << frame;
    ASSERT_FALSE(sets.isEmpty());
    EXPECT_EQ(static_cast<std::uint8_t>(sets.last()[4]), 3);
    EXPECT_EQ(static_cast<std::uint8_t>(sets.last()[3]), 1);
    EXPECT_EQ(static_cast<std::uint8_t>(sets.last()[5]), 0x82);
    // SPEED KP did not go back (the new firmware lacks it): the file that still holds it stays, and
    // the result names it.
    const QStringList files = keptFiles();
    ASSERT_EQ(files.size(), 1);
    const QString path = QDir(keptFolder()).filePath(files.first());
    EXPECT_EQ(doc.value(QStringLiteral("keptSettingsFile")).toString(), path);
    EXPECT_TRUE(doc.value(QStringLiteral("message")).toString().contains(
        QStringLiteral("left at their defaults: SPEED KP. They stay in %1.").arg(QDir::toNativeSeparators(path))))
        << doc.value(QStringLiteral("message")).toString().toStdString();
    const ServoProfile kept = loadProfileFile(path);
    ASSERT_NE(kept.entry(kSpeedKp), nullptr);
    EXPECT_EQ(kept.entry(kSpeedKp)->wire, 2500);
}

// The restarted servo would share ID 1 / Sub ID 1 with the servo already there: nothing but the
// question at address 1 goes on the bus.
TEST_F(FlashKeepSettings, RefusedBeforeAnyFrameWhileAnotherServoAnswersAtIdOneSubIdOne)
{
    VirtualServo &other = tunedServo(0x01);
    VirtualServo &target = tunedServo(0x41); // ID 1 Sub ID 2
    for (const QString &format : {QString(), QStringLiteral("--json")}) {
        bus.clearWritten();
        const CliRun r = flash(QStringLiteral("1/2"), format.isEmpty() ? QStringList{} : QStringList{format});
        EXPECT_EQ(r.code, kExitFailed);
        const QString message = QStringLiteral(
            "Another servo answers at ID 1 / Sub ID 1, where the updated servo restarts: writing its settings back "
            "would change both servos. Connect only the servo to update, then try again.");
        if (format.isEmpty())
            EXPECT_EQ(r.err, QStringLiteral("zelk-cli flash: ") + message + u'\n');
        else
            EXPECT_EQ(r.json().value(QStringLiteral("error")).toString(), message) << r.out.toStdString();
        const QList<QByteArray> frames = bus.writtenFrames();
        ASSERT_FALSE(frames.isEmpty());
        for (const QByteArray &frame : frames) {
            EXPECT_EQ(static_cast<std::uint8_t>(frame[0]), kSyncGet) << frame.toHex().toStdString();
            EXPECT_EQ(static_cast<std::uint8_t>(frame[3]), 1) << frame.toHex().toStdString();
        }
    }
    EXPECT_TRUE(keptFiles().isEmpty());
    EXPECT_EQ(target.version(), kOldVersion);
    EXPECT_EQ(other.version(), kOldVersion);
    EXPECT_EQ(target.address(), 0x41);
}

} // namespace

// Every way an update that keeps the settings can fail, with the servo ID 2 / Sub ID 3: the file
// stays and is named, the outcome says where the servo is, and the advice printed names the right
// address and only the steps needed. Followed word for word (once what went wrong is over), it
// brings the servo back to its address with its settings and the new firmware where it got it.
TEST_F(FlashKeepSettings, EveryFailureLeavesTheFileAndAdviceThatBringsTheServoBack)
{
    const QString restoreAtFactory = QStringLiteral("zelk-cli restore %1 --port VIRTUAL --address 1/1");
    const QString setIdHome = QStringLiteral("zelk-cli set-id 2/3 --port VIRTUAL --address 1/1");
    const QString flashAgain = QStringLiteral("zelk-cli flash %1 --port VIRTUAL --address 2/3 --keep-settings");
    struct Case
    {
        const char *what;
        std::function<void(VirtualServo &)> arrange;       // faults set before the run
        std::function<void(VirtualServo &, const QByteArray &, bool committed)> onFrame;
        const char *outcome;                              // how the message starts
        QStringList advice;                               // the command lines, %1 the file (or the HEX file)
        bool inBootLoader;
        bool newFirmware;
    };
    const Case cases[] = {
        {"the application refuses the update",
         [](VirtualServo &s) {
             FirmwareFaults f;
             f.applicationRejects = 4;
             s.firmware().setFaults(f);
         },
         {}, "Application rejected FWUP REQUEST: SESSION",
         {QStringLiteral("zelk-cli restore %1 --port VIRTUAL --address 2/3")}, false, false},
        {"a block refused in the transfer",
         [](VirtualServo &s) {
             FirmwareFaults f;
             f.rejectBlockAt = 1;
             s.firmware().setFaults(f);
         },
         {}, "Binary block 1 failed: FLASH", {flashAgain}, true, false},
        {"a CRC failure at COMMIT",
         [](VirtualServo &s) {
             FirmwareFaults f;
             f.corruptFlash = true;
             s.firmware().setFaults(f);
         },
         {}, "Firmware verification failed: CRC", {flashAgain}, true, false},
        {"no answer at ID 1 / Sub ID 1 afterwards", {},
         [](VirtualServo &s, const QByteArray &frame, bool) {
             // COMMIT is answered (the servo heard it before this), nothing after it.
             if (static_cast<std::uint8_t>(frame[4]) == 0xA2)
                 s.setFailureMode(FailureMode::NoReply);
         },
         "The firmware was updated. The servo did not answer at ID 1 / Sub ID 1 afterwards, so its settings were not "
         "written back.",
         {restoreAtFactory, setIdHome}, false, true},
        {"the adapter pulled while writing back", {},
         [this](VirtualServo &, const QByteArray &frame, bool committed) {
             if (committed && static_cast<std::uint8_t>(frame[0]) == 0x20 && static_cast<std::uint8_t>(frame[3]) == 1)
                 bus.unplug();
         },
         "The firmware was updated. Its settings could not all be written back: ", {restoreAtFactory, setIdHome}, false,
         true},
        {"the port failing at the ID change (an error the run did not expect)", {},
         [this, saves = 0](VirtualServo &, const QByteArray &frame, bool committed) mutable {
             // The ID change is the write after the last group is saved: each group of the kept
             // file once.
             if (!committed || static_cast<std::uint8_t>(frame[0]) != 0x20 || static_cast<std::uint8_t>(frame[4]) != 8)
                 return;
             QSet<int> groups;
             for (const ProfileEntry &e : loadProfileFile(QDir(keptFolder()).filePath(keptFiles().value(0))).parameters)
                 if (const ParameterInfo *info = findParameter(e.order); info && info->saveLabel)
                     groups.insert(*info->saveLabel);
             if (++saves == groups.size())
                 bus.failNextWrite();
         },
         "Firmware update error: ", {restoreAtFactory, setIdHome}, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        bus.clearServos();
        bus.plugIn();
        QDir(keptFolder()).removeRecursively();
        VirtualServo &servo = tunedServo(0x82);
        if (c.arrange)
            c.arrange(servo);
        bool committed = false;
        const auto hook = QObject::connect(&bus, &VirtualServoBus::frameWritten, &bus, [&](const QByteArray &frame) {
            if (static_cast<std::uint8_t>(frame[4]) == 0xA2)
                committed = true;
            if (c.onFrame)
                c.onFrame(servo, frame, committed);
        });
        const CliRun failed = flash(QStringLiteral("2/3"));
        QObject::disconnect(hook);
        EXPECT_EQ(failed.code, kExitFailed);
        EXPECT_TRUE(failed.err.startsWith(QStringLiteral("zelk-cli flash: ") + QString::fromUtf8(c.outcome)))
            << failed.err.toStdString();
        const QStringList files = keptFiles();
        ASSERT_EQ(files.size(), 1) << failed.err.toStdString();
        EXPECT_TRUE(files.first().startsWith(QStringLiteral("servo-ID2-Sub3-"))) << files.first().toStdString();
        const QString path = QDir(keptFolder()).filePath(files.first());
        EXPECT_TRUE(failed.err.contains(QStringLiteral("The servo's settings are saved in %1.").arg(path)))
            << failed.err.toStdString();
        // The file holds what the servo had before the update.
        const ServoProfile kept = loadProfileFile(path);
        for (const auto &[order, value] : tuned)
            EXPECT_EQ(kept.entry(order) ? kept.entry(order)->wire : -1, value) << order;
        EXPECT_EQ(servo.inBootLoader(), c.inBootLoader);
        EXPECT_EQ(failed.err.contains(QStringLiteral("waiting in its boot loader")), c.inBootLoader)
            << failed.err.toStdString();
        EXPECT_EQ(failed.err.contains(QStringLiteral("SET ID")), c.advice.contains(setIdHome))
            << "a set-it-back line only where the servo is away from its address";

        QStringList advice;
        for (const QString &line : failed.err.split(u'\n'))
            if (line.startsWith(QStringLiteral("zelk-cli ")) && !line.startsWith(QStringLiteral("zelk-cli flash: ")))
                advice << line;
        QStringList expected;
        for (const QString &command : c.advice)
            expected << (!command.contains(QStringLiteral("%1")) ? command
                         : command.contains(QStringLiteral("flash"))   ? command.arg(hexPath)
                                                                        : command.arg(path));
        EXPECT_EQ(advice, expected);

        // What went wrong is over; the advice, word for word.
        bus.plugIn();
        servo.setFailureMode(FailureMode::None);
        servo.firmware().setFaults({});
        for (const QString &command : advice) {
            const QStringList words = QProcess::splitCommand(command);
            ASSERT_GE(words.size(), 3);
            const CliRun step = run(words[1], words.mid(2), &ports);
            EXPECT_EQ(step.code, kExitOk) << command.toStdString() << ": " << step.err.toStdString();
        }
        EXPECT_EQ(servo.address(), 0x82);
        for (const auto &[order, value] : tuned)
            EXPECT_EQ(servo.parameter(order), value) << order;
        const bool updated = c.newFirmware || c.inBootLoader; // a restore from the boot loader runs the update
        EXPECT_EQ(servo.firmware().installedVersion() == kNewVersion, updated);
    }
}

// zelk-cli set-id moves a servo as the window's SET ID does, checked before and after.
TEST_F(FlashKeepSettings, SetIdMovesTheServoAndRefusesATakenAddress)
{
    VirtualServo &servo = tunedServo(0x01);
    VirtualServo &other = tunedServo(0x03);
    const CliRun taken = run(QStringLiteral("set-id"),
                             {QStringLiteral("3/1"), QStringLiteral("--port"), QStringLiteral("VIRTUAL")}, &ports);
    EXPECT_EQ(taken.code, kExitFailed);
    EXPECT_EQ(taken.err, QStringLiteral("zelk-cli set-id: Another servo already answers at ID 3 / Sub ID 1: nothing was sent.\n"));
    EXPECT_EQ(servo.address(), 0x01);

    const CliRun moved = run(QStringLiteral("set-id"),
                             {QStringLiteral("2/3"), QStringLiteral("--port"), QStringLiteral("VIRTUAL"),
                              QStringLiteral("--address"), QStringLiteral("1/1")},
                             &ports);
    EXPECT_EQ(moved.code, kExitOk) << moved.err.toStdString();
    EXPECT_EQ(moved.out, QStringLiteral("The servo at ID 1 / Sub ID 1 now answers at ID 2 / Sub ID 3.\n"));
    EXPECT_EQ(servo.address(), 0x82);
    EXPECT_EQ(other.address(), 0x03);

    const CliRun nobody = run(QStringLiteral("set-id"),
                              {QStringLiteral("4/1"), QStringLiteral("--port"), QStringLiteral("VIRTUAL"),
                               QStringLiteral("--address"), QStringLiteral("1/1")},
                              &ports);
    EXPECT_EQ(nobody.code, kExitFailed);
    EXPECT_EQ(nobody.err, QStringLiteral("zelk-cli set-id: No servo answers at ID 1 / Sub ID 1 (address 1).\n"));
}
