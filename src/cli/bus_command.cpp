// `zelk-cli bus backup|diff|restore|replace`: the whole bus as one thing, through the same jobs as
// the Servos window.
#include "servo_cli.h"

#include "hub/bus_jobs.h"
#include "hub/home_page_state.h"
#include "profile/bus_file.h"
#include "protocol/address.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>

namespace zelk::cli {

namespace {

// Printed whole for --help and handed to ServoCli as the usage text of the four actions run here.
// runBus turns it into a QString with fromLatin1, so it has to stay within Latin-1.
const char kBusUsage[] =
    "Usage: zelk-cli bus backup FILE --port NAME [--json]\n"
    "       zelk-cli bus diff FILE --port NAME [--json]\n"
    "       zelk-cli bus restore FILE --port NAME [--only ID/SUB ...] [--json]\n"
    "       zelk-cli bus replace FILE --as ID/SUB --port NAME [--force] [--json]\n"
    "       zelk-cli bus flash HEX... --port NAME [--only ID/SUB ...] [--all] [--resume] [--json]\n"
    "The whole bus as one thing. A bus file (JSON) holds when and through which port it was taken and,\n"
    "for every servo the full-bus scan finds, its address, ID / Sub ID, product, model, firmware\n"
    "version and the same settings profile backup writes. A bus file is checked whole before anything\n"
    "is sent.\n"
    "\n"
    "  backup FILE     scan the bus, read every servo and write the bus file (an existing FILE is kept\n"
    "                  when anything fails)\n"
    "  diff FILE       read the bus and list each servo: same, differs (with the values), in the file\n"
    "                  but not on the bus, on the bus but not in the file, or another product at that\n"
    "                  address. Exit status as diff's: 0 all the same, 1 different, 2 trouble\n"
    "  restore FILE    write the file's servos back (every value, read back, each save group once);\n"
    "                  a servo of another product at the address is skipped and listed\n"
    "    --only ID/SUB   only this servo (repeat for more); default every servo in the file\n"
    "  replace FILE    give a new servo (factory settings, at ID 1 / Sub ID 1) the settings and the\n"
    "                  address of the file's servo at --as, then check it against the file. Refused\n"
    "                  before anything is written when a servo still answers at --as, when not\n"
    "                  exactly one servo answers at 1/1, or when the new servo is another product\n"
    "    --as ID/SUB     the servo being replaced\n"
    "    --force         go ahead with a new servo of another product\n"
    "  flash HEX...    update every servo of the products of the HEX files, each with its settings kept\n"
    "                  and a journal to continue a cut with --resume (zelk-cli bus flash --help)\n"
    "\n"
    "  --port NAME     a serial port, VIRTUAL, or rfc2217://HOST:PORT / tcp://HOST:PORT\n"
    "  --json          print one JSON document (with \"error\" when something failed)\n"
    "Exit status 0 when everything matched or was written, 1 when anything failed, 2 on a usage error\n"
    "(diff: 0 same, 1 different, 2 trouble).\n";

QString lostMessage() { return QStringLiteral("The connection was lost."); }

// The ID/SUB form the user types after --as, for putting an address back into a suggested command:
// address 0x42 is ID 2 / Sub ID 2 and gives "2/2".
QString idArgument(int address) { return QStringLiteral("%1/%2").arg(servoIdOf(address)).arg(subIdOf(address)); }

// The common start of each per-servo JSON object: the callers insert their own keys into what this
// returns, so the address is spelled the same way in the output of every action here.
QJsonObject addressJson(int address)
{
    return QJsonObject{{QStringLiteral("address"), address},
                       {QStringLiteral("id"), servoIdOf(address)},
                       {QStringLiteral("subId"), subIdOf(address)}};
}

// Four hex digits at least: 258 becomes "102", is padded to "0102" and ends as "0x0102". The
// prefix is joined on after toUpper so that its x stays small. The JSON output carries the plain
// number instead.
QString versionText(int version) { return QStringLiteral("0x") + QString::number(version, 16).toUpper().rightJustified(4, u'0'); }

// An empty list gives an empty array, not a missing key, so a reader of the JSON can go through
// "differences" without testing for it first.
QJsonArray differencesJson(const QList<ProfileDifference> &differences)
{
    QJsonArray list;
    for (const ProfileDifference &d : differences)
        list.append(QJsonObject{{QStringLiteral("order"), d.order},
                                {QStringLiteral("name"), d.name},
                                {QStringLiteral("file"), d.profileValue},
                                {QStringLiteral("servo"), d.servoValue}});
    return list;
}

// Progress on a terminal only: a redirected output stays the result alone.
BusProgress terminalProgress(const ServoCli &cli)
{
    // With --json there is no progress even on a terminal, so the document stands alone. The empty
    // function returned here is passed on to the bus job as it is.
    if (!cli.isTerminal() || cli.json())
        return {};
    // Holds cli by reference, so the ServoCli must outlive the job that calls this. It does: it
    // lives in runBus, which awaits the action to its end.
    return [&cli](int done, int total, const QString &what) {
        // A total of 0 gives 0 % instead of a division by zero, and a count past the total stays
        // at 100. The division drops the rest: 7 of 9 is 77 %.
        const int percent = total > 0 ? std::clamp(done * 100 / total, 0, 100) : 0;
        // The carriage return draws each step over the one before. The spaces at the end cover
        // what a slightly longer line left behind, as when 100 % is followed by 0 % of the next
        // stage.
        cli.write(QStringLiteral("\r%1 %2 %   ").arg(what).arg(percent));
    };
}

// Clears the progress line, so it has to run after the job and before the first result or error is
// printed; otherwise that text would start on top of the last percentage.
void endProgress(const ServoCli &cli)
{
    // The same condition as in terminalProgress: the escape sequence goes out only where progress
    // may have been drawn, never into a redirected output or a JSON document.
    if (cli.isTerminal() && !cli.json())
        cli.write(QStringLiteral("\r\x1b[K"));
}

struct BusInvocation
{
    QString file;
    QString port;
};

// Returns the exit code to end with, or nullopt once *out is filled. Callers test whether there is
// a code, not its value. An action with options of its own takes them out of args before calling
// this, because the check for usage errors and the reading of the positional arguments both happen
// here.
std::optional<int> takeBusInvocation(CommandLine &args, const ServoCli &cli, BusInvocation *out)
{
    const auto port = args.takeOption(QStringLiteral("port"));
    // Asked after --port has been taken and before its absence is reported, so a mistake in the
    // arguments is named ahead of a missing port.
    if (const QString error = args.usageError(); !error.isEmpty())
        return cli.usageError(error);
    if (!port)
        return cli.usageError(QStringLiteral("--port is required"));
    const QStringList positional = args.positional();
    if (positional.isEmpty())
        return cli.usageError(QStringLiteral("give the bus FILE"));
    if (positional.size() > 1)
        return cli.usageError(QStringLiteral("unexpected argument ") + positional.at(1));
    out->file = positional.first();
    out->port = *port;
    return std::nullopt;
}

// Reads the whole bus first and touches the file only at the end, so a failed connection, a failed
// read or an empty bus leaves an existing file as it was. The arguments come by value because a
// coroutine's reference parameters may dangle after it suspends; cli may be a reference since
// runBus keeps it alive.
QCoro::Task<int> busBackup(CommandLine args, ServoCli &cli)
{
    BusInvocation in;
    if (const auto code = takeBusInvocation(args, cli, &in))
        co_return *code;
    HomePageState *hub = co_await cli.connect(in.port);
    if (!hub)
        co_return kExitFailed;
    // The hub can be destroyed while the read is suspended. The raw pointer would then dangle,
    // while the QPointer turns null, so self is what gets tested after the co_await.
    QPointer<HomePageState> self(hub);
    const BusProgress progress = terminalProgress(cli);
    const BusReadResult read = co_await readWholeBus(hub, BusUse::BusBackup, progress);
    endProgress(cli);
    if (!self)
        co_return cli.fail(lostMessage());
    if (!read.file)
        co_return cli.fail(read.error);
    // A scan that finds nobody counts as a failure: writing it would replace a good backup with a
    // file of no servos.
    if (read.file->servos.isEmpty())
        co_return cli.fail(QStringLiteral("No servo answered on %1; nothing was written.").arg(in.port));
    try {
        saveBusFile(*read.file, in.file);
    } catch (const ProfileError &e) {
        co_return cli.fail(e.message());
    }
    if (cli.json()) {
        QJsonArray servos;
        for (const BusFileServo &servo : read.file->servos) {
            QJsonObject o = addressJson(servo.address);
            o.insert(QStringLiteral("productCode"), servo.productCode);
            // An unknown model becomes JSON null, so the key is there for each servo and an empty
            // name is not mistaken for a real one.
            o.insert(QStringLiteral("model"), servo.model.isEmpty() ? QJsonValue() : QJsonValue(servo.model));
            o.insert(QStringLiteral("version"), servo.version);
            // Just the number of parameters; their values are in the bus file.
            o.insert(QStringLiteral("parameters"), int(servo.profile.parameters.size()));
            servos.append(o);
        }
        cli.printJson(QJsonObject{{QStringLiteral("file"), in.file}, {QStringLiteral("servos"), servos}});
        co_return kExitOk;
    }
    for (const BusFileServo &servo : read.file->servos)
        cli.print(QStringLiteral("%1  %2  version %3  %4 parameters")
                      .arg(busServoText(servo.address), -16)
                      .arg(productText(servo.productCode), -18)
                      .arg(versionText(servo.version))
                      .arg(servo.profile.parameters.size()));
    cli.print(QStringLiteral("Saved %1 servos to %2.").arg(read.file->servos.size()).arg(in.file));
    co_return kExitOk;
}

// Exit status 1 means "different" here, so a failure must not end with it. The failure paths
// therefore call cli.fail for its message alone, drop what it returns and end with kTrouble.
QCoro::Task<int> busDiff(CommandLine args, ServoCli &cli)
{
    constexpr int kSame = 0;
    constexpr int kDifferent = 1;
    constexpr int kTrouble = 2;
    BusInvocation in;
    if (const auto code = takeBusInvocation(args, cli, &in))
        co_return *code;
    // Loaded before connecting, so an unreadable file ends the command without the port being
    // opened.
    BusFile file;
    try {
        file = loadBusFile(in.file);
    } catch (const ProfileError &e) {
        cli.fail(e.message());
        co_return kTrouble;
    }
    HomePageState *hub = co_await cli.connect(in.port);
    if (!hub)
        co_return kTrouble;
    QPointer<HomePageState> self(hub);
    const BusProgress progress = terminalProgress(cli);
    const BusReadResult read = co_await readWholeBus(hub, BusUse::BusCompare, progress);
    endProgress(cli);
    if (!self) {
        cli.fail(lostMessage());
        co_return kTrouble;
    }
    if (!read.file) {
        cli.fail(read.error);
        co_return kTrouble;
    }
    const QList<BusComparisonRow> rows = compareBus(file, *read.file);
    // Same only when each row is Same: a servo found on one side alone, or another product at its
    // address, makes the result different even with no value to list. No rows at all also counts
    // as the same.
    const bool same = std::all_of(rows.begin(), rows.end(),
                                  [](const BusComparisonRow &r) { return r.state == BusComparisonRow::State::Same; });
    if (cli.json()) {
        QJsonArray list;
        for (const BusComparisonRow &row : rows) {
            QJsonObject o = addressJson(row.address);
            o.insert(QStringLiteral("state"), busComparisonStateName(row.state));
            // A row has a file side, a bus side or both. The keys of a side that is not there are
            // left out, which tells a servo missing from the file from one missing on the bus.
            if (row.file) {
                o.insert(QStringLiteral("fileProductCode"), row.file->productCode);
                o.insert(QStringLiteral("fileVersion"), row.file->version);
            }
            if (row.bus) {
                o.insert(QStringLiteral("busProductCode"), row.bus->productCode);
                o.insert(QStringLiteral("busVersion"), row.bus->version);
            }
            o.insert(QStringLiteral("differences"), differencesJson(row.differences));
            list.append(o);
        }
        cli.printJson(QJsonObject{{QStringLiteral("servos"), list}});
        co_return same ? kSame : kDifferent;
    }
    for (const BusComparisonRow &row : rows) {
        QString line = QStringLiteral("%1  %2").arg(busServoText(row.address), -16).arg(busComparisonStateText(row.state, false));
        // Both sides are read without a test here, so a row in this state must come from
        // compareBus with file and bus both set.
        if (row.state == BusComparisonRow::State::OtherProduct)
            line += QStringLiteral(": file %1, bus %2").arg(productText(row.file->productCode), productText(row.bus->productCode));
        cli.print(line);
        for (const ProfileDifference &d : row.differences)
            cli.print(QStringLiteral("    %1 file %2 servo %3").arg(d.name, -22).arg(d.profileValue, -12).arg(d.servoValue));
    }
    if (same)
        cli.print(QStringLiteral("No differences."));
    co_return same ? kSame : kDifferent;
}

// Settles everything that can be settled without the bus first: the arguments, then the file, then
// whether the file has each wanted servo. Only then does it connect and let writeBusBack do the
// writing. The outcomes are finally weighed against the list of wanted addresses, not just against
// each other.
QCoro::Task<int> busRestore(CommandLine args, ServoCli &cli)
{
    // Taken out ahead of takeBusInvocation, which checks the arguments for errors and reads the
    // positional ones.
    const QStringList only = args.takeOptions(QStringLiteral("only"));
    BusInvocation in;
    if (const auto code = takeBusInvocation(args, cli, &in))
        co_return *code;
    QList<int> addresses;
    for (const QString &text : only) {
        const auto address = parseAddressArgument(text);
        if (!address)
            co_return cli.usageError(QStringLiteral("--only needs ID/SUB (ID 1-50, Sub ID 1-4) or an address byte, not ") + text);
        addresses << *address;
    }
    // The whole file is checked before the port is opened: a broken file sends nothing.
    BusFile file;
    try {
        file = loadBusFile(in.file);
    } catch (const ProfileError &e) {
        co_return cli.fail(e.message());
    }
    // One address missing from the file stops the whole command. With servos 2/1 and 3/1 in the
    // file, asking for 2/1 and 2/2 writes nothing, not even 2/1.
    for (const int address : std::as_const(addresses)) {
        if (!file.servoAt(address))
            co_return cli.fail(QStringLiteral("%1 has no servo at %2.").arg(in.file, busServoText(address)));
    }
    // Empty means no --only was given. From here on the list holds every servo that should be
    // written, and its size is what the report is measured against.
    if (addresses.isEmpty()) {
        for (const BusFileServo &servo : std::as_const(file.servos))
            addresses << servo.address;
    }
    HomePageState *hub = co_await cli.connect(in.port);
    if (!hub)
        co_return kExitFailed;
    QPointer<HomePageState> self(hub);
    const BusProgress progress = terminalProgress(cli);
    const BusWriteReport report = co_await writeBusBack(hub, file, addresses, progress);
    endProgress(cli);
    if (!self)
        co_return cli.fail(lostMessage());
    // A refusal concerns the job as a whole, so it is reported alone, in place of a list of
    // servos.
    if (!report.refused.isEmpty())
        co_return cli.fail(report.refused);
    // Counts the servos that were reported but not written whole. Those the job never got to have
    // no outcome and are not in this number.
    int failed = 0;
    for (const BusWriteOutcome &o : report.servos)
        failed += o.ok() ? 0 : 1;
    if (cli.json()) {
        QJsonArray list;
        for (const BusWriteOutcome &o : report.servos) {
            QJsonObject item = addressJson(o.address);
            item.insert(QStringLiteral("written"), o.ok());
            if (!o.skipped.isEmpty())
                item.insert(QStringLiteral("skipped"), o.skipped);
            item.insert(QStringLiteral("otherProduct"), o.otherProduct);
            item.insert(QStringLiteral("restored"), QJsonArray::fromStringList(o.report.restored));
            item.insert(QStringLiteral("unsaved"), QJsonArray::fromStringList(o.report.unsaved));
            item.insert(QStringLiteral("failures"), QJsonArray::fromStringList(o.report.failures));
            list.append(item);
        }
        // The error adds the servos without an outcome to the failed ones. With 5 addresses, 4
        // outcomes and 1 of them failed, it says 2 of 5.
        QJsonObject document{{QStringLiteral("servos"), list}};
        if (!report.ok())
            document.insert(QStringLiteral("error"), QStringLiteral("%1 of %2 servos were not written whole.")
                                                         .arg(failed + int(addresses.size() - report.servos.size()))
                                                         .arg(addresses.size()));
        cli.printJson(document);
        // Both tests are needed: a run cut short may hold good outcomes only, and the smaller
        // number of outcomes is then the one sign that servos were left out.
        co_return report.ok() && report.servos.size() == addresses.size() ? kExitOk : kExitFailed;
    }
    for (const BusWriteOutcome &o : report.servos) {
        if (!o.skipped.isEmpty()) {
            cli.print(QStringLiteral("%1  skipped: %2").arg(busServoText(o.address), -16).arg(o.skipped));
            continue;
        }
        cli.print(QStringLiteral("%1  restored %2 parameters%3")
                      .arg(busServoText(o.address), -16)
                      .arg(o.report.restored.size())
                      .arg(o.report.failures.isEmpty() ? QString()
                                                       : QStringLiteral(", %1 failed").arg(o.report.failures.size())));
        for (const QString &failure : o.report.failures)
            cli.print(QStringLiteral("    ") + failure);
    }
    // The shortfall is tested first, so a cut run names the lost connection as the reason: 5
    // addresses with 3 outcomes reports 2 servos not written. Just one of the two messages is
    // printed.
    if (report.servos.size() < addresses.size())
        cli.fail(QStringLiteral("The connection was lost; %1 servos were not written.").arg(addresses.size() - report.servos.size()));
    else if (!report.ok())
        cli.fail(QStringLiteral("%1 of %2 servos were not written whole.").arg(failed).arg(addresses.size()));
    co_return report.ok() && report.servos.size() == addresses.size() ? kExitOk : kExitFailed;
}

// As in busRestore, the arguments and the file are checked before the port is opened. replaceServo
// does the work and asks back through confirm when the products differ; the answer is fixed
// beforehand by --force, so the command never waits for input.
QCoro::Task<int> busReplace(CommandLine args, ServoCli &cli)
{
    const auto as = args.takeOption(QStringLiteral("as"));
    const bool force = args.takeFlag(QStringLiteral("force"));
    BusInvocation in;
    if (const auto code = takeBusInvocation(args, cli, &in))
        co_return *code;
    if (!as)
        co_return cli.usageError(QStringLiteral("--as ID/SUB is required: the servo being replaced"));
    const auto target = parseAddressArgument(*as);
    if (!target)
        co_return cli.usageError(QStringLiteral("--as needs ID/SUB (ID 1-50, Sub ID 1-4) or an address byte, not ") + *as);
    BusFile file;
    try {
        file = loadBusFile(in.file);
    } catch (const ProfileError &e) {
        co_return cli.fail(e.message());
    }
    if (!file.servoAt(*target))
        co_return cli.fail(QStringLiteral("%1 has no servo at %2.").arg(in.file, busServoText(*target)));
    HomePageState *hub = co_await cli.connect(in.port);
    if (!hub)
        co_return kExitFailed;
    QPointer<HomePageState> self(hub);
    // Filled by confirm while replaceServo runs and read after it. Both live in this coroutine's
    // frame, so the reference the lambda holds stays valid across the suspensions.
    QString mismatch;
    // This lambda is itself a coroutine and reaches its captures through the closure object, so it
    // is kept in a named local that outlasts the co_await below.
    const ConfirmOtherProduct confirm = [force, &mismatch](int fileProduct, int servoProduct) -> QCoro::Task<bool> {
        mismatch = QStringLiteral("The new servo is %1, the file's servo was %2.")
                       .arg(productText(servoProduct), productText(fileProduct));
        co_return force;
    };
    const BusProgress progress = terminalProgress(cli);
    const ReplaceResult result = co_await replaceServo(hub, file, *target, confirm, progress);
    endProgress(cli);
    if (!self)
        co_return cli.fail(lostMessage());
    if (!result.ok) {
        QString message = result.message;
        // Cancelled stands for confirm having answered no. The job's message is replaced by the
        // two products and the command to repeat, such as "zelk-cli bus replace bus.json --as 2/2
        // --port VIRTUAL --force".
        if (result.cancelled)
            message = mismatch + QStringLiteral(" Nothing was written; use --force to replace it anyway:\n")
                      + QStringLiteral("zelk-cli bus replace %1 --as %2 --port %3 --force")
                            .arg(in.file, idArgument(*target), in.port);
        if (cli.json()) {
            QJsonObject document = addressJson(*target);
            document.insert(QStringLiteral("error"), message);
            document.insert(QStringLiteral("differences"), differencesJson(result.differences));
            cli.printJson(document);
            co_return kExitFailed;
        }
        for (const ProfileDifference &d : result.differences)
            cli.print(QStringLiteral("    %1 file %2 servo %3").arg(d.name, -22).arg(d.profileValue, -12).arg(d.servoValue));
        co_return cli.fail(message);
    }
    if (cli.json()) {
        QJsonObject document = addressJson(*target);
        document.insert(QStringLiteral("message"), result.message);
        cli.printJson(document);
    } else {
        // Reached with a text only when --force carried the replacement past a differing product;
        // the note keeps that visible beside the success message.
        if (!mismatch.isEmpty())
            cli.note(mismatch);
        cli.print(result.message);
    }
    co_return kExitOk;
}

} // namespace

// Takes the two flags every action shares, then the action word, and leaves the rest of the
// arguments to the action. The actions are awaited here instead of having their tasks handed on,
// because they hold a reference to the local cli. flash branches off before that object is made
// and gets both flags itself.
QCoro::Task<int> runBus(CommandLine args, SerialPortProvider *ports, VirtualServoBus *bench)
{
    const bool help = args.takeFlag(QStringLiteral("help"));
    const bool json = args.takeFlag(QStringLiteral("json"));
    const QString action = args.takeLeadingWord();
    Q_UNUSED(bench)
    if (action == u"flash")
        co_return co_await runBusFlash(std::move(args), ports, help, json);
    const QString usage = QString::fromLatin1(kBusUsage);
    // The action becomes part of the command name, "bus diff" for instance, or plain "bus" when
    // none was given.
    ServoCli cli(action.isEmpty() ? QStringLiteral("bus") : QStringLiteral("bus ") + action, usage, json, ports);
    // Comes before the test for a missing action, so "zelk-cli bus --help" prints the usage and
    // ends with success.
    if (help) {
        cli.write(usage);
        co_return kExitOk;
    }
    if (action.isEmpty())
        co_return cli.usageError(QStringLiteral("give the action first: backup, diff, restore, replace or flash"));
    if (action == u"backup")
        co_return co_await busBackup(std::move(args), cli);
    if (action == u"diff")
        co_return co_await busDiff(std::move(args), cli);
    if (action == u"restore")
        co_return co_await busRestore(std::move(args), cli);
    if (action == u"replace")
        co_return co_await busReplace(std::move(args), cli);
    co_return cli.usageError(QStringLiteral("unknown action %1 (backup, diff, restore, replace or flash)").arg(action));
}

} // namespace zelk::cli
