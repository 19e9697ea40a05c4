// `zelk-cli set-id`: the window's SET ID from the command line, checked before and after: the
// servo must answer at its address, nothing may answer at the new one, and it must answer there
// afterwards.
#include "servo_cli.h"

#include "catalog/parameter_catalog.h"
#include "hub/home_page_state.h"
#include "profile/servo_profile.h"
#include "protocol/address.h"
#include "servo_target.h"

#include <QJsonObject>
#include <QPointer>

#include <exception>

namespace zelk::cli {

namespace {

// The same text serves --help, printed unchanged, and ServoCli, which shows it after a usage
// error. It is read with fromLatin1, so keep it within Latin-1.
const char kSetIdUsage[] =
    "Usage: zelk-cli set-id ID/SUB --port NAME [--address A] [--json]\n"
    "Give the servo at A a new ID and Sub ID, as the window's SET ID does, and check that it answers\n"
    "there. Refused before anything is sent when no servo answers at A or another servo already\n"
    "answers at ID/SUB.\n"
    "  ID/SUB          the new address: ID 1-50 and Sub ID 1-4 (3/2), or the address byte 1-255\n"
    "  --port NAME     a serial port, VIRTUAL, or rfc2217://HOST:PORT / tcp://HOST:PORT\n"
    "  --address A     the servo now: address byte 1-255 or ID/SUB (default 1)\n"
    "  --json          print {\"from\", \"to\"} (address bytes) or {\"error\": MESSAGE}\n"
    "Exit status 1 when the servo does not answer, the new address is taken or the servo does not\n"
    "answer there afterwards.\n";

} // namespace

// Up to three exchanges decide the result: a read at the old address must succeed, a read at the
// new one must stay unanswered, and only then does moveServo send the change. The arguments are
// taken by value because the coroutine outlives its first suspension; ports is a bare pointer and
// must live until it ends.
QCoro::Task<int> runSetId(CommandLine args, SerialPortProvider *ports)
{
    const bool help = args.takeFlag(QStringLiteral("help"));
    const bool json = args.takeFlag(QStringLiteral("json"));
    const QString usage = QString::fromLatin1(kSetIdUsage);
    ServoCli cli(QStringLiteral("set-id"), usage, json, ports);
    if (help) {
        cli.write(usage);
        co_return kExitOk;
    }
    ServoTarget target;
    // The target's options must be gone before positional() is read, so that only ID/SUB is left.
    // A code here means the error has already been printed.
    if (const auto code = takeServoTarget(args, cli, &target))
        co_return *code;
    const QStringList positional = args.positional();
    if (positional.size() != 1)
        co_return cli.usageError(positional.isEmpty() ? QStringLiteral("the new ID/SUB is missing")
                                                      : QStringLiteral("unexpected argument ") + positional.at(1));
    const auto to = parseAddressArgument(positional.first());
    if (!to)
        co_return cli.usageError(QStringLiteral("ID/SUB needs an address byte 1-255 or ID/SUB (ID 1-50, Sub ID 1-4), not ")
                                 + positional.first());
    const int from = target.address;
    // Without this test the servo would answer the second probe itself and be reported as another
    // one in the way. For example, "set-id 1" without --address has from = 1 and to = 1 and stops
    // here.
    if (*to == from)
        co_return cli.usageError(QStringLiteral("the servo already has that address"));

    // The hub belongs to cli, so it is not deleted here. A null has already been reported by
    // connect().
    HomePageState *hub = co_await cli.connect(target.port);
    if (!hub)
        co_return kExitFailed;
    // The hub can go away while this coroutine is suspended; the QPointer then turns null, which
    // the bare pointer cannot show.
    QPointer<HomePageState> self(hub);
    try {
        // Two tries each: a lost reply must neither hide the servo nor a servo in the way.
        std::optional<QString> here;
        for (int attempt = 0; attempt < 2 && !here; ++attempt)
            here = co_await hub->readParameterAtAddress(from, order::Product);
        // Tested before the reply, since a lost hub would otherwise be reported as a silent servo.
        if (!self)
            co_return cli.fail(QStringLiteral("The connection was lost."));
        if (!here)
            co_return cli.fail(QStringLiteral("No servo answers at %1 (address %2).").arg(busServoText(from)).arg(from));
        std::optional<QString> taken;
        // Here silence is the wanted outcome, so a free address uses up both tries.
        for (int attempt = 0; attempt < 2 && !taken; ++attempt)
            taken = co_await hub->readParameterAtAddress(*to, order::Product);
        // An empty reply from a lost hub must not pass for a free address.
        if (!self)
            co_return cli.fail(QStringLiteral("The connection was lost."));
        if (taken)
            co_return cli.fail(QStringLiteral("Another servo already answers at %1: nothing was sent.").arg(busServoText(*to)));
        // The first step that changes a servo; the earlier exchanges only read, so giving up
        // before this point leaves the bus as it was.
        const bool moved = co_await hub->moveServo(from, *to);
        if (!self)
            co_return cli.fail(QStringLiteral("The connection was lost."));
        if (!moved)
            co_return cli.fail(QStringLiteral("The ID change was sent, but no servo answers at %1 (nor was it "
                                              "confirmed at %2). Scan the bus to see where it is.")
                                   .arg(busServoText(*to), busServoText(from)));
    } catch (const std::exception &e) {
        // Exceptions thrown by the awaited hub calls arrive here and become exit status 1 with a
        // message.
        co_return cli.fail(QStringLiteral("The port failed: %1").arg(QString::fromLocal8Bit(e.what())));
    }
    if (json)
        cli.printJson(QJsonObject{{QStringLiteral("from"), from}, {QStringLiteral("to"), *to}});
    else
        cli.print(QStringLiteral("The servo at %1 now answers at %2.").arg(busServoText(from), busServoText(*to)));
    co_return kExitOk;
}

} // namespace zelk::cli
