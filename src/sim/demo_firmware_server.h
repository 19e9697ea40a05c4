#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QUrl>

class QTcpServer;
class QTcpSocket;

namespace zelk {

// A small web server on a loopback port standing in for the vendor's firmware directory, so the
// online path of the FW UPDATE tab can be walked on the virtual bus. It answers GET with an HTML
// listing per model directory and with Intel HEX files made for the virtual servos' products.
// Plain HTTP: it is reachable from this machine only.
class DemoFirmwareServer : public QObject
{
    Q_OBJECT
public:
    explicit DemoFirmwareServer(QObject *parent = nullptr);
    ~DemoFirmwareServer() override;

    // Listens on 127.0.0.1 at a free port; false when no port could be had.
    bool start();
    // "http://127.0.0.1:PORT", empty before start().
    QUrl origin() const;

    // A valid application image for the servo's boot loader (vector table, identity block, filler),
    // written as Intel HEX.
    static QString firmwareHex(int productCode, int version, int imageSize = 12 * 1024);

    // Requests served so far, by path.
    int requestCount(const QString &path) const { return _requests.value(path); }

private:
    struct File
    {
        QByteArray body;
        QByteArray contentType;
    };
    void addModel(int productCode, const QList<std::pair<int, int>> &files);
    void onConnection();
    void answer(QTcpSocket *socket);

    QTcpServer *_server;
    QHash<QString, File> _files;
    QHash<QString, int> _requests;
};

} // namespace zelk
