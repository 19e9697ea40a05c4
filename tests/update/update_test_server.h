#pragma once

// The shared in-process HTTPS test server, plus what the self-update tests need on top: what each
// request asked for (query and headers), and bodies sent without an announced length.

#include "test_http_server.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QDir>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrlQuery>

namespace zelk::test {

class UpdateTestServer : public TestHttpServer
{
public:
    struct Seen
    {
        QUrlQuery query;
        QByteArray userAgent;
        QByteArray cacheControl;
    };

    // Sends body with "Transfer-Encoding: chunked" (no Content-Length) in pieces of pieceBytes,
    // one piece per turn of the event loop.
    void serveUnsized(const QString &path, const QByteArray &body, qsizetype pieceBytes);

    // The last request for a path; a default value when there was none.
    Seen lastRequest(const QString &path) const { return _seen.value(path); }

protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override;

private:
    QHash<QString, Seen> _seen;
    QHash<QString, std::pair<QByteArray, qsizetype>> _unsized;
};

// The system's temporary directory, moved into a folder of the test's own for its life, so the
// test sees exactly which update folders are left behind.
class ScopedTempRoot
{
public:
    ScopedTempRoot() : _wasSet(qEnvironmentVariableIsSet("TMPDIR")), _previous(qgetenv("TMPDIR"))
    {
        qputenv("TMPDIR", _root.path().toLocal8Bit());
    }
    ~ScopedTempRoot()
    {
        if (_wasSet)
            qputenv("TMPDIR", _previous);
        else
            qunsetenv("TMPDIR");
    }
    ScopedTempRoot(const ScopedTempRoot &) = delete;
    ScopedTempRoot &operator=(const ScopedTempRoot &) = delete;

    QStringList entries() const { return QDir(_root.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot); }
    QString path() const { return _root.path(); }

private:
    QTemporaryDir _root;
    bool _wasSet;
    QByteArray _previous;
};

} // namespace zelk::test
