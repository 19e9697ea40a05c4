/*
 * Records what each request asked for, then either leaves the reply to the base server or streams
 * a registered body in timed chunks, so the client never learns its length up front.
 */
#include "update_test_server.h"

#include <QHttpServerRequest>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <memory>

namespace zelk::test {

// For a non-empty body pieceBytes must not be zero, or the send position would never advance and
// the reply never end.
void UpdateTestServer::serveUnsized(const QString &path, const QByteArray &body, qsizetype pieceBytes)
{
    _unsized.insert(path, {body, pieceBytes});
}

bool UpdateTestServer::handleRequest(const QHttpServerRequest &request, QTcpSocket *socket)
{
    const QString path = request.url().path(QUrl::FullyEncoded);
    _seen.insert(path, {request.query(), request.value("user-agent"), request.value("cache-control")});
    const auto unsized = _unsized.constFind(path);
    if (unsized == _unsized.cend())
        return TestHttpServer::handleRequest(request, socket);

    socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nTransfer-Encoding: chunked\r\n\r\n");
    struct State
    {
        QByteArray body;
        qsizetype piece;
        qsizetype at = 0;
    };
    // Copied because the timer outlives this call and the hash entry may be replaced meanwhile.
    auto state = std::make_shared<State>(State{unsized->first, unsized->second});
    QPointer<QTcpSocket> guard(socket);
    auto *timer = new QTimer(socket);
    timer->setInterval(2);
    QObject::connect(timer, &QTimer::timeout, socket, [guard, state, timer] {
        if (!guard)
            return;
        const QByteArray part = state->body.mid(state->at, state->piece);
        state->at += part.size();
        // An empty chunk would itself read as the end marker.
        if (!part.isEmpty())
            guard->write(QByteArray::number(part.size(), 16) + "\r\n" + part + "\r\n");
        // Ten bytes in pieces of 4 go out as 4, 4 and 2, the third tick also ending the reply.
        if (state->at >= state->body.size()) {
            guard->write("0\r\n\r\n");
            timer->stop();
        }
    });
    timer->start();
    return true;
}

} // namespace zelk::test
