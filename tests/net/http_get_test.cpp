// The HTTP wrapper against a real TLS server on a loopback port.
#include "net/http_get.h"
#include "async/clock.h"
#include "support/coro_test.h"
#include "support/required_tool.h"
#include "test_http_server.h"

#include <QTcpServer>

#include <gtest/gtest.h>

using namespace zelk;
using namespace zelk::test;
using namespace std::chrono_literals;

namespace {

class HttpGetTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ZELK_REQUIRE_TOOL(TestCertificate::get(), "openssl is needed to make the test certificate");
        ASSERT_TRUE(server.isListening());
    }

    QUrl at(const QString &path) const { return server.origin().resolved(QUrl(path)); }

    net::HttpGetRequest request(const QString &path) const
    {
        net::HttpGetRequest r;
        r.url = at(path);
        r.headers = {{"user-agent", "zelk-test/1"}};
        return r;
    }

    TestHttpServer server;
};

} // namespace

TEST_F(HttpGetTest, GivesStatusReasonLengthAndBodyAndSendsTheHeaders)
{
    ScopedTrust trust;
    server.serve(QStringLiteral("/a/b.txt"), "hello, world", "text/plain");

    const net::HttpResponse response = runTask(net::httpGet(request(QStringLiteral("/a/b.txt"))));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.reason, QStringLiteral("OK"));
    EXPECT_EQ(response.contentLength, 12);
    EXPECT_EQ(response.body, QByteArray("hello, world"));
    EXPECT_EQ(response.bodyBytes, 12);
    EXPECT_EQ(server.userAgent(QStringLiteral("/a/b.txt")), QByteArray("zelk-test/1"));
}

TEST_F(HttpGetTest, SinkReceivesTheBodyInChunksWithRunningCountAndAnnouncedLength)
{
    ScopedTrust trust;
    const qint64 total = 3 * 1024 * 1024 + 17;
    server.stream(QStringLiteral("/big.bin"), total, QByteArray(64 * 1024, 'x'));

    qint64 summed = 0;
    qint64 lastReceived = 0;
    qint64 announced = 0;
    int calls = 0;
    net::HttpGetRequest r = request(QStringLiteral("/big.bin"));
    r.onChunk = [&](const QByteArray &chunk, qint64 received, qint64 contentLength) {
        summed += chunk.size();
        EXPECT_EQ(received, summed);
        lastReceived = received;
        announced = contentLength;
        ++calls;
    };
    const net::HttpResponse response = runTask(net::httpGet(r));
    EXPECT_TRUE(response.body.isEmpty()); // the sink had it
    EXPECT_EQ(summed, total);
    EXPECT_EQ(lastReceived, total);
    EXPECT_EQ(announced, total);
    EXPECT_GT(calls, 1);
}

TEST_F(HttpGetTest, StatusOutside2xxIsReturnedWithTheServersReasonAndNoBody)
{
    ScopedTrust trust;
    server.fail(QStringLiteral("/gone"), 410, "Moved To The Moon");
    const net::HttpResponse response = runTask(net::httpGet(request(QStringLiteral("/gone"))));
    EXPECT_FALSE(response.isSuccess());
    EXPECT_EQ(response.status, 410);
    EXPECT_EQ(response.reason, QStringLiteral("Moved To The Moon"));
    EXPECT_TRUE(response.body.isEmpty());
}

TEST_F(HttpGetTest, CertificateNotTrustedByTheClientIsRefused)
{
    // No ScopedTrust: the system's trust store does not know the test certificate.
    server.serve(QStringLiteral("/x"), "secret");
    try {
        runTask(net::httpGet(request(QStringLiteral("/x"))));
        FAIL() << "an untrusted certificate was accepted";
    } catch (const net::NetworkError &e) {
        EXPECT_EQ(e.kind(), net::NetworkError::Kind::Tls) << e.what();
    }
}

TEST_F(HttpGetTest, NoServerOnThePortIsAConnectionError)
{
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 port = probe.serverPort();
    probe.close(); // nothing listens there any more
    net::HttpGetRequest r;
    r.url = QUrl(QStringLiteral("https://127.0.0.1:%1/x").arg(port));
    try {
        runTask(net::httpGet(r));
        FAIL() << "no error without a server";
    } catch (const net::NetworkError &e) {
        EXPECT_EQ(e.kind(), net::NetworkError::Kind::Connection) << e.what();
    }
}

TEST_F(HttpGetTest, CapEndsTheTransferWhileTheBodyStreams)
{
    ScopedTrust trust;
    const qint64 total = 50LL * 1024 * 1024;
    server.stream(QStringLiteral("/huge"), total, QByteArray(64 * 1024, 'y'));
    net::HttpGetRequest r = request(QStringLiteral("/huge"));
    r.maxBodyBytes = 1048576;
    try {
        runTask(net::httpGet(r));
        FAIL() << "the cap was not applied";
    } catch (const net::BodyTooLargeError &e) {
        EXPECT_EQ(e.maxBytes(), 1048576);
    }
    // The client gave up long before the server could send it all.
    EXPECT_LT(server.bytesSent(QStringLiteral("/huge")), total / 4);
}

TEST_F(HttpGetTest, StalledServerTimesOutInTheRightPhase)
{
    ScopedTrust trust;
    // Each phase has a limit of its own, so the message tells which one ran out. Scaled: 8 s become
    // 0.8 s, still ample for a loopback TLS handshake.
    ScopedTimeScale fast(0.1);
    // The head and part of the body, then nothing.
    server.stall(QStringLiteral("/slow"), "first part", 1000);
    // The request is taken (TLS done, request sent) and never answered.
    server.silence(QStringLiteral("/mute"));
    // A byte now and then (0.5 s of nominal time apart), never a pause as long as the chunk limit.
    server.trickle(QStringLiteral("/drip"), QByteArray(100, 'd'), 50ms);
    // A server that accepts the connection but never says anything, not even TLS.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));

    struct Case
    {
        QUrl url;
        const char *message;
        std::optional<std::chrono::milliseconds> wholeBody;
    };
    const Case cases[] = {
        {QUrl(QStringLiteral("https://127.0.0.1:%1/x").arg(silent.serverPort())), "Could not reach 127.0.0.1 within 8 s.", {}},
        {at(QStringLiteral("/mute")), "127.0.0.1 did not answer within 5 s.", {}},
        {at(QStringLiteral("/slow")), "127.0.0.1 stopped sending for more than 3 s.", {}},
        {at(QStringLiteral("/slow")), "127.0.0.1 stopped sending for more than 3 s.", 6s},
        {at(QStringLiteral("/drip")), "127.0.0.1 did not send the whole answer within 4 s.", 4s},
    };
    for (const Case &c : cases) {
        net::HttpGetRequest r;
        r.url = c.url;
        r.connectTimeout = 8s;
        r.headTimeout = 5s;
        r.chunkTimeout = 3s;
        r.bodyTimeout = c.wholeBody;
        try {
            runTask(net::httpGet(r), 10000);
            ADD_FAILURE() << "no time-out for " << c.url.toString().toStdString();
        } catch (const net::NetworkError &e) {
            EXPECT_EQ(e.kind(), net::NetworkError::Kind::Timeout) << e.what();
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    EXPECT_EQ(server.requestCount(QStringLiteral("/mute")), 1) << "the silent answer had its request";
}

TEST_F(HttpGetTest, ExceptionFromTheSinkEndsTheTransferAndReachesTheCaller)
{
    ScopedTrust trust;
    server.stream(QStringLiteral("/disk-full"), 8 * 1024 * 1024, QByteArray(64 * 1024, 'z'));
    net::HttpGetRequest r = request(QStringLiteral("/disk-full"));
    r.onChunk = [](const QByteArray &, qint64 received, qint64) {
        if (received > 100000)
            throw std::runtime_error("disk full");
    };
    try {
        runTask(net::httpGet(r));
        FAIL() << "the sink's exception was lost";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "disk full");
    }
}

// ---------------------------------------------------------------- origin and length rules

TEST_F(HttpGetTest, RedirectsAreFollowedOnlyWithinTheOrigin)
{
    ScopedTrust trust;
    TestHttpServer other; // the same host on another port: another origin
    ASSERT_TRUE(other.isListening());
    other.serve(QStringLiteral("/elsewhere.txt"), "from the other server", "text/plain");
    server.serve(QStringLiteral("/new.txt"), "moved here", "text/plain");
    server.redirect(QStringLiteral("/old.txt"), 301, at(QStringLiteral("/new.txt")));
    server.redirect(QStringLiteral("/hop.txt"), 302, at(QStringLiteral("/old.txt")));

    // Within the server, however many hops: followed.
    for (const char *path : {"/old.txt", "/hop.txt"}) {
        const net::HttpResponse response = runTask(net::httpGet(request(QString::fromLatin1(path))));
        EXPECT_EQ(response.status, 200) << path;
        EXPECT_EQ(response.body, QByteArray("moved here")) << path;
    }

    // To another port, directly or after a hop within the server: refused with its own message,
    // and the other server never asked.
    const QUrl target = other.origin().resolved(QUrl(QStringLiteral("/elsewhere.txt")));
    for (int status : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(status);
        server.redirect(QStringLiteral("/away.txt"), status, target);
        server.redirect(QStringLiteral("/hop-away.txt"), 302, at(QStringLiteral("/away.txt")));
        for (const char *path : {"/away.txt", "/hop-away.txt"}) {
            try {
                runTask(net::httpGet(request(QString::fromLatin1(path))));
                ADD_FAILURE() << path << ": no error";
            } catch (const net::RedirectError &e) {
                EXPECT_EQ(e.target(), target);
                EXPECT_EQ(std::string(e.what()),
                          QStringLiteral("127.0.0.1 redirected the request to another server (%1); it was not followed.")
                              .arg(target.toString())
                              .toStdString());
            }
        }
    }
    EXPECT_EQ(other.requestCount(QStringLiteral("/elsewhere.txt")), 0);
}

TEST_F(HttpGetTest, PlainHttpIsRefusedForAnyHostButThisMachine)
{
    net::HttpGetRequest r;
    r.url = QUrl(QStringLiteral("http://firmware.example.com/Downloadable/x.hex"));
    try {
        runTask(net::httpGet(r));
        ADD_FAILURE() << "no error";
    } catch (const net::NetworkError &e) {
        EXPECT_EQ(std::string(e.what()),
                  "Plain http is used only on this machine; use https: http://firmware.example.com/Downloadable/x.hex");
    }
    // Loopback stays usable over plain http (a local mirror, the demo server).
    TestHttpServer plain(TestHttpServer::Transport::Plain);
    ASSERT_TRUE(plain.isListening());
    plain.serve(QStringLiteral("/p.txt"), "plain", "text/plain");
    r.url = plain.origin().resolved(QUrl(QStringLiteral("/p.txt")));
    EXPECT_EQ(runTask(net::httpGet(r)).body, QByteArray("plain"));
}

TEST_F(HttpGetTest, AnnouncedLengthOverTheCapIsRefusedAtTheHead)
{
    ScopedTrust trust;
    // The head announces 10 MB and the body then stalls: refused at once, not after a time-out.
    server.stall(QStringLiteral("/announced.bin"), "abc", 10'000'000);
    net::HttpGetRequest r = request(QStringLiteral("/announced.bin"));
    r.maxBodyBytes = 1'000'000;
    r.chunkTimeout = 600000ms; // longer than runTask waits: only the head can end it
    EXPECT_THROW(runTask(net::httpGet(r)), net::BodyTooLargeError);
}
