// libFuzzer target: the link extractor of the online firmware directory. Whatever HTML a server
// sends, every link it yields is on the server's own origin (scheme, host, port) and below the
// firmware base path, and every HEX entry lies inside the model's directory with no dot segment
// that a server could resolve outside it.
#include "firmware/firmware_catalog.h"
#include "net/vendor_server.h"

#include "fuzz_support.h"

#include <QString>

using namespace zelk;

namespace {

bool hasDotSegment(const QString &decodedPath)
{
    for (const QString &segment : decodedPath.split(u'/'))
        if (segment == u"." || segment == u"..")
            return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString html = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    const QString directoryName = QStringLiteral("ZS_200_Firmware");
    const QUrl directory = FirmwareCatalog::directoryUri(directoryName);
    const QUrl base = FirmwareCatalog::baseUri();
    const QString basePath = base.path(QUrl::FullyEncoded);
    const QString directoryPath = directory.path(QUrl::FullyEncoded);

    for (const QUrl &link : FirmwareCatalog::_extractLinks(directory, html)) {
        fuzz::check(link.isValid(), "an invalid link");
        fuzz::check(net::sameOrigin(link, base), "a link off the server's origin");
        fuzz::check(link.path(QUrl::FullyEncoded).startsWith(basePath), "a link outside the base path");
        fuzz::check(link.userInfo().isEmpty(), "a link with a user name");
    }
    for (const RemoteFirmwareEntry &entry : FirmwareCatalog::_entriesOf(directory, directoryName, html)) {
        fuzz::check(net::sameOrigin(entry.uri, base), "an entry off the server's origin");
        fuzz::check(entry.uri.path(QUrl::FullyEncoded).startsWith(directoryPath), "an entry outside the directory");
        const QString below = entry.uri.path(QUrl::FullyEncoded).mid(directoryPath.size());
        fuzz::check(!below.contains(QStringLiteral("%2F"), Qt::CaseInsensitive)
                        && !below.contains(QStringLiteral("%5C"), Qt::CaseInsensitive),
                    "an entry with an encoded slash below the directory");
        fuzz::check(!hasDotSegment(QUrl::fromPercentEncoding(below.toUtf8())), "an entry with a dot segment");
        fuzz::check(entry.fileName.toLower().endsWith(QStringLiteral(".hex")), "an entry that is not a HEX file");
        fuzz::check(entry.directoryName == directoryName, "an entry of another directory");
    }
    return 0;
}
