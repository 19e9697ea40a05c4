// libFuzzer target: the two addresses users type. A network port address (rfc2217:// or tcp://)
// is accepted only with a host and a port in range, and what the program shows of it reads back as
// the same address; a `--server` address is https, or http to this machine only, and never carries
// a user name, query or fragment.
#include "link/network_serial_port.h"
#include "net/vendor_server.h"

#include "fuzz_support.h"

#include <QString>

using namespace zelk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));

    const bool valid = isNetworkPortName(text);
    if (valid) {
        fuzz::check(hasNetworkScheme(text), "a valid address without its scheme");
        const NetworkSerialPort port(text);
        const QString display = port.displayAddress();
        const QString scheme = text.left(text.indexOf(QStringLiteral("://"))).toLower();
        fuzz::check(isNetworkPortName(scheme + QStringLiteral("://") + display), "the shown address does not read back");
        const qsizetype colon = display.lastIndexOf(u':');
        fuzz::check(colon > 0, "no port in the shown address");
        bool ok = false;
        const uint number = display.mid(colon + 1).toUInt(&ok);
        fuzz::check(ok && number >= 1 && number <= 65535, "a port out of range");
        fuzz::check(port.canChangeBaudRate() == (scheme == u"rfc2217"), "the scheme decides the speed control");
    }

    QString error;
    const std::optional<QUrl> server = net::parseVendorServer(text, &error);
    if (server) {
        const QString scheme = server->scheme().toLower();
        fuzz::check(scheme == u"https" || (scheme == u"http" && net::isLoopbackHost(server->host())),
                    "plain http to another machine");
        fuzz::check(!server->host().isEmpty(), "a server without a host");
        fuzz::check(server->userInfo().isEmpty() && !server->hasQuery() && !server->hasFragment(),
                    "a server address with a user name, query or fragment");
        // The fixed paths stay on that server.
        net::setVendorServer(*server);
        const QUrl fixed = net::vendorUrl(QStringLiteral("/Downloadable/ZELK_Servo_Programmer_EX/latest.json"));
        net::setVendorServer(net::builtInVendorServer());
        fuzz::check(net::sameOrigin(fixed, *server), "a fixed path left the server");
    } else {
        fuzz::check(!error.isEmpty(), "a refusal without a reason");
    }
    return 0;
}
