// `zelk-cli bus flash`: every servo the HEX files apply to, updated in turn with its settings kept,
// through the same journal the window keeps, so a cut is continued with --resume.
#include "servo_cli.h"

#include "hub/home_page_state.h"
#include "hub/whole_bus_update.h"
#include "profile/bus_file.h"
#include "protocol/address.h"
#include "shell_word.h"
#include "stop_signals.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>

#include <algorithm>

namespace zelk::cli {

namespace {

// The same text answers --help and is handed to ServoCli for usage errors. It is decoded as
// Latin-1 below, so it has to stay within that character set.
const char kBusFlashUsage[] =
    "Usage: zelk-cli bus flash HEX... --port NAME [--only ID/SUB ...] [--all] [--json]\n"
    "       zelk-cli bus flash --resume --port NAME [--json]\n"
    "Update every servo of the products the Intel HEX files are for, one after the other, each with its\n"
    "settings kept: saved to a file, the firmware written, the settings written back and the servo's ID\n"
    "and Sub ID set last. A servo at ID 1 / Sub ID 1 that is not being updated is moved to a free\n"
    "address first and moved back at the end, so no update meets a second servo there.\n"
    "A journal in the user's data folder records each step before it is taken: after a cut (adapter\n"
    "pulled, power off, the program killed) --resume continues it until every servo is back at its\n"
    "address with its settings and the new firmware.\n"
    "  HEX...          one firmware file per product\n"
    "  --only ID/SUB   update this servo (repeat for more), whatever its version\n"
    "  --all           update every servo the files apply to, also those with the same or a newer\n"
    "                  version (default: only those with an older one)\n"
    "  --resume        continue the update that was cut off\n"
    "  --port NAME     a serial port, VIRTUAL, or rfc2217://HOST:PORT / tcp://HOST:PORT\n"
    "  --json          print {\"servos\": [{\"address\", \"id\", \"subId\", \"oldVersion\", \"newVersion\"}],\n"
    "                  \"message\"} (with \"error\" and \"journal\" when it stopped)\n"
    "Ctrl+C stops after the servo being updated (never inside a transfer) and puts the servo moved aside\n"
    "back. Exit status 0 when every servo was updated, 1 when anything failed, 2 on a usage error.\n";

// The largest firmware file read: a HEX text of the largest image is well below this.
constexpr qint64 kMaxHexFileBytes = 4 * 1024 * 1024;

// The prefix is added after toUpper(), so the x stays lower case while the digits become capitals.
// Version 266 gives "0x010A".
QString versionText(int version) { return QStringLiteral("0x") + QString::number(version, 16).toUpper().rightJustified(4, u'0'); }

// The id and subId are derived from the address byte, so the three fields cannot disagree.
// Versions go out as plain numbers here, unlike the hexadecimal text printed for people.
QJsonObject servoJson(const BusUpdateJournal::Servo &servo)
{
    return QJsonObject{{QStringLiteral("address"), servo.address},   {QStringLiteral("id"), servoIdOf(servo.address)},
                       {QStringLiteral("subId"), subIdOf(servo.address)}, {QStringLiteral("oldVersion"), servo.oldVersion},
                       {QStringLiteral("newVersion"), servo.newVersion}};
}

} // namespace

// Checks run from cheap to costly: arguments, then the journal, then the files, then the port.
// Nothing is sent to a servo until all the earlier ones have passed. The coroutine does not own
// ports, which must stay valid until the task has finished.
QCoro::Task<int> runBusFlash(CommandLine args, SerialPortProvider *ports, bool help, bool json)
{
    const QString usage = QString::fromLatin1(kBusFlashUsage);
    ServoCli cli(QStringLiteral("bus flash"), usage, json, ports);
    if (help) {
        cli.write(usage);
        co_return kExitOk;
    }
    // Help has already been answered above, so --help works without --port or a file.
    const bool resume = args.takeFlag(QStringLiteral("resume"));
    const bool all = args.takeFlag(QStringLiteral("all"));
    const QStringList only = args.takeOptions(QStringLiteral("only"));
    const auto port = args.takeOption(QStringLiteral("port"));
    if (const QString error = args.usageError(); !error.isEmpty())
        co_return cli.usageError(error);
    if (!port)
        co_return cli.usageError(QStringLiteral("--port is required"));
    const QStringList files = args.positional();
    // A resumed run takes its servos from the journal, so a second choice on the command line
    // could contradict it. The port is still required, because the connection is made from the
    // argument.
    if (resume && (!files.isEmpty() || all || !only.isEmpty()))
        co_return cli.usageError(QStringLiteral("--resume continues the journal's update: give no HEX file, --only or --all"));
    if (!resume && files.isEmpty())
        co_return cli.usageError(QStringLiteral("give the HEX file(s), or --resume"));
    QList<int> picked;
    // A repeated --only adds its address twice, which does no harm: the list is only tested for
    // membership and walked to look for missing servos.
    for (const QString &text : only) {
        const auto address = parseAddressArgument(text);
        if (!address)
            co_return cli.usageError(QStringLiteral("--only needs ID/SUB (ID 1-50, Sub ID 1-4) or an address byte, not ") + text);
        picked << *address;
    }

    // A cut-off update comes first: the servos it left must get their settings back before anything
    // else is planned from a scan of the bus.
    if (!resume && QFile::exists(busUpdateJournalPath(busUpdateFolder())))
        co_return cli.fail(QStringLiteral("An update of every servo was cut off and has to be continued first:\n"
                                          "zelk-cli bus flash --resume --port %1")
                               .arg(shellWord(*port)));

    // Every file is checked before the port is opened.
    QList<BusUpdateImage> images;
    for (const QString &path : files) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            co_return cli.fail(QStringLiteral("Could not read %1: %2").arg(path, file.errorString()));
        // A file of exactly 4194304 bytes still passes. The read below has a bound of its own, so
        // memory stays limited even where size() reports less than can be read.
        if (file.size() > kMaxHexFileBytes)
            co_return cli.fail(QStringLiteral("%1 is larger than a firmware file can be.").arg(path));
        const QString text = QString::fromUtf8(file.read(kMaxHexFileBytes + 1));
        try {
            // The parsed image and the text it came from are kept together. A text that
            // fromHexText() rejects throws, and the whole command ends before the port is opened.
            BusUpdateImage image{FirmwareImage::fromHexText(text, QFileInfo(path).fileName()), text};
            // Products are compared, not paths or versions, so naming the same file twice is
            // refused too. Otherwise it would be unclear which image a servo of that product
            // should get.
            const bool twice = std::any_of(images.begin(), images.end(), [&image](const BusUpdateImage &i) {
                return i.image.productCode() == image.image.productCode();
            });
            if (twice)
                co_return cli.fail(QStringLiteral("Two files are for product %1; give one per product.")
                                       .arg(productText(image.image.productCode())));
            images << image;
        } catch (const std::exception &e) {
            co_return cli.fail(QStringLiteral("%1: HEX ERROR: %2").arg(path, QString::fromUtf8(e.what())));
        }
    }

    HomePageState *hub = co_await cli.connect(*port);
    if (!hub)
        co_return kExitFailed;
    // The hub can disappear while this coroutine is suspended. The QPointer then turns null, so it
    // is tested after the awaits below instead of trusting the raw pointer.
    QPointer<HomePageState> self(hub);
    // The handler only asks the hub to cancel; the run itself ends through its normal result. It
    // holds its own copy of the guarded pointer, so a signal that arrives after the hub is gone
    // does nothing.
    StopSignals stop([self](int) {
        if (self)
            self->cancelFirmwareUpdate();
    });
    // shellWord() prepares the port name for use in a command line, since this text is meant to be
    // typed back.
    const KeepSettingsAdvice advice{QStringLiteral("zelk-cli bus flash --resume --port %1").arg(shellWord(*port)), {}};
    const WholeBusUpdateRun::Progress progress = [&cli](const BusUpdateProgress &p) {
        // Carriage returns and escape codes would spoil redirected output or a JSON document.
        if (!cli.isTerminal() || cli.json())
            return;
        // The servo index counts from zero and is capped at the count: of 3 servos, index 0 shows
        // [1/3] and index 3 still shows [3/3]. The fraction is cut, not rounded, so 0.456 shows
        // 45. The message is filled in last, so a percent marker inside it is not replaced.
        cli.write(QStringLiteral("\r\x1b[K[%1/%2] %3 % %4")
                      .arg(std::min(p.servo + 1, p.count))
                      .arg(p.count)
                      .arg(int(p.overall * 100))
                      .arg(p.message.left(90)));
    };

    BusUpdateResult result;
    // Both branches fill this list, because the JSON report needs the servos whichever way the run
    // began.
    QList<BusUpdateJournal::Servo> planned;
    if (resume) {
        // The servos are copied before the run, since the journal is not necessarily kept after
        // it. With no journal, or an unreadable one, the list stays empty and the run still goes
        // ahead to report the reason.
        try {
            if (const auto journal = loadBusUpdateJournal(busUpdateFolder()))
                planned = journal->servos;
        } catch (const BusUpdateJournalError &) {
            // resume() says what is wrong with it
        }
        result = co_await WholeBusUpdateRun::resume(hub, progress, advice);
    } else {
        const QList<ServoScanResult> found = co_await hub->scanAllServos(HomePageState::kDefaultBusScanWait, {});
        if (!self)
            co_return cli.fail(QStringLiteral("The connection was lost."));
        const QList<BusUpdateCandidate> candidates = busUpdateCandidates(found, images);
        QList<int> ticked;
        // With --only, the picked addresses replace the version rule and --all adds nothing:
        // "--only 3/1 --all" selects 3/1 alone. Without it, --all takes every candidate and the
        // default takes those ticked by their own rule.
        for (const BusUpdateCandidate &c : candidates)
            if (picked.isEmpty() ? (all || c.tickedByDefault()) : picked.contains(c.address))
                ticked << c.address;
        // One missing servo stops the whole command before any update starts. If 3/1 and 7/1 are
        // picked and only 3/1 is a candidate, 7/1 is named and 3/1 is left as it was.
        for (const int address : std::as_const(picked)) {
            if (!ticked.contains(address))
                co_return cli.fail(QStringLiteral("No servo the files apply to answers at %1.").arg(busServoText(address)));
        }
        // Picked addresses cannot lead here, as the loop above would have returned. No candidates
        // at all is a failure; candidates that are merely up to date count as success.
        if (ticked.isEmpty()) {
            if (candidates.isEmpty())
                co_return cli.fail(QStringLiteral("No servo on the bus is of a product the files are for."));
            cli.print(QStringLiteral("Every servo the files apply to already has that version or a newer one; "
                                     "nothing was updated (--all updates them anyway)."));
            co_return kExitOk;
        }
        BusUpdateJournal plan;
        // Planning can refuse the selection by throwing, and at this point the bus has only been
        // scanned.
        try {
            plan = planBusUpdate(found, images, ticked, *port);
        } catch (const BusUpdateJournalError &e) {
            co_return cli.fail(e.message());
        }
        planned = plan.servos;
        // The negative width pads the address on the right to 16 characters, so the versions line
        // up in a column.
        if (!json)
            for (const BusUpdateJournal::Servo &servo : std::as_const(planned))
                cli.print(QStringLiteral("%1  %2 -> %3").arg(busServoText(servo.address), -16).arg(versionText(servo.oldVersion),
                                                                                                 versionText(servo.newVersion)));
        result = co_await WholeBusUpdateRun::start(hub, plan, images, progress, advice);
    }
    // Wipes the last progress line, so the final message does not start in the middle of it.
    if (cli.isTerminal() && !json)
        cli.write(QStringLiteral("\r\x1b[K"));
    if (!self)
        co_return cli.fail(QStringLiteral("The connection was lost."));
    const int status = result.success || result.cancelled ? kExitOk : kExitFailed;
    // A caught signal decides the exit status only if the run did not succeed. When Ctrl+C comes
    // so late that the update still completes, the status stays 0; a cancelled run without a
    // signal also gives 0.
    const int exit = stop.caught() && !result.success ? StopSignals::exitStatusFor(stop.caught()) : status;
    if (json) {
        QJsonArray servos;
        for (const BusUpdateJournal::Servo &servo : std::as_const(planned))
            servos.append(servoJson(servo));
        QJsonObject document{{QStringLiteral("servos"), servos},
                             {QStringLiteral("message"), result.message},
                             {QStringLiteral("cancelled"), result.cancelled},
                             {QStringLiteral("notSupported"), QJsonArray::fromStringList(result.notSupported)}};
        // A cancelled run carries its message but no error key, so a script can tell the two
        // apart. Only the first line of a longer message goes into the error.
        if (!result.success && !result.cancelled)
            document.insert(QStringLiteral("error"), result.message.section(u'\n', 0, 0));
        // Tested apart from success, since whether a journal remains is reported by its own flag.
        if (result.journalKept)
            document.insert(QStringLiteral("journal"), result.journalPath);
        cli.printJson(document);
        co_return exit;
    }
    if (result.success || result.cancelled)
        cli.print(result.message);
    else
        cli.fail(result.message);
    // The value returned by fail() is dropped on purpose of this line: the status worked out above
    // also accounts for a signal.
    co_return exit;
}

} // namespace zelk::cli
