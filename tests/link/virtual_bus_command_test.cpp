// `zelk-cli virtual-bus`: serves the default servos on a pseudo-terminal until SIGINT or SIGTERM,
// and refuses what it does not understand.
#include <QtGlobal>

#if defined(Q_OS_UNIX)

#include "servo_cli.h"
#include "sim/pty_slave_client.h"
#include "support/coro_test.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <signal.h>
#include <optional>

using namespace zelk;
using namespace zelk::cli;
using zelk::simtest::SlaveClient;
using zelk::test::eventually;

namespace {

// One request and the exact reply expected for it, shared by the in-process test and the test of
// the whole program.
const QByteArray kGet22At3 = QByteArray::fromHex("210500031600002a");
const QByteArray kReply22At3 = QByteArray::fromHex("22050003162800da");

// Stores the task's result where a test can poll it: an empty optional means still running. The
// pointer must stay valid until the command has ended, since it is written only then.
QCoro::Task<> runInto(QCoro::Task<int> task, std::optional<int> *exitCode)
{
    exitCode->emplace(co_await task);
}

// One run of the command in this process, its output captured.
struct CommandRun
{
    // A QCoro task starts at once and runs to its first suspension, so a command that refuses its
    // arguments may have set exitCode before this constructor returns.
    explicit CommandRun(QStringList args) : running(runInto(runVirtualBus(CommandLine(std::move(args)), nullptr), &exitCode)) {}

    // False means that the command was still running after 10 s. The tests assert on this before
    // they dereference exitCode.
    bool finish() { return eventually([&] { return exitCode.has_value(); }, 10000); }
    // The path the command announced, once it did.
    QString servedPath()
    {
        // The multiline option lets the anchors match at each line, since the output may hold
        // other lines, such as the one about the link. From "Virtual servo bus on /dev/pts/5" the
        // capture is "/dev/pts/5".
        static const QRegularExpression line(QStringLiteral("^Virtual servo bus on (\\S+)$"),
                                             QRegularExpression::MultilineOption);
        QString path;
        eventually([&] {
            const auto match = line.match(output.out);
            path = match.hasMatch() ? match.captured(1) : QString();
            // A command that has ended will announce nothing more, so the wait stops early; the
            // path is then empty and the caller shows the error output.
            return !path.isEmpty() || exitCode.has_value();
        }, 10000);
        return path;
    }

    // The order of these members matters: the command starts while running is initialised, and by
    // then the captured output and the exit code it writes to must exist.
    CapturedOutput output;
    std::optional<int> exitCode;
    QCoro::Task<> running;
};

} // namespace

TEST(VirtualBusCommand, ServesTheDefaultServosUntilASignalAndRemovesItsLink)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Both rounds use the same link path, so the second also depends on the first having cleaned
    // up.
    for (const int stopSignal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(stopSignal);
        const QString link = dir.filePath(QStringLiteral("servos"));
        CommandRun run({QStringLiteral("--pty"), QStringLiteral("--link"), link});
        const QString path = run.servedPath();
        ASSERT_FALSE(path.isEmpty()) << run.output.err.toStdString();
        EXPECT_TRUE(path.startsWith(QLatin1String("/dev/")));
        EXPECT_TRUE(run.output.out.contains(QStringLiteral("Link %1 -> %2").arg(link, path)));
        EXPECT_EQ(QFileInfo(link).symLinkTarget(), path);

        {
            // Opened through the link and not the announced path, which proves that the link is
            // usable. The block closes the client before the signal is sent.
            SlaveClient client(link);
            ASSERT_TRUE(client.isOpen());
            // The speed reaches the bus within a poll or with the first bytes; resend until answered.
            ASSERT_TRUE(eventually([&] {
                client.send(kGet22At3);
                return client.waitForFrames(1);
            }, 10000));
            // Resending may bring several replies, so only the first is compared.
            EXPECT_EQ(client.frames.front(), kReply22At3);
        }

        EXPECT_FALSE(run.exitCode.has_value()) << "serves until told to stop";
        // The command runs in this very process, so the signal goes to the test program itself. It
        // survives only because the command handles the signal; the default action would end the
        // whole test run.
        ASSERT_EQ(::raise(stopSignal), 0);
        ASSERT_TRUE(run.finish());
        EXPECT_EQ(*run.exitCode, kExitOk);
        EXPECT_FALSE(QFileInfo(link).isSymLink()) << "the link goes on exit";
    }
}

TEST(VirtualBusCommand, JsonNamesTheTerminal)
{
    CommandRun run({QStringLiteral("--pty"), QStringLiteral("--json")});
    // A newline marks the document as written out; an early exit also ends the wait, and the path
    // check below then fails with the output shown.
    ASSERT_TRUE(eventually([&] { return run.output.out.contains(u'\n') || run.exitCode; }, 10000));
    // fromJson accepts one document and nothing after it, so a stray plain-text line in the output
    // would leave the object, and with it the path, empty.
    const QJsonObject document = QJsonDocument::fromJson(run.output.out.toUtf8()).object();
    const QString path = document.value(QStringLiteral("pty")).toString();
    EXPECT_TRUE(path.startsWith(QLatin1String("/dev/"))) << run.output.out.toStdString();
    EXPECT_FALSE(document.contains(QStringLiteral("link")));
    ASSERT_EQ(::raise(SIGTERM), 0);
    ASSERT_TRUE(run.finish());
    EXPECT_EQ(*run.exitCode, kExitOk);
}

TEST(VirtualBusCommand, RefusesWhatItDoesNotUnderstand)
{
    // One refused command line: its arguments, the exit code, and a fragment the error text must
    // contain so that the user can tell which argument was at fault.
    struct Case
    {
        QStringList args;
        int exitCode;
        const char *errorHas;
    };
    const Case cases[] = {
        {{}, kExitUsage, "--pty is required"},
        {{QStringLiteral("--link"), QStringLiteral("/tmp/x")}, kExitUsage, "--pty is required"},
        {{QStringLiteral("--pty"), QStringLiteral("extra")}, kExitUsage, "takes no arguments"},
        {{QStringLiteral("--pty"), QStringLiteral("--servos"), QStringLiteral("many")}, kExitUsage, "many"},
        {{QStringLiteral("--pty"), QStringLiteral("--baud"), QStringLiteral("9600")}, kExitUsage, "--baud"},
        {{QStringLiteral("--pty"), QStringLiteral("--link")}, kExitUsage, "--link"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.join(u' ').toStdString());
        CommandRun run(c.args);
        // No signal is sent here: a refused command has to end by itself.
        ASSERT_TRUE(run.finish());
        EXPECT_EQ(*run.exitCode, c.exitCode);
        EXPECT_TRUE(run.output.err.contains(QLatin1String(c.errorHas))) << run.output.err.toStdString();
        EXPECT_TRUE(run.output.err.contains(QLatin1String("Usage: zelk-cli virtual-bus"))) << "usage follows";
        // Errors and usage go to the error stream only, so a script that reads the path from
        // standard output gets nothing.
        EXPECT_TRUE(run.output.out.isEmpty());
    }

    // Help that was asked for is a success and goes to standard output, unlike the usage text
    // after an error.
    CommandRun help({QStringLiteral("--help")});
    ASSERT_TRUE(help.finish());
    EXPECT_EQ(*help.exitCode, kExitOk);
    EXPECT_TRUE(help.output.out.startsWith(QLatin1String("Usage: zelk-cli virtual-bus --pty")));
}

TEST(VirtualBusCommand, AFileWhereTheLinkShouldGoIsLeftAlone)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("notes.txt"));
    {
        // The block closes the file, so its content is on disk before the command meets it.
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("mine");
    }
    CommandRun run({QStringLiteral("--pty"), QStringLiteral("--link"), path});
    ASSERT_TRUE(run.finish());
    // The arguments are well formed, so this is a failure at run time and not a usage error.
    EXPECT_EQ(*run.exitCode, kExitFailed);
    EXPECT_TRUE(run.output.err.contains(path)) << run.output.err.toStdString();
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("mine"));
}

// The whole program: zelk-cli loads the command's module, prints the path through a pipe at once, and
// ends cleanly on either signal.
TEST(VirtualBusCommand, ZelkCliServesUntilSignalled)
{
    for (const int stopSignal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(stopSignal);
        QProcess process;
        process.start(QStringLiteral(ZELK_CLI_PATH), {QStringLiteral("virtual-bus"), QStringLiteral("--pty")});
        ASSERT_TRUE(process.waitForStarted(10000)) << process.errorString().toStdString();
        QByteArray out;
        // The newline is part of the pattern because a pipe may deliver the line in pieces:
        // without it, "/dev/pts/1" could be taken from a half-received "/dev/pts/12".
        static const QRegularExpression line(QStringLiteral("^Virtual servo bus on (\\S+)\n"));
        QString path;
        ASSERT_TRUE(eventually([&] {
            // Each read returns only what is new, so the pieces are collected and the whole text
            // is matched again.
            out += process.readAllStandardOutput();
            path = line.match(QString::fromUtf8(out)).captured(1);
            return !path.isEmpty() || process.state() == QProcess::NotRunning;
        }, 20000));
        ASSERT_FALSE(path.isEmpty()) << out.toStdString() << process.readAllStandardError().toStdString();
        {
            SlaveClient client(path);
            ASSERT_TRUE(client.isOpen());
            ASSERT_TRUE(eventually([&] {
                client.send(kGet22At3);
                return client.waitForFrames(1);
            }, 10000));
            EXPECT_EQ(client.frames.front(), kReply22At3);
        }
        // Here the command is a child process, so the signal is addressed to its process ID and
        // does not touch the test program.
        ASSERT_EQ(::kill(static_cast<pid_t>(process.processId()), stopSignal), 0);
        ASSERT_TRUE(process.waitForFinished(10000));
        // QProcess reports a process ended by an unhandled signal as CrashExit, so this tells a
        // handled signal from a fatal one.
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit) << "the signal is handled, not fatal";
        EXPECT_EQ(process.exitCode(), kExitOk) << process.readAllStandardError().toStdString();
    }
}

#endif
