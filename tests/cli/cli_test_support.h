#pragma once

#include "log.h"
#include "servo_cli.h"
#include "support/coro_test.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace zelk::clitest {

// What one in-process run of a command gave.
struct CliRun
{
    int code = -1;
    QString out;
    QString err;

    // The one JSON document a --json run must print, or an empty object when out is not exactly that.
    QJsonObject json() const
    {
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(out.toUtf8(), &error);
        if (error.error != QJsonParseError::NoError || !document.isObject() || !out.endsWith(u'\n')
            || out.count(u'\n') != 1)
            return {};
        return document.object();
    }
};

// Runs "zelk-cli COMMAND ARGS..." through the dispatcher on the given ports, capturing its output.
inline CliRun run(const QString &command, const QStringList &args, SerialPortProvider *ports, bool terminal = false)
{
    cli::CapturedOutput capture(terminal);
    CliRun result;
    // One event loop until the command ends, as zelk-cli runs it (polling would slow the bus's timers).
    result.code = QCoro::waitFor(cli::runServoCommand(command, cli::CommandLine(args), ports));
    result.out = capture.out;
    result.err = capture.err;
    return result;
}

// The frame log is not what these tests look at.
struct QuietLog
{
    QuietLog() { setLogSink([](const QString &) {}); }
    ~QuietLog() { setLogSink({}); }
};

} // namespace zelk::clitest
