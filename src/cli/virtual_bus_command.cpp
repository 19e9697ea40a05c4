// `zelk-cli virtual-bus --pty`: the simulated servos on a pseudo-terminal, so any serial program on
// this machine (ser2net, a terminal program, the programmer itself) can reach them like a USB adapter.
#include "servo_cli.h"

#include "catalog/servo_product_catalog.h"
#include "profile/bus_file.h"
#include "profile/servo_profile.h"
#include "sim/demo_firmware_server.h"
#include "sim/virtual_servo_bus.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSaveFile>
#include <QtGlobal>

#if defined(Q_OS_UNIX)
#include "async/completer.h"
#include "sim/pty_virtual_bus.h"
#include "sim/virtual_servo_bus.h"
#include "stop_signals.h"

#include <chrono>
#endif

namespace zelk::cli {

namespace {

// Newer than what the default FOC servos run, so a flash shows the version change.
constexpr int kDemoProduct = 0x290;
// The usage text below repeats this number as 0x0103 by hand, so change both together.
constexpr int kDemoVersion = 0x0103;

const char kVirtualBusUsage[] =
    "Usage: zelk-cli virtual-bus --pty [--link PATH] [--servos default|none] [--json]\n"
    "       zelk-cli virtual-bus --write-firmware FILE\n"
    "       zelk-cli virtual-bus --unplug ID/SUB | --plug-new PRODUCT\n"
    "Serve simulated servos on a new pseudo-terminal, so that any serial program on this machine can\n"
    "open it as it would a USB adapter on the Zelk bus (ser2net, for example, to reach them over the\n"
    "network). Prints \"Virtual servo bus on /dev/pts/N\" and serves until interrupted (Ctrl+C or\n"
    "SIGTERM). The servos listen at 250000 baud, 8N1, like real ones; they hear nothing at another\n"
    "speed, and a firmware update switches to 500000 baud for the boot loader, as on a real bus.\n"
    "\n"
    "  --pty           serve on a pseudo-terminal (required)\n"
    "  --link PATH     also make the symbolic link PATH to the terminal (an old link there is\n"
    "                  replaced, any other file refused); removed on exit\n"
    "  --servos SET    default: ID 1 Sub ID 1 and 2 (FOC) and ID 3 (without FOC); none: an empty bus\n"
    "  --json          print {\"pty\": PATH, \"link\": PATH} instead of the plain line\n"
    "  --write-firmware FILE\n"
    "                  write an Intel HEX file of newer firmware (0x0103) for the simulated FOC\n"
    "                  servos (ZHV_290) to FILE and exit, for trying out flash\n"
    "  --unplug ID/SUB pull the servo at ID/SUB off the VIRTUAL bench the other commands use\n"
    "  --plug-new PRODUCT\n"
    "                  plug a factory-new servo of PRODUCT (0x290, 656 or ZHV_290) into the VIRTUAL\n"
    "                  bench: factory settings at ID 1 / Sub ID 1, as out of its box\n"
    "                  (the bench keeps its servos between runs; remove its file to start again)\n"
    "  --help          show this help\n";

} // namespace

// One of three jobs is chosen, in this order: change the VIRTUAL bench, write a firmware file, or
// serve on a pseudo-terminal. The first two finish without suspending; the last one stays
// suspended until a signal arrives. Only the first needs bench, which may be null for the others.
QCoro::Task<int> runVirtualBus(CommandLine args, VirtualServoBus *bench)
{
    const QString usage = QString::fromLatin1(kVirtualBusUsage);
    const bool help = args.takeFlag(QStringLiteral("help"));
    const bool json = args.takeFlag(QStringLiteral("json"));
    // No port provider is given, so cli.connect() must not be used in this command; cli only does
    // the output here.
    ServoCli cli(QStringLiteral("virtual-bus"), usage, json, nullptr);
    if (help) {
        cli.write(usage);
        co_return kExitOk;
    }
    const bool pty = args.takeFlag(QStringLiteral("pty"));
    // An empty link stands for "no link" in the rest of the function.
    const QString link = args.takeOption(QStringLiteral("link")).value_or(QString());
    const QString servos = args.takeOption(QStringLiteral("servos")).value_or(QStringLiteral("default"));
    const auto firmwareFile = args.takeOption(QStringLiteral("write-firmware"));
    // Both options may be repeated, as in "--unplug 1/1 --unplug 1/2".
    const QStringList unplug = args.takeOptions(QStringLiteral("unplug"));
    const QStringList plugNew = args.takeOptions(QStringLiteral("plug-new"));
    // Checked after the last option is taken, so that none of the known ones is still among the
    // arguments.
    if (const QString error = args.usageError(); !error.isEmpty())
        co_return cli.usageError(error);
    if (!args.positional().isEmpty())
        co_return cli.usageError(QStringLiteral("virtual-bus takes no arguments"));
    if (!unplug.isEmpty() || !plugNew.isEmpty()) {
        if (pty || firmwareFile)
            co_return cli.usageError(QStringLiteral("--unplug and --plug-new change the bench; give them alone"));
        if (!bench)
            co_return cli.fail(QStringLiteral("There is no VIRTUAL bench here."));
        // Everything is checked before the bench changes.
        QList<int> pulled;
        // This loop only parses and looks up. If the second of two addresses has no servo, the
        // command fails with the first servo still plugged in.
        for (const QString &text : unplug) {
            const auto address = parseAddressArgument(text);
            if (!address)
                co_return cli.usageError(QStringLiteral("--unplug needs ID/SUB (ID 1-50, Sub ID 1-4), not ") + text);
            if (!bench->servoAt(*address))
                co_return cli.fail(QStringLiteral("No servo of the VIRTUAL bench is at %1.").arg(busServoText(*address)));
            pulled << *address;
        }
        QList<int> products;
        for (const QString &text : plugNew) {
            const auto product = servoProductOfText(text);
            // A well-formed code is not enough: it must also have a model name in the table. The
            // usage text's 0x290 and 656 are the same number in two notations.
            if (!product || !servoModelName(*product))
                co_return cli.usageError(QStringLiteral("--plug-new needs a product code or model name of the table, not ")
                                         + text);
            products << *product;
        }
        // Filled in both modes but printed only with --json, as one document after both loops.
        QJsonArray unplugged;
        QJsonArray plugged;
        // Pulling comes before plugging, so "--unplug 1/1 --plug-new 0x290" first frees ID 1 / Sub
        // ID 1 and then puts the new servo there.
        for (const int address : std::as_const(pulled)) {
            bench->removeServo(address);
            unplugged.append(address);
            if (!json)
                cli.print(QStringLiteral("Unplugged the servo at %1 from the VIRTUAL bench.").arg(busServoText(address)));
        }
        for (const int product : std::as_const(products)) {
            plugNewServo(*bench, product);
            plugged.append(product);
            if (!json)
                cli.print(QStringLiteral("Plugged a new %1 into the VIRTUAL bench at ID 1 / Sub ID 1 (factory settings).")
                              .arg(productText(product)));
        }
        // An option that was not given leaves an empty array: "--unplug 1/1" alone reports
        // unplugged as [1] and plugged as [].
        if (json)
            cli.printJson(QJsonObject{{QStringLiteral("unplugged"), unplugged}, {QStringLiteral("plugged"), plugged}});
        // Nothing is saved here. zelk_cli_servo compares the bench's state before and after the
        // run and writes the file when they differ.
        co_return kExitOk;
    }
    if (firmwareFile) {
        // QSaveFile writes to a temporary file and replaces FILE only in commit(), so a failed
        // write leaves an existing FILE as it was.
        QSaveFile file(*firmwareFile);
        // The steps run left to right and stop at the first failure, so errorString() describes
        // that step. Dropping commit() would discard the data.
        if (!file.open(QIODevice::WriteOnly)
            || file.write(DemoFirmwareServer::firmwareHex(kDemoProduct, kDemoVersion).toLatin1()) < 0
            || !file.commit())
            co_return cli.fail(QStringLiteral("Cannot write %1: %2").arg(*firmwareFile, file.errorString()));
        // Width 4, base 16 and zero fill turn 0x0103 into "0103" and 0x290 into "0290". The file
        // name goes in last, so a "%1" within it is not taken for a placeholder.
        cli.print(QStringLiteral("Wrote firmware 0x%1 for product 0x%2 to %3.")
                      .arg(kDemoVersion, 4, 16, QLatin1Char('0'))
                      .arg(kDemoProduct, 4, 16, QLatin1Char('0'))
                      .arg(*firmwareFile));
        co_return kExitOk;
    }
    // Reached only when neither the bench nor a firmware file was asked for, which is why --pty is
    // not demanded earlier.
    if (!pty)
        co_return cli.usageError(QStringLiteral("--pty is required (the pseudo-terminal is the only way offered)"));
    if (servos != QLatin1String("default") && servos != QLatin1String("none"))
        co_return cli.usageError(QStringLiteral("unknown servo set %1 (default or none)").arg(servos));

#if defined(Q_OS_UNIX)
    // The handler completes its own copy while the loop below waits on this one, so this relies on
    // copies of a Completer sharing one state.
    Completer<bool> stopped;
    // Installed before the terminal and the link exist: a first Ctrl+C during the setup is held in
    // the pipe until the event loop runs, and then ends the wait normally. Being declared before
    // bus and served, it is also destroyed after them, so the first signal stays caught while they
    // are taken down.
    StopSignals stop([stopped](int) mutable { stopped.complete(true); });
    if (!stop.ok())
        co_return cli.fail(QStringLiteral("Cannot catch SIGINT and SIGTERM."));

    // A separate bus, not the bench: what programs do to these servos is gone when the command
    // ends, and --unplug does not reach them. It is declared before served, which keeps its
    // address and must be destroyed first.
    VirtualServoBus bus;
    if (servos == QLatin1String("default"))
        populateDefaultServos(bus);
    // A person drives the far end: IS THIS YOU and auto travel get the made-up hand moves of the
    // window's VIRTUAL port.
    bus.setInteractive(true);
    PtyVirtualBus served(&bus);
    if (!served.open(link))
        co_return cli.fail(served.errorString());

    // Announced only after open() succeeded, so a program that waits for this output can open the
    // path at once. The link key is left out when no link was asked for.
    if (json) {
        QJsonObject document{{QStringLiteral("pty"), served.slavePath()}};
        if (!link.isEmpty())
            document.insert(QStringLiteral("link"), link);
        cli.printJson(document);
    } else {
        cli.print(QStringLiteral("Virtual servo bus on %1").arg(served.slavePath()));
        if (!link.isEmpty())
            cli.print(QStringLiteral("Link %1 -> %2").arg(link, served.slavePath()));
    }

    // Each wait is limited to an hour, and a timeout merely starts the next one; only a completed
    // stopped ends the loop. An interrupt is the normal way to finish, so the exit status is 0
    // rather than 130 or 143.
    while (!stopped.isCompleted())
        co_await stopped.wait(std::chrono::hours(1), &stop);
    // Everything lives in this frame: leaving it closes the terminal and removes the link.
    co_return kExitOk;
#else
    // Only serving needs Unix; the bench changes and the firmware file are handled above and work
    // on other systems too.
    Q_UNUSED(link)
    co_return cli.fail(QStringLiteral("virtual-bus --pty needs a Unix system with pseudo-terminals."));
#endif
}

} // namespace zelk::cli
