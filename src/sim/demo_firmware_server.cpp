/*
 * Serves a fixed set of generated firmware files and their directory listings over a minimal
 * HTTP/1.1. The constructor builds each page and HEX file up front into one table keyed by request
 * path, so answer() merely looks paths up. Calls to start() and then origin() give the address to
 * use. Each connection carries one request: its head is gathered on the socket itself until
 * complete, answered once, and the connection is closed.
 */
#include "sim/demo_firmware_server.h"

#include "catalog/servo_product_catalog.h"

#include <QHostAddress>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>
#include <cstdint>

namespace zelk {

namespace {

constexpr std::uint32_t kLinkAddress = 0x08004000;
constexpr std::uint32_t kStackTop = 0x20007FC0;
constexpr std::uint32_t kResetHandler = kLinkAddress + 0x101; // Thumb bit set
// putLe32 stores the low byte first, so the image holds the bytes 44 49 57 46, the letters in
// reverse order.
constexpr std::uint32_t kIdentityMagic = 0x46574944;           // "FWID"
constexpr qsizetype kRecordBytes = 16;
// A request head larger than this is not a browser's or the programmer's.
constexpr qsizetype kMaxHead = 8192;

void putLe32(QByteArray &image, qsizetype at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        image[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Builds one Intel HEX line: data length, 16-bit offset, type, data, checksum. The length is a
// single byte, so data must not exceed 255 bytes.
QString record(int type, int offset, const QByteArray &data)
{
    QByteArray raw;
    raw.append(static_cast<char>(data.size()));
    raw.append(static_cast<char>((offset >> 8) & 0xFF));
    raw.append(static_cast<char>(offset & 0xFF));
    raw.append(static_cast<char>(type));
    raw.append(data);
    int sum = 0;
    for (const char c : raw)
        sum += static_cast<std::uint8_t>(c);
    // The checksum brings the sum of all bytes to 0 modulo 256. For the base record 02 00 00 04 08
    // 00 the sum is 0x0E, so F2 follows and the line reads :020000040800F2.
    raw.append(static_cast<char>((-sum) & 0xFF));
    return QLatin1Char(':') + QString::fromLatin1(raw.toHex().toUpper());
}

// A product without a model name gets its code in four hex digits: 0x290 would give
// "0x0290_Firmware".
QString directoryOf(int productCode)
{
    return servoModelName(productCode).value_or(QStringLiteral("0x%1").arg(productCode, 4, 16, QLatin1Char('0')))
           + QStringLiteral("_Firmware");
}

// The version appears in decimal: 0x0103 ends in "_v259.hex".
QString fileNameOf(int productCode, int version)
{
    return servoModelName(productCode).value_or(QString::number(productCode)) + QStringLiteral("_v")
           + QString::number(version) + QStringLiteral(".hex");
}

} // namespace

DemoFirmwareServer::DemoFirmwareServer(QObject *parent) : QObject(parent), _server(new QTcpServer(this))
{
    // The virtual bus: FOC servos of product 0x290 at version 0x0102, one servo of 0x200 at 0x0101.
    // The 0x290 directory also holds a file built for 0x200, to show how another product is refused.
    addModel(0x290, {{0x290, 0x0103}, {0x290, 0x0104}, {0x200, 0x0102}});
    addModel(0x200, {{0x200, 0x0102}});
    connect(_server, &QTcpServer::newConnection, this, &DemoFirmwareServer::onConnection);
}

DemoFirmwareServer::~DemoFirmwareServer() = default;

bool DemoFirmwareServer::start()
{
    // Calling it again while listening keeps the port. Port 0 lets the system pick a free one, so
    // origin() has to be asked after this.
    return _server->isListening() || _server->listen(QHostAddress::LocalHost, 0);
}

QUrl DemoFirmwareServer::origin() const
{
    if (!_server->isListening())
        return {};
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(QStringLiteral("127.0.0.1"));
    url.setPort(_server->serverPort());
    return url;
}

QString DemoFirmwareServer::firmwareHex(int productCode, int version, int imageSize)
{
    // The lower bound 0x20C is the end of the identity block (0x208 plus 4 bytes), so the fixed
    // writes below stay inside the image. The upper bound comes to 0x16800, or 92160 bytes.
    const qsizetype size = std::clamp<qsizetype>(imageSize, 0x20C, 0x0801A800 - kLinkAddress);
    QByteArray image(size, '\xFF');
    // Filler that differs per product and version, so every image has its own CRC-32.
    std::uint32_t state = 0x9E3779B9u ^ std::uint32_t(productCode << 16) ^ std::uint32_t(version);
    for (qsizetype i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        // Takes the top byte because the low bits of such a generator repeat after short periods.
        // The same arguments give the same image again.
        image[i] = static_cast<char>(state >> 24);
    }
    // Written after the filler, which would otherwise overwrite these fields.
    putLe32(image, 0, kStackTop);
    putLe32(image, 4, kResetHandler);
    putLe32(image, 0x200, kIdentityMagic);
    putLe32(image, 0x204, std::uint32_t(productCode & 0xFFFF));
    putLe32(image, 0x208, std::uint32_t(version & 0xFFFF));

    QStringList lines;
    // No 16-bit value equals this, so the first pass always writes a base address record.
    std::uint32_t upper = 0xFFFFFFFF;
    for (qsizetype done = 0; done < size;) {
        const std::uint32_t at = kLinkAddress + std::uint32_t(done);
        if (at >> 16 != upper) {
            upper = at >> 16;
            QByteArray base;
            base.append(static_cast<char>(upper >> 8));
            base.append(static_cast<char>(upper & 0xFF));
            lines << record(4, 0, base);
        }
        // A data record must not cross a 64 KB boundary, as its offset has 16 bits. The last one
        // may be short: an image of 0x20C bytes ends with a record of 12.
        const qsizetype n = std::min({kRecordBytes, size - done, qsizetype(0x10000 - (at & 0xFFFF))});
        lines << record(0, int(at & 0xFFFF), image.mid(done, n));
        done += n;
    }
    lines << QStringLiteral(":00000001FF");
    return lines.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n");
}

// Stores each file and the listing under their full paths. The directory's key ends in a slash,
// and a request without it gets 404.
void DemoFirmwareServer::addModel(int productCode, const QList<std::pair<int, int>> &files)
{
    const QString directory = QStringLiteral("/Downloadable/") + directoryOf(productCode) + QLatin1Char('/');
    // Links in the forms real servers write: relative and absolute, both quote styles, a parent
    // link and a link to another host (the last two are not firmware of this model).
    QString html = QStringLiteral("<!DOCTYPE html>\n<html><head><title>Index of %1</title></head><body>\n"
                                  "<h1>Index of %1</h1>\n<ul>\n<li><a href=\"../\">Parent Directory</a></li>\n")
                       .arg(directory);
    bool absolute = false;
    for (const auto &[product, version] : files) {
        const QString name = fileNameOf(product, version);
        _files.insert(directory + name,
                      File{firmwareHex(product, version).toLatin1(), QByteArrayLiteral("application/octet-stream")});
        // The forms alternate: the first link is relative in double quotes, the second absolute in
        // single quotes, the third relative again.
        html += absolute ? QStringLiteral("<li><a href='%1%2'>%2</a></li>\n").arg(directory, name)
                         : QStringLiteral("<li><a href=\"%1\">%1</a></li>\n").arg(name);
        absolute = !absolute;
    }
    html += QStringLiteral("<li><a href=\"https://example.com/other_Firmware/other_v1.hex\">mirror</a></li>\n"
                           "</ul></body></html>\n");
    _files.insert(directory, File{html.toUtf8(), QByteArrayLiteral("text/html; charset=utf-8")});
}

void DemoFirmwareServer::onConnection()
{
    while (QTcpSocket *socket = _server->nextPendingConnection()) {
        // The server owns its sockets until it is destroyed, so closed ones are released here
        // instead of piling up.
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { answer(socket); });
    }
}

void DemoFirmwareServer::answer(QTcpSocket *socket)
{
    if (socket->property("answered").toBool()) {
        socket->readAll();
        return;
    }
    QByteArray head = socket->property("head").toByteArray() + socket->readAll();
    // Tested before looking for the end of the head, so a client that never finishes it cannot
    // make the buffer grow on. The connection is dropped without a reply.
    if (head.size() > kMaxHead) {
        socket->abort();
        return;
    }
    if (!head.contains("\r\n\r\n")) {
        // A head may arrive in several pieces; what has come so far waits on the socket for the
        // next readyRead.
        socket->setProperty("head", head);
        return;
    }
    // Data arriving after this is read and dropped, so a second request on the same connection
    // gets no reply.
    socket->setProperty("answered", true);

    const QList<QByteArray> requestLine = head.left(head.indexOf("\r\n")).split(' ');
    const bool isGet = requestLine.size() == 3 && requestLine[0] == "GET";
    QString path = isGet ? QString::fromLatin1(requestLine[1]) : QString();
    // The query is cut off, so "/a/?t=5" finds and counts as "/a/". Unknown paths are counted as
    // well, and requests other than GET under the empty path.
    path = path.left(path.indexOf(QLatin1Char('?')) < 0 ? path.size() : path.indexOf(QLatin1Char('?')));
    ++_requests[path];

    QByteArray status = "200 OK";
    File file;
    if (!isGet) {
        status = "405 Method Not Allowed";
        file.body = "Only GET is served here.\n";
    } else if (const auto it = _files.constFind(path); it != _files.constEnd()) {
        file = *it;
    } else {
        status = "404 Not Found";
        file.body = "Not found.\n";
    }
    if (file.contentType.isEmpty())
        file.contentType = "text/plain; charset=utf-8";
    QByteArray response = "HTTP/1.1 " + status + "\r\nContent-Type: " + file.contentType
                          + "\r\nContent-Length: " + QByteArray::number(file.body.size())
                          + "\r\nConnection: close\r\n\r\n" + file.body;
    socket->write(response);
    // Closes after the pending reply has been written; abort() would throw it away.
    socket->disconnectFromHost();
}

} // namespace zelk
