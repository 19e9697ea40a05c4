#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>

namespace zelk::net {

// A failure below HTTP: no connection, a TLS error, a dropped connection or a time-out. what() is
// one English line; kind() lets a client word its own message for the cases it cares about.
class NetworkError : public std::runtime_error
{
public:
    enum class Kind { Timeout, Connection, Tls, Other };

    NetworkError(Kind kind, const QString &message);
    Kind kind() const { return _kind; }

private:
    Kind _kind;
};

// The body grew past the cap the caller set; the transfer was dropped at that point.
class BodyTooLargeError : public std::runtime_error
{
public:
    explicit BodyTooLargeError(qint64 maxBytes);
    qint64 maxBytes() const { return _maxBytes; }

private:
    qint64 _maxBytes;
};

// The server redirected to an address on another origin (scheme, host or port); not followed.
class RedirectError : public std::runtime_error
{
public:
    RedirectError(const QUrl &from, const QUrl &to);
    const QUrl &target() const { return _target; }

private:
    QUrl _target;
};

struct HttpGetRequest
{
    QUrl url;
    QList<std::pair<QByteArray, QByteArray>> headers;
    // Nominal durations; the wait itself runs on the project's clock (Clock::scaled).
    // connect: from the start until the request is on the wire (name lookup, TCP, TLS).
    std::chrono::milliseconds connectTimeout{15000};
    // From the request being sent until the response head.
    std::chrono::milliseconds headTimeout{15000};
    // The longest pause between two body chunks.
    std::chrono::milliseconds chunkTimeout{15000};
    // The longest the whole body may take, from the response head on; none: only the pauses are
    // limited (a large download may take as long as it keeps coming).
    std::optional<std::chrono::milliseconds> bodyTimeout;
    // The body is refused (BodyTooLargeError) as soon as more than this arrived, or at the head when
    // the server announces more; -1: no cap.
    qint64 maxBodyBytes = -1;
    // With a sink, each body chunk goes to it as it arrives and the response's body stays empty;
    // received counts the chunk. An exception from the sink ends the transfer and is rethrown.
    std::function<void(const QByteArray &chunk, qint64 received, qint64 contentLength)> onChunk;
};

struct HttpResponse
{
    int status = 0;
    QString reason;              // the server's reason phrase (may be empty, e.g. over HTTP/2)
    qint64 contentLength = -1;   // as announced; -1 when the server announced none
    QByteArray body;             // only for a 2xx status, and only without onChunk
    qint64 bodyBytes = 0;        // bytes received

    bool isSuccess() const { return status >= 200 && status <= 299; }
};

// One HTTPS (or loopback HTTP) GET as one co_await: plain http to any other host is refused before
// anything is sent. Redirects are followed only within the address's own origin (scheme, host and
// port); one elsewhere ends the request with RedirectError. A body longer than its announced length
// is refused. Every call opens its own client and closes it when done, dropping its connections. A status outside 2xx is returned, not thrown: its body is
// not read (the connection is dropped at the head), since no caller shows an error page.
// Certificates are verified against the default TLS configuration (the system's trust store);
// errors are never ignored.
// Throws NetworkError, BodyTooLargeError, RedirectError, or what onChunk threw.
QCoro::Task<HttpResponse> httpGet(HttpGetRequest request);

} // namespace zelk::net
