// `zelk-cli get` and `zelk-cli set`: one parameter of one servo, by order number or name, with the
// window's encodings and refusals.
#include "servo_cli.h"

#include "catalog/parameter_table.h"
#include "hub/home_page_state.h"
#include "profile/servo_profile.h"
#include "servo_target.h"

#include <QJsonObject>
#include <QPointer>

#include <exception>

namespace zelk::cli {

namespace {

// Help output appends parameterList() to this text, so the parameters themselves are not repeated
// here.
const char kGetUsage[] =
    "Usage: zelk-cli get ORDER|NAME --port NAME [--address A] [--json]\n"
    "Read one parameter of a servo and print its value as the window shows it.\n"
    "  ORDER|NAME      the order number (22), the name (\"HOLDING GAIN\") or its short form\n"
    "                  (holding-gain); zelk-cli get --help lists them all\n"
    "  --port NAME     a serial port, VIRTUAL, or rfc2217://HOST:PORT / tcp://HOST:PORT\n"
    "  --address A     the servo: address byte 1-255 or ID/SUB such as 1/2 (default 1)\n"
    "  --json          print {\"order\", \"name\", \"address\", \"value\"}\n"
    "Exit status 1 when the servo does not answer or does not support the parameter.\n";

// The order promised here, write, read back, then save, is the order runSet keeps. Its --help
// appends the same parameter list as get.
const char kSetUsage[] =
    "Usage: zelk-cli set ORDER|NAME VALUE --port NAME [--address A] [--save] [--json]\n"
    "Write one parameter of a servo, read it back and print the value it now holds.\n"
    "  VALUE           as the window takes it: a number in the parameter's range, three decimals\n"
    "                  for the FOC values (HALL ADVANCE in the window's sign), a choice by its\n"
    "                  label (\"150 deg\", ENABLE) or its number\n"
    "  --save          make the value permanent (PARAM_WRITE with the parameter's save label),\n"
    "                  after it was read back unchanged; refused for parameters without a label\n"
    "  --port, --address, --json as for get; --json prints {\"order\", \"name\", \"address\",\n"
    "                  \"value\", \"saved\"}\n"
    "A value out of range is refused with the window's message before anything is sent (exit 1).\n";

// Every parameter of the table, for --help.
QString parameterList()
{
    QString out = QStringLiteral("\nParameters (order, name, short form, values):\n");
    for (const ParameterInfo &p : parameterTable()) {
        QString values;
        if (p.readOnly)
            values = QStringLiteral("read only");
        else if (p.encoding == ValueEncoding::Choice) {
            // A choice parameter shows its labels, joined in table order, in place of a numeric
            // range.
            QStringList labels;
            for (const SelectChoice &c : p.choices)
                labels << c.label;
            values = labels.join(QStringLiteral(" / "));
        } else {
            // Takes the range out of the refusal message so both share one wording: "Enter a value
            // from 0 to 255." becomes "0 to 255". Only lengths are used, the prefix's and one
            // final character, so a message worded differently would be cut in the wrong place.
            values = rangeMessage(p).mid(QStringLiteral("Enter a value from ").size()).chopped(1);
        }
        // Read-only parameters are left out because they cannot be set at all, so a remark about
        // saving would say nothing.
        if (!p.readOnly && !p.saveLabel)
            values += QStringLiteral(" (no --save)");
        // Order numbers are right-aligned in 3 columns; names and short forms are left-aligned in
        // 22. Longer text is not cut but pushes the rest of its row along. Each table entry needs
        // at least one alias, since first() must not be called on an empty list.
        out += QStringLiteral("  %1  %2 %3 %4\n").arg(p.order, 3).arg(p.name, -22).arg(p.aliases.first(), -22).arg(values);
    }
    return out;
}

QString unsupportedMessage(const ParameterInfo &info) { return info.name + QStringLiteral(" is Unsupported by this servo."); }

// The value is stored as the formatted text, so in JSON it is a string even for numeric
// parameters. runSet adds its "saved" key to this same object.
QJsonObject valueDocument(const ParameterInfo &info, int address, const QString &value)
{
    return QJsonObject{{QStringLiteral("order"), info.order},
                       {QStringLiteral("name"), info.name},
                       {QStringLiteral("address"), address},
                       {QStringLiteral("value"), value}};
}

// The read's outcome as a message, empty when it holds a value.
QString readFailure(const ParameterRead &read, const ParameterInfo &info, int address)
{
    // Callers take an empty result as success, so each failure must produce some text. An outcome
    // outside the listed cases falls through to the no-reply message and is never mistaken for a
    // value.
    switch (read.status) {
    case ParameterRead::Status::Value: return {};
    case ParameterRead::Status::Unsupported: return unsupportedMessage(info);
    case ParameterRead::Status::NoReply: return noReplyMessage(address);
    }
    return noReplyMessage(address);
}

} // namespace

// Checks the whole command line before it connects, then makes one read and prints the result.
// args is taken by value so that the coroutine owns it across suspensions; ports is a plain
// pointer and must outlive the task.
QCoro::Task<int> runGet(CommandLine args, SerialPortProvider *ports)
{
    const bool help = args.takeFlag(QStringLiteral("help"));
    const bool json = args.takeFlag(QStringLiteral("json"));
    const QString usage = QString::fromLatin1(kGetUsage);
    ServoCli cli(QStringLiteral("get"), usage, json, ports);
    // Answered before the target is examined, so --help works without --port.
    if (help) {
        cli.write(usage + parameterList());
        co_return kExitOk;
    }
    ServoTarget target;
    // A returned code means the run ends here with that status; without one, target is filled in
    // and can be used.
    if (const auto code = takeServoTarget(args, cli, &target))
        co_return *code;
    const QStringList positional = args.positional();
    if (positional.size() != 1)
        co_return cli.usageError(positional.isEmpty() ? QStringLiteral("which parameter? Give ORDER or NAME")
                                                      : QStringLiteral("unexpected argument ") + positional.at(1));
    // Looked up before connecting, so a mistyped name ends as a usage error without opening the
    // port.
    const ParameterInfo *info = findParameter(positional.first());
    if (!info)
        co_return cli.usageError(QStringLiteral("unknown parameter %1 (zelk-cli get --help lists them)").arg(positional.first()));

    HomePageState *hub = co_await cli.connect(target.port);
    if (!hub)
        co_return kExitFailed;
    // The hub can be destroyed while this coroutine is suspended. QPointer then turns null, which
    // is why self is tested after a co_await before anything else is done.
    QPointer<HomePageState> self(hub);
    try {
        const ParameterRead read = co_await readServoParameter(hub, target.address, *info);
        if (!self)
            co_return cli.fail(QStringLiteral("The connection was lost."));
        // A servo that stays silent and one that lacks the parameter both end in cli.fail, with
        // different messages.
        if (const QString failure = readFailure(read, *info, target.address); !failure.isEmpty())
            co_return cli.fail(failure);
        const QString value = formatParameterValue(*info, read.text);
        if (json)
            cli.printJson(valueDocument(*info, target.address, value));
        else
            cli.print(value);
    } catch (const std::exception &e) {
        co_return cli.fail(QString::fromUtf8(e.what()));
    }
    co_return kExitOk;
}

// Runs in a fixed order: check the arguments and the value, connect, write, read back, compare,
// save if asked, print. Each step returns on failure, so a later step can rely on the earlier ones
// having succeeded.
QCoro::Task<int> runSet(CommandLine args, SerialPortProvider *ports)
{
    const bool help = args.takeFlag(QStringLiteral("help"));
    const bool json = args.takeFlag(QStringLiteral("json"));
    const bool save = args.takeFlag(QStringLiteral("save"));
    const QString usage = QString::fromLatin1(kSetUsage);
    ServoCli cli(QStringLiteral("set"), usage, json, ports);
    if (help) {
        cli.write(usage + parameterList());
        co_return kExitOk;
    }
    ServoTarget target;
    if (const auto code = takeServoTarget(args, cli, &target))
        co_return *code;
    const QStringList positional = args.positional();
    if (positional.size() != 2)
        co_return cli.usageError(positional.size() < 2 ? QStringLiteral("give ORDER|NAME and VALUE")
                                                       : QStringLiteral("unexpected argument ") + positional.at(2));
    const ParameterInfo *info = findParameter(positional.first());
    if (!info)
        co_return cli.usageError(QStringLiteral("unknown parameter %1 (zelk-cli set --help lists them)").arg(positional.first()));

    // Everything the window would refuse is refused before the port is opened.
    const ParsedValue parsed = parseParameterValue(*info, positional.at(1));
    // A bad value ends through cli.fail, not cli.usageError, which gives the exit status 1 that
    // the usage text promises.
    if (!parsed.ok())
        co_return cli.fail(parsed.error);
    // Tested before connecting; otherwise the value would already be changed in the servo when the
    // impossible save was noticed.
    if (save && !info->saveLabel)
        co_return cli.fail(QStringLiteral("%1 has no save label: it can be set, not saved.").arg(info->name));

    HomePageState *hub = co_await cli.connect(target.port);
    if (!hub)
        co_return kExitFailed;
    QPointer<HomePageState> self(hub);
    const QString lost = QStringLiteral("The connection was lost.");
    try {
        // A SET is idempotent: a lost confirmation is worth one more try.
        bool confirmed = false;
        // At most two attempts, and the second is made only when the first was not confirmed. A
        // lost connection ends the run at once instead of using up the other attempt.
        for (int attempt = 0; attempt < 2 && !confirmed; ++attempt) {
            confirmed = co_await hub->sendSetCommandAndWaitAtAddress(target.address, info->order, parsed.wire);
            if (!self)
                co_return cli.fail(lost);
        }
        if (!confirmed)
            co_return cli.fail(QStringLiteral("The servo at %1 did not confirm %2.").arg(servoAddressText(target.address), info->name));

        // Read back before saving, so a value the servo did not take is never made permanent.
        const ParameterRead read = co_await readServoParameter(hub, target.address, *info);
        if (!self)
            co_return cli.fail(lost);
        if (const QString failure = readFailure(read, *info, target.address); !failure.isEmpty())
            co_return cli.fail(failure);
        const QString value = formatParameterValue(*info, read.text);
        // Holds nothing when the reply text cannot be turned back into a wire value; the
        // comparison below treats that as a mismatch.
        const auto held = wireValueOfReadText(*info, read.text);
        // Only the bits the parameter occupies are compared, because the same bits can come back
        // as a different number. With a width of 2, a written -5 and a read 65531 both mask to
        // 0xFFFB and count as equal; with a width of 1, -1 and 255 both give 0xFF.
        const int mask = info->width == 1 ? 0xFF : 0xFFFF;
        if (!held || (*held & mask) != (parsed.wire & mask))
            co_return cli.fail(QStringLiteral("%1: wrote %2, the servo holds %3.")
                                   .arg(info->name, formatParameterValue(*info, readTextOfWireValue(*info, parsed.wire)), value));

        // Reached only after the read-back matched. Dereferencing saveLabel is valid here because
        // a parameter without a label was refused before connecting.
        if (save) {
            bool saved = false;
            for (int attempt = 0; attempt < 2 && !saved; ++attempt) {
                saved = co_await hub->sendParamWriteLabelAndWaitAtAddress(target.address, *info->saveLabel);
                if (!self)
                    co_return cli.fail(lost);
            }
            // The run fails although the new value is in use: nothing is rolled back, so the
            // message tells the user both that the value is set and that saving was not confirmed.
            if (!saved)
                co_return cli.fail(QStringLiteral("%1 is set to %2, but the servo did not confirm saving it (label %3).")
                                       .arg(info->name, value)
                                       .arg(*info->saveLabel));
        }
        if (json) {
            QJsonObject document = valueDocument(*info, target.address, value);
            // The flag can stand for the outcome: with --save, an unconfirmed save has already
            // returned above, so true here means the servo confirmed it.
            document.insert(QStringLiteral("saved"), save);
            cli.printJson(document);
        } else {
            // Prints the value read back from the servo, not the text the user typed, so a choice
            // given by its number can appear in the form formatParameterValue gives it.
            cli.print(value);
        }
    } catch (const std::exception &e) {
        // co_return is allowed inside a handler but co_await is not, so any further exchange with
        // the servo after an exception would have to be placed outside this block.
        co_return cli.fail(QString::fromUtf8(e.what()));
    }
    co_return kExitOk;
}

} // namespace zelk::cli
