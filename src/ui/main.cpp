/*
 * Starts the program in one of two ways: a request for help or the version is answered by a bare
 * core application, and everything else builds the themed application, the ports, the hub state
 * and the home page. The port provider is built in layers from the inside out: the real ports
 * first, then the virtual bus if asked for, then the network ports. The hub works on the outermost
 * layer and the window works on the hub. The options that act on the window are applied after it
 * is shown, in a fixed order, and the event loop then runs until the exit code is known.
 */
#include "bus_monitor/bus_monitor_window.h"
#include "servo_list/servo_list_window.h"
#include "widgets/zelk_button.h"
#include "home_page.h"
#include "hub/home_page_state.h"
#include "link/libserialport_port.h"
#include "link/network_port_provider.h"
#include "link/network_serial_port.h"
#include "my_app.h"
#include "net/vendor_server.h"
#include "sim/demo_firmware_server.h"
#include "virtual_bus_option.h"
#include "zelk_version.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QGuiApplication>
#include <QScreen>
#include <QTabBar>
#include <QTimer>

#include <algorithm>
#include <string_view>

#include <cstdio>
#include <memory>

using namespace zelk;

namespace {

// The program's options; --help lists them.
struct Options
{
    QCommandLineOption version{QStringLiteral("version")};
    QCommandLineOption virtualBus{QStringLiteral("virtual-bus"),
                                  QStringLiteral("Offer \"VIRTUAL\", a simulated servo bus, after the real ports.")};
    QCommandLineOption connectTo{QStringLiteral("connect"), QStringLiteral("Connect to port NAME at start-up."),
                                 QStringLiteral("NAME")};
    QCommandLineOption screenshot{QStringLiteral("screenshot"),
                                  QStringLiteral("Save a picture of the settled window to FILE and exit."),
                                  QStringLiteral("FILE")};
    QCommandLineOption tab{QStringLiteral("tab"), QStringLiteral("Show tab N (1-7) at start-up."), QStringLiteral("N")};
    QCommandLineOption japanese{QStringLiteral("japanese"), QStringLiteral("Start in Japanese.")};
    QCommandLineOption server{QStringLiteral("server"),
                              QStringLiteral("Use the firmware server at URL (https, or http on this machine)."),
                              QStringLiteral("URL")};
    QCommandLineOption networkPort{QStringLiteral("network-port"),
                                   QStringLiteral("Offer the serial port at URL (rfc2217://HOST:PORT or "
                                                  "tcp://HOST:PORT) after the others; repeatable."),
                                   QStringLiteral("URL")};
    QCommandLineOption monitor{QStringLiteral("monitor"),
                               QStringLiteral("Open the bus monitor at start-up (--screenshot then pictures it).")};
    QCommandLineOption servos{QStringLiteral("servos"),
                              QStringLiteral("Open the servo list at start-up and scan the bus once connected "
                                             "(--screenshot then pictures it).")};

    // The parser is only used here to register the options, which has to happen before parse() so
    // that they are recognised.
    explicit Options(QCommandLineParser &parser)
    {
        parser.setApplicationDescription(QString::fromLatin1(kAppTitle));
        parser.addHelpOption();
        // addVersionOption() creates and registers -v and --version itself. Its result replaces
        // the placeholder, and the list below leaves it out because a name can be registered only
        // once.
        version = parser.addVersionOption();
        parser.addOptions({virtualBus, connectTo, screenshot, tab, japanese, server, networkPort, monitor, servos});
    }
};

// --help and --version are answered before the window system is touched: they work without a display.
bool asksForHelpOrVersion(int argc, char **argv)
{
    // Index 0 is the program's own name.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        // What follows "--" is positional, so "-- --help" is no request for help and the window
        // opens.
        if (arg == "--")
            return false;
        if (arg == "--help" || arg == "-h" || arg == "-?" || arg == "--help-all" || arg == "--version" || arg == "-v")
            return true;
    }
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    if (asksForHelpOrVersion(argc, argv)) {
        // A core application needs no window system, yet it gives the parser its argument list and
        // the version text to print.
        QCoreApplication core(argc, argv);
        QCoreApplication::setApplicationVersion(QStringLiteral(ZELK_VERSION));
        QCommandLineParser parser;
        const Options options(parser);
        (void)parser.parse(QCoreApplication::arguments());
        // showVersion() and showHelp() both end the process, so nothing below this block runs for
        // such a request. When both are asked for, help wins.
        if (parser.isSet(options.version) && !parser.isSet(QStringLiteral("help")))
            parser.showVersion();
        parser.showHelp(0);
    }
    QApplication app(argc, argv);
    QCoreApplication::setApplicationVersion(QStringLiteral(ZELK_VERSION));
    // The launcher's entry (zelk-servo-programmer.desktop) and its icon belong to this window.
    QGuiApplication::setDesktopFileName(QStringLiteral("zelk-servo-programmer"));
    // Done before any widget exists, so that each one is created with the final style, palette and
    // font.
    applyMyAppTheme(app);

    QCommandLineParser parser;
    const Options options(parser);
    const QCommandLineOption &version = options.version;
    const QCommandLineOption &virtualBus = options.virtualBus;
    const QCommandLineOption &connectTo = options.connectTo;
    const QCommandLineOption &screenshot = options.screenshot;
    const QCommandLineOption &tab = options.tab;
    const QCommandLineOption &japanese = options.japanese;
    const QCommandLineOption &server = options.server;
    const QCommandLineOption &networkPort = options.networkPort;
    const QCommandLineOption &monitor = options.monitor;
    const QCommandLineOption &servos = options.servos;
    // A stray argument (from a shortcut, say) must not keep the window from opening: warn and go on
    // with the options that were understood.
    if (!parser.parse(QCoreApplication::arguments()))
        std::fprintf(stderr, "Warning: %s (ignored)\n", qPrintable(parser.errorText()));
    // Still needed after the early scan, which compares whole arguments: the compacted form "-vh"
    // is not matched there but is understood by the parser and answered here.
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(0);
    if (parser.isSet(version))
        parser.showVersion();
    // A URL that cannot be parsed costs a warning with the reason in why; the server setting is
    // then left untouched.
    if (parser.isSet(server)) {
        QString why;
        if (const auto url = net::parseVendorServer(parser.value(server), &why))
            net::setVendorServer(*url);
        else
            std::fprintf(stderr, "Warning: --server %s (the built-in server is used)\n", qPrintable(why));
    }

    // On the virtual bus a firmware directory on this machine stands in for the vendor's server. Its
    // files take milliseconds to make, so it starts once the window is up: only a click asks it for
    // firmware.
    std::unique_ptr<DemoFirmwareServer> demoFirmware;
    // An explicit --server wins: together with --virtual-bus it keeps the local firmware server
    // from being started.
    const bool wantDemoFirmware = parser.isSet(virtualBus) && !parser.isSet(server);

    std::unique_ptr<SerialPortProvider> ports = std::make_unique<LibSerialPortProvider>();
    // Stays null without --virtual-bus, and setVirtualBench() below is then given null.
    VirtualServoBus *bench = nullptr;
    if (parser.isSet(virtualBus))
        ports = withVirtualBus(std::move(ports), &bench);
    // Always wrapped, so --connect takes a network address even when none is listed.
    QStringList networkPorts;
    // values() gives one entry for each time the option was used, in command-line order. A bad
    // entry is dropped alone and the others are kept.
    for (const QString &url : parser.values(networkPort)) {
        if (isNetworkPortName(url))
            networkPorts.append(url);
        else
            std::fprintf(stderr, "Warning: --network-port %s is not rfc2217://HOST:PORT or tcp://HOST:PORT (ignored)\n",
                         qPrintable(url));
    }
    ports = std::make_unique<NetworkPortProvider>(networkPorts, std::move(ports));

    // The hub gets a plain pointer while ports keeps the ownership. Locals are destroyed in
    // reverse order, so the window goes first, then the hub, then the ports; keep the declarations
    // in this order.
    HomePageState hub(ports.get());
    HomePage window(hub);
    // The Servos window plugs servos in and out of the virtual bus.
    window.setVirtualBench(bench);
    window.setWindowTitle(QString::fromLatin1(kAppTitle));
    window.setFixedSize(980, 740); // minimum = maximum: the user cannot resize it
    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        // Centres the window in the area that task bars and panels leave free. With a free area of
        // 1920 x 1040 at the origin the centre is (959, 519), which puts the top left corner at
        // (469, 149).
        window.move(area.center() - QPoint(980 / 2, 740 / 2));
    }
    if (wantDemoFirmware) {
        // Connected before show(), so the first paint cannot be missed. The lambda fills
        // demoFirmware by reference, which works because that variable is declared before the
        // window and outlives it. The server setting changes only if the start succeeds.
        QObject::connect(&window, &HomePage::firstPainted, &window, [&demoFirmware] {
            demoFirmware = std::make_unique<DemoFirmwareServer>();
            if (demoFirmware->start())
                net::setVendorServer(demoFirmware->origin());
        });
    }
    window.show();
    window.activateWindow();
    window.setFocus();

    if (parser.isSet(monitor))
        window._showBusMonitor(); // before connecting, so it shows the connection from its start
    if (parser.isSet(japanese))
        hub._toggleLanguage();
    // Tabs are counted from 1 for the user and from 0 in the tab bar. "--tab 9" is clamped to 7
    // and gives index 6; text that is no number converts to 0, is clamped to 1 and gives index 0.
    if (parser.isSet(tab))
        window.tabBar()->setCurrentIndex(std::clamp(parser.value(tab).toInt(), 1, 7) - 1);
    if (parser.isSet(connectTo))
        hub._connectToPort(parser.value(connectTo));
    // Comes after --connect, so the connection has been asked for before the scan button is
    // clicked. The click takes the same path as one made by the user.
    if (parser.isSet(servos)) {
        window._showServoList();
        window.servoList()->scanButton()->click();
    }

    if (parser.isSet(screenshot)) {
        const QString file = parser.value(screenshot);
        // Let the first reads and paints settle before the picture is taken.
        QTimer::singleShot(2500, &window, [&window, file] {
            // The servo list is preferred to the bus monitor, and that to the main window. The
            // casts give the branches one common pointer type.
            QWidget *shown = window.servoList()    ? static_cast<QWidget *>(window.servoList())
                             : window.busMonitor() ? static_cast<QWidget *>(window.busMonitor())
                                                   : &window;
            // save() chooses the picture format from the file's suffix and returns false if it
            // cannot write the file. That result selects the output stream, the message and the
            // exit code.
            const bool saved = shown->grab().save(file);
            std::fprintf(saved ? stdout : stderr, "%s %s\n", saved ? "Saved" : "Could not save", qPrintable(file));
            std::fflush(stdout);
            // exit() needs a running event loop to leave; the timer fires from inside app.exec(),
            // so there is one.
            QCoreApplication::exit(saved ? 0 : 1);
        });
    }
    return app.exec();
}
