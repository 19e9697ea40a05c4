// `zelk-cli flash`: the window's firmware update from the command line, with the same checks before
// it (the servo's identity must be read and its product must match the image) and its messages.
#include "servo_cli.h"

#include "async/clock.h"
#include "catalog/servo_product_catalog.h"
#include "firmware/firmware_image.h"
#include "hub/home_page_state.h"
#include "protocol/address.h"
#include "shell_word.h"
#include "stop_signals.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>
#include <QRegularExpression>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>

namespace zelk::cli {

namespace {

using namespace std::chrono_literals;

const char kFlashUsage[] =
    "Usage: zelk-cli flash FILE --port NAME [--address A] [--keep-settings] [--json]\n"
    "Write the firmware in the Intel HEX file FILE into the servo at A through its boot loader,\n"
    "as the programmer's FW UPDATE tab does. The servo must answer its product code and version,\n"
    "and its product must be the image's. A servo that does not answer but waits in its boot\n"
    "loader (an earlier update was cut off or refused) is restored without asking: its boot\n"
    "loader refuses an image for another product. Shows a progress bar on a terminal and one\n"
    "line per step otherwise. After a successful update the servo restarts with factory\n"
    "settings at ID 1 Sub ID 1.\n"
    "  --port NAME     a serial port, VIRTUAL, or rfc2217://HOST:PORT (tcp:// cannot change speed)\n"
    "  --address A     the address byte (1-255) or ID/SUB (ID 1-50, Sub ID 1-4); default 1\n"
    "  --keep-settings save the servo's settings (as backup does) to a timestamped file in the user's\n"
    "                  data folder before the update and write them back after it (as restore does),\n"
    "                  ID and Sub ID last, so the servo ends at its old address with its old values.\n"
    "                  Parameters the new firmware lacks are listed, not forced. Refused before\n"
    "                  anything is written while another servo answers at ID 1 / Sub ID 1 (where the\n"
    "                  updated servo restarts). The file is removed once everything in it was\n"
    "                  written back (kept, and named, when the new firmware lacks some of its values);\n"
    "                  any failure names it and the command that brings the servo back. A servo left\n"
    "                  waiting in its boot loader by such a failure is restored by the same command\n"
    "                  again, which then writes that file back and moves the servo to its address.\n"
    "  --json          print {\"success\": true, \"message\", \"fileName\", \"productCode\", \"version\",\n"
    "                  \"address\", \"reportedVersion\", \"restoredFromBootLoader\", \"settingsKept\",\n"
    "                  \"notSupported\", \"keptSettingsFile\"} or {\"error\": MESSAGE}.\n"
    "Do not disconnect power or the adapter while the update is running. Ctrl+C (or SIGTERM) stops\n"
    "the transfer cleanly: the port goes back to 250 kbps, the servo waits in its boot loader, and\n"
    "running flash again resumes the update. The exit status is then 130 (143 for SIGTERM).\n";

constexpr int kBarWidth = 30;
// The window reads the identity again this long after a successful update.
constexpr auto kReadBackPause = 100ms;

QString hex16(int value) { return QStringLiteral("0x") + QString::number(value, 16).toUpper().rightJustified(4, u'0'); }

QString hex32(std::uint32_t value)
{
    return QStringLiteral("0x") + QString::number(value, 16).toUpper().rightJustified(8, u'0');
}

QString productLabel(int code)
{
    const auto model = servoModelName(code);
    return model ? hex16(code) + QStringLiteral(" / ") + *model : hex16(code);
}

// A decimal reply text as a number; none for a time-out, "Unsupported" or anything else.
std::optional<int> numberOf(const std::optional<QString> &text)
{
    if (!text)
        return std::nullopt;
    bool ok = false;
    const int value = text->toInt(&ok);
    return ok ? std::optional<int>(value) : std::nullopt;
}

struct Identity
{
    std::optional<int> product;
    std::optional<int> version;
};

// Version, then product, as the window's LOAD reads them.
QCoro::Task<Identity> readIdentity(HomePageState *hub, int address)
{
    QPointer<HomePageState> self(hub);
    Identity identity;
    const auto version = co_await hub->readParameterAtAddress(address, 4);
    if (!self)
        co_return identity;
    const auto product = co_await hub->readParameterAtAddress(address, 5);
    if (!self)
        co_return identity;
    identity.version = numberOf(version);
    identity.product = numberOf(product);
    co_return identity;
}

// The progress of one run: a bar redrawn in place on a terminal, one line per new message otherwise.
class ProgressView
{
public:
    ProgressView(const ServoCli &cli, qsizetype blocks, bool bar) : _cli(cli), _blocks(blocks), _bar(bar) {}

    void show(const FirmwareUpdateProgress &p)
    {
        if (!_bar) {
            if (p.message != _lastMessage)
                _cli.print(p.message);
            _lastMessage = p.message;
            return;
        }
        // Both languages end the block messages with "NN%  (done/total)"; the bar shows those itself.
        static const QRegularExpression tail(QStringLiteral("\\s*\\d+%\\s+\\((\\d+)/\\d+\\)\\s*$"));
        QString message = p.message;
        if (const auto m = tail.match(message); m.hasMatch()) {
            _done = m.captured(1).toLongLong();
            message.truncate(m.capturedStart());
        } else if (p.fraction >= 0.99) {
            _done = _blocks;
        }
        // The hub's fractions are whole percents; rounding gives them back exactly.
        const int percent = static_cast<int>(std::lround(std::clamp(p.fraction, 0.0, 1.0) * 100.0));
        const int filled = percent * kBarWidth / 100;
        _cli.write(QStringLiteral("\r[%1%2] %3%  (%4/%5)  %6\x1b[K")
                       .arg(QString(filled, u'#'), QString(kBarWidth - filled, u' '))
                       .arg(percent, 3)
                       .arg(_done)
                       .arg(_blocks)
                       .arg(message));
        _drawn = true;
    }

    // Ends the bar's line so what follows starts on its own.
    void finish()
    {
        if (_drawn)
            _cli.write(QStringLiteral("\n"));
        _drawn = false;
    }

private:
    const ServoCli &_cli;
    qsizetype _blocks;
    bool _bar;
    bool _drawn = false;
    qsizetype _done = 0;
    QString _lastMessage;
};

} // namespace

QCoro::Task<int> runFlash(CommandLine args, SerialPortProvider *ports)
{
    const bool help = args.takeFlag(QStringLiteral("help"));
    const bool json = args.takeFlag(QStringLiteral("json"));
    const bool keepSettings = args.takeFlag(QStringLiteral("keep-settings"));
    const QString usage = QString::fromLatin1(kFlashUsage);
    ServoCli cli(QStringLiteral("flash"), usage, json, ports);
    if (help) {
        cli.write(usage);
        co_return kExitOk;
    }
    const auto portName = args.takeOption(QStringLiteral("port"));
    const auto addressText = args.takeOption(QStringLiteral("address"));
    if (const QString error = args.usageError(); !error.isEmpty())
        co_return cli.usageError(error);
    const QStringList files = args.positional();
    if (files.size() != 1)
        co_return cli.usageError(files.isEmpty() ? QStringLiteral("the HEX file is missing")
                                                 : QStringLiteral("flash takes one HEX file"));
    if (!portName)
        co_return cli.usageError(QStringLiteral("--port is required"));
    int address = 1;
    if (addressText) {
        const auto parsed = parseAddressArgument(*addressText);
        if (!parsed)
            co_return cli.usageError(QStringLiteral("--address needs an address byte 1-255 or ID/SUB (ID 1-50, Sub ID 1-4), not ")
                                     + *addressText);
        address = *parsed;
    }

    // The file is checked before anything goes on the bus.
    std::optional<FirmwareImage> image;
    try {
        image = FirmwareImage::fromHexFile(files.first());
    } catch (const std::exception &e) {
        co_return cli.fail(QStringLiteral("HEX ERROR: ") + QString::fromUtf8(e.what()));
    }

    HomePageState *hub = co_await cli.connect(*portName);
    if (!hub)
        co_return kExitFailed;
    QPointer<HomePageState> self(hub);
    // Ctrl+C or SIGTERM does not end the process at once, which would leave the adapter at the boot
    // loader's speed and the user guessing: the transfer is cancelled and its own clean-up runs.
    StopSignals stop([self](int) {
        if (self)
            self->cancelFirmwareUpdate();
    });
    // A failure that the interrupt caused exits as the signal would have; a run that went on to its
    // end (the settings written back, COMMIT answered) says so with its own status.
    const auto exitStatus = [&stop](int otherwise) {
        return stop.caught() && otherwise != kExitOk ? StopSignals::exitStatusFor(stop.caught()) : otherwise;
    };
    const QString addressArgument = QStringLiteral("%1/%2").arg(servoIdOf(address)).arg(subIdOf(address));
    const QString again = QStringLiteral("zelk-cli flash %1 --port %2 --address %3")
                              .arg(shellWord(files.first()), shellWord(*portName), addressArgument);
    const QString againKeeping = again + QStringLiteral(" --keep-settings");

    if (keepSettings) {
        // The updated servo restarts at ID 1 / Sub ID 1: with another servo there, writing the
        // settings back would reach both. Asked before anything goes to the servo to update.
        const std::optional<bool> clash = co_await hub->otherServoAtFactoryAddress(address);
        if (!self)
            co_return cli.fail(QStringLiteral("The connection was lost."));
        if (!clash)
            co_return cli.fail(HomePageState::factoryAddressUnknownMessage(false));
        if (*clash)
            co_return cli.fail(HomePageState::factoryAddressClashMessage(false));
    }
    const Identity current = co_await readIdentity(hub, address);
    if (!self)
        co_return cli.fail(QStringLiteral("The connection was lost."));
    if (stop.caught()) {
        cli.fail(QStringLiteral("Interrupted before the update started; the servo was not changed."));
        co_return exitStatus(kExitFailed);
    }
    hub->_setSelectedServoAddress(address);
    bool bootLoaderWaiting = false;
    if (!current.product && !current.version) {
        // No application answered at 250 kbps: as the window's LOAD does, ask once at 500 kbps
        // whether the servo waits in its boot loader.
        bootLoaderWaiting = co_await hub->findWaitingBootLoader();
        if (!self)
            co_return cli.fail(QStringLiteral("The connection was lost."));
        if (stop.caught()) {
            cli.fail(QStringLiteral("Interrupted before the update started; the servo was not changed."));
            co_return exitStatus(kExitFailed);
        }
    }
    if (!bootLoaderWaiting && (!current.product || !current.version))
        co_return cli.fail(QStringLiteral("LOAD TIMEOUT: Version or Product could not be read."));
    // The window offers no way past this, and neither does the command line.
    if (!bootLoaderWaiting && *current.product != image->productCode())
        co_return cli.fail(QStringLiteral("Product mismatch. This firmware cannot be written to the connected servo."));

    if (bootLoaderWaiting) {
        QString restoring = QStringLiteral("The servo is waiting in its boot loader: restoring it with %1 without "
                                           "asking. A file for another product is refused by the servo, which "
                                           "then keeps waiting.")
                                .arg(image->fileName());
        if (keepSettings)
            restoring += QStringLiteral(" The settings an interrupted update kept for it are written back afterwards.");
        // With --json on standard error, so that standard output keeps its one document.
        if (json)
            cli.note(restoring);
        else
            cli.print(restoring);
    }
    if (!json) {
        cli.print(QStringLiteral("Servo ID : %1   Sub ID : %2").arg(servoIdOf(address)).arg(subIdOf(address)));
        cli.print(QStringLiteral("Current Product : ")
                  + (bootLoaderWaiting ? QStringLiteral("boot loader (product unknown)") : productLabel(*current.product)));
        cli.print(QStringLiteral("Current Version : ")
                  + (bootLoaderWaiting ? QStringLiteral("boot loader") : hex16(*current.version)));
        cli.print(QStringLiteral("File : ") + image->fileName());
        cli.print(QStringLiteral("New Product : ") + productLabel(image->productCode()));
        cli.print(QStringLiteral("New Version : ") + hex16(image->version()));
        cli.print(QStringLiteral("Image Size : %1 bytes").arg(image->size()));
        cli.print(QStringLiteral("Image CRC32 : ") + hex32(image->crc32()));
        cli.print(keepSettings ? QStringLiteral("Do not disconnect power or ZELK while the update is running. Servo "
                                                "parameters, including ID/Sub ID, are saved before the update and "
                                                "written back after it.")
                               : QStringLiteral("Do not disconnect power or ZELK while the update is running. Servo "
                                                "parameters, including ID/Sub ID, are reset after a successful update."));
        cli.print(QStringLiteral("Starting firmware update..."));
    }

    // With --json only the document goes to standard output.
    auto view = std::make_shared<ProgressView>(cli, image->blockCount(), cli.isTerminal());
    std::function<void(const FirmwareUpdateProgress &)> onProgress;
    if (!json)
        onProgress = [view](const FirmwareUpdateProgress &p) { view->show(p); };
    // Separate statements: g++ 12 miscompiles co_await inside a conditional expression.
    FirmwareUpdateResult result;
    const KeepSettingsAdvice advice{againKeeping, again};
    if (keepSettings)
        result = co_await hub->startFirmwareUpdateKeepingSettings(*image, onProgress, HomePageState::keptSettingsFolder(),
                                                                  advice);
    else
        result = co_await hub->startFirmwareUpdate(*image, onProgress, bootLoaderWaiting);
    view->finish();
    if (!self)
        co_return cli.fail(QStringLiteral("The connection was lost."));
    if (result.cancelled) {
        // Where the saved settings are, and how to write them back.
        if (!result.profileFile.isEmpty())
            cli.note(result.message.section(u'\n', 1, -1));
        if (!result.bootLoaderRequested) {
            cli.fail(QStringLiteral("Interrupted before the update started; the servo was not changed."));
            co_return exitStatus(kExitFailed);
        }
        cli.fail(QStringLiteral("Interrupted: the servo is waiting in its boot loader. Running `%1` again resumes "
                                "the update.")
                     .arg(keepSettings ? againKeeping : again));
        co_return exitStatus(kExitFailed);
    }
    if (!result.success) {
        cli.fail(result.message);
        // The settings run names its own way back (its file and the command that uses it).
        if (!keepSettings && result.bootLoaderRequested)
            cli.note(QStringLiteral("The servo may be waiting in its boot loader; `%1` restores it.").arg(again));
        co_return exitStatus(kExitFailed);
    }

    // As the window does: look at the restarted servo, now at address 1 (at its own with its
    // settings kept).
    co_await sleepFor(kReadBackPause);
    if (!self)
        co_return cli.fail(QStringLiteral("The connection was lost."));
    const int restarted = hub->selectedServoAddress();
    const Identity after = co_await readIdentity(hub, restarted);
    if (!self)
        co_return cli.fail(QStringLiteral("The connection was lost."));
    if (json) {
        cli.printJson(QJsonObject{
            {QStringLiteral("success"), true},
            {QStringLiteral("message"), result.message},
            {QStringLiteral("fileName"), image->fileName()},
            {QStringLiteral("productCode"), image->productCode()},
            {QStringLiteral("version"), image->version()},
            {QStringLiteral("address"), restarted},
            {QStringLiteral("reportedVersion"), after.version ? QJsonValue(*after.version) : QJsonValue()},
            {QStringLiteral("restoredFromBootLoader"), bootLoaderWaiting},
            {QStringLiteral("settingsKept"), keepSettings},
            {QStringLiteral("notSupported"), QJsonArray::fromStringList(result.notSupported)},
            {QStringLiteral("keptSettingsFile"),
             result.profileFile.isEmpty() ? QJsonValue() : QJsonValue(result.profileFile)},
        });
        co_return exitStatus(kExitOk);
    }
    cli.print(result.message);
    if (after.product && after.version)
        cli.print(QStringLiteral("Servo ID %1 Sub ID %2 now reports product %3, version %4.")
                      .arg(servoIdOf(restarted))
                      .arg(subIdOf(restarted))
                      .arg(productLabel(*after.product), hex16(*after.version)));
    else
        cli.print(QStringLiteral("Servo ID %1 Sub ID %2 did not answer yet; it may still be restarting.")
                      .arg(servoIdOf(restarted))
                      .arg(subIdOf(restarted)));
    co_return exitStatus(kExitOk);
}

} // namespace zelk::cli
