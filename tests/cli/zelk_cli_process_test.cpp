// The built zelk-cli as a user runs it: the module is found and loaded, exit codes and --help.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

struct Outcome
{
    int code = -1;
    QString out;
    QString err;
};

Outcome runCli(const QStringList &args)
{
    QProcess process;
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
    for (const char *command : {"ports", "scan", "get", "set", "backup", "restore", "diff", "flash", "virtual-bus"})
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

} // namespace
