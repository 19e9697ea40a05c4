#pragma once
// The commands of zelk-cli that talk to a bus (ports, scan, get, set, backup, restore, diff, flash,
// virtual-bus). They live in a module with Qt and the hub, loaded only when one of them runs, and go
// through the same hub operations as the window.

#include <QCoroTask>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace zelk {
class HomePageState;
class SerialPortProvider;
class VirtualServoBus;
} // namespace zelk

namespace zelk::cli {

// The same exit codes as every zelk-cli command.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1; // a bus, file or server failure
inline constexpr int kExitUsage = 2;

// The arguments after a command's name. Options may stand anywhere; what is left is positional.
class CommandLine
{
public:
    explicit CommandLine(QStringList args);

    // Removes "--name VALUE" or "--name=VALUE" (every occurrence; the last one wins). None when
    // absent; a name without its value is recorded as a usage error.
    std::optional<QString> takeOption(const QString &name);
    // Every value of a repeatable option, removed.
    QStringList takeOptions(const QString &name);
    // Removes "--name"; true when it was there.
    bool takeFlag(const QString &name);
    // Removes the first argument when it is no option (a command's action: "bus diff ..."); empty
    // otherwise.
    QString takeLeadingWord();
    // What is left. An unknown "--option" left over is a usage error.
    QStringList positional() const;
    // The first usage error met so far ("--port needs a value", "unknown option --x"), empty when none.
    QString usageError() const;

private:
    QStringList _args;
    QString _error;
};

// One run of a servo command: its name, the output form and the bus.
class ServoCli
{
public:
    // command: the command's name for messages ("scan"); usage: its --help text.
    ServoCli(QString command, QString usage, bool json, SerialPortProvider *ports);
    ~ServoCli();

    const QString &command() const { return _command; }
    bool json() const { return _json; }

    // Plain text on standard output (also used while --json for nothing but progress on a terminal).
    void print(const QString &line) const;
    // Text on standard output as it is, without a line end (a progress bar redrawn with "\r").
    void write(const QString &text) const;
    // Standard output is a terminal: progress may be redrawn in place.
    bool isTerminal() const;
    // --json: the one document on standard output.
    void printJson(const QJsonObject &document) const;
    // A failure of the command: "zelk-cli COMMAND: message" on standard error, or {"error": message}
    // on standard output with --json. Returns kExitFailed.
    int fail(const QString &message) const;
    // A remark beside the result: "zelk-cli COMMAND: message" on standard error, in both modes.
    void note(const QString &message) const;
    // A usage error: the message and the command's usage on standard error. Returns kExitUsage.
    int usageError(const QString &message) const;

    // Opens the port (a machine port, VIRTUAL or a network address), connects the hub at the bus
    // speed and waits until the port can carry frames. Null after reporting the failure with fail().
    QCoro::Task<HomePageState *> connect(const QString &portName);

private:
    QString _command;
    QString _usage;
    bool _json;
    SerialPortProvider *_ports;
    std::unique_ptr<HomePageState> _hub;
};

// Tests: while one exists, everything the commands write goes into its two texts instead of the
// standard streams, and terminal says whether standard output counts as a terminal.
class CapturedOutput
{
public:
    explicit CapturedOutput(bool terminal = false);
    ~CapturedOutput();
    CapturedOutput(const CapturedOutput &) = delete;
    CapturedOutput &operator=(const CapturedOutput &) = delete;

    QString out;
    QString err;
    bool terminal;
};

// A servo address from --address: "N" (the address byte, 1..255) or "ID/SUB" (ID 1..50, Sub ID
// 1..4). None for anything else.
std::optional<int> parseAddressArgument(const QString &text);

// The commands; args are the arguments after the command's name. Each handles its own --help.
QCoro::Task<int> runPorts(CommandLine args, SerialPortProvider *ports);
QCoro::Task<int> runScan(CommandLine args, SerialPortProvider *ports);
QCoro::Task<int> runGet(CommandLine args, SerialPortProvider *ports);
QCoro::Task<int> runSet(CommandLine args, SerialPortProvider *ports);
QCoro::Task<int> runBackup(CommandLine args, SerialPortProvider *ports);
QCoro::Task<int> runRestore(CommandLine args, SerialPortProvider *ports);
QCoro::Task<int> runDiff(CommandLine args, SerialPortProvider *ports);
QCoro::Task<int> runFlash(CommandLine args, SerialPortProvider *ports);
QCoro::Task<int> runSetId(CommandLine args, SerialPortProvider *ports);
// `bus backup|diff|restore|replace|flash`. bench: the servos VIRTUAL serves (null without one).
QCoro::Task<int> runBus(CommandLine args, SerialPortProvider *ports, VirtualServoBus *bench);
// `bus flash`, with --help and --json already taken.
QCoro::Task<int> runBusFlash(CommandLine args, SerialPortProvider *ports, bool help, bool json);
// Serves the virtual servos on a pseudo-terminal until interrupted; --unplug and --plug-new change
// bench, the servos VIRTUAL serves to the other commands (null: not available).
QCoro::Task<int> runVirtualBus(CommandLine args, VirtualServoBus *bench);

// Runs the named command; kExitUsage for a name that is none of them. Nothing escapes as an exception.
// bench: the servos behind VIRTUAL, for the commands that change them.
QCoro::Task<int> runServoCommand(QString command, CommandLine args, SerialPortProvider *ports,
                                 VirtualServoBus *bench = nullptr);

} // namespace zelk::cli
