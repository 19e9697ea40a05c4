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

#include <cstdio>
#include <memory>

using namespace zelk;

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QCoreApplication::setApplicationVersion(QStringLiteral(ZELK_VERSION));
    // The launcher's entry (zelk-servo-programmer.desktop) and its icon belong to this window.
    QGuiApplication::setDesktopFileName(QStringLiteral("zelk-servo-programmer"));
    applyMyAppTheme(app);

    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromLatin1(kAppTitle));
    parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    const QCommandLineOption virtualBus(QStringLiteral("virtual-bus"),
                                        QStringLiteral("Offer \"VIRTUAL\", a simulated servo bus, after the real ports."));
    const QCommandLineOption connectTo(QStringLiteral("connect"), QStringLiteral("Connect to port NAME at start-up."),
                                       QStringLiteral("NAME"));
    const QCommandLineOption screenshot(QStringLiteral("screenshot"),
                                        QStringLiteral("Save a picture of the settled window to FILE and exit."),
                                        QStringLiteral("FILE"));
    const QCommandLineOption tab(QStringLiteral("tab"), QStringLiteral("Show tab N (1-7) at start-up."), QStringLiteral("N"));
    const QCommandLineOption japanese(QStringLiteral("japanese"), QStringLiteral("Start in Japanese."));
    const QCommandLineOption server(QStringLiteral("server"),
                                    QStringLiteral("Use the firmware server at URL (https, or http on this machine)."),
                                    QStringLiteral("URL"));
    const QCommandLineOption networkPort(QStringLiteral("network-port"),
                                         QStringLiteral("Offer the serial port at URL (rfc2217://HOST:PORT or "
                                                        "tcp://HOST:PORT) after the others; repeatable."),
                                         QStringLiteral("URL"));
    const QCommandLineOption monitor(QStringLiteral("monitor"),
                                     QStringLiteral("Open the bus monitor at start-up (--screenshot then pictures it)."));
    const QCommandLineOption servos(QStringLiteral("servos"),
                                    QStringLiteral("Open the servo list at start-up and scan the bus once connected "
                                                   "(--screenshot then pictures it)."));
    parser.addOptions({virtualBus, connectTo, screenshot, tab, japanese, server, networkPort, monitor, servos});
    // A stray argument (from a shortcut, say) must not keep the window from opening: warn and go on
    // with the options that were understood.
    if (!parser.parse(QCoreApplication::arguments()))
        std::fprintf(stderr, "Warning: %s (ignored)\n", qPrintable(parser.errorText()));
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(0);
    if (parser.isSet(version))
        parser.showVersion();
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
    const bool wantDemoFirmware = parser.isSet(virtualBus) && !parser.isSet(server);

    std::unique_ptr<SerialPortProvider> ports = std::make_unique<LibSerialPortProvider>();
    if (parser.isSet(virtualBus))
        ports = withVirtualBus(std::move(ports));
    // Always wrapped, so --connect takes a network address even when none is listed.
    QStringList networkPorts;
    for (const QString &url : parser.values(networkPort)) {
        if (isNetworkPortName(url))
            networkPorts.append(url);
        else
            std::fprintf(stderr, "Warning: --network-port %s is not rfc2217://HOST:PORT or tcp://HOST:PORT (ignored)\n",
                         qPrintable(url));
    }
    ports = std::make_unique<NetworkPortProvider>(networkPorts, std::move(ports));

    HomePageState hub(ports.get());
    HomePage window(hub);
    window.setWindowTitle(QString::fromLatin1(kAppTitle));
    window.setFixedSize(980, 740); // minimum = maximum: the user cannot resize it
    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        window.move(area.center() - QPoint(980 / 2, 740 / 2));
    }
    if (wantDemoFirmware) {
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
    if (parser.isSet(tab))
        window.tabBar()->setCurrentIndex(std::clamp(parser.value(tab).toInt(), 1, 7) - 1);
    if (parser.isSet(connectTo))
        hub._connectToPort(parser.value(connectTo));
    if (parser.isSet(servos)) {
        window._showServoList();
        window.servoList()->scanButton()->click();
    }

    if (parser.isSet(screenshot)) {
        const QString file = parser.value(screenshot);
        // Let the first reads and paints settle before the picture is taken.
        QTimer::singleShot(2500, &window, [&window, file] {
            QWidget *shown = window.servoList()    ? static_cast<QWidget *>(window.servoList())
                             : window.busMonitor() ? static_cast<QWidget *>(window.busMonitor())
                                                   : &window;
            const bool saved = shown->grab().save(file);
            std::fprintf(saved ? stdout : stderr, "%s %s\n", saved ? "Saved" : "Could not save", qPrintable(file));
            std::fflush(stdout);
            QCoreApplication::exit(saved ? 0 : 1);
        });
    }
    return app.exec();
}
