#pragma once

#include "firmware/firmware_image.h"

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QString>
#include <QUrl>

#include <chrono>
#include <optional>
#include <stdexcept>

namespace zelk {

// A status outside 2xx. what() is "HTTP {status} {reason}".
class HttpStatusError : public std::runtime_error
{
public:
    HttpStatusError(int status, const QString &reason, const QUrl &address);
    int status() const { return _status; }
    const QUrl &address() const { return _address; }

private:
    int _status;
    QUrl _address;
};

// A body that is not valid UTF-8.
class TextEncodingError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// One HEX file in the vendor's online firmware directory of a model.
struct RemoteFirmwareEntry
{
    QUrl uri;
    QString fileName;       // last path segment, percent-decoded
    QString directoryName;  // model name + "_Firmware", before encoding
    std::optional<qint64> version;

    // "Version {version}  ({fileName})", or the file name alone.
    QString displayVersion() const;

    bool operator==(const RemoteFirmwareEntry &) const = default;
};

// Finds a product's HEX files in the vendor's web directories and downloads one. No state: the
// directory's HTML listing is read and its links collected; there is no index file.
//
// Failures: FirmwareFormatError (unknown product, "Downloaded file is too large.", and the HEX
// parser's messages), HttpStatusError, TextEncodingError, net::NetworkError (time-outs, no
// connection, TLS).
class FirmwareCatalog
{
public:
    static constexpr qint64 maxListingBytes = 1048576;
    static constexpr qint64 maxHexBytes = 4194304;
    static constexpr std::chrono::milliseconds timeout{8000};
    static const QByteArray userAgent;

    // https://<vendor server>/Downloadable/ (the server can be replaced at run time: net::setVendorServer).
    static QUrl baseUri();
    // The directory of a model: baseUri + the URI-component encoding of model + "_Firmware" + "/".
    static QUrl directoryUri(const QString &directoryName);

    // Newest version first; an empty directory gives an empty list.
    static QCoro::Task<QList<RemoteFirmwareEntry>> findForProduct(int productCode);
    static QCoro::Task<FirmwareImage> download(RemoteFirmwareEntry entry);
    // The HEX file's text as download reads it, for a caller that keeps the file (and parses it).
    static QCoro::Task<QString> downloadText(RemoteFirmwareEntry entry);

    // The body as text, refused once more than maxBytes arrived.
    static QCoro::Task<QString> _getText(QUrl address, qint64 maxBytes);
    // Absolute addresses of the listing's links on the vendor's server, in document order.
    static QList<QUrl> _extractLinks(const QUrl &directory, const QString &html);
    static QString _lastPathName(const QUrl &address);
    // The HEX entries of a listing, sorted (the part of findForProduct after the fetch).
    static QList<RemoteFirmwareEntry> _entriesOf(const QUrl &directory, const QString &directoryName,
                                                 const QString &html);
};

} // namespace zelk
