/*
 * Answers HTTP requests inside the test process from a table of scripted answers keyed by path,
 * and changes process-wide settings for the length of a scope. The scripting calls only store an
 * entry; when a request arrives, handleRequest looks it up, counts it and either writes the answer
 * at once or starts a stream or timer that goes on writing from socket and timer signals. A path
 * must therefore be scripted before it is requested, and the server's thread must keep handling
 * events. Server and trust guard share one certificate, so a client under the guard accepts what
 * the server presents.
 */
#include "test_http_server.h"

#include "net/vendor_server.h"

#include <QFile>
#include <QHostAddress>
#include <QHttpServerRequest>
#include <QPointer>
#include <QProcess>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <memory>

namespace zelk::test {

namespace {

// Lets openssl write a key and a certificate into a temporary directory and reads both into memory
// before the directory is removed on return. Any failed step gives nullopt.
std::optional<TestCertificate> makeCertificate()
{
    QTemporaryDir dir;
    if (!dir.isValid())
        return std::nullopt;
    const QString keyPath = dir.filePath(QStringLiteral("key.pem"));
    const QString certPath = dir.filePath(QStringLiteral("cert.pem"));
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                   QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                   QStringLiteral("-keyout"), keyPath, QStringLiteral("-out"), certPath, QStringLiteral("-days"),
                   QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=localhost"), QStringLiteral("-addext"),
                   QStringLiteral("subjectAltName=DNS:localhost,IP:127.0.0.1")});
    // waitForFinished also returns false when openssl could not be started, so a machine without
    // it ends up here too.
    if (!openssl.waitForFinished(30000) || openssl.exitStatus() != QProcess::NormalExit || openssl.exitCode() != 0)
        return std::nullopt;
    QFile certFile(certPath);
    QFile keyFile(keyPath);
    if (!certFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly))
        return std::nullopt;
    TestCertificate made{QSslCertificate(certFile.readAll(), QSsl::Pem), QSslKey(keyFile.readAll(), QSsl::Ec, QSsl::Pem)};
    // Unreadable PEM text gives null objects rather than an error, hence this check.
    if (made.certificate.isNull() || made.key.isNull())
        return std::nullopt;
    return made;
}

// Gives the status line, the headers and the empty line that ends them. Nothing is added by
// itself, so callers must pass Content-Length: 404 with a length of 0 becomes "HTTP/1.1 404 Not
// Found", "Content-Length: 0" and an empty line.
QByteArray head(int status, const QByteArray &reason, const QList<std::pair<QByteArray, QByteArray>> &headers)
{
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\n";
    for (const auto &[name, value] : headers)
        out += name + ": " + value + "\r\n";
    return out + "\r\n";
}

// Enough unsent data to keep the socket busy; more would only pile up in the server's memory.
constexpr qint64 kStreamWindow = 256 * 1024;

// Over TLS the plain text is encrypted at once; what waits is the encrypted data.
qint64 unsent(const QTcpSocket *socket)
{
    if (const auto *tls = qobject_cast<const QSslSocket *>(socket))
        return tls->bytesToWrite() + tls->encryptedBytesToWrite();
    return socket->bytesToWrite();
}

} // namespace

const TestCertificate *TestCertificate::get()
{
    // Runs once, at the first call, and a failure is remembered as well. The returned pointer
    // stays valid until the static is destroyed at program exit.
    static const std::optional<TestCertificate> made = makeCertificate();
    return made ? &*made : nullptr;
}

TestHttpServer::TestHttpServer(Transport transport)
{
    _scheme = transport == Transport::Tls ? QStringLiteral("https") : QStringLiteral("http");
    if (transport == Transport::Tls) {
        const TestCertificate *tls = TestCertificate::get();
        // Leaves _port at 0, which isListening() reports as false.
        if (!tls)
            return;
        // Must come before listen(), so that the port is opened for TLS.
        sslSetup(tls->certificate, tls->key);
    }
    // Port 0 lets the system choose a free port, so several servers can run at once; listen()
    // returns 0 on failure.
    _port = listen(QHostAddress::LocalHost, 0);
}

TestHttpServer::~TestHttpServer() = default;

QUrl TestHttpServer::origin() const
{
    QUrl url;
    url.setScheme(_scheme);
    url.setHost(QStringLiteral("127.0.0.1"));
    url.setPort(_port);
    return url;
}

// Kind, status and reason keep their defaults: Body, 200, OK. As in the other scripting calls,
// insert() replaces an earlier answer for the path, while the counters for it go on.
void TestHttpServer::serve(const QString &path, const QByteArray &body, const QByteArray &contentType)
{
    Answer answer;
    answer.body = body;
    answer.contentType = contentType;
    _answers.insert(path, answer);
}

void TestHttpServer::redirect(const QString &path, int status, const QUrl &location)
{
    Answer answer;
    answer.kind = Answer::Kind::Redirect;
    answer.status = status;
    answer.reason = "Moved";
    answer.location = location.toEncoded();
    _answers.insert(path, answer);
}

void TestHttpServer::fail(const QString &path, int status, const QByteArray &reason)
{
    Answer answer;
    answer.kind = Answer::Kind::Status;
    answer.status = status;
    answer.reason = reason;
    // The error carries a body on purpose of the script, so a client that should drop it has
    // something to drop.
    answer.body = "<html><body>" + reason + "</body></html>";
    answer.contentType = "text/html";
    _answers.insert(path, answer);
}

void TestHttpServer::stall(const QString &path, const QByteArray &firstBytes, qint64 announcedLength)
{
    Answer answer;
    answer.kind = Answer::Kind::Stall;
    answer.body = firstBytes;
    // Not tied to the size of firstBytes: "first part" with 1000 announced leaves the client
    // waiting for 990 bytes.
    answer.length = announcedLength;
    answer.contentType = "text/html";
    _answers.insert(path, answer);
}

// The filler is repeated and cut at the end: 3 MiB + 17 bytes with a 64 KiB filler goes out as 48
// whole pieces and one of 17 bytes. The filler must not be empty, since the amount left falls only
// by the size of each piece.
void TestHttpServer::stream(const QString &path, qint64 totalBytes, const QByteArray &filler)
{
    Answer answer;
    answer.kind = Answer::Kind::Stream;
    answer.body = filler;
    answer.length = totalBytes;
    answer.contentType = "text/html";
    _answers.insert(path, answer);
}

void TestHttpServer::silence(const QString &path)
{
    Answer answer;
    answer.kind = Answer::Kind::Silence;
    _answers.insert(path, answer);
}

void TestHttpServer::trickle(const QString &path, const QByteArray &body, std::chrono::milliseconds gap)
{
    Answer answer;
    answer.kind = Answer::Kind::Trickle;
    answer.body = body;
    answer.contentType = "application/octet-stream";
    answer.gap = gap;
    _answers.insert(path, answer);
}

bool TestHttpServer::handleRequest(const QHttpServerRequest &request, QTcpSocket *socket)
{
    const QString path = request.url().path(QUrl::FullyEncoded);
    const auto found = _answers.constFind(path);
    // Returning false makes the base class call missingHandler, so an unscripted path gets a 404
    // and is not counted.
    if (found == _answers.cend())
        return false;
    // Counted before the answer is chosen, so a request that is never answered shows up in
    // requestCount() too.
    _requests[path] += 1;
    _userAgents[path] = request.value("user-agent");
    const Answer &answer = *found;
    switch (answer.kind) {
    case Answer::Kind::Body:
    case Answer::Kind::Status:
        socket->write(head(answer.status, answer.reason,
                           {{"Content-Type", answer.contentType}, {"Content-Length", QByteArray::number(answer.body.size())}})
                      + answer.body);
        // Only body bytes are counted, never the head.
        _sent[path] += answer.body.size();
        break;
    case Answer::Kind::Stall:
        socket->write(head(200, "OK", {{"Content-Type", answer.contentType}, {"Content-Length", QByteArray::number(answer.length)}})
                      + answer.body);
        _sent[path] += answer.body.size();
        break;
    case Answer::Kind::Stream:
        startStream(path, socket, answer);
        break;
    case Answer::Kind::Silence:
        // Nothing is written, yet the function returns true: false would send the 404 instead of
        // silence.
        break;
    case Answer::Kind::Redirect:
        // The zero length tells the client that the answer is complete while the connection stays
        // open.
        socket->write(head(answer.status, answer.reason, {{"Location", answer.location}, {"Content-Length", "0"}}));
        break;
    case Answer::Kind::Trickle:
        startTrickle(path, socket, answer);
        break;
    }
    return true;
}

void TestHttpServer::missingHandler(const QHttpServerRequest &, QTcpSocket *socket)
{
    socket->write(head(404, "Not Found", {{"Content-Length", "0"}}));
}

void TestHttpServer::startStream(const QString &path, QTcpSocket *socket, const Answer &answer)
{
    socket->write(head(200, "OK", {{"Content-Type", answer.contentType}, {"Content-Length", QByteArray::number(answer.length)}}));
    struct State
    {
        qint64 left;
        QByteArray filler;
    };
    // The lambda below is copied into each connection; the shared state lets all copies draw on
    // the same remaining amount.
    auto state = std::make_shared<State>(State{answer.length, answer.body});
    // Guards against the server going away while the socket still emits signals.
    QPointer<TestHttpServer> server(this);
    QPointer<QTcpSocket> guard(socket);
    auto pump = [server, guard, state, path] {
        // Stops once the window is full and resumes at the next signal. With 64 KiB pieces over
        // plain http, four fill the 256 KiB if none leaves meanwhile. This keeps bytesSent() close
        // to what the client really took.
        while (server && guard && guard->state() == QAbstractSocket::ConnectedState && state->left > 0
               && unsent(guard) < kStreamWindow) {
            const QByteArray piece = state->filler.left(std::min<qint64>(state->filler.size(), state->left));
            guard->write(piece);
            state->left -= piece.size();
            server->_sent[path] += piece.size();
        }
    };
    connect(socket, &QIODevice::bytesWritten, socket, pump);
    // Over TLS the encrypted data counts as unsent too, and this signal tells when some of it has
    // left.
    if (auto *tls = qobject_cast<QSslSocket *>(socket))
        connect(tls, &QSslSocket::encryptedBytesWritten, socket, pump);
    pump();
}

// Writes the head at once and the first body byte one gap later. A body of 100 bytes with a gap of
// 50 ms takes about 5 s.
void TestHttpServer::startTrickle(const QString &path, QTcpSocket *socket, const Answer &answer)
{
    socket->write(head(200, "OK", {{"Content-Type", answer.contentType},
                                   {"Content-Length", QByteArray::number(answer.body.size())}}));
    QPointer<TestHttpServer> server(this);
    QPointer<QTcpSocket> guard(socket);
    // Owned by the socket, so it ends with the connection.
    auto *timer = new QTimer(socket);
    timer->setInterval(answer.gap);
    auto at = std::make_shared<qsizetype>(0);
    // The body is captured by value because answer refers into the table, where the entry may be
    // replaced while the timer runs.
    connect(timer, &QTimer::timeout, socket, [server, guard, timer, at, path, body = answer.body] {
        // The tick after the last byte also lands here and stops the timer.
        if (!server || !guard || guard->state() != QAbstractSocket::ConnectedState || *at >= body.size()) {
            timer->stop();
            return;
        }
        guard->write(body.mid((*at)++, 1));
        server->_sent[path] += 1;
    });
    timer->start();
}

// Keeps the whole previous configuration and adds to a copy of it. Without a certificate the
// default stays as it was.
ScopedTrust::ScopedTrust() : _previous(QSslConfiguration::defaultConfiguration())
{
    if (const TestCertificate *tls = TestCertificate::get()) {
        QSslConfiguration trusting = _previous;
        trusting.addCaCertificate(tls->certificate);
        QSslConfiguration::setDefaultConfiguration(trusting);
    }
}

// Puts back the complete saved configuration, so nested guards must end in reverse order, and
// other changes made to the default meanwhile are lost.
ScopedTrust::~ScopedTrust() { QSslConfiguration::setDefaultConfiguration(_previous); }

// The old address is read in the initializer, before the body replaces it; the destructor restores
// it.
ScopedVendorServer::ScopedVendorServer(const QUrl &server) : _previous(net::vendorServer())
{
    net::setVendorServer(server);
}

ScopedVendorServer::~ScopedVendorServer() { net::setVendorServer(_previous); }

} // namespace zelk::test
