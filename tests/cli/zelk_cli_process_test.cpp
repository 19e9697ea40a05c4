// The built zelk-cli as a user runs it: the module is found and loaded, exit codes and --help.
#include "sim/demo_firmware_server.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdint>

#if defined(Q_OS_UNIX)
#include <signal.h>
#include <sys/types.h>
#endif

namespace {

struct Outcome
{
    int code = -1;
    QString out;
    QString err;
};

// Every run gets a cache folder of its own unless it is given one: VIRTUAL keeps its servos there
// between runs, and a test must neither read nor leave one in the user's home.
Outcome runCli(const QStringList &args, const QString &cacheHome = {})
{
    QTemporaryDir ownCache;
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), cacheHome.isEmpty() ? ownCache.path() : cacheHome);
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(ZELK_CLI_PATH), args);
    Outcome outcome;
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
        return outcome;
    }
    outcome.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    outcome.out = QString::fromUtf8(process.readAllStandardOutput());
    outcome.err = QString::fromUtf8(process.readAllStandardError());
    return outcome;
}

TEST(ZelkCliProcess, HelpListsTheServoCommandsAndEachExplainsItself)
{
    const Outcome help = runCli({QStringLiteral("--help")});
    ASSERT_EQ(help.code, 0);
    for (const char *command : {"ports", "scan", "get", "set", "backup", "restore", "diff", "flash", "bus", "virtual-bus"})
        EXPECT_TRUE(help.out.contains(QStringLiteral("\n  %1 ").arg(QLatin1String(command)))) << command;

    const Outcome scanHelp = runCli({QStringLiteral("scan"), QStringLiteral("--help")});
    EXPECT_EQ(scanHelp.code, 0);
    EXPECT_TRUE(scanHelp.out.startsWith(QStringLiteral("Usage: zelk-cli scan"))) << scanHelp.err.toStdString();
}

TEST(ZelkCliProcess, ExitCodes)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString missing = dir.filePath(QStringLiteral("missing.hex"));
    struct Case
    {
        QStringList args;
        int code;
    };
    const QList<Case> cases{
        {{QStringLiteral("scan")}, 2},
        {{QStringLiteral("flash"), missing, QStringLiteral("--port"), QStringLiteral("VIRTUAL"), QStringLiteral("--bogus")}, 2},
        {{QStringLiteral("flash"), missing, QStringLiteral("--port"), QStringLiteral("VIRTUAL")}, 1},
        {{QStringLiteral("scan"), QStringLiteral("--port"), QStringLiteral("no-such-port")}, 1},
        {{QStringLiteral("ports")}, 0},
    };
    for (const Case &c : cases) {
        const Outcome o = runCli(c.args);
        EXPECT_EQ(o.code, c.code) << c.args.join(u' ').toStdString() << "\n" << o.err.toStdString();
    }
}

// The same scan a user runs on a machine without an adapter, at real speed.
TEST(ZelkCliProcess, ScanOfTheVirtualBusIsOneJsonDocument)
{
    const Outcome o = runCli({QStringLiteral("scan"), QStringLiteral("--port"), QStringLiteral("VIRTUAL"), QStringLiteral("--json")});
    ASSERT_EQ(o.code, 0) << o.err.toStdString();
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(o.out.toUtf8(), &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << o.out.toStdString();
    const QJsonArray servos = document.object().value(QStringLiteral("servos")).toArray();
    ASSERT_EQ(servos.size(), 3);
    EXPECT_EQ(servos[0].toObject().value(QStringLiteral("address")).toInt(), 0x01);
    EXPECT_EQ(servos[1].toObject().value(QStringLiteral("address")).toInt(), 0x41);
    EXPECT_EQ(servos[2].toObject().value(QStringLiteral("address")).toInt(), 0x03);
    // The frame log stays off standard output; --log sends it to standard error.
    EXPECT_FALSE(o.err.contains(QStringLiteral("GET : ")));
    const Outcome logged = runCli({QStringLiteral("scan"), QStringLiteral("--port"), QStringLiteral("VIRTUAL"),
                                   QStringLiteral("--json"), QStringLiteral("--log")});
    EXPECT_EQ(logged.code, 0);
    EXPECT_EQ(logged.out, o.out);
    EXPECT_TRUE(logged.err.contains(QStringLiteral("GET : 21 05 00 01 05 00 00"))) << logged.err.left(300).toStdString();
}

// Behind a virtual adapter that holds replies back like an FTDI chip at its default latency timer,
// the scan still finds every servo.
TEST(ZelkCliProcess, ScanBehindAnAdapterWithALatencyTimer)
{
    const Outcome o = runCli({QStringLiteral("scan"), QStringLiteral("--port"), QStringLiteral("VIRTUAL"),
                              QStringLiteral("--virtual-adapter-latency"), QStringLiteral("16:4"), QStringLiteral("--json")});
    ASSERT_EQ(o.code, 0) << o.err.toStdString();
    EXPECT_EQ(QJsonDocument::fromJson(o.out.toUtf8()).object().value(QStringLiteral("servos")).toArray().size(), 3)
        << o.out.toStdString();
    const Outcome wrong = runCli({QStringLiteral("scan"), QStringLiteral("--port"), QStringLiteral("VIRTUAL"),
                                  QStringLiteral("--virtual-adapter-latency"), QStringLiteral("16:x")});
    EXPECT_EQ(wrong.code, 2);
    EXPECT_TRUE(wrong.err.contains(QStringLiteral("--virtual-adapter-latency"))) << wrong.err.toStdString();
}

// The walk-through of the README on VIRTUAL: the bench keeps its servos from one run to the next, so
// a change shows in diff, a restore takes it back and a flash leaves the new version behind.
TEST(ZelkCliProcess, VirtualBenchKeepsItsServosBetweenRuns)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString cache = dir.filePath(QStringLiteral("cache"));
    const QString profile = dir.filePath(QStringLiteral("servo.json"));
    const QString firmware = dir.filePath(QStringLiteral("new.hex"));
    const QStringList at{QStringLiteral("--port"), QStringLiteral("VIRTUAL"), QStringLiteral("--address"), QStringLiteral("1/2")};
    const auto run = [&](QStringList args, int expectedCode = 0) {
        const Outcome o = runCli(args, cache);
        EXPECT_EQ(o.code, expectedCode) << args.join(u' ').toStdString() << "\n" << o.err.toStdString();
        return o.out;
    };

    run(QStringList{QStringLiteral("backup"), profile} + at);
    run(QStringList{QStringLiteral("set"), QStringLiteral("holding-gain"), QStringLiteral("12")} + at);
    EXPECT_EQ(run(QStringList{QStringLiteral("get"), QStringLiteral("holding-gain")} + at).trimmed(), QStringLiteral("12"));
    const QString changed = run(QStringList{QStringLiteral("diff"), profile} + at, 1); // 1: different
    EXPECT_TRUE(changed.contains(QStringLiteral("HOLDING GAIN"))) << changed.toStdString();
    run(QStringList{QStringLiteral("restore"), profile} + at);
    EXPECT_TRUE(run(QStringList{QStringLiteral("diff"), profile} + at).contains(QStringLiteral("No differences.")));

    run({QStringLiteral("virtual-bus"), QStringLiteral("--write-firmware"), firmware});
    run({QStringLiteral("flash"), firmware, QStringLiteral("--port"), QStringLiteral("VIRTUAL"), QStringLiteral("--address"),
         QStringLiteral("1/1")});
    const QJsonArray servos = QJsonDocument::fromJson(run({QStringLiteral("scan"), QStringLiteral("--port"),
                                                           QStringLiteral("VIRTUAL"), QStringLiteral("--json")})
                                                          .toUtf8())
                                  .object()
                                  .value(QStringLiteral("servos"))
                                  .toArray();
    ASSERT_EQ(servos.size(), 3);
    EXPECT_EQ(servos[0].toObject().value(QStringLiteral("version")).toInt(), 0x0103);
    EXPECT_EQ(servos[1].toObject().value(QStringLiteral("version")).toInt(), 0x0102);

    // Another cache folder is another bench: the default servos again.
    EXPECT_EQ(runCli(QStringList{QStringLiteral("get"), QStringLiteral("holding-gain")} + at).out.trimmed(), QStringLiteral("40"));
}

// The README's walk-through of a servo replaced, word for word: servos plugged in and out of the
// VIRTUAL bench stay that way for the next command, and the replaced servo makes the bus what the
// bus file says.
TEST(ZelkCliProcess, ReplaceWalkThroughOnTheVirtualBench)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString cache = dir.filePath(QStringLiteral("cache"));
    const auto run = [&](const QString &line, int expectedCode = 0) {
        QStringList args = line.split(u' ');
        args.removeFirst(); // zelk-cli
        const Outcome o = runCli(args, cache);
        EXPECT_EQ(o.code, expectedCode) << line.toStdString() << "\n" << o.err.toStdString() << o.out.toStdString();
        return o.out;
    };
    // bus.json stands in the current folder of the README; here it is the test's folder.
    const QString busFile = dir.filePath(QStringLiteral("bus.json"));
    run(QStringLiteral("zelk-cli set-id 2/1 --port VIRTUAL --address 1/1"));
    run(QStringLiteral("zelk-cli bus backup %1 --port VIRTUAL").arg(busFile));
    EXPECT_EQ(run(QStringLiteral("zelk-cli virtual-bus --unplug 2/1")),
              QStringLiteral("Unplugged the servo at ID 2 / Sub ID 1 from the VIRTUAL bench.\n"));
    EXPECT_EQ(run(QStringLiteral("zelk-cli virtual-bus --plug-new ZHV_290")),
              QStringLiteral("Plugged a new 0x290 (ZHV_290) into the VIRTUAL bench at ID 1 / Sub ID 1 (factory settings).\n"));
    const QString missing = run(QStringLiteral("zelk-cli bus diff %1 --port VIRTUAL").arg(busFile), 1);
    EXPECT_TRUE(missing.contains(QStringLiteral("ID 1 / Sub ID 1   On the bus, not in the file"))) << missing.toStdString();
    EXPECT_TRUE(missing.contains(QStringLiteral("ID 2 / Sub ID 1   In the file, not on the bus"))) << missing.toStdString();
    EXPECT_EQ(run(QStringLiteral("zelk-cli bus replace %1 --as 2/1 --port VIRTUAL").arg(busFile)),
              QStringLiteral("The new servo answers at ID 2 / Sub ID 1 with the file's settings.\n"));
    EXPECT_TRUE(run(QStringLiteral("zelk-cli bus diff %1 --port VIRTUAL").arg(busFile)).endsWith(QStringLiteral("No differences.\n")));
}

#if defined(Q_OS_UNIX)
// Ctrl+C (or SIGTERM) during a flash on VIRTUAL, as a user at a terminal does it: the program stops
// the transfer, says where the servo waits and how to go on, and ends with the shell's status for
// the signal. The frame log shows that no block went out after the stop, and no commit.
TEST(ZelkCliProcess, FlashInterruptedDuringTheTransferTellsHowToResume)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // A large image (about 400 blocks), so that the transfer is still running when the signal lands.
    const QString firmware = dir.filePath(QStringLiteral("big.hex"));
    {
        QFile file(firmware);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(zelk::DemoFirmwareServer::firmwareHex(0x290, 0x0103, 90 * 1024).toLatin1());
    }
    struct Case
    {
        int signal;
        int status;
    };
    for (const Case &c : {Case{SIGINT, 130}, Case{SIGTERM, 143}}) {
        SCOPED_TRACE(c.signal);
        QTemporaryDir cache;
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_CACHE_HOME"), cache.path());
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral(ZELK_CLI_PATH), {QStringLiteral("flash"), firmware, QStringLiteral("--port"),
                                                      QStringLiteral("VIRTUAL"), QStringLiteral("--address"),
                                                      QStringLiteral("1/1"), QStringLiteral("--log")});
        ASSERT_TRUE(process.waitForStarted(10000));
        QByteArray out;
        while (!out.contains("Transferring firmware at FWUP mode... ") && process.waitForReadyRead(30000))
            out += process.readAllStandardOutput();
        ASSERT_TRUE(out.contains("Transferring firmware at FWUP mode... ")) << out.toStdString();
        ASSERT_EQ(::kill(static_cast<pid_t>(process.processId()), c.signal), 0);
        ASSERT_TRUE(process.waitForFinished(30000));
        out += process.readAllStandardOutput();
        const QString err = QString::fromUtf8(process.readAllStandardError());

        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process.exitCode(), c.status) << err.right(600).toStdString();
        const QString interrupted = QStringLiteral("zelk-cli flash: Interrupted: the servo is waiting in its boot loader. "
                                                   "Running `zelk-cli flash %1 --port VIRTUAL --address 1/1` again "
                                                   "resumes the update.\n")
                                        .arg(firmware);
        EXPECT_TRUE(err.endsWith(interrupted)) << err.right(600).toStdString();
        EXPECT_FALSE(out.contains("Verifying firmware...")) << "the transfer ran to its end";

        // The frame log (on standard error with --log): the blocks stopped long before the last one.
        int blocks = 0;
        bool committed = false;
        for (const QString &line : err.split(u'\n')) {
            if (!line.startsWith(QStringLiteral("SET : ")))
                continue;
            const QByteArray frame = QByteArray::fromHex(line.mid(6).toLatin1());
            if (frame.size() > 4 && static_cast<std::uint8_t>(frame[4]) == 0xA1)
                ++blocks;
            if (frame.size() > 4 && static_cast<std::uint8_t>(frame[4]) == 0xA2)
                committed = true;
        }
        EXPECT_GT(blocks, 0);
        EXPECT_LT(blocks, 300);
        EXPECT_FALSE(committed);

        // The bench keeps the servo waiting in its boot loader; the next flash finds it there and
        // restores it without asking.
        const Outcome again = runCli({QStringLiteral("flash"), firmware, QStringLiteral("--port"), QStringLiteral("VIRTUAL"),
                                      QStringLiteral("--address"), QStringLiteral("1/1")},
                                     cache.path());
        EXPECT_EQ(again.code, 0) << again.err.toStdString();
        EXPECT_TRUE(again.out.contains(QStringLiteral("The servo is waiting in its boot loader: restoring it with big.hex")))
            << again.out.left(600).toStdString();
        EXPECT_TRUE(again.out.contains(QStringLiteral("now reports product 0x0290"))) << again.out.right(300).toStdString();
    }
}
#endif

} // namespace
