#pragma once

#include <QByteArray>
#include <QString>
#include <QStringView>

#include <cstdint>
#include <stdexcept>

namespace zelk {

// A HEX file that is not an application image for the servo's boot loader. what() is one of the
// fixed English messages of the parser; the page puts its own prefix in front.
class FirmwareFormatError : public std::runtime_error
{
public:
    explicit FirmwareFormatError(const QString &message) : std::runtime_error(message.toStdString()) {}
    QString message() const { return QString::fromUtf8(what()); }
};

// The file could not be read as UTF-8 text (missing, unreadable, not UTF-8).
class FirmwareFileError : public std::runtime_error
{
public:
    explicit FirmwareFileError(const QString &message) : std::runtime_error(message.toStdString()) {}
    QString message() const { return QString::fromUtf8(what()); }
};

// A validated application image for the servo's flash, built from an Intel HEX file.
// Immutable once built. Index 0 of bytes() is flash address linkAddress.
//
// Both factories are plain functions without shared state: they may run on a worker thread
// (QThreadPool, std::async) if a caller wants the file read off the event loop. The largest image
// parses in about a millisecond, so calling them directly is fine too.
class FirmwareImage
{
public:
    static constexpr std::uint32_t linkAddress = 0x08004000;
    static constexpr std::uint32_t endAddress = 0x0801A800; // exclusive
    static constexpr qsizetype maxSize = endAddress - linkAddress;
    // Vector table plus the 12-byte identity block at 0x200.
    static constexpr qsizetype minSize = 0x20C;
    // Payload of one FWUP binary block frame.
    static constexpr qsizetype blockSize = 230;

    // Reads the file as UTF-8 and parses it. Throws FirmwareFileError when the file cannot be read
    // and FirmwareFormatError when its content is refused.
    static FirmwareImage fromHexFile(const QString &path);
    // Throws FirmwareFormatError; the first failing check ends the parse.
    static FirmwareImage fromHexText(QStringView text, const QString &fileName);

    const QString &fileName() const { return _fileName; }
    int productCode() const { return _productCode; }
    int version() const { return _version; }
    qsizetype size() const { return _size; }
    std::uint32_t crc32() const { return _crc32Value; }
    const QByteArray &bytes() const { return _bytes; }
    // Number of FWUP binary blocks: ceil(size / blockSize).
    qsizetype blockCount() const { return (_size + blockSize - 1) / blockSize; }

private:
    FirmwareImage() = default;

    static std::uint32_t _getLe32(const QByteArray &bytes, qsizetype offset);
    static std::uint32_t _crc32(const QByteArray &bytes);

    QString _fileName;
    int _productCode = 0;
    int _version = 0;
    qsizetype _size = 0;
    std::uint32_t _crc32Value = 0;
    QByteArray _bytes;
};

} // namespace zelk
