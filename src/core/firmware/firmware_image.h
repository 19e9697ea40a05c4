#pragma once

#include "firmware/firmware_image_hex.h"

#include <QByteArray>
#include <QString>
#include <QStringView>

#include <cstdint>

namespace zelk {

// A validated application image for the servo's flash, built from an Intel HEX file.
// Immutable once built. Index 0 of bytes() is flash address linkAddress.
//
// Failures throw FirmwareFormatError (what() is one of the parser's fixed English messages) or,
// for the file layer, FirmwareFileError; both are std::runtime_error.
//
// Both factories are plain functions without shared state, so a caller may run them on a worker
// thread; the largest image parses in well under 2 ms, so calling them directly is fine too.
class FirmwareImage
{
public:
    static constexpr std::uint32_t linkAddress = firmware::linkAddress;
    static constexpr std::uint32_t endAddress = firmware::endAddress;
    static constexpr qsizetype maxSize = qsizetype(firmware::maxImageSize);
    static constexpr qsizetype minSize = qsizetype(firmware::minImageSize);
    static constexpr qsizetype blockSize = qsizetype(firmware::blockSize);

    // Reads the whole file as UTF-8 text; the file name is the part of the path after the last
    // '/' or '\'.
    static FirmwareImage fromHexFile(const QString &path);
    // A pure function of its two inputs.
    static FirmwareImage fromHexText(QStringView text, const QString &fileName);

    const QString &fileName() const { return _fileName; }
    int productCode() const { return _productCode; }
    int version() const { return _version; }
    qsizetype size() const { return _bytes.size(); }
    std::uint32_t crc32() const { return _crc32; }
    const QByteArray &bytes() const { return _bytes; }
    // Number of FWUP binary blocks: ceil(size / blockSize).
    qsizetype blockCount() const { return qsizetype(firmware::blockCount(std::size_t(size()))); }

private:
    FirmwareImage(const QString &fileName, const firmware::ParsedImage &parsed);

    QString _fileName;
    int _productCode = 0;
    int _version = 0;
    std::uint32_t _crc32 = 0;
    QByteArray _bytes;
};

} // namespace zelk
