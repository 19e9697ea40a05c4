// `zelk-cli firmware ...`: the online firmware catalogue from the command line. Built as a module
// that zelk-cli loads only for this command, so hexinfo keeps starting without Qt.
#include "catalog/servo_product_catalog.h"
#include "firmware/firmware_catalog.h"
#include "net/vendor_server.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#if defined(_WIN32)
// C linkage keeps the plain name zelk_cli_firmware, which the loader looks up as a string at run
// time. A mangled name would not be found.
#define ZELK_CLI_EXPORT extern "C" __declspec(dllexport)
#else
// Keeps the entry visible to dlsym() even when the module is built with hidden symbols by default.
#define ZELK_CLI_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

using namespace zelk;

// The same exit codes as every zelk-cli command.
constexpr int exitOk = 0;
// In this module it also covers failed downloads, a file name that is not listed and an output
// that cannot be written. The loader passes the value on unchanged as the command's result, so
// these numbers must match those in commands.h.
constexpr int exitRefused = 1;
constexpr int exitUsage = 2;

const char kUsage[] =
    "Usage: zelk-cli firmware list PRODUCT [--server URL] [--json]\n"
    "       zelk-cli firmware fetch PRODUCT FILE_NAME OUT.hex [--server URL]\n"
    "PRODUCT is a product code (0x200 or 512) or a model name.\n";

// Output is always UTF-8, whatever the locale. The temporary byte array lives until fputs()
// returns, so the pointer into it stays valid.
void printLine(std::FILE *to, const QString &text)
{
    std::fputs(text.toUtf8().append('\n').constData(), to);
}

int usageError(const QString &what)
{
    // The extra newline, on top of the one printLine() adds, leaves a blank line before the usage
    // text.
    printLine(stderr, QStringLiteral("zelk-cli firmware: ") + what + u'\n');
    std::fputs(kUsage, stderr);
    return exitUsage;
}

std::optional<int> productOf(const QString &text) { return servoProductOfText(text); }

// Pads to at least four digits and never cuts: 512 becomes "0x0200", and a larger value keeps all
// its digits.
QString hex4(int value) { return QStringLiteral("0x") + QString::number(value, 16).toUpper().rightJustified(4, u'0'); }

// Exceptions end here and become an exit code. With --json the error is printed to stdout as an
// object, so a reader of stdout gets a JSON document in either case.
QCoro::Task<int> list(int product, bool json)
{
    try {
        const QList<RemoteFirmwareEntry> entries = co_await FirmwareCatalog::findForProduct(product);
        if (json) {
            QJsonArray array;
            for (const RemoteFirmwareEntry &e : entries) {
                // An entry without a version keeps the key with a null value, so each object has
                // the same shape.
                array.append(QJsonObject{{QStringLiteral("fileName"), e.fileName},
                                         {QStringLiteral("version"), e.version ? QJsonValue(*e.version) : QJsonValue()},
                                         {QStringLiteral("uri"), e.uri.toString(QUrl::FullyEncoded)},
                                         {QStringLiteral("directoryName"), e.directoryName}});
            }
            printLine(stdout, QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("entries"), array}})
                                                    .toJson(QJsonDocument::Compact)));
        } else {
            // One line per file, newest first: name, version ("-" when the name has none), address.
            for (const RemoteFirmwareEntry &e : entries) {
                // Columns are separated by tabs and the version is decimal here, not hexadecimal.
                // The fully encoded address holds no raw spaces.
                printLine(stdout, e.fileName + u'\t' + (e.version ? QString::number(*e.version) : QStringLiteral("-"))
                                      + u'\t' + e.uri.toString(QUrl::FullyEncoded));
            }
        }
        co_return exitOk;
    } catch (const std::exception &e) {
        if (json)
            printLine(stdout, QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("error"), QString::fromUtf8(e.what())}})
                                                    .toJson(QJsonDocument::Compact)));
        else
            printLine(stderr, QStringLiteral("zelk-cli firmware: ") + QString::fromUtf8(e.what()));
        co_return exitRefused;
    }
}

// The strings are taken by value because the coroutine suspends during the downloads; its frame
// then holds its own copies. Every failure is thrown to the one handler at the end, which prints
// it and returns the exit code.
QCoro::Task<int> fetch(int product, QString fileName, QString outPath)
{
    try {
        const QList<RemoteFirmwareEntry> entries = co_await FirmwareCatalog::findForProduct(product);
        // The name must match exactly, including case, and only files listed for this product can
        // be fetched.
        const auto found = std::find_if(entries.cbegin(), entries.cend(),
                                        [&fileName](const RemoteFirmwareEntry &e) { return e.fileName == fileName; });
        if (found == entries.cend())
            throw std::runtime_error(QStringLiteral("%1 is not in the firmware directory of product %2.")
                                         .arg(fileName, hex4(product))
                                         .toStdString());
        // The text is kept as downloaded; it is written only once it passed the image checks.
        const QString text = co_await FirmwareCatalog::_getText(found->uri, FirmwareCatalog::maxHexBytes);
        const FirmwareImage image = FirmwareImage::fromHexText(text, found->fileName);
        // The listing alone does not prove what a file contains. If 0x0200 was asked for and the
        // image says 0x0201, it is refused before the output file is touched.
        if (image.productCode() != product)
            throw std::runtime_error(QStringLiteral("%1 is firmware for product %2, not %3.")
                                         .arg(fileName, hex4(image.productCode()), hex4(product))
                                         .toStdString());
        // QSaveFile writes to a temporary file and puts it in place on commit(). If any step
        // fails, an existing file at outPath keeps its old content.
        QSaveFile out(outPath);
        if (!out.open(QIODevice::WriteOnly) || out.write(text.toUtf8()) < 0 || !out.commit())
            throw std::runtime_error(QStringLiteral("Cannot write %1: %2").arg(outPath, out.errorString()).toStdString());
        // The first arg() fills three markers at once and each later one takes the lowest marker
        // left, so the calls must follow the order of the lines. The CRC is padded to eight
        // digits: 1A2B prints as 0x00001A2B.
        printLine(stdout, QStringLiteral("File           %1\n"
                                         "Product        %2\n"
                                         "Version        %3\n"
                                         "Image Size     %4 bytes\n"
                                         "CRC32          0x%5\n"
                                         "Binary Blocks  %6\n"
                                         "Saved          %7")
                              .arg(image.fileName(), hex4(image.productCode()), hex4(image.version()))
                              .arg(image.size())
                              .arg(QString::number(image.crc32(), 16).toUpper().rightJustified(8, u'0'))
                              .arg(image.blockCount())
                              .arg(outPath));
        co_return exitOk;
    } catch (const std::exception &e) {
        printLine(stderr, QStringLiteral("zelk-cli firmware: ") + QString::fromUtf8(e.what()));
        co_return exitRefused;
    }
}

// Options may stand before, between or after the positional arguments. Arguments are handled from
// left to right, so --help wins over mistakes after it but not over one before it.
int run(const QStringList &args)
{
    QStringList positional;
    bool json = false;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &arg = args[i];
        if (arg == u"--help" || arg == u"-h") {
            std::fputs(kUsage, stdout);
            return exitOk;
        }
        if (arg == u"--json") {
            json = true;
        } else if (arg == u"--server") {
            if (i + 1 >= args.size())
                return usageError(QStringLiteral("--server needs a URL"));
            QString why;
            // The increment consumes the value, so the loop does not see the URL again as a
            // positional argument.
            const std::optional<QUrl> server = net::parseVendorServer(args[++i], &why);
            if (!server)
                return usageError(QStringLiteral("--server: ") + why);
            // Set while parsing, before list or fetch makes its first request. If the option is
            // repeated, the last one counts.
            net::setVendorServer(*server);
        } else if (arg.startsWith(u'-') && arg.size() > 1) {
            return usageError(QStringLiteral("unknown option '%1'").arg(arg));
        } else {
            positional.append(arg);
        }
    }
    if (positional.isEmpty())
        return usageError(QStringLiteral("list or fetch is missing"));
    const QString command = positional.takeFirst();
    // The command name has already been taken off, so these counts cover only what follows it: the
    // product for list; product, file name and output path for fetch.
    const qsizetype wanted = command == u"list" ? 1 : command == u"fetch" ? 3 : -1;
    if (wanted < 0)
        return usageError(QStringLiteral("unknown command '%1'").arg(command));
    if (positional.size() != wanted)
        return usageError(QStringLiteral("%1 takes %2 argument(s)").arg(command).arg(wanted));
    if (command == u"fetch" && json)
        return usageError(QStringLiteral("--json is for list only"));
    const std::optional<int> product = productOf(positional[0]);
    if (!product)
        return usageError(QStringLiteral("'%1' is neither a product code nor a model name").arg(positional[0]));
    if (command == u"list")
        return QCoro::waitFor(list(*product, json));
    // waitFor() runs an event loop until the task is done, which turns the coroutine into a plain
    // exit code. It needs the application object created by the entry function.
    return QCoro::waitFor(fetch(*product, positional[1], positional[2]));
}

} // namespace

// argv[0] is the program, the rest are the arguments after "firmware".
ZELK_CLI_EXPORT int zelk_cli_firmware(int argc, char **argv)
{
    // Qt is told of one argument, the program name, so it does not interpret the command's own
    // options. QCoreApplication keeps a reference to this variable, so it must be declared before
    // app and outlive it.
    int qtArgc = 1;
    QCoreApplication app(qtArgc, argv);
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args.append(QString::fromLocal8Bit(argv[i]));
    // No exception may cross the C entry point into the loader, so whatever run() lets through,
    // such as an error while parsing, is turned into an exit code here.
    try {
        return run(args);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "zelk-cli firmware: %s\n", e.what());
        return exitRefused;
    }
}
