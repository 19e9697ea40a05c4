#include "firmware/firmware_image.h"

#include <QFile>

#include <algorithm>
#include <string_view>

namespace zelk {

namespace {

std::string_view view(const QByteArray &bytes)
{
    return {bytes.constData(), static_cast<std::size_t>(bytes.size())};
}

} // namespace

FirmwareImage::FirmwareImage(const QString &fileName, const firmware::ParsedImage &parsed)
    : _fileName(fileName)
    , _productCode(parsed.productCode)
    , _version(parsed.version)
    , _crc32(parsed.crc32)
    , _bytes(reinterpret_cast<const char *>(parsed.bytes.data()), qsizetype(parsed.bytes.size()))
{
}

FirmwareImage FirmwareImage::fromHexFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw FirmwareFileError(QStringLiteral("Cannot open %1: %2").arg(path, file.errorString()).toStdString());
    const QByteArray raw = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw FirmwareFileError(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()).toStdString());
    // Parsed as UTF-8 bytes directly: the text never needs to exist as UTF-16.
    if (!firmware::isValidUtf8(view(raw)))
        throw FirmwareFileError(QStringLiteral("%1 is not valid UTF-8 text.").arg(path).toStdString());

    // Qt hands out paths with '/'; a Windows path typed or pasted by a user has '\'.
    const qsizetype separator = std::max(path.lastIndexOf(u'/'), path.lastIndexOf(u'\\'));
    return FirmwareImage(path.mid(separator + 1), firmware::parseHex(view(raw)));
}

FirmwareImage FirmwareImage::fromHexText(QStringView text, const QString &fileName)
{
    return FirmwareImage(fileName, firmware::parseHex(view(text.toUtf8())));
}

} // namespace zelk
