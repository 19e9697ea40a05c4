// `zelk-cli backup`, `restore` and `diff`: a servo's settings as a JSON profile file.
#include "servo_cli.h"

#include "hub/home_page_state.h"
#include "profile/servo_profile.h"
#include "servo_target.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>

#include <exception>

namespace zelk::cli {

namespace {

const char kBackupUsage[] =
    "Usage: zelk-cli backup FILE --port NAME [--address A] [--json]\n"
    "Read the servo's product code, firmware version and every parameter it supports and write them\n"
    "to FILE as a JSON profile. Parameters the servo answers \"Unsupported\" are left out; when the\n"
    "servo stops answering, the command fails and FILE is not written (an existing FILE is kept).\n"
    "  --port NAME     a serial port, VIRTUAL, or rfc2217://HOST:PORT / tcp://HOST:PORT\n"
    "  --address A     the servo: address byte 1-255 or ID/SUB such as 1/2 (default 1)\n"
    "  --json          print {\"file\", \"productCode\", \"model\", \"version\", \"address\", \"parameters\"}\n";

const char kRestoreUsage[] =
    "Usage: zelk-cli restore FILE --port NAME [--address A] [--force] [--json]\n"
    "Write every value of a profile to the servo, read each back, then save each parameter group\n"
    "once (PARAM_WRITE with its label). A group with a value that did not arrive is not saved.\n"
    "A broken profile (not JSON, another format, an unknown order, a value out of range) is refused\n"
    "before anything is sent, and so is a profile of another product unless --force is given.\n"
    "PWM MODE, INTERPOLATE MODE and the three development values have no save label: they are\n"
    "restored until the servo is switched off.\n"
    "  --port, --address as for backup\n"
    "  --force         restore a profile of another product\n"
    "  --json          print {\"restored\": [names], \"savedLabels\": [labels], \"unsaved\": [names],\n"
    "                  \"failures\": [messages]} (with \"error\" when something failed)\n"
    "Exit status 1 when anything failed.\n";

const char kDiffUsage[] =
    "Usage: zelk-cli diff FILE --port NAME [--address A] [--json]\n"
    "Read the servo as backup does and list where it differs from the profile: name, profile value,\n"
    "servo value (\"---\" where one of them lacks the parameter).\n"
    "  --port, --address as for backup\n"
    "  --json          print {\"differences\": [{\"order\", \"name\", \"profile\", \"servo\"}]}\n"
    "Exit status as diff's, so a script can tell: 0 when the servo holds every value of the profile,\n"
    "1 when they differ, 2 on trouble (the profile or the servo could not be read, a usage error).\n";

// The profile file and the servo a command works on.
struct Invocation
{
    QString file;
    ServoTarget target;
};

// Returns a status when the command must stop and nullopt when it may go on, so each caller tests
// the result and hands it straight to co_return. On nullopt both fields of out are filled; in the
// other cases they may be untouched or half set and must not be used.
std::optional<int> takeInvocation(CommandLine &args, const ServoCli &cli, bool help, Invocation *out)
{
    // Help wins over everything else on the line, so "backup --help" works with neither FILE nor
    // --port. The status alone cannot tell this case from others, which is why callers look at
    // their own help flag before they print the usage.
    if (help)
        return kExitOk; // the caller prints its usage
    // The target has to be taken out of args before positional() is asked: as long as "--port
    // NAME" is still in the list, NAME does not look like an option and would be counted as a
    // second file.
    if (const auto code = takeServoTarget(args, cli, &out->target))
        return code;
    const QStringList positional = args.positional();
    if (positional.isEmpty())
        return cli.usageError(QStringLiteral("give the profile FILE"));
    // The second word is the one named in the message, because the first is accepted as FILE:
    // "backup a.json b.json" complains about b.json.
    if (positional.size() > 1)
        return cli.usageError(QStringLiteral("unexpected argument ") + positional.at(1));
    out->file = positional.first();
    return std::nullopt;
}

// Shared by the three commands for the case where the hub object disappears while they wait for
// the servo.
QString lostMessage() { return QStringLiteral("The connection was lost."); }

} // namespace

QCoro::Task<int> runBackup(CommandLine args, SerialPortProvider *ports)
{
    // Flags are taken before the ServoCli is built, since its constructor needs json to decide how
    // every later message is printed, usage errors included.
    const bool help = args.takeFlag(QStringLiteral("help"));
    const bool json = args.takeFlag(QStringLiteral("json"));
    const QString usage = QString::fromLatin1(kBackupUsage);
    ServoCli cli(QStringLiteral("backup"), usage, json, ports);
    Invocation in;
    // Holds a value when the command is over. With --help the usage goes to standard output and
    // the status is kExitOk; a usage error has been reported by then, so only its status is passed
    // on.
    if (const auto code = takeInvocation(args, cli, help, &in)) {
        if (help)
            cli.write(usage);
        co_return *code;
    }

    // The hub belongs to cli and lives no longer than this coroutine's frame. On nullptr connect()
    // has told the user why, and a second message here would put a second JSON document on
    // standard output.
    HomePageState *hub = co_await cli.connect(in.target.port);
    if (!hub)
        co_return kExitFailed;
    // The hub can be destroyed while the coroutine is suspended, which would leave the raw pointer
    // dangling. The QPointer turns null then, so it is tested after the wait before anything else.
    QPointer<HomePageState> self(hub);
    // The complete profile is collected in memory first. Every failed read leaves before
    // saveProfileFile is reached, and this order is what keeps an existing FILE untouched when the
    // servo stops answering.
    const ProfileReadResult read = co_await readServoProfile(hub, in.target.address);
    if (!self)
        co_return cli.fail(lostMessage());
    if (!read.profile)
        co_return cli.fail(read.error);
    const ServoProfile &profile = *read.profile;
    // Writing the file reports trouble by exception, unlike the read above, which returns its
    // error text. Catching it here gives both the same form of message and the same exit status.
    try {
        saveProfileFile(profile, in.file);
    } catch (const ProfileError &e) {
        co_return cli.fail(e.message());
    }
    if (json) {
        // An empty model becomes JSON null rather than an empty string, so a script can test for
        // an unknown model. The version is a plain number here, while the text output shows it in
        // hexadecimal.
        cli.printJson(QJsonObject{{QStringLiteral("file"), in.file},
                                  {QStringLiteral("productCode"), profile.productCode},
                                  {QStringLiteral("model"), profile.model.isEmpty() ? QJsonValue() : QJsonValue(profile.model)},
                                  {QStringLiteral("version"), profile.version},
                                  {QStringLiteral("address"), profile.address},
                                  {QStringLiteral("parameters"), int(profile.parameters.size())}});
    } else {
        // The version is padded to three upper-case hexadecimal digits: 26 is shown as 0x01A. The
        // file name is filled in last because chained arg() calls search the text built so far,
        // and a "%1" inside a file name would otherwise be taken for a place marker by the next
        // call.
        cli.print(QStringLiteral("Saved %1 parameters of product %2, version 0x%3, at address %4 to %5.")
                      .arg(profile.parameters.size())
                      .arg(productText(profile.productCode))
                      .arg(QString::number(profile.version, 16).toUpper().rightJustified(3, u'0'))
                      .arg(profile.address)
                      .arg(in.file));
    }
    co_return kExitOk;
}

QCoro::Task<int> runRestore(CommandLine args, SerialPortProvider *ports)
{
    const bool help = args.takeFlag(QStringLiteral("help"));
    const bool json = args.takeFlag(QStringLiteral("json"));
    const bool force = args.takeFlag(QStringLiteral("force"));
    const QString usage = QString::fromLatin1(kRestoreUsage);
    ServoCli cli(QStringLiteral("restore"), usage, json, ports);
    Invocation in;
    if (const auto code = takeInvocation(args, cli, help, &in)) {
        if (help)
            cli.write(usage);
        co_return *code;
    }

    // The whole file is checked before the port is opened: a broken profile sends nothing.
    ServoProfile profile;
    // The profile is declared outside the try block because it is needed long after it: for the
    // restore itself and for the total in the closing line.
    try {
        profile = loadProfileFile(in.file);
    } catch (const ProfileError &e) {
        co_return cli.fail(e.message());
    }

    HomePageState *hub = co_await cli.connect(in.target.port);
    if (!hub)
        co_return kExitFailed;
    QPointer<HomePageState> self(hub);
    // The report separates two outcomes: refused is a text that rejects the profile as a whole,
    // while failures lists what went wrong with single values or groups. They are handled in that
    // order below.
    const RestoreReport report = co_await restoreServoProfile(hub, in.target.address, profile, force);
    if (!self)
        co_return cli.fail(lostMessage());
    // The hint about --force is added only for a product mismatch, since force is no answer to the
    // other refusals. With --json this prints a document holding just "error", without the four
    // lists.
    if (!report.refused.isEmpty())
        co_return cli.fail(report.productMismatch ? report.refused + QStringLiteral(" Use --force to restore it anyway.")
                                                  : report.refused);

    if (json) {
        QJsonArray labels;
        for (int label : report.savedLabels)
            labels.append(label);
        QJsonObject document{{QStringLiteral("restored"), QJsonArray::fromStringList(report.restored)},
                             {QStringLiteral("savedLabels"), labels},
                             {QStringLiteral("unsaved"), QJsonArray::fromStringList(report.unsaved)},
                             {QStringLiteral("failures"), QJsonArray::fromStringList(report.failures)}};
        // The error joins the lists in one document. Calling cli.fail() here would print a second
        // JSON object and break the promise of exactly one per run.
        if (!report.ok())
            document.insert(QStringLiteral("error"),
                            QStringLiteral("%1 of the profile's values or groups failed.").arg(report.failures.size()));
        cli.printJson(document);
        co_return report.ok() ? kExitOk : kExitFailed;
    }
    // The total comes from the profile and not from the report, so values that failed show up as
    // the gap between the two numbers, as in "Restored 38 of 40".
    cli.print(QStringLiteral("Restored %1 of %2 parameters; saved %3 groups.")
                  .arg(report.restored.size())
                  .arg(profile.parameters.size())
                  .arg(report.savedLabels.size()));
    if (!report.unsaved.isEmpty())
        cli.print(QStringLiteral("Not saved (no save label, kept until the servo is switched off): %1.")
                      .arg(report.unsaved.join(QStringLiteral(", "))));
    // In text mode fail() writes to standard error, so the summary above stays alone on standard
    // output. Its return value is ignored because report.ok() decides the status, also when the
    // list is empty.
    for (const QString &failure : report.failures)
        cli.fail(failure);
    co_return report.ok() ? kExitOk : kExitFailed;
}

QCoro::Task<int> runDiff(CommandLine args, SerialPortProvider *ports)
{
    const bool help = args.takeFlag(QStringLiteral("help"));
    const bool json = args.takeFlag(QStringLiteral("json"));
    const QString usage = QString::fromLatin1(kDiffUsage);
    ServoCli cli(QStringLiteral("diff"), usage, json, ports);
    // diff's convention: 0 the same, 1 different, 2 trouble.
    constexpr int kSame = 0;
    constexpr int kDifferent = 1;
    constexpr int kTrouble = 2;
    // fail() returns kExitFailed, which does not follow diff's convention. The lambda keeps its
    // message and answers 2 instead, so a script cannot mistake a dead connection for a
    // difference.
    const auto trouble = [&cli](const QString &message) {
        cli.fail(message);
        return kTrouble;
    };
    Invocation in;
    if (const auto code = takeInvocation(args, cli, help, &in)) {
        if (help)
            cli.write(usage);
        co_return *code;
    }

    ServoProfile profile;
    // The file is read before the port is opened, so a broken profile ends the command without any
    // traffic to the servo.
    try {
        profile = loadProfileFile(in.file);
    } catch (const ProfileError &e) {
        co_return trouble(e.message());
    }

    // connect() has reported its own failure, so only the status is translated to 2 here; going
    // through trouble() would print twice.
    HomePageState *hub = co_await cli.connect(in.target.port);
    if (!hub)
        co_return kTrouble;
    QPointer<HomePageState> self(hub);
    const ProfileReadResult read = co_await readServoProfile(hub, in.target.address);
    if (!self)
        co_return trouble(lostMessage());
    if (!read.profile)
        co_return trouble(read.error);

    // The profile is the first argument and the servo the second, which matches the profileValue
    // and servoValue columns printed below. Both sides are complete before the comparison starts.
    const QList<ProfileDifference> differences = diffProfiles(profile, *read.profile);
    // Equal sides still print a document, with an empty list, so a script reads the same shape in
    // both cases and can rely on either the list or the status.
    if (json) {
        QJsonArray list;
        for (const ProfileDifference &d : differences) {
            list.append(QJsonObject{{QStringLiteral("order"), d.order},
                                    {QStringLiteral("name"), d.name},
                                    {QStringLiteral("profile"), d.profileValue},
                                    {QStringLiteral("servo"), d.servoValue}});
        }
        cli.printJson(QJsonObject{{QStringLiteral("differences"), list}});
        co_return differences.isEmpty() ? kSame : kDifferent;
    }
    if (differences.isEmpty()) {
        cli.print(QStringLiteral("No differences."));
        co_return kSame;
    }
    // Negative widths align to the left: a four-letter name gets 18 spaces to fill 22 columns.
    // Longer text is not cut and pushes the rest of its row to the right. The rows below must use
    // the same widths as this heading.
    cli.print(QStringLiteral("%1 %2 %3").arg(QStringLiteral("NAME"), -22).arg(QStringLiteral("PROFILE"), -16).arg(QStringLiteral("SERVO")));
    for (const ProfileDifference &d : differences)
        cli.print(QStringLiteral("%1 %2 %3").arg(d.name, -22).arg(d.profileValue, -16).arg(d.servoValue));
    co_return kDifferent;
}

} // namespace zelk::cli
