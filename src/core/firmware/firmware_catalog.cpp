/*
 * Lists the HEX files linked from a product's web directory and fetches one as text or as a parsed
 * image. A product code becomes a model name, then a directory address, and the HTML found there
 * is reduced to links, filtered and sorted. Listing and file both go through _getText, which
 * applies the size limit, the status check and the UTF-8 decoding. An entry returned by
 * findForProduct holds what download needs.
 */
#include "firmware/firmware_catalog.h"

#include "catalog/servo_product_catalog.h"
#include "net/http_get.h"
#include "net/vendor_server.h"

#include <QRegularExpression>
#include <QSet>
#include <QStringDecoder>

#include <algorithm>

namespace zelk {

// Without a reason phrase, trimmed() removes the space left at the end, so what() is "HTTP 404".
HttpStatusError::HttpStatusError(int status, const QString &reason, const QUrl &address)
    : std::runtime_error(QStringLiteral("HTTP %1 %2").arg(status).arg(reason).trimmed().toStdString()),
      _status(status), _address(address)
{
}

QString RemoteFirmwareEntry::displayVersion() const
{
    if (!version)
        return fileName;
    return QStringLiteral("Version %1  (%2)").arg(*version).arg(fileName);
}

const QByteArray FirmwareCatalog::userAgent = QByteArrayLiteral("Maroden-ZELK-Servo-Programmer/1.0");

QUrl FirmwareCatalog::baseUri() { return net::vendorUrl(QStringLiteral("/Downloadable/")); }

QUrl FirmwareCatalog::directoryUri(const QString &directoryName)
{
    // Encoded as one URI component: everything but letters, digits and - _ . ! ~ * ' ( ).
    const QByteArray encoded = QUrl::toPercentEncoding(directoryName, QByteArrayLiteral("!*'()"));
    // The final slash matters to resolved() later: a relative link a.hex lands inside the
    // directory instead of replacing its name.
    return baseUri().resolved(QUrl::fromEncoded(encoded + '/', QUrl::StrictMode));
}

namespace {

// A link may not move the download to another server, nor from https to plain http on the same host.
using net::sameOrigin;

QString encodedPath(const QUrl &url) { return url.path(QUrl::FullyEncoded); }

std::optional<qint64> versionOf(const QString &fileName)
{
    // ASCII digits only; the last match counts (ServoV2_v15.hex is version 15).
    static const QRegularExpression pattern(QStringLiteral("[vV]([0-9]+)"));
    std::optional<qint64> version;
    for (auto it = pattern.globalMatch(fileName); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        bool ok = false;
        const qint64 value = match.capturedView(1).toLongLong(&ok);
        // Assigned on each match, so a later number too big for qint64 also clears an earlier
        // version: v2_v99999999999999999999.hex has none.
        version = ok ? std::optional<qint64>(value) : std::nullopt; // absurdly long digits: no version
    }
    return version;
}

} // namespace

QList<QUrl> FirmwareCatalog::_extractLinks(const QUrl &directory, const QString &html)
{
    static const QRegularExpression href(QStringLiteral("href\\s*=\\s*[\"']([^\"']+)[\"']"),
                                         QRegularExpression::CaseInsensitiveOption);
    const QUrl base = baseUri();
    const QString basePath = encodedPath(base);
    QList<QUrl> links;
    for (auto it = href.globalMatch(html); it.hasNext();) {
        const QString link = it.next().captured(1);
        if (link.isEmpty() || link.startsWith(u'#') || link.startsWith(QLatin1String("javascript:"), Qt::CaseInsensitive)
            || link.startsWith(QLatin1String("mailto:"), Qt::CaseInsensitive))
            continue;
        const QUrl resolved = directory.resolved(QUrl(link, QUrl::TolerantMode));
        // Checked after resolving, when "../" segments are already collapsed. The prefix here is
        // the base path, so a link to the parent directory still passes; _entriesOf narrows the
        // result to one directory.
        if (!resolved.isValid() || !sameOrigin(resolved, base) || !encodedPath(resolved).startsWith(basePath))
            continue;
        links.append(resolved);
    }
    return links;
}

QString FirmwareCatalog::_lastPathName(const QUrl &address)
{
    // Split the encoded path, so an encoded '/' inside a name does not split it.
    const QStringList segments = encodedPath(address).split(u'/', Qt::SkipEmptyParts);
    // A path with no segments gives an empty name. Empty parts are skipped, so /a/b/ gives b.
    if (segments.isEmpty())
        return {};
    return QUrl::fromPercentEncoding(segments.last().toUtf8());
}

QList<RemoteFirmwareEntry> FirmwareCatalog::_entriesOf(const QUrl &directory, const QString &directoryName,
                                                        const QString &html)
{
    const QString directoryPath = encodedPath(directory);
    QList<RemoteFirmwareEntry> entries;
    QSet<QString> taken;
    for (const QUrl &link : _extractLinks(directory, html)) {
        // The path from directoryUri ends in a slash, so a sibling directory whose name merely
        // begins the same does not match.
        if (!encodedPath(link).startsWith(directoryPath))
            continue;
        // Below the directory by plain segments only: an encoded slash or backslash, or a dot
        // segment once decoded, would let a server that decodes them resolve "..%2F" outside it.
        const QString below = encodedPath(link).mid(directoryPath.size());
        if (below.contains(QLatin1String("%2F"), Qt::CaseInsensitive) || below.contains(QLatin1String("%5C"), Qt::CaseInsensitive))
            continue;
        const QStringList segments = QUrl::fromPercentEncoding(below.toUtf8()).split(u'/');
        if (segments.contains(QStringLiteral(".")) || segments.contains(QStringLiteral("..")))
            continue;
        const QString name = _lastPathName(link);
        if (!name.toLower().endsWith(QLatin1String(".hex")))
            continue;
        const QString text = link.toString(QUrl::FullyEncoded);
        // The key is the whole encoded address: a file linked twice gives one entry, but a
        // different query string makes a separate one.
        if (taken.contains(text))
            continue;
        taken.insert(text);
        entries.append({link, name, directoryName, versionOf(name)});
    }
    std::stable_sort(entries.begin(), entries.end(), [](const RemoteFirmwareEntry &a, const RemoteFirmwareEntry &b) {
        // Parsed versions are never negative, so -1 puts files without a version after v0. Numbers
        // compare by value, v10 before v9; ties go by name, descending and ignoring case.
        const qint64 va = a.version.value_or(-1);
        const qint64 vb = b.version.value_or(-1);
        if (va != vb)
            return va > vb;
        return a.fileName.compare(b.fileName, Qt::CaseInsensitive) > 0;
    });
    return entries;
}

// The address is taken by value because the coroutine still uses it after the co_await, when a
// caller's temporary could be gone. The entry parameters below follow the same rule.
QCoro::Task<QString> FirmwareCatalog::_getText(QUrl address, qint64 maxBytes)
{
    net::HttpGetRequest request;
    request.url = address;
    request.headers = {{QByteArrayLiteral("user-agent"), userAgent}};
    request.connectTimeout = timeout;
    request.headTimeout = timeout;
    request.chunkTimeout = timeout;
    request.maxBodyBytes = maxBytes;

    net::HttpResponse response;
    try {
        response = co_await net::httpGet(std::move(request));
    } catch (const net::BodyTooLargeError &) {
        // An oversized listing gets this message too. Other exceptions from httpGet pass through
        // unchanged.
        throw FirmwareFormatError("Downloaded file is too large.");
    }
    if (!response.isSuccess())
        throw HttpStatusError(response.status, response.reason, address);

    // Stateless makes a sequence cut off at the end of the body an error. ConvertInitialBom keeps
    // a leading byte-order mark in the text, where parseHex trims it as white space.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder(response.body);
    if (decoder.hasError())
        throw TextEncodingError("The downloaded text is not valid UTF-8.");
    co_return text;
}

QCoro::Task<QList<RemoteFirmwareEntry>> FirmwareCatalog::findForProduct(int productCode)
{
    const std::optional<QString> model = servoModelName(productCode);
    // An unknown code fails before a request is made. The message pads to four digits: 0x290
    // appears as 0x0290.
    if (!model)
        throw FirmwareFormatError(QStringLiteral("Product 0x%1 is not registered in the model table.")
                                      .arg(QString::number(productCode, 16).toUpper().rightJustified(4, u'0'))
                                      .toStdString());
    const QString directoryName = *model + QStringLiteral("_Firmware");
    const QUrl directory = directoryUri(directoryName);
    const QString html = co_await _getText(directory, maxListingBytes);
    co_return _entriesOf(directory, directoryName, html);
}

QCoro::Task<FirmwareImage> FirmwareCatalog::download(RemoteFirmwareEntry entry)
{
    // The entry supplies only the address and the file name; the image's product code and version
    // come from the identity block in the HEX data.
    const QString text = co_await downloadText(entry);
    co_return FirmwareImage::fromHexText(text, entry.fileName);
}

QCoro::Task<QString> FirmwareCatalog::downloadText(RemoteFirmwareEntry entry)
{
    co_return co_await _getText(entry.uri, maxHexBytes);
}

} // namespace zelk
