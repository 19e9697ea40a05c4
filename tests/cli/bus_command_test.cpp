// `zelk-cli bus backup|diff|restore|replace` on the virtual bus: exit status, --json, and the advice
// a refusal prints followed word for word. Waits run twenty times faster.
#include "cli_test_support.h"

#include "async/clock.h"
#include "hub/whole_bus_update.h"
#include "profile/bus_file.h"
#include "sim/demo_firmware_server.h"
#include "sim/virtual_serial_port.h"
#include "sim/virtual_servo_bus.h"

#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace zelk;
using namespace zelk::cli;
using namespace zelk::clitest;

namespace {

// The two products stand in for "another product" to each other: the tests back up a servo of one
// and put one of the other in its place.
constexpr int kFoc = 0x290;
constexpr int kPlain = 0x200;
constexpr int kHoldingGain = 22;
constexpr int kAlarmLevel = 27;

// Three servos share the bus, each with a holding gain of its own (61, 45 and 30), so settings
// written to the wrong servo would show. The port provider keeps a pointer to the bus, which is
// therefore declared before it and destroyed after it.
class BusCommand : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        file = dir.filePath(QStringLiteral("bus.json"));
        // A home of its own: the journal and the kept settings go to the data folder under it.
        qputenv("HOME", dir.filePath(QStringLiteral("home")).toLocal8Bit());
        // The address byte is the ID plus 64 for each Sub ID above 1: 0x02 is 2/1, 0x42 is 2 + 64,
        // so 2/2, and 0x03 is 3/1.
        add(0x02, kFoc, 61);
        add(0x42, kFoc, 45);
        add(0x03, kPlain, 30);
    }
    void add(int address, int product, int holding)
    {
        bus.addServo(address, product, 0x0102, product == kFoc).restoreParameter(kHoldingGain, holding, holding);
    }
    // Adds the port to every command line, so a test names only what it is about. Advice printed
    // by a command already contains the port and goes to run() directly.
    CliRun bus_(const QStringList &args)
    {
        return run(QStringLiteral("bus"), args + QStringList{QStringLiteral("--port"), QStringLiteral("VIRTUAL")}, &ports);
    }

    // The environment belongs to the whole process: without this, later tests would look for their
    // home in a temporary folder that is gone.
    void TearDown() override { qputenv("HOME", previousHome); }

    // Read while the fixture is constructed, before SetUp() points HOME elsewhere.
    const QByteArray previousHome = qgetenv("HOME");
    QuietLog quiet;
    ScopedTimeScale fast{0.05};
    VirtualServoBus bus;
    VirtualBusPortProvider ports{&bus};
    QTemporaryDir dir;
    QString file;
};

} // namespace

TEST_F(BusCommand, BackupDiffRestoreWithTheirExitStatus)
{
    CliRun r = bus_({QStringLiteral("backup"), file, QStringLiteral("--json")});
    ASSERT_EQ(r.code, kExitOk) << r.err.toStdString();
    const QJsonArray saved = r.json().value(QStringLiteral("servos")).toArray();
    ASSERT_EQ(saved.size(), 3);
    // The servo at 0x03 comes third, after 0x42, so the list does not follow the address byte.
    EXPECT_EQ(saved[2].toObject().value(QStringLiteral("productCode")).toInt(), kPlain);
    EXPECT_EQ(loadBusFile(file).servos.size(), 3);

    r = bus_({QStringLiteral("diff"), file});
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.endsWith(QStringLiteral("No differences.\n"))) << r.out.toStdString();

    // Changed on the simulated servos directly, after the backup. 2/2 is left alone so that the
    // next diff also has a servo to call the same.
    bus.servoAt(0x02)->restoreParameter(kHoldingGain, 70, 70);
    bus.servoAt(0x03)->restoreParameter(kAlarmLevel, 9, 9);
    r = bus_({QStringLiteral("diff"), file, QStringLiteral("--json")});
    // Differences found are status 1, which leaves 2 to mean that the comparison itself failed.
    EXPECT_EQ(r.code, 1);
    const QJsonArray rows = r.json().value(QStringLiteral("servos")).toArray();
    // All three servos are listed, also the one without differences.
    ASSERT_EQ(rows.size(), 3);
    QStringList listed;
    for (const QJsonValue &row : rows) {
        const QJsonObject o = row.toObject();
        for (const QJsonValue &d : o.value(QStringLiteral("differences")).toArray())
            listed << QStringLiteral("%1/%2 %3 %4>%5")
                          .arg(o.value(QStringLiteral("id")).toInt())
                          .arg(o.value(QStringLiteral("subId")).toInt())
                          .arg(d[QStringLiteral("name")].toString(), d[QStringLiteral("file")].toString(),
                               d[QStringLiteral("servo")].toString());
    }
    // The file's value stands before the ">", the servo's after it. The test never set the 50; it
    // is the alarm level the servo had when it was backed up.
    EXPECT_EQ(listed, (QStringList{QStringLiteral("2/1 HOLDING GAIN 61>70"), QStringLiteral("3/1 ALARM LEVEL 50>9")}));
    EXPECT_EQ(rows[1].toObject().value(QStringLiteral("state")).toString(), QStringLiteral("same"));

    // Only 2/1: 3/1 still differs.
    r = bus_({QStringLiteral("restore"), file, QStringLiteral("--only"), QStringLiteral("2/1")});
    EXPECT_EQ(r.code, kExitOk) << r.err.toStdString();
    EXPECT_EQ(bus.servoAt(0x02)->parameter(kHoldingGain), 61);
    EXPECT_EQ(bus.servoAt(0x03)->parameter(kAlarmLevel), 9);
    r = bus_({QStringLiteral("restore"), file});
    EXPECT_EQ(r.code, kExitOk) << r.err.toStdString();
    // No difference is left, so the restore without --only also put back the alarm level of 3/1.
    EXPECT_EQ(bus_({QStringLiteral("diff"), file}).code, 0);

    // Trouble is 2 for diff, a failure 1 for the others.
    EXPECT_EQ(bus_({QStringLiteral("diff"), dir.filePath(QStringLiteral("none.json"))}).code, 2);
    r = bus_({QStringLiteral("restore"), dir.filePath(QStringLiteral("none.json"))});
    EXPECT_EQ(r.code, kExitFailed);
    EXPECT_TRUE(r.err.startsWith(QStringLiteral("zelk-cli bus restore: Could not read "))) << r.err.toStdString();
}

TEST_F(BusCommand, RestoreListsAServoOfAnotherProductAndFails)
{
    ASSERT_EQ(bus_({QStringLiteral("backup"), file}).code, kExitOk);
    bus.removeServo(0x42);
    // Same address, other product: the file still describes a kFoc servo with a holding gain of 45
    // there.
    add(0x42, kPlain, 20);
    const CliRun r = bus_({QStringLiteral("restore"), file, QStringLiteral("--json")});
    EXPECT_EQ(r.code, kExitFailed);
    const QJsonObject doc = r.json();
    // The other two servos match the file and count as written, yet a single skipped one is enough
    // for the failure status.
    EXPECT_EQ(doc.value(QStringLiteral("error")).toString(), QStringLiteral("1 of 3 servos were not written whole."));
    const QJsonObject skipped = doc.value(QStringLiteral("servos")).toArray()[1].toObject();
    EXPECT_TRUE(skipped.value(QStringLiteral("otherProduct")).toBool());
    EXPECT_FALSE(skipped.value(QStringLiteral("written")).toBool());
    // Still the gain it was plugged in with, not the file's 45: nothing was written to it.
    EXPECT_EQ(bus.servoAt(0x42)->parameter(kHoldingGain), 20);
}

// A new servo of another product is refused with the command that replaces it anyway; that command,
// run as printed, does it.
TEST_F(BusCommand, ReplaceOfAnotherProductPrintsTheCommandThatForcesIt)
{
    ASSERT_EQ(bus_({QStringLiteral("backup"), file}).code, kExitOk);
    // The servo at 2/1 is taken away and a new one of the other product plugged in, which answers
    // at address 0x01 until it is given the old one's place.
    bus.removeServo(0x02);
    plugNewServo(bus, kPlain);
    const CliRun refused = bus_({QStringLiteral("replace"), file, QStringLiteral("--as"), QStringLiteral("2/1")});
    EXPECT_EQ(refused.code, kExitFailed);
    const QString advice = QStringLiteral("zelk-cli bus replace %1 --as 2/1 --port VIRTUAL --force").arg(file);
    // Compared as a whole, so nothing may follow the command: a user can copy the last line as it
    // is.
    EXPECT_EQ(refused.err, QStringLiteral("zelk-cli bus replace: The new servo is 0x200 (ZS_200), the file's servo was "
                                          "0x290 (ZHV_290). Nothing was written; use --force to replace it anyway:\n")
                               + advice + u'\n');
    // The refusal left the new servo where it was.
    EXPECT_TRUE(bus.servoAt(0x01));

    // Splitting at spaces does the shell's work here, which holds only while the temporary path
    // has no space in it. Program name and command are taken off the front; the rest are the
    // arguments.
    QStringList words = advice.split(u' ');
    ASSERT_EQ(words.takeFirst(), QStringLiteral("zelk-cli"));
    const QString command = words.takeFirst();
    const CliRun forced = run(command, words, &ports);
    EXPECT_EQ(forced.code, kExitOk) << forced.err.toStdString();
    // Only the beginning is compared, since the list of unsupported settings goes on after CURRENT
    // KP.
    EXPECT_TRUE(forced.out.startsWith(QStringLiteral("The new servo answers at ID 2 / Sub ID 1 with the file's settings. "
                                                     "Not supported by it, left at their defaults: CURRENT KP, ")))
        << forced.out.toStdString();
    ASSERT_TRUE(bus.servoAt(0x02));
    EXPECT_EQ(bus.servoAt(0x02)->productCode(), kPlain);
    // It moved to 0x02 and did not stay at its old address as well.
    EXPECT_FALSE(bus.servoAt(0x01));
}

TEST_F(BusCommand, UsageErrors)
{
    // The port is added to every row, so none can fail merely for lacking one. In the last row 51
    // is just past the highest ID, 50.
    const struct
    {
        QStringList args;
        const char *message;
    } cases[] = {
        {{}, "give the action first: backup, diff, restore, replace or flash"},
        {{QStringLiteral("erase"), file}, "unknown action erase (backup, diff, restore, replace or flash)"},
        {{QStringLiteral("diff")}, "give the bus FILE"},
        {{QStringLiteral("replace"), file}, "--as ID/SUB is required: the servo being replaced"},
        {{QStringLiteral("restore"), file, QStringLiteral("--only"), QStringLiteral("51/1")},
         "--only needs ID/SUB (ID 1-50, Sub ID 1-4) or an address byte, not 51/1"},
    };
    for (const auto &c : cases) {
        const CliRun r = bus_(c.args);
        EXPECT_EQ(r.code, kExitUsage) << c.message;
        EXPECT_TRUE(r.err.contains(QString::fromUtf8(c.message))) << r.err.toStdString();
    }
    // Looked at once after all rows: not one of them got as far as sending a frame.
    EXPECT_TRUE(bus.writtenFrames().isEmpty());
}

// An update of every servo cut by a pulled adapter says how to go on; that command, run as printed,
// brings every servo to the new firmware at its address with its settings.
TEST_F(BusCommand, FlashCutOffIsContinuedWithTheCommandItPrints)
{
    const QString hex = dir.filePath(QStringLiteral("new.hex"));
    {
        // The inner block closes the file, and so flushes it, before the command reads it.
        QFile out(hex);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        // Firmware for kFoc only, with a version above the 0x0102 the servos start with: 2/1 and
        // 2/2 are to be updated, 3/1 is not.
        out.write(DemoFirmwareServer::firmwareHex(kFoc, 0x0205, 2048).toUtf8());
    }
    int blocks = 0;
    QObject::connect(&bus, &VirtualServoBus::frameWritten, &bus, [&](const QByteArray &frame) {
        // The counter moves only for frames that pass both byte checks, and the adapter is pulled
        // at the third. The connection stays for the resumed run, but the count is past 3 by then
        // and cannot equal it again.
        if (static_cast<unsigned char>(frame[3]) == 0x42 && static_cast<unsigned char>(frame[4]) == 0xA1 && ++blocks == 3)
            bus.unplug();
    });
    const CliRun cut = bus_({QStringLiteral("flash"), hex});
    EXPECT_EQ(cut.code, kExitFailed);
    const QString advice = QStringLiteral("zelk-cli bus flash --resume --port VIRTUAL");
    EXPECT_TRUE(cut.err.contains(QStringLiteral("Continue it with:\n") + advice + u'\n')) << cut.err.toStdString();
    EXPECT_TRUE(cut.err.contains(QStringLiteral("ID 2 / Sub ID 2: being updated: it may wait in its boot loader")))
        << cut.err.toStdString();
    // This is the state the resumed run has to cope with: one servo that is no longer running its
    // normal firmware.
    EXPECT_TRUE(bus.servoAt(0x42)->inBootLoader());
    // A second update is refused until this one is continued.
    bus.plugIn();
    // The adapter is back before this run, so a missing port cannot be the reason for the failure.
    EXPECT_EQ(bus_({QStringLiteral("flash"), hex}).code, kExitFailed);

    QStringList words = advice.split(u' ');
    words.removeFirst();
    const QString command = words.takeFirst();
    const CliRun resumed = run(command, words, &ports);
    EXPECT_EQ(resumed.code, kExitOk) << resumed.err.toStdString();
    EXPECT_TRUE(resumed.out.startsWith(QStringLiteral("Every servo was updated: 2 servos"))) << resumed.out.toStdString();
    for (const int address : {0x02, 0x42}) {
        EXPECT_EQ(bus.servoAt(address)->version(), 0x0205) << address;
        // The holding gains from SetUp() survived the update, each at its own address.
        EXPECT_EQ(bus.servoAt(address)->parameter(kHoldingGain), address == 0x02 ? 61 : 45);
    }
    EXPECT_EQ(bus.servoAt(0x03)->version(), 0x0102);
    // The journal lies under the test's own HOME and is gone once the update is complete.
    EXPECT_FALSE(QFile::exists(busUpdateJournalPath(busUpdateFolder())));
}
