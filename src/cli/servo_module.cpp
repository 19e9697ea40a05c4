// The module behind zelk-cli's servo commands. zelk-cli loads it only when one of them runs, so
// hexinfo keeps starting without Qt.
#include "servo_cli.h"

#include "link/libserialport_port.h"
#include "link/network_port_provider.h"
#include "log.h"
#include "sim/virtual_bus_state.h"
#include "sim/virtual_serial_port.h"
#include "sim/virtual_servo_bus.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QStandardPaths>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <utility>
#include <memory>

#if defined(_WIN32)
#define ZELK_CLI_EXPORT extern "C" __declspec(dllexport)
#else
#define ZELK_CLI_EXPORT extern "C" __attribute__((visibility("default")))
#endif

using namespace zelk;
using namespace zelk::cli;

namespace {

// Where VIRTUAL keeps its servos between runs, so that a set, a backup or a flash is still there
// for the next command, as on a powered bench. Removing the file starts again from the default
// servos.
QString virtualBenchPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation)
           + QStringLiteral("/zelk-cli/virtual-bus.json");
}

// The ports the window offers: the machine's, then VIRTUAL (the default servos or those of the last
// run, answering with wire time and the servos' usual latency), and any network address given as
// --port.
std::unique_ptr<VirtualBusPortProvider> makeVirtualPorts()
{
    auto bus = std::make_unique<VirtualServoBus>();
    if (!loadVirtualBusState(*bus, virtualBenchPath()))
        populateDefaultServos(*bus);
    return std::make_unique<VirtualBusPortProvider>(std::move(bus), std::make_unique<LibSerialPortProvider>());
}

// "16" or "16:4": the latency timer of the virtual adapter and its jitter, in milliseconds.
std::optional<std::pair<std::chrono::microseconds, std::chrono::microseconds>> parseAdapterLatency(const QString &text)
{
    const QStringList parts = text.split(u':');
    if (parts.size() > 2)
        return std::nullopt;
    std::chrono::microseconds values[2] = {};
    for (qsizetype i = 0; i < parts.size(); ++i) {
        bool ok = false;
        const double ms = parts[i].toDouble(&ok);
        if (!ok || !std::isfinite(ms) || ms < 0.0 || ms > 1000.0)
            return std::nullopt;
        values[i] = std::chrono::microseconds(std::llround(ms * 1000.0));
    }
    return std::make_pair(values[0], values[1]);
}

} // namespace

// argv[0] is the program, argv[1] the command's name, the rest its arguments.
ZELK_CLI_EXPORT int zelk_cli_servo(int argc, char **argv)
{
    int qtArgc = 1;
    QCoreApplication app(qtArgc, argv);
    if (argc < 2) {
        std::fputs("zelk-cli: the command is missing\n", stderr);
        return kExitUsage;
    }
    const QString command = QString::fromLocal8Bit(argv[1]);
    QStringList args;
    for (int i = 2; i < argc; ++i)
        args.append(QString::fromLocal8Bit(argv[i]));
    CommandLine line(std::move(args));
    // The frame log would mix with the output (and break --json); --log sends it to standard error.
    if (line.takeFlag(QStringLiteral("log")))
        setLogSink([](const QString &text) { std::fprintf(stderr, "%s\n", text.toUtf8().constData()); });
    else
        setLogSink([](const QString &) {});
    auto virtualPorts = makeVirtualPorts();
    VirtualServoBus *bench = virtualPorts->bus();
    if (const auto latency = line.takeOption(QStringLiteral("virtual-adapter-latency"))) {
        const auto held = parseAdapterLatency(*latency);
        if (!held) {
            std::fputs("zelk-cli: --virtual-adapter-latency needs MS or MS:JITTER, each 0 to 1000 ms\n", stderr);
            return kExitUsage;
        }
        bench->setAdapterLatency(held->first, held->second);
    }
    const auto ports = std::make_unique<NetworkPortProvider>(QStringList{}, std::move(virtualPorts));
    const QJsonObject before = virtualBusState(*bench);
    const int code = QCoro::waitFor(runServoCommand(command, std::move(line), ports.get(), bench));
    // Only a run that talked to VIRTUAL, or plugged its servos in or out, changes the bench.
    if (!bench->writtenBytes().isEmpty() || virtualBusState(*bench) != before) {
        QString why;
        if (!saveVirtualBusState(*bench, virtualBenchPath(), &why))
            std::fprintf(stderr, "zelk-cli: could not keep the VIRTUAL servos in %s: %s\n",
                         qPrintable(virtualBenchPath()), qPrintable(why));
    }
    return code;
}
