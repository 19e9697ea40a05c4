// `zelk-cli flash` on a virtual servo with an application and a boot loader. Waits run twenty times
// faster; the servo's restart and erase take their usual (scaled) time.
#include "cli_test_support.h"

#include "async/clock.h"
#include "catalog/servo_product_catalog.h"
#include "sim/demo_firmware_server.h"
#include "sim/virtual_serial_port.h"
#include "sim/virtual_servo_bus.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>

#if defined(Q_OS_UNIX)
#include <signal.h>
#endif

using namespace zelk;
using namespace zelk::cli;
using namespace zelk::clitest;

namespace {

// The servo on the bus has this product code and matching files are built with it; 0x291 serves as
// the other product that must be refused.
constexpr int kProduct = 0x290;
// The servo's application reports this version from the start, while firmware().installedVersion()
// stays empty until an update has completed. The tests read both to tell an untouched servo from
// an updated one.
constexpr int kOldVersion = 0x0102;
constexpr int kNewVersion = 0x0203;
// In decimal this is 131, which one test passes to --address as a plain number where others write
// 3/3. Both forms have to reach the same servo.
constexpr int kAddress = 0x83; // ID 3 Sub ID 3

// Compared as a whole output line and as the JSON message, so it must match the command's wording
// exactly and stay free of line breaks, because the first test splits the output at newlines.
const QString kSuccess = QStringLiteral(
    "Firmware update completed successfully. The servo rebooted at 250 kbps and its parameters "
    "(including ID/Sub ID) were reset to defaults.");

// The text of an Intel HEX file holding an application with a valid vector table and identity block.
QString hexText(qsizetype size, int product)
{
    // size is the length of the application in bytes, not of the returned text. It decides the
    // block count: 524 gives 3 blocks, 0x1000 gives 18 and 0x2000 gives 36, so changing a size in
    // a test also changes the progress texts it expects.
    return DemoFirmwareServer::firmwareHex(product, kNewVersion, int(size));
}

// The command reaches the bus through ports, and the tests look at it from the other end: through
// servo for what was installed, and through the frames recorded by the bus for what was sent.
class FlashCommand : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // servo points at an object the bus hands out by reference. After clearServos() it has to
        // be assigned again from a new addServo() before it is used.
        servo = &bus.addServo(kAddress, kProduct, kOldVersion, true);
        // A fatal failure here makes GoogleTest skip the test body, so no test runs without a
        // place for its files.
        ASSERT_TRUE(dir.isValid());
    }

    QString writeFile(const QString &name, const QString &text)
    {
        const QString path = dir.filePath(name);
        QFile file(path);
        // EXPECT instead of ASSERT, because the ASSERT macros return without a value and do not
        // compile in a function that returns a QString.
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text.toUtf8());
        // The destructor of file flushes and closes it on return, so the complete text is on disk
        // before the caller passes the path to a run.
        return path;
    }

    // Reduces the recorded frames to their order bytes, found at index 4, so frames must be at
    // least five bytes long. The cast matters where char is signed: 0xA0 would otherwise become
    // -96 and match none of the expected codes.
    QList<int> ordersWritten() const
    {
        QList<int> orders;
        for (const QByteArray &frame : bus.writtenFrames())
            orders.append(static_cast<std::uint8_t>(frame[4]));
        return orders;
    }

    QuietLog quiet;
    ScopedTimeScale fast{0.05};
    VirtualServoBus bus;
    // Holds a pointer to bus and is declared after it: members are destroyed in reverse order, so
    // the provider goes before the bus it points to.
    VirtualBusPortProvider ports{&bus};
    VirtualServo *servo = nullptr;
    QTemporaryDir dir;
};

TEST_F(FlashCommand, UpdatesTheServoWithOneLinePerStep)
{
    const QString path = writeFile(QStringLiteral("new.hex"), hexText(524, kProduct));
    const CliRun r = run(QStringLiteral("flash"),
                      {path, QStringLiteral("--port"), QStringLiteral("VIRTUAL"), QStringLiteral("--address"), QStringLiteral("3/3")},
                      &ports);
    ASSERT_EQ(r.code, kExitOk) << r.err.toStdString() << r.out.toStdString();
    EXPECT_TRUE(r.err.isEmpty());
    EXPECT_EQ(servo->firmware().installedVersion(), kNewVersion);

    const QStringList lines = r.out.split(u'\n', Qt::SkipEmptyParts);
    // What the confirmation dialog would show, then the window's progress messages, each once.
    EXPECT_TRUE(lines.contains(QStringLiteral("Servo ID : 3   Sub ID : 3")));
    EXPECT_TRUE(lines.contains(QStringLiteral("Current Version : 0x0102")));
    EXPECT_TRUE(lines.contains(QStringLiteral("New Version : 0x0203")));
    EXPECT_TRUE(lines.contains(QStringLiteral("Image Size : 524 bytes")));
    // The running application is asked for its boot loader at 250 kbps, then the adapter moves to
    // 500 kbps, where erase, transfer and verification take place. The counts in brackets are
    // finished blocks out of three.
    const QStringList steps{
        QStringLiteral("Requesting bootloader at 250 kbps..."),
        QStringLiteral("Switching ZELK to 500 kbps..."),
        QStringLiteral("Erasing application flash..."),
        QStringLiteral("Transferring firmware at FWUP mode... 45%  (1/3)"),
        QStringLiteral("Transferring firmware at FWUP mode... 87%  (2/3)"),
        QStringLiteral("Transferring firmware at FWUP mode... 99%  (3/3)"),
        QStringLiteral("Verifying firmware..."),
        QStringLiteral("Firmware update complete. Waiting for servo reboot..."),
        kSuccess,
    };
    qsizetype at = lines.indexOf(steps.first());
    ASSERT_GE(at, 0) << r.out.toStdString();
    // Comparing one contiguous slice checks order and completeness together: a missing, doubled or
    // foreign line between the steps makes it differ. If the output ends early, mid() returns a
    // shorter list and the comparison fails too.
    EXPECT_EQ(lines.mid(at, steps.size()), steps);
    // The slice cannot show a repetition elsewhere, so the first message is counted over the whole
    // output.
    EXPECT_EQ(lines.count(steps.first()), 1);
    // The restarted servo is read back at its factory address.
    EXPECT_EQ(lines.last(), QStringLiteral("Servo ID 1 Sub ID 1 now reports product 0x0290 / %1, version 0x0203.")
                                .arg(servoModelName(kProduct).value_or(QString())));
    // The identity was read at the chosen address before anything of the update was sent.
    const QList<int> orders = ordersWritten();
    // Stops the test on too few frames, since the index into writtenFrames() below needs a first
    // frame to exist.
    ASSERT_GE(orders.size(), 3);
    EXPECT_EQ(orders.mid(0, 3), (QList<int>{4, 5, 0xA0}));
    // Byte 3 of a frame carries the address.
    EXPECT_EQ(static_cast<std::uint8_t>(bus.writtenFrames()[0][3]), kAddress);
}

TEST_F(FlashCommand, TerminalShowsARedrawnBarAndJsonOnlyTheDocument)
{
    const QString path = writeFile(QStringLiteral("new.hex"), hexText(524, kProduct));
    const QStringList args{path, QStringLiteral("--port"), QStringLiteral("VIRTUAL"), QStringLiteral("--address"),
                           QString::number(kAddress)};
    // The last argument makes the run treat its output as a terminal, which replaces the line per
    // step with a bar redrawn in place.
    const CliRun bar = run(QStringLiteral("flash"), args, &ports, true);
    ASSERT_EQ(bar.code, kExitOk) << bar.err.toStdString();
    // The bar is 30 characters wide and its filled part is rounded down: 1% is 0.3 of a character
    // and draws none, 45% is 13.5 and draws 13, 100% draws 30.
    EXPECT_TRUE(bar.out.contains(QStringLiteral("\r[                              ]   1%  (0/3)  Requesting bootloader at 250 kbps...")))
        << bar.out.toStdString();
    // The carriage return goes back to the start of the line and the escape sequence erases from
    // the cursor to its end, so a short message leaves nothing of a longer one behind.
    EXPECT_TRUE(bar.out.contains(QStringLiteral("\r[#############                 ]  45%  (1/3)  Transferring firmware at FWUP mode...\x1b[K")))
        << bar.out.toStdString();
    EXPECT_TRUE(bar.out.contains(QStringLiteral("\r[##############################] 100%  (3/3)  Firmware update complete.")));
    // One line for the whole bar: the next line starts only after it ends.
    EXPECT_TRUE(bar.out.contains(QStringLiteral("Waiting for servo reboot...\x1b[K\n") + kSuccess + u'\n'));

    // Again, at the factory address the servo restarted at.
    const CliRun json = run(QStringLiteral("flash"),
                         {path, QStringLiteral("--port"), QStringLiteral("VIRTUAL"), QStringLiteral("--json")}, &ports, true);
    // This run is also told it has a terminal: --json has to win over the bar, or the output would
    // not parse as one document.
    ASSERT_EQ(json.code, kExitOk) << json.out.toStdString();
    const QJsonObject doc = json.json();
    EXPECT_EQ(doc.value(QStringLiteral("success")).toBool(), true) << json.out.toStdString();
    EXPECT_EQ(doc.value(QStringLiteral("message")).toString(), kSuccess);
    EXPECT_EQ(doc.value(QStringLiteral("productCode")).toInt(), kProduct);
    EXPECT_EQ(doc.value(QStringLiteral("version")).toInt(), kNewVersion);
    // No --address was given, so this is the command's default, which is also where the servo
    // answers after its parameters were reset.
    EXPECT_EQ(doc.value(QStringLiteral("address")).toInt(), 1);
    EXPECT_EQ(doc.value(QStringLiteral("reportedVersion")).toInt(), kNewVersion);
}

// Failures found before the update starts: nothing of the update goes on the bus.
TEST_F(FlashCommand, RefusedBeforeTheUpdateStarts)
{
    struct Case
    {
        const char *name;
        QString file;
        QString address;
        // Compared as a prefix, so the missing file case can leave open the reason that follows.
        QString message;
        // False where the file itself is rejected, which happens before a frame is written; true
        // where the servo has to be asked first.
        bool touchesBus;
    };
    // The bytes of an Intel HEX record must add up to zero modulo 256. The end record holds 01 and
    // the checksum FF, which makes 0x100; with FE the sum is 0xFF and the record is invalid.
    const QString broken = hexText(524, kProduct).replace(QStringLiteral(":00000001FF"), QStringLiteral(":00000001FE"));
    // tiny.hex has correct checksums (01 + FF = 0x100 in its data record) but places its single
    // byte at address 0, below 0x08004000, so it passes the record check and fails the range
    // check. other.hex is valid in itself, and its mismatch shows once the servo's identity has
    // been read.
    const QList<Case> cases{
        {"broken HEX", writeFile(QStringLiteral("broken.hex"), broken), QStringLiteral("3/3"),
         QStringLiteral("HEX ERROR: HEX record checksum is invalid."), false},
        {"not linked for the servo", writeFile(QStringLiteral("tiny.hex"), QStringLiteral(":0100000000FF\n:00000001FF\n")),
         QStringLiteral("3/3"), QStringLiteral("HEX ERROR: Application must be linked at 0x08004000 and remain below 0x0801A800."), false},
        {"missing file", dir.filePath(QStringLiteral("nowhere.hex")), QStringLiteral("3/3"), QStringLiteral("HEX ERROR: "), false},
        {"other product", writeFile(QStringLiteral("other.hex"), hexText(524, 0x291)), QStringLiteral("3/3"),
         QStringLiteral("Product mismatch. This firmware cannot be written to the connected servo."), true},
        {"no servo there", writeFile(QStringLiteral("new.hex"), hexText(524, kProduct)), QStringLiteral("4/1"),
         QStringLiteral("LOAD TIMEOUT: Version or Product could not be read."), true},
    };
    for (const Case &c : cases) {
        // The bus checks below concern the plain run alone: the log is emptied before it, and they
        // come before the JSON run adds its own frames.
        bus.clearWritten();
        const QStringList args{c.file, QStringLiteral("--port"), QStringLiteral("VIRTUAL"), QStringLiteral("--address"), c.address};
        const CliRun plain = run(QStringLiteral("flash"), args, &ports);
        EXPECT_EQ(plain.code, kExitFailed) << c.name;
        EXPECT_TRUE(plain.err.startsWith(QStringLiteral("zelk-cli flash: ") + c.message)) << c.name << ": " << plain.err.toStdString();
        EXPECT_FALSE(ordersWritten().contains(0xA0)) << c.name;
        EXPECT_EQ(!bus.writtenFrames().isEmpty(), c.touchesBus) << c.name;

        const CliRun json = run(QStringLiteral("flash"), args + QStringList{QStringLiteral("--json")}, &ports);
        EXPECT_EQ(json.code, kExitFailed) << c.name;
        EXPECT_TRUE(json.json().value(QStringLiteral("error")).toString().startsWith(c.message)) << c.name << json.out.toStdString();
    }
    EXPECT_EQ(servo->version(), kOldVersion);
    EXPECT_FALSE(servo->firmware().installedVersion().has_value());
}

TEST_F(FlashCommand, AdapterPulledMidFlashEndsWithTheWindowsMessage)
{
    const QString path = writeFile(QStringLiteral("new.hex"), hexText(0x2000, kProduct));
    // The order is tested first because byte 12 holds a block number in 0xA1 frames, and other
    // frames need not be that long. Numbers start at 0, so 4 is the fifth block.
    QObject::connect(&bus, &VirtualServoBus::frameWritten, &bus, [this](const QByteArray &frame) {
        // Pulled while the fifth block is on its way.
        if (static_cast<std::uint8_t>(frame[4]) == 0xA1 && static_cast<std::uint8_t>(frame[12]) == 4)
            bus.unplug(); // its reply is lost with the adapter
    });
    const CliRun r = run(QStringLiteral("flash"), {path, QStringLiteral("--port"), QStringLiteral("VIRTUAL"), QStringLiteral("--address=3/3")},
                      &ports);
    EXPECT_EQ(r.code, kExitFailed);
    // Progress counts acknowledged blocks. Blocks 0 to 3 were answered; the fifth was written but
    // must not be reported as done.
    EXPECT_TRUE(r.out.contains(QStringLiteral("(4/36)")));
    EXPECT_FALSE(r.out.contains(QStringLiteral("(5/36)")));
    EXPECT_TRUE(r.err.startsWith(QStringLiteral("zelk-cli flash: Firmware update error: "))) << r.err.toStdString();
    EXPECT_FALSE(r.out.contains(kSuccess));
    EXPECT_FALSE(servo->firmware().installedVersion().has_value());
}

// Every way an update can leave the servo waiting in its boot loader: the next `flash` finds it there
// (nothing answers at 250 kbps, its boot loader does at 500 kbps) and restores it without asking.
TEST_F(FlashCommand, TheNextFlashRestoresAServoLeftInItsBootLoader)
{
    struct Case
    {
        const char *name;
        // Sets up a fault before the failing run. Cases that depend on a certain frame do nothing
        // here and act in during instead.
        std::function<void(VirtualServoBus &, VirtualServo &)> arrange;
        // Called with each frame the adapter writes during the failing run.
        std::function<void(VirtualServoBus &, VirtualServo &, const QByteArray &)> during;
        const char *failure;
        // What the user does between the runs: the servo gets its power back, the adapter is plugged in.
        std::function<void(VirtualServoBus &, VirtualServo &)> afterwards;
    };
    // Returns -1 for a frame that is not a block, so a comparison with a block number cannot match
    // it by chance.
    const auto blockNumber = [](const QByteArray &frame) {
        return static_cast<std::uint8_t>(frame[4]) == 0xA1 ? static_cast<int>(static_cast<std::uint8_t>(frame[12])) : -1;
    };
    // Faults are switched off afterwards, since the restoring run would otherwise fail in the same
    // way. In the power cut case 0xA0 alone does not mark the erase, because the application gets
    // a 0xA0 first; the boot loader's state tells them apart. The outage far outlasts the run, so
    // powerCycle() has to end it.
    const Case cases[] = {
        {"refused block", [](auto &, VirtualServo &s) { s.firmware().faults().rejectBlockAt = 2; }, {},
         "Binary block 2 failed: FLASH", [](auto &, VirtualServo &s) { s.firmware().faults() = {}; }},
        {"CRC failure at COMMIT", [](auto &, VirtualServo &s) { s.firmware().faults().corruptFlash = true; }, {},
         "Firmware verification failed: CRC", [](auto &, VirtualServo &s) { s.firmware().faults() = {}; }},
        {"adapter pulled mid-transfer", [](auto &, auto &) {},
         [blockNumber](VirtualServoBus &b, auto &, const QByteArray &f) {
             if (blockNumber(f) == 3)
                 b.unplug();
         },
         "Firmware update error: ", [](VirtualServoBus &b, auto &) { b.plugIn(); }},
        {"power cut during the erase", [](auto &, auto &) {},
         [](VirtualServoBus &b, VirtualServo &s, const QByteArray &f) {
             // The erase REQUEST goes to the boot loader at 500 kbps; its reply never comes.
             if (static_cast<std::uint8_t>(f[4]) == 0xA0 && s.firmware().state() == 1)
                 b.cutPower(kAddress, 1e9);
         },
         "Bootloader erase / REQUEST timeout.", [](auto &, VirtualServo &s) { s.powerCycle(Clock::nowMs()); }},
    };
    const QString path = writeFile(QStringLiteral("new.hex"), hexText(0x1000, kProduct)); // 18 blocks
    const QStringList args{path, QStringLiteral("--port"), QStringLiteral("VIRTUAL"), QStringLiteral("--address"),
                           QStringLiteral("3/3")};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The servo of the previous case ended with the new version installed and its address
        // reset, so the next case needs a fresh one.
        bus.clearServos();
        servo = &bus.addServo(kAddress, kProduct, kOldVersion, true);
        c.arrange(bus, *servo);
        // Stays unconnected in cases without a during hook; disconnecting such an empty handle
        // later does nothing.
        QMetaObject::Connection watch;
        if (c.during)
            watch = QObject::connect(&bus, &VirtualServoBus::frameWritten, &bus,
                                     [&](const QByteArray &frame) { c.during(bus, *servo, frame); });
        const CliRun failed = run(QStringLiteral("flash"), args, &ports);
        // Has to happen before the second run, where the hook would meet the same frames again and
        // break the restore as well.
        QObject::disconnect(watch);
        ASSERT_EQ(failed.code, kExitFailed);
        EXPECT_TRUE(failed.err.startsWith(QStringLiteral("zelk-cli flash: ") + QString::fromUtf8(c.failure)))
            << failed.err.toStdString();
        c.afterwards(bus, *servo);
        // The second half makes sense just for a servo that is really waiting, so the test stops
        // here otherwise.
        ASSERT_TRUE(servo->inBootLoader());

        bus.clearWritten();
        const CliRun restored = run(QStringLiteral("flash"), args, &ports);
        ASSERT_EQ(restored.code, kExitOk) << restored.err.toStdString() << restored.out.toStdString();
        EXPECT_TRUE(restored.out.contains(QStringLiteral(
            "The servo is waiting in its boot loader: restoring it with new.hex without asking. A file for another "
            "product is refused by the servo, which then keeps waiting.")))
            << restored.out.toStdString();
        EXPECT_TRUE(restored.out.contains(QStringLiteral("Current Product : boot loader (product unknown)")));
        EXPECT_TRUE(restored.out.contains(kSuccess));
        EXPECT_EQ(servo->firmware().installedVersion(), kNewVersion);
        EXPECT_FALSE(servo->inBootLoader());
        // Identity at 250 kbps (unanswered), the one query at 500 kbps, the run's own query, the erase:
        // no REQUEST through an application that is not running.
        const QList<int> orders = ordersWritten();
        ASSERT_GE(orders.size(), 5);
        EXPECT_EQ(orders.mid(0, 5), (QList<int>{4, 5, 0xA3, 0xA3, 0xA0}));
        // An update through a running application sends 0xA0 twice, once to enter the boot loader
        // and once for the erase. Here the erase is the one that remains.
        EXPECT_EQ(orders.count(0xA0), 1);
    }
}

TEST_F(FlashCommand, AnotherProductsFileIsRefusedByTheBootLoaderAndTheRightOneRestores)
{
    // Makes the first run fail at its CRC check, which leaves the servo in its boot loader.
    servo->firmware().faults().corruptFlash = true;
    const QString right = writeFile(QStringLiteral("right.hex"), hexText(524, kProduct));
    const QStringList at{QStringLiteral("--port"), QStringLiteral("VIRTUAL"), QStringLiteral("--address"), QStringLiteral("3/3")};
    ASSERT_EQ(run(QStringLiteral("flash"), QStringList{right} + at, &ports).code, kExitFailed);
    servo->firmware().faults() = {};
    ASSERT_TRUE(servo->inBootLoader());

    const QString other = writeFile(QStringLiteral("other.hex"), hexText(524, 0x291));
    // The boot loader does not tell its product, so the command cannot compare it beforehand as it
    // does with a running application. The REQUEST goes out and the boot loader refuses it, hence
    // a different message from the product mismatch in the earlier test.
    const CliRun refused = run(QStringLiteral("flash"), QStringList{other, QStringLiteral("--json")} + at, &ports);
    EXPECT_EQ(refused.code, kExitFailed);
    EXPECT_EQ(refused.json().value(QStringLiteral("error")).toString(),
              QStringLiteral("Bootloader rejected FWUP REQUEST: PRODUCT"));
    // With --json this notice goes to the error stream, so that standard output stays one document
    // that json() can parse.
    EXPECT_TRUE(refused.err.contains(QStringLiteral("restoring it with other.hex without asking"))) << refused.err.toStdString();
    EXPECT_TRUE(servo->inBootLoader()) << "still waiting for the right file";

    const CliRun restored = run(QStringLiteral("flash"), QStringList{right, QStringLiteral("--json")} + at, &ports);
    ASSERT_EQ(restored.code, kExitOk) << restored.out.toStdString();
    EXPECT_TRUE(restored.json().value(QStringLiteral("restoredFromBootLoader")).toBool());
    EXPECT_EQ(servo->firmware().installedVersion(), kNewVersion);
}

TEST_F(FlashCommand, NoServoAtAllEndsInLoadTimeoutAfterOneQueryAtFiveHundred)
{
    bus.clearServos();
    QStringList speeds;
    // The listener appends to a local list, so it has to be removed before that list goes out of
    // scope.
    const int listener = addLogListener([&speeds](const QString &line, qint64) {
        if (line.startsWith(QStringLiteral("SPEED : ")))
            speeds.append(line);
    });
    const QString path = writeFile(QStringLiteral("new.hex"), hexText(524, kProduct));
    const CliRun r = run(QStringLiteral("flash"), {path, QStringLiteral("--port"), QStringLiteral("VIRTUAL")}, &ports);
    removeLogListener(listener);
    EXPECT_EQ(r.code, kExitFailed);
    EXPECT_EQ(r.err, QStringLiteral("zelk-cli flash: LOAD TIMEOUT: Version or Product could not be read.\n"));
    // Two unanswered identity queries, then a single 0xA3 at 500 kbps, and the command gives up
    // without sending a REQUEST.
    EXPECT_EQ(ordersWritten(), (QList<int>{4, 5, 0xA3}));
    // The first entry is the move up for the query, the second the return to bus speed, which has
    // to happen on this failure path as well.
    EXPECT_EQ(speeds, (QStringList{QStringLiteral("SPEED : 500000 baud"), QStringLiteral("SPEED : 250000 baud")}));
}

#if defined(Q_OS_UNIX)
// Ctrl+C or SIGTERM while the update runs: the transfer stops at once, the hub's clean-up puts the
// port back at 250 kbps, and the user learns where the servo was left and how to go on.
TEST_F(FlashCommand, SignalStopsTheTransferAndTellsWhereTheServoWaits)
{
    struct Case
    {
        const char *name;
        int signal;
        int stopAtOrder;  // the signal arrives while this frame is on its way...
        // Set to -1 for the other orders, where the hook does not look at it.
        int stopAtBlock;  // ...with this block number (0xA1 frames only)
        // A run ended by a signal exits with 128 plus the signal number: 128 + 2 = 130 for SIGINT,
        // 128 + 15 = 143 for SIGTERM. Once COMMIT is out, the result of the update counts instead,
        // here 0.
        int status;
        bool inBootLoader;
        bool finishes = false; // too late to stop: the run goes on to its end and says so
    };
    const Case cases[] = {
        {"Ctrl+C in the transfer", SIGINT, 0xA1, 2, 130, true},
        {"SIGTERM in the transfer", SIGTERM, 0xA1, 2, 143, true},
        {"Ctrl+C while the identity is read", SIGINT, 0x04, -1, 130, false},
        // COMMIT is on the wire: the servo decides, and the exit status says what it decided.
        {"Ctrl+C once COMMIT went out", SIGINT, 0xA2, -1, 0, false, true},
    };
    const QString path = writeFile(QStringLiteral("new.hex"), hexText(0x2000, kProduct)); // 36 blocks
    // A null new action makes sigaction() just read the current one. The struct keyword is needed
    // because the function of the same name hides the type.
    struct sigaction before {};
    ::sigaction(SIGINT, nullptr, &before);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bus.clearServos();
        servo = &bus.addServo(kAddress, kProduct, kOldVersion, true);
        bus.clearWritten();

        QStringList speeds;
        const int listener = addLogListener([&speeds](const QString &line, qint64) {
            if (line.startsWith(QStringLiteral("SPEED : ")))
                speeds.append(line);
        });
        // Limits each case to one signal, and shows afterwards that the chosen frame was reached
        // at all.
        bool raised = false;
        // raise() runs the handler before it returns, so the signal lands on the chosen frame
        // instead of depending on timing.
        const auto connection = QObject::connect(&bus, &VirtualServoBus::frameWritten, &bus, [&](const QByteArray &frame) {
            const int order = static_cast<std::uint8_t>(frame[4]);
            if (raised || order != c.stopAtOrder || (order == 0xA1 && static_cast<std::uint8_t>(frame[12]) != c.stopAtBlock))
                return;
            raised = true;
            // Only with a handler in place: the default action would end this test program.
            struct sigaction current {};
            ::sigaction(c.signal, nullptr, &current);
            // An ignored signal would not end the program, but the flash would carry on as if
            // nothing had happened, so it counts as a missing handler too.
            if (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN) {
                ADD_FAILURE() << "no handler for the signal while the flash runs";
                // Makes the run end early without a signal; the plugIn() after the run gives the
                // next case its adapter back.
                bus.unplug();
                return;
            }
            ::raise(c.signal);
        });
        const CliRun r = run(QStringLiteral("flash"),
                             {path, QStringLiteral("--port"), QStringLiteral("VIRTUAL"), QStringLiteral("--address"), QStringLiteral("3/3")},
                             &ports);
        // Both hooks hold references to locals of this iteration, so they must be gone before the
        // ASSERT below can leave the test.
        QObject::disconnect(connection);
        removeLogListener(listener);
        bus.plugIn();

        ASSERT_TRUE(raised);
        EXPECT_EQ(r.code, c.status) << r.err.toStdString();
        if (c.finishes) {
            EXPECT_TRUE(r.err.isEmpty()) << r.err.toStdString();
            EXPECT_TRUE(r.out.contains(QStringLiteral("Firmware update completed successfully."))) << r.out.toStdString();
            EXPECT_EQ(servo->firmware().installedVersion(), std::optional<int>(0x0203));
            EXPECT_FALSE(servo->inBootLoader());
            // The remaining checks describe an interrupted run with the old version still in
            // place.
            continue;
        }
        const QString told =
            c.inBootLoader ? QStringLiteral("zelk-cli flash: Interrupted: the servo is waiting in its boot loader. Running "
                                            "`zelk-cli flash %1 --port VIRTUAL --address 3/3` again resumes the update.\n")
                                 .arg(path)
                           : QStringLiteral("zelk-cli flash: Interrupted before the update started; the servo was not changed.\n");
        // The whole text is compared, so nothing else may appear on the error stream. The
        // suggested command has to repeat the path, port and address of this run.
        EXPECT_EQ(r.err, told);
        EXPECT_EQ(servo->inBootLoader(), c.inBootLoader);
        EXPECT_FALSE(servo->firmware().installedVersion().has_value());
        EXPECT_EQ(servo->version(), kOldVersion);

        // The transfer really stopped: a block or two in flight at most, no commit.
        const QList<int> orders = ordersWritten();
        // When block 2 triggers the signal, blocks 0, 1 and 2 are already written, which makes
        // three frames. The limit of 2 + 3 = 5 leaves room for two more.
        EXPECT_LE(orders.count(0xA1), c.stopAtBlock + 3) << orders.count(0xA1);
        EXPECT_FALSE(orders.contains(0xA2));
        EXPECT_EQ(orders.contains(0xA0), c.inBootLoader);
        // The port went back to the bus speed before it was closed.
        if (c.inBootLoader) {
            // An interruption during the identity query comes before the switch to 500 kbps, so
            // the return is checked in the boot loader cases alone.
            ASSERT_FALSE(speeds.isEmpty());
            EXPECT_TRUE(speeds.contains(QStringLiteral("SPEED : 500000 baud"))) << speeds.join(u',').toStdString();
            EXPECT_EQ(speeds.last(), QStringLiteral("SPEED : 250000 baud")) << speeds.join(u',').toStdString();
        }
    }
    // The signals are handled as before once the command ended.
    struct sigaction after {};
    ::sigaction(SIGINT, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
}
#endif

} // namespace
