#pragma once

// A real HTTP server in the test process (Qt HTTP Server on a loopback port), over TLS with a
// certificate made at test time, or plain HTTP for child processes that cannot be told to trust
// it. Answers are scripted per path: a body, a status with any reason phrase, a stall after the
// first bytes, or a long generated body sent only as fast as the client takes it.

#include <QAbstractHttpServer>
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QString>
#include <QUrl>

#include <chrono>
#include <memory>
#include <optional>

namespace zelk::test {

// A self-signed certificate for localhost and 127.0.0.1, made once per test run with the openssl
// command; none when openssl is not available.
struct TestCertificate
{
    QSslCertificate certificate;
    QSslKey key;

    static const TestCertificate *get();
};

class TestHttpServer : public QAbstractHttpServer
{
public:
    enum class Transport { Tls, Plain };

    explicit TestHttpServer(Transport transport = Transport::Tls);
    ~TestHttpServer() override;

    // False when the server could not start (no certificate, no port).
    bool isListening() const { return _port != 0; }
    // "https://127.0.0.1:PORT" (or http).
    QUrl origin() const;

    // Answers for an exact path (percent-encoded, as sent on the wire).
    void serve(const QString &path, const QByteArray &body, const QByteArray &contentType = "text/html");
    void fail(const QString &path, int status, const QByteArray &reason);
    // Answers with a redirect (301, 302, 303, 307 or 308) to location.
    void redirect(const QString &path, int status, const QUrl &location);
    // Sends the head (announcing announcedLength) and firstBytes, then nothing more.
    void stall(const QString &path, const QByteArray &firstBytes, qint64 announcedLength);
    // Sends totalBytes of filler, keeping at most a small window unsent at a time.
    void stream(const QString &path, qint64 totalBytes, const QByteArray &filler);
    // Takes the request and never answers: no head, no byte.
    void silence(const QString &path);
    // Sends the head (announcing the body's length), then the body one byte every gap (real time).
    void trickle(const QString &path, const QByteArray &body, std::chrono::milliseconds gap);

    // Body bytes handed to the socket so far for a path.
    qint64 bytesSent(const QString &path) const { return _sent.value(path); }
    // The user-agent of the last request for a path, and how many requests it got.
    QByteArray userAgent(const QString &path) const { return _userAgents.value(path); }
    int requestCount(const QString &path) const { return _requests.value(path); }

protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override;
    void missingHandler(const QHttpServerRequest &request, QTcpSocket *socket) override;

private:
    struct Answer
    {
        enum class Kind { Body, Status, Stall, Stream, Silence, Trickle, Redirect } kind = Kind::Body;
        int status = 200;
        QByteArray reason = "OK";
        QByteArray body;
        QByteArray contentType;
        QByteArray location;
        qint64 length = 0;
        std::chrono::milliseconds gap{0};
    };

    void startStream(const QString &path, QTcpSocket *socket, const Answer &answer);
    void startTrickle(const QString &path, QTcpSocket *socket, const Answer &answer);

    quint16 _port = 0;
    QString _scheme;
    QHash<QString, Answer> _answers;
    QHash<QString, qint64> _sent;
    QHash<QString, QByteArray> _userAgents;
    QHash<QString, int> _requests;
};

// Makes the test certificate trusted by every client created during its life, by adding it to the
// default TLS configuration; production code never changes what it trusts.
class ScopedTrust
{
public:
    ScopedTrust();
    ~ScopedTrust();
    ScopedTrust(const ScopedTrust &) = delete;
    ScopedTrust &operator=(const ScopedTrust &) = delete;

private:
    QSslConfiguration _previous;
};

// Points the program's vendor server at another address for one scope.
class ScopedVendorServer
{
public:
    explicit ScopedVendorServer(const QUrl &server);
    ~ScopedVendorServer();
    ScopedVendorServer(const ScopedVendorServer &) = delete;
    ScopedVendorServer &operator=(const ScopedVendorServer &) = delete;

private:
    QUrl _previous;
};

} // namespace zelk::test
