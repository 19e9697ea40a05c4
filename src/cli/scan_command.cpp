// `zelk-cli scan`: every servo on the bus through the hub's full-bus scan.
#include "servo_cli.h"

#include "catalog/servo_product_catalog.h"
#include "hub/home_page_state.h"
#include "link/network_serial_port.h"
#include "protocol/address.h"

#include <QJsonArray>
#include <QPointer>

#include <chrono>
#include <cmath>
#include <exception>

namespace zelk::cli {

namespace {

const char kScanUsage[] =
    "Usage: zelk-cli scan --port NAME [--wait-ms MS] [--json]\n"
    "Probe every address (ID 1-50, Sub ID 1-4) for its product code and firmware version and list\n"
    "every servo that answered both: address, ID, Sub ID, product code, model name, version.\n"
    "  --port NAME     a serial port, VIRTUAL, or rfc2217://HOST:PORT / tcp://HOST:PORT\n"
    "  --wait-ms MS    the time a servo may take to answer, between a probe's reply on the wire\n"
    "                  and the next probe (default 1.3, or 20 for a network port; fractions\n"
    "                  allowed). Replies count for the address they carry whenever they arrive,\n"
    "                  so a USB adapter's latency timer (16 ms on common FTDI adapters) needs no\n"
    "                  longer wait: the scan waits for late replies once, at the end.\n"
    "  --json          print {\"servos\": [{\"address\", \"id\", \"subId\", \"productCode\", \"model\",\n"
    "                  \"version\"}]}; model is null for a product code the table does not know.\n"
    "Exit status 1 with \"No servo answered.\" when the bus is silent (with --json:\n"
    "{\"servos\": [], \"error\": \"No servo answered.\"}).\n";

// Upper limit of --wait-ms in milliseconds. The error text in runScan repeats the number, so both
// have to change together.
constexpr double kMaxWaitMs = 1000.0;
// 20000 microseconds are the 20 ms that the usage text promises for a network port.
constexpr std::chrono::microseconds kNetworkScanWait{20000};

// Pads to four upper-case digits, so 26 becomes 0x001A and the columns of the list stay aligned.
QString hex16(int value) { return QStringLiteral("0x") + QString::number(value, 16).toUpper().rightJustified(4, u'0'); }

} // namespace

QCoro::Task<int> runScan(CommandLine args, SerialPortProvider *ports)
{
    const bool help = args.takeFlag(QStringLiteral("help"));
    const bool json = args.takeFlag(QStringLiteral("json"));
    const QString usage = QString::fromLatin1(kScanUsage);
    ServoCli cli(QStringLiteral("scan"), usage, json, ports);
    // Answered before the other arguments are looked at, so help needs no --port and is not
    // stopped by a mistake elsewhere on the line.
    if (help) {
        cli.write(usage);
        co_return kExitOk;
    }
    // Both options are taken before usageError() and positional() are asked. Left in the list,
    // --port would be reported as unknown and its value as an unexpected argument.
    const auto portName = args.takeOption(QStringLiteral("port"));
    const auto waitText = args.takeOption(QStringLiteral("wait-ms"));
    if (const QString error = args.usageError(); !error.isEmpty())
        co_return cli.usageError(error);
    if (!args.positional().isEmpty())
        co_return cli.usageError(QStringLiteral("unexpected argument ") + args.positional().first());
    if (!portName)
        co_return cli.usageError(QStringLiteral("--port is required"));
    // A network port adds the network's and the server's round trip to every reply.
    std::chrono::microseconds wait = isNetworkPortName(*portName) ? kNetworkScanWait : HomePageState::kDefaultBusScanWait;
    // An explicit wait replaces the default for both kinds of port, even when it is shorter than
    // the network default.
    if (waitText) {
        bool ok = false;
        const double ms = waitText->toDouble(&ok);
        if (!ok || !std::isfinite(ms) || ms < 0.0 || ms > kMaxWaitMs)
            co_return cli.usageError(QStringLiteral("--wait-ms needs a number of milliseconds from 0 to 1000"));
        // Fractions are kept by converting to microseconds before rounding: 1.3 becomes 1300, and
        // 0.0004 rounds to 0.
        wait = std::chrono::microseconds(static_cast<std::int64_t>(std::llround(ms * 1000.0)));
    }

    HomePageState *hub = co_await cli.connect(*portName);
    if (!hub)
        co_return kExitFailed;

    // Only a person at a terminal sees the progress; it is wiped before the list.
    const bool showProgress = !json && cli.isTerminal();
    // The callback gets a pointer to cli instead of a copy, because cli owns the connection. It
    // stays valid as cli lives in this coroutine's frame until the scan has ended.
    const ServoCli *out = &cli;
    // The carriage return goes back to the start of the line and the escape sequence erases what
    // follows the new text, so a shorter number leaves no digit of a longer one behind. write() is
    // used because print() would add a newline for each address.
    auto progress = [showProgress, out](int address) {
        if (showProgress)
            out->write(QStringLiteral("\rScanning ID %1 Sub ID %2 ...\x1b[K").arg(servoIdOf(address)).arg(subIdOf(address)));
    };
    QList<ServoScanResult> found;
    QPointer<HomePageState> self(hub);
    // The progress line is wiped on both ways out of the scan. Without that an error message or
    // the heading would start in the middle of the last "Scanning" text.
    try {
        found = co_await hub->scanAllServos(wait, progress);
    } catch (const std::exception &e) {
        if (showProgress)
            cli.write(QStringLiteral("\r\x1b[K"));
        co_return cli.fail(QString::fromUtf8(e.what()));
    }
    if (showProgress)
        cli.write(QStringLiteral("\r\x1b[K"));
    // Tested before the result is used: when the hub has gone, the command fails and found is not
    // listed, even if it holds servos.
    if (!self)
        co_return cli.fail(QStringLiteral("The connection was lost."));

    const QString none = QStringLiteral("No servo answered.");
    if (json) {
        // A silent bus gives an empty array plus "error" in the same document. fail() is avoided
        // here because its document would lack "servos".
        QJsonArray servos;
        for (const ServoScanResult &servo : std::as_const(found)) {
            // Empty for a product code the catalog lacks. JSON then carries null, whereas the
            // table below prints UNKNOWN.
            const auto model = servoModelName(servo.productCode);
            servos.append(QJsonObject{{QStringLiteral("address"), servo.address},
                                      {QStringLiteral("id"), servoIdOf(servo.address)},
                                      {QStringLiteral("subId"), subIdOf(servo.address)},
                                      {QStringLiteral("productCode"), servo.productCode},
                                      {QStringLiteral("model"), model ? QJsonValue(*model) : QJsonValue()},
                                      {QStringLiteral("version"), servo.version}});
        }
        QJsonObject document{{QStringLiteral("servos"), servos}};
        if (found.isEmpty())
            document.insert(QStringLiteral("error"), none);
        cli.printJson(document);
        co_return found.isEmpty() ? kExitFailed : kExitOk;
    }
    // From here on the list has at least one servo, so the closing line only has to choose between
    // singular and plural.
    if (found.isEmpty())
        co_return cli.fail(none);
    cli.print(QStringLiteral("ADDRESS  ID  SUB ID  PRODUCT  MODEL                 VERSION"));
    for (const ServoScanResult &servo : std::as_const(found)) {
        // The widths follow the heading: numbers are right-aligned in 7, 2 and 6 columns, the
        // model is left-aligned in 21. A change to one needs the same change in the other.
        cli.print(QStringLiteral("%1  %2  %3  %4   %5 %6")
                      .arg(servo.address, 7)
                      .arg(servoIdOf(servo.address), 2)
                      .arg(subIdOf(servo.address), 6)
                      .arg(hex16(servo.productCode))
                      .arg(servoModelName(servo.productCode).value_or(QStringLiteral("UNKNOWN")), -21)
                      .arg(hex16(servo.version)));
    }
    cli.print(found.size() == 1 ? QStringLiteral("1 servo found.") : QStringLiteral("%1 servos found.").arg(found.size()));
    co_return kExitOk;
}

} // namespace zelk::cli
