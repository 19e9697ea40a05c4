/*
 * Performs one HTTP GET as a coroutine and either returns the response or throws. httpGet() keeps
 * a GetOperation in its coroutine frame, starts it, waits, and takes the result. In between, the
 * reply's signals move the operation from connecting through the head to the body, with one
 * watchdog timer rearmed for each stage, while a redirect within the same origin sends a new
 * request. Every ending after the request is sent goes through finish(), which sets _done so that
 * later handlers return at once, and resumes the coroutine from the event loop.
 */
#include "net/http_get.h"

#include "async/clock.h"
#include "net/vendor_server.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <coroutine>
#include <exception>

namespace zelk::net {

NetworkError::NetworkError(Kind kind, const QString &message)
    : std::runtime_error(message.toStdString()), _kind(kind)
{
}

BodyTooLargeError::BodyTooLargeError(qint64 maxBytes)
    : std::runtime_error("The response is larger than " + std::to_string(maxBytes) + " bytes."), _maxBytes(maxBytes)
{
}

// User info and query are cut from the message, since they may carry credentials and messages get
// shown or logged; target() material stays complete in _target.
RedirectError::RedirectError(const QUrl &from, const QUrl &to)
    : std::runtime_error(QStringLiteral("%1 redirected the request to another server (%2); it was not followed.")
                             .arg(from.host(), to.toDisplayString(QUrl::RemoveUserInfo | QUrl::RemoveQuery))
                             .toStdString()),
      _target(to)
{
}

namespace {

// Turns 1500 ms into "1.5 s" and 30000 ms into "30 s". Messages quote this nominal limit, not the
// scaled one the timer runs with.
QString seconds(std::chrono::milliseconds nominal)
{
    return QString::number(double(nominal.count()) / 1000.0) + QStringLiteral(" s");
}

// Sorts Qt's error codes into the kinds a caller can tell apart. Error statuses such as 404 do not
// get this far: takeHead() ends the operation for them first.
NetworkError::Kind kindOf(QNetworkReply::NetworkError error, bool headSeen)
{
    switch (error) {
    case QNetworkReply::SslHandshakeFailedError:
        return NetworkError::Kind::Tls;
    case QNetworkReply::TimeoutError:
        return NetworkError::Kind::Timeout;
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
        return NetworkError::Kind::Connection;
    case QNetworkReply::RemoteHostClosedError:
        // Closed before any answer: the server is not really there for us.
        return headSeen ? NetworkError::Kind::Other : NetworkError::Kind::Connection;
    default:
        return NetworkError::Kind::Other;
    }
}

// One GET from start to end. Signal handlers only record what happened; the coroutine is resumed
// from the event loop afterwards, so it can delete the reply and the client safely.
class GetOperation
{
public:
    explicit GetOperation(HttpGetRequest request) : _request(std::move(request)) {}
    // Not copyable: the signal handlers and the awaiter hold this object's address.
    GetOperation(const GetOperation &) = delete;
    GetOperation &operator=(const GetOperation &) = delete;

    // Disconnects before aborting, because abort() emits finished() and would otherwise call back
    // into an object being destroyed. The client and the reply then go with _context.
    ~GetOperation()
    {
        if (_reply) {
            QObject::disconnect(_reply, nullptr, &_context, nullptr);
            _reply->abort();
        }
    }

    // A refused address is recorded rather than thrown, so it reaches the caller through take()
    // like any other failure. finish() cannot serve here, as it stops a watchdog that does not
    // exist yet.
    void start()
    {
        const QString scheme = _request.url.scheme();
        if (!_request.url.isValid() || (scheme != u"https" && scheme != u"http") || _request.url.host().isEmpty()) {
            _done = true;
            _error = std::make_exception_ptr(NetworkError(
                NetworkError::Kind::Other,
                QStringLiteral("Not an HTTP address: ") + _request.url.toDisplayString()));
            return;
        }
        if (scheme == u"http" && !isLoopbackHost(_request.url.host())) {
            // Nothing leaves the machine unencrypted.
            _done = true;
            _error = std::make_exception_ptr(NetworkError(
                NetworkError::Kind::Other,
                QStringLiteral("Plain http is used only on this machine; use https: ") + _request.url.toDisplayString()));
            return;
        }
        _watchdog = new QTimer(&_context);
        _watchdog->setSingleShot(true);
        QObject::connect(_watchdog, &QTimer::timeout, &_context, [this] { onTimeout(); });

        _client = new QNetworkAccessManager(&_context);
        // The reply's lifetime is managed here: follow() deletes the one it leaves, and the client
        // deletes the last as its parent.
        _client->setAutoDeleteReplies(false);
        send(_request.url);
    }

    // If start() already failed, await_ready() is true and the coroutine goes on without
    // suspending. Otherwise the handle waits in _waiter for finish(). Signals come from the event
    // loop of this same thread, so none can slip in between the two calls.
    struct Awaiter
    {
        GetOperation *op;
        bool await_ready() const noexcept { return op->_done; }
        void await_suspend(std::coroutine_handle<> handle) { op->_waiter = handle; }
        void await_resume() const noexcept {}
    };
    Awaiter finished() { return Awaiter{this}; }

    // Call once, after finished() has been awaited: the response is moved out.
    HttpResponse take()
    {
        if (_error)
            std::rethrow_exception(_error);
        return std::move(_response);
    }

private:
    enum class Phase { Connecting, AwaitingHead, ReadingBody };
    // Ten redirects are followed; the eleventh ends the operation with an error.
    static constexpr int kMaxRedirects = 10;

    // Used for the first request and again for each redirect, so every hop gets the same headers
    // and fresh connect and head limits.
    void send(const QUrl &url)
    {
        QNetworkRequest request(url);
        // Redirects are followed here, not by the client: links are kept to the server's own
        // origin, and a redirect must not lead elsewhere either.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        for (const auto &[name, value] : std::as_const(_request.headers))
            request.setRawHeader(name, value);
        _reply = _client->get(request);
        // Let the socket, not the reply, hold what we have not read yet.
        _reply->setReadBufferSize(256 * 1024);

        // requestSent can be emitted more than once, so it only advances from Connecting and never
        // pulls a later phase back.
        QObject::connect(_reply, &QNetworkReply::requestSent, &_context, [this] {
            if (_phase == Phase::Connecting)
                arm(Phase::AwaitingHead);
        });
        QObject::connect(_reply, &QNetworkReply::metaDataChanged, &_context, [this] { onMetaData(); });
        QObject::connect(_reply, &QNetworkReply::readyRead, &_context, [this] { consume(); });
        QObject::connect(_reply, &QNetworkReply::finished, &_context, [this] { onFinished(); });
        arm(Phase::Connecting);
    }

    // A 3xx with a Location: the address it leads to, resolved against the reply's own.
    std::optional<QUrl> redirectTarget() const
    {
        // Without a status toInt() gives 0, which is no redirect. A 304 without a Location is none
        // either, and is returned to the caller as an ordinary response.
        const int status = _reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QVariant target = _reply->attribute(QNetworkRequest::RedirectionTargetAttribute);
        if (status < 300 || status > 399 || !target.isValid())
            return std::nullopt;
        // Location may be relative: "../c" in a reply from /a/b leads to /c.
        return _reply->url().resolved(target.toUrl());
    }

    // Leaves the redirect's reply (from the event loop, not inside its signals) and asks again.
    void follow(const QUrl &target)
    {
        // The watchdog keeps running while this call is queued, so a timeout may have ended the
        // operation already.
        if (_done)
            return;
        // Checked before anything is sent, because send() would repeat the caller's headers to the
        // new address.
        if (!target.isValid() || !sameOrigin(target, _request.url)) {
            finish(std::make_exception_ptr(RedirectError(_request.url, target)));
            return;
        }
        if (++_redirects > kMaxRedirects) {
            finish(std::make_exception_ptr(NetworkError(
                NetworkError::Kind::Other,
                QStringLiteral("%1 redirected more than %2 times.").arg(_request.url.host()).arg(kMaxRedirects))));
            return;
        }
        // Order matters: abort() emits finished(), so the old reply is disconnected first, and
        // _redirecting is cleared only once its signals can no longer arrive.
        QNetworkReply *old = std::exchange(_reply, nullptr);
        QObject::disconnect(old, nullptr, &_context, nullptr);
        old->abort();
        old->deleteLater();
        _redirecting = false;
        send(target);
    }

    // Enters a phase and restarts the watchdog, replacing whatever limit was running. In the body
    // the shorter of two limits counts: with a chunk limit of 10 s and 3 s left to the deadline,
    // the timer gets 3 s and _wholeBodyDue is set; with 12 s left it gets 10 s.
    void arm(Phase phase)
    {
        _phase = phase;
        std::chrono::milliseconds limit = limitOf(phase);
        _wholeBodyDue = false;
        if (phase == Phase::ReadingBody && _bodyDeadlineMs) {
            // A server trickling a byte now and then never pauses long enough for the chunk limit.
            const auto left = std::chrono::milliseconds(std::max<qint64>(0, std::llround(*_bodyDeadlineMs - Clock::nowMs())));
            if (left <= limit) {
                limit = left;
                _wholeBodyDue = true;
            }
        }
        _watchdog->start(Clock::scaled(limit));
    }

    std::chrono::milliseconds limitOf(Phase phase) const
    {
        switch (phase) {
        case Phase::Connecting: return _request.connectTimeout;
        case Phase::AwaitingHead: return _request.headTimeout;
        case Phase::ReadingBody: break;
        }
        return _request.chunkTimeout;
    }

    // Words the message from the phase that ran out.
    void onTimeout()
    {
        if (_done)
            return;
        const QString host = _request.url.host();
        const QString limit = seconds(limitOf(_phase));
        QString message;
        switch (_phase) {
        case Phase::Connecting: message = QStringLiteral("Could not reach %1 within %2.").arg(host, limit); break;
        case Phase::AwaitingHead: message = QStringLiteral("%1 did not answer within %2.").arg(host, limit); break;
        case Phase::ReadingBody:
            // Names the full bodyTimeout, not the remainder the timer was given. _wholeBodyDue
            // implies that bodyTimeout is set, so the fallback is only a formality.
            message = _wholeBodyDue ? QStringLiteral("%1 did not send the whole answer within %2.")
                                          .arg(host, seconds(_request.bodyTimeout.value_or(limitOf(_phase))))
                                    : QStringLiteral("%1 stopped sending for more than %2.").arg(host, limit);
            break;
        }
        finish(std::make_exception_ptr(NetworkError(NetworkError::Kind::Timeout, message)));
    }

    // metaDataChanged can come repeatedly; only the first one with a status counts, and it leads
    // either to a redirect or to the head.
    void onMetaData()
    {
        if (_done || _headSeen || _redirecting)
            return;
        const QVariant status = _reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!status.isValid())
            return;
        if (const std::optional<QUrl> target = redirectTarget()) {
            // Not the answer yet; its body (if any) is not read.
            _redirecting = true;
            // Bound to _context, so the call is dropped if the operation is destroyed first.
            QTimer::singleShot(0, &_context, [this, url = *target] { follow(url); });
            return;
        }
        takeHead();
    }

    // False when the operation ended at the head (a status outside 2xx).
    bool takeHead()
    {
        _headSeen = true;
        _response.status = _reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        _response.reason = _reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
        const QVariant length = _reply->header(QNetworkRequest::ContentLengthHeader);
        // -1 stands for a length the server did not announce; the checks against contentLength
        // then let the body through and consume() goes by the bytes counted.
        _response.contentLength = length.isValid() ? length.toLongLong() : -1;
        // A status outside 2xx is no exception: the caller gets the response with its status and
        // reason, and an empty body.
        if (!_response.isSuccess()) {
            finish({});
            return false;
        }
        // With a limit of 1000, an announced 1001 bytes fails before any body is read, while 1000
        // passes. A negative limit means none.
        if (_request.maxBodyBytes >= 0 && _response.contentLength > _request.maxBodyBytes) {
            finish(std::make_exception_ptr(BodyTooLargeError(_request.maxBodyBytes)));
            return false;
        }
        // Fixed once at the head; later chunks rearm the watchdog but do not move this deadline.
        if (_request.bodyTimeout)
            _bodyDeadlineMs = Clock::nowMs() + double(_request.bodyTimeout->count());
        arm(Phase::ReadingBody);
        return true;
    }

    // Takes whatever the reply holds, checks it and passes it on. Called for readyRead and once
    // more by onFinished(), so it must cope with a missing head and with no data.
    void consume()
    {
        if (_done || _redirecting)
            return;
        if (!_headSeen && !takeHead())
            return;
        const QByteArray chunk = _reply->readAll();
        if (chunk.isEmpty())
            return;
        // Counted before the checks, so the chunk that breaks a limit is neither handed to onChunk
        // nor stored.
        _response.bodyBytes += chunk.size();
        if (_request.maxBodyBytes >= 0 && _response.bodyBytes > _request.maxBodyBytes) {
            finish(std::make_exception_ptr(BodyTooLargeError(_request.maxBodyBytes)));
            return;
        }
        if (_response.contentLength >= 0 && _response.bodyBytes > _response.contentLength) {
            finish(std::make_exception_ptr(NetworkError(
                NetworkError::Kind::Other, QStringLiteral("%1 sent more than the %2 bytes it announced.")
                                               .arg(_request.url.host())
                                               .arg(_response.contentLength))));
            return;
        }
        // With onChunk set, the body stays empty and only bodyBytes grows.
        if (_request.onChunk) {
            try {
                _request.onChunk(chunk, _response.bodyBytes, _response.contentLength);
            } catch (...) {
                // Kept for take() to rethrow to the caller of httpGet(), since an exception must
                // not pass through Qt's signal code.
                finish(std::current_exception());
                return;
            }
        } else {
            _response.body.append(chunk);
        }
        // Rearmed after onChunk returns, so time spent in a blocking callback does not count as a
        // pause by the server.
        arm(Phase::ReadingBody);
    }

    // Settles the outcome once the reply has ended, unless a handler did so before.
    void onFinished()
    {
        if (_done || _redirecting)
            return;
        if (!_headSeen) {
            if (const std::optional<QUrl> target = redirectTarget()) {
                _redirecting = true;
                QTimer::singleShot(0, &_context, [this, url = *target] { follow(url); });
                return;
            }
        }
        const QNetworkReply::NetworkError error = _reply->error();
        const bool hasStatus = _reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
        // Bytes that arrived before a broken connection are still delivered, and a limit they
        // exceed is reported in preference to the network error.
        if (hasStatus) {
            consume(); // the rest of the body, or the head of a bodiless answer
            if (_done)
                return;
        }
        if (error != QNetworkReply::NoError) {
            finish(std::make_exception_ptr(NetworkError(kindOf(error, _headSeen), _reply->errorString())));
            return;
        }
        // Reached without a head only if the reply ended with neither status nor error; the status
        // is then 0.
        if (!_headSeen && !takeHead())
            return;
        finish({});
    }

    // Callers test _done first, so this runs once per operation. An empty error means that take()
    // returns the response.
    void finish(std::exception_ptr error)
    {
        _done = true;
        _error = std::move(error);
        _watchdog->stop();
        // The reply is only disconnected here: aborting it inside one of its own signals upsets
        // QNetworkAccessManager. It is aborted with the client once the caller has resumed.
        if (_reply)
            QObject::disconnect(_reply, nullptr, &_context, nullptr);
        if (_waiter) {
            // Resuming right here would let the coroutine destroy this object while its own
            // handler is still running. The exchange leaves no handle behind for a second resume.
            const std::coroutine_handle<> handle = std::exchange(_waiter, {});
            // This timer has no context object, so it fires even if the coroutine frame was
            // destroyed meanwhile; the handle would then dangle, and alive is null.
            QPointer<QObject> alive(&_context);
            QTimer::singleShot(0, [alive, handle] {
                if (alive)
                    handle.resume();
            });
        }
    }

    HttpGetRequest _request;
    QObject _context; // owns the client (and with it the reply) and the watchdog
    QTimer *_watchdog = nullptr;
    QNetworkAccessManager *_client = nullptr;
    QNetworkReply *_reply = nullptr;
    int _redirects = 0;
    bool _redirecting = false; // a redirect's reply is being left for the next request
    Phase _phase = Phase::Connecting;
    std::optional<double> _bodyDeadlineMs; // on the project's clock; set at the head with bodyTimeout
    bool _wholeBodyDue = false;            // the watchdog runs to the body's deadline, not a pause's
    bool _headSeen = false;
    // Set once and not cleared; the handlers test it before touching anything.
    bool _done = false;
    HttpResponse _response;
    std::exception_ptr _error;
    std::coroutine_handle<> _waiter;
};

} // namespace

// The request is taken by value so that it lives in the coroutine frame and cannot dangle while
// suspended.
QCoro::Task<HttpResponse> httpGet(HttpGetRequest request)
{
    GetOperation operation(std::move(request));
    operation.start();
    co_await operation.finished();
    co_return operation.take();
}

} // namespace zelk::net
