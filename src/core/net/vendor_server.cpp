/*
 * Keeps the address of the vendor's server and builds request URLs from it. parseVendorServer
 * checks an address but does not store it; the caller passes the result to setVendorServer. That
 * has to happen before the vendorUrl calls it should affect, because each call returns a finished
 * copy.
 */
#include "net/vendor_server.h"

#include <QHostAddress>

namespace zelk::net {

namespace {

QUrl &current()
{
    static QUrl server = builtInVendorServer();
    return server;
}

} // namespace

bool isLoopbackHost(const QString &host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    // No name lookup happens here: text that is not a literal address gives a null QHostAddress
    // and counts as not loopback.
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

bool sameOrigin(const QUrl &a, const QUrl &b)
{
    const auto port = [](const QUrl &url) { return url.port(url.scheme().compare(u"https", Qt::CaseInsensitive) == 0 ? 443 : 80); };
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0
           && a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && port(a) == port(b);
}

QUrl builtInVendorServer()
{
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(QStringLiteral(ZELK_FIRMWARE_HOST));
    return url;
}

QUrl vendorServer() { return current(); }

void setVendorServer(const QUrl &server) { current() = server; }

QUrl vendorUrl(const QString &path)
{
    QUrl url = current();
    QString prefix = url.path(QUrl::FullyEncoded);
    // A prefix of "/mirror/" is cut to "/mirror", so adding "/Downloadable/x" gives
    // "/mirror/Downloadable/x" without a double slash.
    while (prefix.endsWith(u'/'))
        prefix.chop(1);
    url.setPath(prefix + path, QUrl::TolerantMode);
    return url;
}

std::optional<QUrl> parseVendorServer(const QString &text, QString *error)
{
    const auto fail = [error](const QString &why) -> std::optional<QUrl> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty() || (scheme != u"https" && scheme != u"http"))
        return fail(QStringLiteral("not an http(s) address with a host: ") + text);
    if (scheme == u"http" && !isLoopbackHost(url.host()))
        return fail(QStringLiteral("plain http is accepted only for a loopback host; use https: ") + text);
    if (!url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment())
        return fail(QStringLiteral("the address may not carry a user name, query or fragment: ") + text);
    return url;
}

} // namespace zelk::net
