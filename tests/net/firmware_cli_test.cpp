// `zelk-cli firmware` end to end, against a plain-http server on a loopback port.
#include "support/coro_test.h"
#include "test_http_server.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdint>

using namespace zelk::test;

namespace {

// The result of one child run. exitCode stays -1 and both texts stay empty when the program did
// not start or did not end in time; no test expects -1, so such a run fails its exit code check.
struct CliRun
{
    int exitCode = -1;
    QString out;
    QString err;
};

class FirmwareCli : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.isListening());
        // The page lists version 2 before version 10, so the order the list test expects cannot
        // simply be the page's. zs200_v2.hex is listed but gets no answer of its own, so asking
        // for it yields a 404; the fetch test relies on that.
        server.serve(QStringLiteral("/Downloadable/ZS_200_Firmware/"),
                     "<a href=\"zs200_v2.hex\">2</a> <a href=\"zs200_v10.hex\">10</a> <a href=\"wrong_v11.hex\">11</a>"
                     " <a href=\"notes.txt\">notes</a>");
        server.serve(QStringLiteral("/Downloadable/ZS_200_Firmware/zs200_v10.hex"), hexImage(0x200, 10).toUtf8());
        // Listed in the directory of product 0x200, while the image inside states 0x201.
        server.serve(QStringLiteral("/Downloadable/ZS_200_Firmware/wrong_v11.hex"), hexImage(0x201, 11).toUtf8());
    }

    // Runs zelk-cli while this process keeps serving.
    CliRun run(QStringList args)
    {
        QProcess process;
        process.start(QStringLiteral(ZELK_CLI_PATH), args);
        CliRun result;
        // Only the start is waited for by blocking. The server runs in this thread, so
        // QProcess::waitForFinished would keep it from answering the child; polling the state lets
        // events be handled meanwhile. On the early return the QProcess destructor kills a child
        // that is still running.
        if (!process.waitForStarted(10000) || !eventually([&process] { return process.state() == QProcess::NotRunning; }, 60000))
            return result;
        // After a crash Qt's exitCode() is not meaningful, so the run reports -1 instead.
        result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        result.out = QString::fromUtf8(process.readAllStandardOutput());
        result.err = QString::fromUtf8(process.readAllStandardError());
        return result;
    }

    QString serverOption() const { return server.origin().toString(); }

    // Builds an image of 0x20C bytes with the product at 0x204 and the version at 0x208, then
    // writes it as Intel HEX starting at address 0x08004000. The text depends only on the two
    // arguments, so a test can call this again to get the expected file.
    static QString hexImage(int product, int version)
    {
        QByteArray image(0x20C, '\0');
        const auto put = [&image](int offset, std::uint32_t value) {
            // Lowest byte first: 0x201 is stored as 01 02 00 00.
            for (int i = 0; i < 4; ++i)
                image[offset + i] = static_cast<char>(value >> (8 * i));
        };
        put(0x000, 0x20007FC0);
        put(0x004, 0x08004101);
        put(0x200, 0x46574944);
        put(0x204, std::uint32_t(product));
        put(0x208, std::uint32_t(version));
        // An extended linear address record, which sets the upper half of the following addresses
        // to 0x0800. Its bytes add up to 0x0E, and the checksum F2 brings that to 0x100.
        QString text = QStringLiteral(":020000040800F2\n");
        // 0x20C is 524 bytes: 32 full rows and a last one of 12, where mid() stops at the end and
        // the count byte becomes 0C.
        for (int at = 0; at < image.size(); at += 16) {
            const QByteArray data = image.mid(at, 16);
            QByteArray raw;
            raw.append(char(data.size())).append(char((0x4000 + at) >> 8)).append(char(at & 0xFF)).append('\0').append(data);
            int sum = 0;
            for (const char c : raw)
                sum += static_cast<std::uint8_t>(c);
            // The checksum makes the whole record add up to 0 modulo 256. The row at 0x10 holds
            // only zeros, so its sum is 10 + 40 + 10 + 00 = 60 in hex, and the checksum is A0.
            raw.append(static_cast<char>(-sum));
            text += u':' + QString::fromLatin1(raw.toHex().toUpper()) + u'\n';
        }
        return text + QStringLiteral(":00000001FF\n");
    }

    TestHttpServer server{TestHttpServer::Transport::Plain};
};

} // namespace

TEST_F(FirmwareCli, ListPrintsTheCataloguesOrderAsTextOrJson)
{
    const QString dir = serverOption() + QStringLiteral("/Downloadable/ZS_200_Firmware/");
    CliRun text = run({QStringLiteral("firmware"), QStringLiteral("list"), QStringLiteral("0x200"), QStringLiteral("--server"),
                       serverOption()});
    EXPECT_EQ(text.exitCode, 0) << text.err.toStdString();
    // Newest first, with versions compared as numbers: as text, 2 would come before 10. notes.txt
    // is left out, while wrong_v11.hex stays in although its content is for another product.
    EXPECT_EQ(text.out, QStringLiteral("wrong_v11.hex\t11\t%1wrong_v11.hex\n"
                                       "zs200_v10.hex\t10\t%1zs200_v10.hex\n"
                                       "zs200_v2.hex\t2\t%1zs200_v2.hex\n")
                            .arg(dir));

    // The product is given by name here, as 0x200 above and as 512 in the next test; all three
    // mean the same directory.
    CliRun json = run({QStringLiteral("firmware"), QStringLiteral("list"), QStringLiteral("ZS_200"), QStringLiteral("--json"),
                       QStringLiteral("--server"), serverOption()});
    EXPECT_EQ(json.exitCode, 0) << json.err.toStdString();
    const QJsonArray entries = QJsonDocument::fromJson(json.out.toUtf8()).object()[QStringLiteral("entries")].toArray();
    // Fatal, because the checks below index into the array.
    ASSERT_EQ(entries.size(), 3) << json.out.toStdString();
    EXPECT_EQ(entries[1][QStringLiteral("fileName")].toString(), QStringLiteral("zs200_v10.hex"));
    EXPECT_EQ(entries[1][QStringLiteral("version")].toInteger(), 10);
    EXPECT_EQ(entries[1][QStringLiteral("uri")].toString(), dir + QStringLiteral("zs200_v10.hex"));
    EXPECT_EQ(entries[1][QStringLiteral("directoryName")].toString(), QStringLiteral("ZS_200_Firmware"));
}

TEST_F(FirmwareCli, ListErrorIsTheCataloguesMessage)
{
    // Replaces the listing that SetUp stored for the same path.
    server.fail(QStringLiteral("/Downloadable/ZS_200_Firmware/"), 404, "Not Found");
    CliRun json = run({QStringLiteral("firmware"), QStringLiteral("list"), QStringLiteral("512"), QStringLiteral("--json"),
                       QStringLiteral("--server"), serverOption()});
    EXPECT_EQ(json.exitCode, 1);
    // With --json the failure is still a JSON object on standard output, so a caller can parse it
    // either way.
    EXPECT_EQ(QJsonDocument::fromJson(json.out.toUtf8()).object()[QStringLiteral("error")].toString(),
              QStringLiteral("HTTP 404 Not Found"));
}

TEST_F(FirmwareCli, FetchSavesOnlyAValidatedFileForTheProduct)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString good = dir.filePath(QStringLiteral("good.hex"));
    CliRun fetched = run({QStringLiteral("firmware"), QStringLiteral("fetch"), QStringLiteral("0x200"),
                          QStringLiteral("zs200_v10.hex"), good, QStringLiteral("--server"), serverOption()});
    EXPECT_EQ(fetched.exitCode, 0) << fetched.err.toStdString();
    EXPECT_TRUE(fetched.out.startsWith(QStringLiteral("File           zs200_v10.hex\nProduct        0x0200\nVersion        0x000A\n")))
        << fetched.out.toStdString();
    QFile saved(good);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    // The file was opened without text translation, so this also holds the saved line ends to
    // those the server sent.
    EXPECT_EQ(QString::fromUtf8(saved.readAll()), hexImage(0x200, 10));

    struct Case
    {
        const char *fileName;
        int exitCode;
        const char *message;
    };
    // Three different reasons: the file arrives but states another product, the file is listed but
    // the server has no answer for it, and the name is not in the listing at all.
    const Case refused[] = {
        {"wrong_v11.hex", 1, "wrong_v11.hex is firmware for product 0x0201, not 0x0200."},
        {"zs200_v2.hex", 1, "HTTP 404 Not Found"},
        {"absent_v9.hex", 1, "absent_v9.hex is not in the firmware directory of product 0x0200."},
    };
    for (const Case &c : refused) {
        const QString out = dir.filePath(QString::fromLatin1(c.fileName));
        // The underscore is needed: a variable called run would hide the member function within
        // its own initializer.
        CliRun run_ = run({QStringLiteral("firmware"), QStringLiteral("fetch"), QStringLiteral("0x200"),
                           QString::fromLatin1(c.fileName), out, QStringLiteral("--server"), serverOption()});
        EXPECT_EQ(run_.exitCode, c.exitCode) << c.fileName;
        EXPECT_EQ(run_.err.trimmed(), QStringLiteral("zelk-cli firmware: ") + QString::fromLatin1(c.message));
        // Each case has its own target path, so a file found here can only come from this refused
        // fetch.
        EXPECT_FALSE(QFile::exists(out)) << c.fileName;
    }
}

TEST_F(FirmwareCli, ServerOptionTakesHttpsOrLoopbackHttpOnly)
{
    // In turn: plain http to another host, a scheme other than http even though the host is
    // loopback, an https address with a user name, and text that is no address.
    const char *refused[] = {"http://fw.example", "ftp://127.0.0.1/", "https://user@fw.example/", "no address"};
    for (const char *server : refused) {
        CliRun r = run({QStringLiteral("firmware"), QStringLiteral("list"), QStringLiteral("0x200"), QStringLiteral("--server"),
                        QString::fromLatin1(server)});
        // A bad option gives 2, unlike the 1 of a request or file that fails.
        EXPECT_EQ(r.exitCode, 2) << server;
        EXPECT_TRUE(r.err.contains(QStringLiteral("--server"))) << r.err.toStdString();
    }
}
