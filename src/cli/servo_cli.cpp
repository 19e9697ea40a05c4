// The frame every servo command of zelk-cli shares: its command line, its output (plain text or one
// JSON document), the connection through the hub, and the `ports` command.
#include "servo_cli.h"

#include "hub/home_page_state.h"
#include "link/network_serial_port.h"
#include "link/serial_port.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>

#if defined(_WIN32)
#include <io.h>
// The C runtime on Windows has these two functions under names with a leading underscore; the
// macros let isTerminal() use one spelling on every platform.
#define ZELK_ISATTY(fd) _isatty(fd)
#define ZELK_FILENO(f) _fileno(f)
#else
#include <unistd.h>
#define ZELK_ISATTY(fd) isatty(fd)
#define ZELK_FILENO(f) fileno(f)
#endif

namespace zelk::cli {

using namespace std::chrono_literals;

namespace {

// A network port that neither connects nor fails within this long is given up.
constexpr auto kPortReadyTimeout = 10s;

// Where output goes while a CapturedOutput exists; null means the real streams. It does not own
// the object, whose constructor sets it and whose destructor clears it.
CapturedOutput *g_capture = nullptr;

// Lets callers pass "port" as well as "--port".
QString optionName(const QString &name)
{
    return name.startsWith(QLatin1String("--")) ? name : QStringLiteral("--") + name;
}

// A bare "--" ends the options: what follows is positional even when it starts with a dash.
bool isEndMarker(const QString &arg) { return arg == QLatin1String("--"); }

// "-5" and "-0.5" are values; "-x" and "--x" are options.
bool looksLikeOption(const QString &arg)
{
    // A single "-" is too short to be an option and counts as an ordinary word.
    if (arg.size() < 2 || !arg.startsWith(u'-') || isEndMarker(arg))
        return false;
    if (arg.startsWith(QLatin1String("--")))
        return true;
    // Only the character after the dash is checked, so "-.5" and "-5abc" are values too; whether
    // they are valid numbers is left to the code that parses them.
    return !arg[1].isDigit() && arg[1] != u'.';
}

// All output of ServoCli ends here, so a capture sees everything in the order it was written, with
// the two streams kept apart.
void emitText(bool toStderr, const QString &text)
{
    if (g_capture) {
        (toStderr ? g_capture->err : g_capture->out) += text;
        return;
    }
    std::FILE *to = toStderr ? stderr : stdout;
    std::fputs(text.toUtf8().constData(), to);
    // Progress must show while the command runs, also through a pipe.
    std::fflush(to);
}

} // namespace

// ---- CommandLine ----

CommandLine::CommandLine(QStringList args) : _args(std::move(args)) {}

// The last occurrence wins: "--port A --port B" gives B. Both are removed from the list, so the
// first does not turn up later as an unknown option.
std::optional<QString> CommandLine::takeOption(const QString &name)
{
    const QStringList values = takeOptions(name);
    if (values.isEmpty())
        return std::nullopt;
    return values.last();
}

QStringList CommandLine::takeOptions(const QString &name)
{
    const QString option = optionName(name);
    const QString withValue = option + u'=';
    QStringList values;
    // The index moves only past arguments that stay. A removal shifts the next argument into
    // position i, and stepping on as well would skip it.
    for (qsizetype i = 0; i < _args.size() && !isEndMarker(_args[i]);) {
        const QString arg = _args[i];
        if (arg.startsWith(withValue)) {
            _args.removeAt(i);
            const QString value = arg.mid(withValue.size());
            if (value.isEmpty()) {
                // Only the first mistake is kept, as usageError() reports one. The faulty option
                // is still removed, so it is not reported as unknown as well.
                if (_error.isEmpty())
                    _error = option + QStringLiteral(" needs a value");
            } else {
                values.append(value);
            }
            continue;
        }
        if (arg == option) {
            // A following word that starts with "--" is left alone as the next option: in "--port
            // --json" the port lacks its value and --json still counts. A single dash is accepted,
            // so "--value -5" works.
            const bool hasValue = i + 1 < _args.size() && !_args[i + 1].startsWith(QLatin1String("--"))
                                  && !_args[i + 1].isEmpty();
            if (hasValue) {
                values.append(_args[i + 1]);
                _args.remove(i, 2);
            } else {
                if (_error.isEmpty())
                    _error = option + QStringLiteral(" needs a value");
                _args.removeAt(i);
            }
            continue;
        }
        ++i;
    }
    return values;
}

// Removes every occurrence, so a repeated flag does no harm. Like takeOptions() it stops at the
// end marker.
bool CommandLine::takeFlag(const QString &name)
{
    const QString option = optionName(name);
    // -h is the one short form, the one everybody types.
    const QString shortForm = option == QLatin1String("--help") ? QStringLiteral("-h") : QString();
    bool found = false;
    for (qsizetype i = 0; i < _args.size() && !isEndMarker(_args[i]);) {
        const QString &arg = _args[i];
        if (arg == option || (!shortForm.isEmpty() && arg == shortForm)) {
            found = true;
            _args.removeAt(i);
            continue;
        }
        if (arg.startsWith(option + u'=')) {
            if (_error.isEmpty())
                _error = option + QStringLiteral(" takes no value");
            // The flag counts as given despite the mistake. With "--json=1" the usage error is
            // therefore still printed as JSON.
            found = true;
            _args.removeAt(i);
            continue;
        }
        ++i;
    }
    return found;
}

// Takes the first argument only if it is a plain word. Otherwise it returns an empty string and
// leaves the list as it was.
QString CommandLine::takeLeadingWord()
{
    if (_args.isEmpty() || looksLikeOption(_args.first()) || isEndMarker(_args.first()))
        return {};
    return _args.takeFirst();
}

// Meaningful only after the options have been taken, since the value of an option still in the
// list looks like a positional word. Only the first "--" is dropped; a second one is returned as
// an argument.
QStringList CommandLine::positional() const
{
    QStringList left;
    bool afterMarker = false;
    for (const QString &arg : _args) {
        if (!afterMarker && isEndMarker(arg)) {
            afterMarker = true;
            continue;
        }
        if (afterMarker || !looksLikeOption(arg))
            left.append(arg);
    }
    return left;
}

// Call this after the last take call: every option still in the list then counts as unknown. An
// error noted while taking comes first. Of "--speed=3" only "--speed" is named.
QString CommandLine::usageError() const
{
    if (!_error.isEmpty())
        return _error;
    for (const QString &arg : _args) {
        if (isEndMarker(arg))
            break;
        if (looksLikeOption(arg))
            return QStringLiteral("unknown option ") + arg.section(u'=', 0, 0);
    }
    return {};
}

// ---- output ----

CapturedOutput::CapturedOutput(bool terminal) : terminal(terminal) { g_capture = this; }

// Clears the pointer only if it still refers to this object, so the end of an older capture does
// not switch off a newer one.
CapturedOutput::~CapturedOutput()
{
    if (g_capture == this)
        g_capture = nullptr;
}

// ---- ServoCli ----

ServoCli::ServoCli(QString command, QString usage, bool json, SerialPortProvider *ports)
    : _command(std::move(command)), _usage(std::move(usage)), _json(json), _ports(ports)
{
}

// Closes the connection however the command ended, so the commands need no disconnect on their
// many early returns.
ServoCli::~ServoCli()
{
    if (_hub && _hub->isConnected())
        _hub->_disconnect();
}

void ServoCli::print(const QString &line) const { emitText(false, line + u'\n'); }

void ServoCli::write(const QString &text) const { emitText(false, text); }

bool ServoCli::isTerminal() const
{
    // A capture answers with its own flag, which makes the progress output reachable without a
    // real terminal.
    if (g_capture)
        return g_capture->terminal;
    return ZELK_ISATTY(ZELK_FILENO(stdout)) != 0;
}

// The compact form has no line breaks, so one document is exactly one line.
void ServoCli::printJson(const QJsonObject &document) const
{
    emitText(false, QString::fromUtf8(QJsonDocument(document).toJson(QJsonDocument::Compact)) + u'\n');
}

// Returns the status so that a command can report and leave in one statement. In JSON mode the
// message goes to standard output as the document, so call it at most once and not after
// printJson(). Both texts are passed to one arg() call, which leaves a "%1" inside the message as
// it is.
int ServoCli::fail(const QString &message) const
{
    if (_json)
        printJson(QJsonObject{{QStringLiteral("error"), message}});
    else
        emitText(true, QStringLiteral("zelk-cli %1: %2\n").arg(_command, message));
    return kExitFailed;
}

// Goes to standard error in both modes and does not affect the exit status.
void ServoCli::note(const QString &message) const
{
    emitText(true, QStringLiteral("zelk-cli %1: %2\n").arg(_command, message));
}

int ServoCli::usageError(const QString &message) const
{
    // Even a usage error keeps the promise of one JSON document on standard output.
    if (_json)
        printJson(QJsonObject{{QStringLiteral("error"), message}});
    emitText(true, QStringLiteral("zelk-cli %1: %2\n\n").arg(_command, message) + _usage);
    return kExitUsage;
}

// Returns a hub that is ready for use, or nullptr. The hub stays the property of this ServoCli and
// is valid until the next connect() or the destructor, so callers must not delete it.
QCoro::Task<HomePageState *> ServoCli::connect(const QString &portName)
{
    // An earlier connection is closed before its hub is replaced, so connecting to the same port
    // again does not find it still held.
    if (_hub && _hub->isConnected())
        _hub->_disconnect();
    _hub = std::make_unique<HomePageState>(_ports);
    HomePageState *hub = _hub.get();
    const QString cannotOpen = QStringLiteral("Cannot open port %1.").arg(portName);
    if (!hub->_connectToPort(portName)) {
        // The hub keeps no failed port; a second try tells the user why.
        QString reason;
        bool denied = hub->lastConnectionDenied();
        // Opens the port directly just to learn the reason. Without a provider there is nothing to
        // ask and the general message is used.
        if (auto probe = _ports ? _ports->createPort(portName) : nullptr) {
            // The second try may succeed, for example when another program has just let go of the
            // port. It is closed at once, and the message then carries no reason.
            if (probe->open()) {
                probe->close();
            } else {
                reason = probe->errorString();
                // A denial seen in either of the two tries is enough to add the advice about
                // permissions.
                denied = denied || probe->openDenied();
            }
        }
        QString message = reason.isEmpty() ? cannotOpen : QStringLiteral("Cannot open port %1: %2").arg(portName, reason);
        if (denied)
            message += QLatin1Char('\n') + openDeniedAdvice(portName, false);
        fail(message);
        co_return nullptr;
    }
    // A network port reports why it could not connect through readFailed, then ends.
    auto why = std::make_shared<QString>();
    SerialPort *port = hub->port();
    // Connected before the wait, because a failure signalled during it would otherwise be missed.
    // The first message is kept as the cause; later ones may only be its consequences. With hub as
    // context the connection ends when the hub does.
    const auto failed = QObject::connect(port, &SerialPort::readFailed, hub, [why](const QString &message) {
        if (why->isEmpty())
            *why = message;
    });
    QPointer<HomePageState> self(hub);
    const bool ready = co_await waitUntilPortReady(port, kPortReadyTimeout);
    if (!self) {
        co_return nullptr;
    }
    // Reached only while the hub exists. The slot has done its work, and later read failures
    // concern the command that is running.
    QObject::disconnect(failed);
    if (!ready) {
        // The reason is looked for in three places: the signalled message, the port's own error
        // text, then the general sentence. The port is fetched from the hub again because it may
        // have been dropped during the wait.
        QString message = *why;
        if (message.isEmpty() && hub->port())
            message = hub->port()->errorString();
        fail(message.isEmpty() ? cannotOpen : message);
        co_return nullptr;
    }
    co_return hub;
}

// ---- addresses ----

std::optional<int> parseAddressArgument(const QString &text)
{
    const QString trimmed = text.trimmed();
    // Reads one decimal or 0x number: "0x1F" gives 31. toInt() would accept a leading sign, so it
    // is refused separately; empty text fails as well.
    const auto number = [](const QString &part) -> std::optional<int> {
        bool ok = false;
        const int value = part.startsWith(QLatin1String("0x"), Qt::CaseInsensitive) ? part.mid(2).toInt(&ok, 16)
                                                                                   : part.toInt(&ok, 10);
        if (!ok || part.isEmpty() || part.startsWith(u'+') || part.startsWith(u'-'))
            return std::nullopt;
        return value;
    };
    const qsizetype slash = trimmed.indexOf(u'/');
    // Without a slash the number is the address byte itself, and the whole range 1-255 is allowed,
    // including bytes the ID/SUB form cannot express, such as 51.
    if (slash < 0) {
        const auto address = number(trimmed);
        if (!address || *address < 1 || *address > 255)
            return std::nullopt;
        return *address;
    }
    const auto id = number(trimmed.left(slash));
    const auto subId = number(trimmed.mid(slash + 1));
    if (!id || !subId || *id < 1 || *id > 50 || *subId < 1 || *subId > 4)
        return std::nullopt;
    // The Sub ID less one fills the two upper bits and the ID the six lower ones: 1/2 gives 64 + 1
    // = 65, and the largest pair, 50/4, gives 192 + 50 = 242. The range check above keeps the ID
    // from spilling into the upper bits.
    return ((*subId - 1) << 6) | *id;
}

// ---- ports ----

namespace {
const char kPortsUsage[] =
    "Usage: zelk-cli ports [--json]\n"
    "List the ports the programmer's window would offer, one per line: the machine's serial ports,\n"
    "then VIRTUAL (simulated servos). A port this user may not open is followed by a tab and\n"
    "\"(no permission)\". With --json: {\"ports\": [NAME, ...], \"noPermission\": [NAME, ...]}.\n";
} // namespace

QCoro::Task<int> runPorts(CommandLine args, SerialPortProvider *ports)
{
    const bool help = args.takeFlag(QStringLiteral("help"));
    const bool json = args.takeFlag(QStringLiteral("json"));
    ServoCli cli(QStringLiteral("ports"), QString::fromLatin1(kPortsUsage), json, ports);
    if (help) {
        cli.write(QString::fromLatin1(kPortsUsage));
        co_return kExitOk;
    }
    if (const QString error = args.usageError(); !error.isEmpty())
        co_return cli.usageError(error);
    if (!args.positional().isEmpty())
        co_return cli.usageError(QStringLiteral("ports takes no arguments"));
    // Without a provider the list is empty, so the loop below never runs and ports is not
    // dereferenced.
    const QStringList names = ports ? ports->availablePorts() : QStringList{};
    QStringList denied;
    for (const QString &name : names) {
        if (!ports->mayOpen(name))
            denied.append(name);
    }
    if (json) {
        // "ports" holds every name, also the ones that may not be opened; "noPermission" is a
        // subset of it.
        cli.printJson(QJsonObject{{QStringLiteral("ports"), QJsonArray::fromStringList(names)},
                                  {QStringLiteral("noPermission"), QJsonArray::fromStringList(denied)}});
    } else {
        for (const QString &name : names)
            cli.print(denied.contains(name) ? name + QStringLiteral("\t(no permission)") : name);
        // The advice goes to standard error, so a script reading the port list line by line does
        // not take it for a name.
        if (!denied.isEmpty())
            cli.note(QStringLiteral("Add your user to the dialout group and log in again to open the ports marked (no permission)."));
    }
    co_return kExitOk;
}

} // namespace zelk::cli

// ---- dispatch ----

namespace zelk::cli {

namespace {
// Strings and arguments are taken by value because a coroutine outlives the call expression;
// references to the caller's temporaries could dangle after the first suspension. Only bus and
// virtual-bus are given the bench.
QCoro::Task<int> dispatch(QString command, CommandLine args, SerialPortProvider *ports, VirtualServoBus *bench)
{
    if (command == u"ports")
        co_return co_await runPorts(std::move(args), ports);
    if (command == u"scan")
        co_return co_await runScan(std::move(args), ports);
    if (command == u"get")
        co_return co_await runGet(std::move(args), ports);
    if (command == u"set")
        co_return co_await runSet(std::move(args), ports);
    if (command == u"backup")
        co_return co_await runBackup(std::move(args), ports);
    if (command == u"restore")
        co_return co_await runRestore(std::move(args), ports);
    if (command == u"diff")
        co_return co_await runDiff(std::move(args), ports);
    if (command == u"flash")
        co_return co_await runFlash(std::move(args), ports);
    if (command == u"set-id")
        co_return co_await runSetId(std::move(args), ports);
    if (command == u"bus")
        co_return co_await runBus(std::move(args), ports, bench);
    if (command == u"virtual-bus")
        co_return co_await runVirtualBus(std::move(args), bench);
    // No ServoCli exists for an unknown command, so the text is written directly and --json has no
    // effect on it.
    emitText(true, QStringLiteral("zelk-cli: unknown command '%1'\n").arg(command));
    co_return kExitUsage;
}
} // namespace

QCoro::Task<int> runServoCommand(QString command, CommandLine args, SerialPortProvider *ports, VirtualServoBus *bench)
{
    try {
        // The co_await has to stand inside the try block, because an exception from a command is
        // rethrown at this point. command is copied and not moved, as the handler below still
        // needs it for its message.
        co_return co_await dispatch(command, std::move(args), ports, bench);
    } catch (const std::exception &e) {
        // The commands report their own failures; this is the last guard.
        emitText(true, QStringLiteral("zelk-cli %1: %2\n").arg(command, QString::fromUtf8(e.what())));
        co_return kExitFailed;
    }
}

} // namespace zelk::cli
