// The online firmware catalogue: listing rules on their own, then the whole path against a real TLS
// server standing in for the vendor's.
#include "firmware/firmware_catalog.h"
#include "async/clock.h"
#include "net/http_get.h"
#include "net/vendor_server.h"
#include "support/coro_test.h"
#include "support/required_tool.h"
#include "test_http_server.h"

#include <gtest/gtest.h>

#include <cstdint>

using namespace zelk;
using namespace zelk::test;

namespace {

// A small valid application image as Intel HEX: vector table, identity block at 0x200.
QString hexImage(int productCode, int version, int size = 600)
{
    // The size must be at least 524 bytes, because the last identity word is written at 0x208 to
    // 0x20B. The rest gets a varying pattern, so that a lost or shifted record changes the
    // content.
    QByteArray image(size, '\0');
    for (int i = 0; i < size; ++i)
        image[i] = static_cast<char>(i * 13 + 1);
    // Writes a word with its lowest byte first, whatever the byte order of the host: 0x08004101
    // becomes 01 41 00 08.
    const auto put = [&image](int offset, std::uint32_t value) {
        for (int i = 0; i < 4; ++i)
            image[offset + i] = static_cast<char>(value >> (8 * i));
    };
    put(0x000, 0x20007FC0);
    // This address points into the image itself: the records below load it at 0x08004000, and
    // 0x08004101 lies 0x101 bytes further on.
    put(0x004, 0x08004101);
    put(0x200, 0x46574944);
    put(0x204, std::uint32_t(productCode));
    put(0x208, std::uint32_t(version));
    // Builds one Intel HEX line: data length, 16-bit offset with the high byte first, type, data,
    // checksum.
    const auto record = [](int type, int offset, const QByteArray &data) -> QString {
        QByteArray raw;
        raw.append(char(data.size())).append(char(offset >> 8)).append(char(offset & 0xFF)).append(char(type)).append(data);
        int sum = 0;
        for (const char c : raw)
            sum += static_cast<std::uint8_t>(c);
        // The checksum brings the sum of all bytes to zero modulo 256. For the address record
        // below, 02 00 00 04 08 00 add up to 0x0E, so F2 is appended.
        raw.append(static_cast<char>(-sum));
        return u':' + QString::fromLatin1(raw.toHex().toUpper()) + u'\n';
    };
    // A type 4 record gives the upper 16 bits of the addresses that follow, here 0x0800. The
    // explicit length is needed because the second byte is zero and would end a C string.
    QString text = record(4, 0, QByteArray("\x08\x00", 2));
    // mid() shortens the last record: 600 bytes give 37 records of 16 and one of 8. Offsets have
    // 16 bits and start at 0x4000, so an image must not exceed 0xC000 bytes without a further
    // address record.
    for (int at = 0; at < size; at += 16)
        text += record(0, 0x4000 + at, image.mid(at, 16));
    return text + QStringLiteral(":00000001FF\n");
}

// A listing in the forms real servers write: relative and absolute links, both quote styles, links
// that leave the directory, the server or the download area, and files that are not HEX.
QString listing(const QString &origin)
{
    // The B_v5.hex link opens with a double quote and closes with a single one, and still has to
    // be found. The two-argument arg() fills both places in one pass, and the origin is copied
    // because replace() changes its string in place.
    return QStringLiteral(
               "<html><head><title>Index of /Downloadable/ZS_200_Firmware/</title></head><body>\n"
               "<a href=\"#top\">top</a> <a href=\"javascript:show('x_v1.hex')\">js</a> <a href=\"MAILTO:fw_v1.hex\">m</a>\n"
               "<a href=\"../\">Parent Directory</a>\n"
               "<a href=\"a_v5.hex\">a_v5.hex</a>\n"
               "<a href='%1/Downloadable/ZS_200_Firmware/a_v5.hex'>again, absolute</a>\n"
               "<A HREF = \"B_v5.hex'>B</A>\n"
               "<a href=\"old/ServoV2_v15.HEX\">in a subdirectory</a>\n"
               "<a href=\"fw-v3-build7.hex\">fw</a> <a href=\"release.hex\">release</a> <a href=\"notes.txt\">notes</a>\n"
               "<a href=\"../ZS_201_Firmware/other_v99.hex\">another model</a>\n"
               "<a href=\"/Elsewhere/ZS_200_Firmware/outside_v98.hex\">outside the download area</a>\n"
               "<a href=\"https://mirror.invalid/Downloadable/ZS_200_Firmware/foreign_v97.hex\">another host</a>\n"
               "<a href=\"%2/Downloadable/ZS_200_Firmware/plain_v96.hex\">same host, plain http</a>\n"
               "</body></html>\n")
        .arg(origin, QString(origin).replace(QStringLiteral("https:"), QStringLiteral("http:")));
}

// One entry a listing must yield. The path holds no server, so the same table serves the made-up
// origin and the test server, whose address is known only at run time.
struct Expected
{
    const char *fileName;
    const char *path;
    std::optional<qint64> version;
};

// Compares in order, so the sorting is checked along with the content.
void expectEntries(const QList<RemoteFirmwareEntry> &entries, const QUrl &origin, const std::vector<Expected> &expected)
{
    // The lengths must agree before the loop indexes both lists. A failure here returns from this
    // helper only; the calling test goes on.
    ASSERT_EQ(entries.size(), qsizetype(expected.size()));
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].fileName);
        EXPECT_EQ(entries[i].fileName, QString::fromUtf8(expected[i].fileName));
        EXPECT_EQ(entries[i].uri, origin.resolved(QUrl(QString::fromUtf8(expected[i].path))));
        EXPECT_EQ(entries[i].version, expected[i].version);
        EXPECT_EQ(entries[i].directoryName, QStringLiteral("ZS_200_Firmware"));
    }
}

// Newest first, equal versions by name descending ignoring case, unversioned last; one entry per
// address; nothing from other directories, hosts, schemes or non-HEX files.
const std::vector<Expected> kListingEntries = {
    {"ServoV2_v15.HEX", "/Downloadable/ZS_200_Firmware/old/ServoV2_v15.HEX", 15},
    {"B_v5.hex", "/Downloadable/ZS_200_Firmware/B_v5.hex", 5},
    {"a_v5.hex", "/Downloadable/ZS_200_Firmware/a_v5.hex", 5},
    {"fw-v3-build7.hex", "/Downloadable/ZS_200_Firmware/fw-v3-build7.hex", 3},
    {"release.hex", "/Downloadable/ZS_200_Firmware/release.hex", std::nullopt},
};

} // namespace

TEST(FirmwareCatalogListing, KeepsTheDirectorysHexFilesOnceNewestFirst)
{
    const QUrl origin(QStringLiteral("https://fw.example"));
    ScopedVendorServer vendor(origin);
    const QUrl directory(QStringLiteral("https://fw.example/Downloadable/ZS_200_Firmware/"));
    ASSERT_EQ(FirmwareCatalog::directoryUri(QStringLiteral("ZS_200_Firmware")), directory);
    // The page is passed in as text, so the listing rules are tested without any request.
    const auto entries = FirmwareCatalog::_entriesOf(directory, QStringLiteral("ZS_200_Firmware"), listing(origin.toString()));
    expectEntries(entries, origin, kListingEntries);
}

// Found by the listing fuzzer: a link whose encoded slashes or dots, once a server decodes them,
// lead out of the model's directory is no entry.
TEST(FirmwareCatalogListing, EntriesStayInsideTheDirectoryWhateverTheEncoding)
{
    const QUrl origin(QStringLiteral("https://fw.example"));
    ScopedVendorServer vendor(origin);
    const QUrl directory(QStringLiteral("https://fw.example/Downloadable/ZS_200_Firmware/"));
    // Undecoded, "..%2F..%2Fx_v1.hex" is a single path component and seems to lie in the
    // directory; decoded, it climbs two levels and ends at /x_v1.hex. The %5C entries do the same
    // with backslashes. The first entry would stay inside even when decoded, but is refused as
    // well.
    const char *refused[] = {
        ".%2Fe_v4.hex", "..%2F..%2Fx_v1.hex", "sub%2f..%2f..%2Fy_v2.hex", "%2e%2e/ZS_300_Firmware/w_v1.hex",
        "%2E%2E%2FZS_300_Firmware%2Fw_v1.hex", "sub%5C..%5C..%5Cz_v3.hex", "sub/%2e%2e/%2E./q_v5.hex",
    };
    // Each link gets a page of its own, so an empty result speaks for that link alone.
    for (const char *link : refused) {
        const QString html = QStringLiteral("<a href=\"%1\">x</a>").arg(QString::fromLatin1(link));
        EXPECT_TRUE(FirmwareCatalog::_entriesOf(directory, QStringLiteral("ZS_200_Firmware"), html).isEmpty()) << link;
    }
    // Plain subfolders and dots inside a name are fine.
    const auto kept = FirmwareCatalog::_entriesOf(
        directory, QStringLiteral("ZS_200_Firmware"),
        QStringLiteral("<a href=\"old/a.b_v1.hex\">a</a><a href=\"./sub/../c_v2.hex\">c</a>"));
    ASSERT_EQ(kept.size(), 2);
    EXPECT_EQ(kept[0].uri.toString(), QStringLiteral("https://fw.example/Downloadable/ZS_200_Firmware/c_v2.hex"));
    EXPECT_EQ(kept[1].uri.toString(), QStringLiteral("https://fw.example/Downloadable/ZS_200_Firmware/old/a.b_v1.hex"));
}

TEST(FirmwareCatalogListing, DisplayVersionNamesTheVersionOrJustTheFile)
{
    // The extra parentheses are needed because the preprocessor would split the macro's arguments
    // at the commas inside the braces.
    EXPECT_EQ((RemoteFirmwareEntry{{}, QStringLiteral("ServoV2_v15.HEX"), {}, 15}.displayVersion()),
              QStringLiteral("Version 15  (ServoV2_v15.HEX)"));
    EXPECT_EQ((RemoteFirmwareEntry{{}, QStringLiteral("release.hex"), {}, std::nullopt}.displayVersion()),
              QStringLiteral("release.hex"));
}

TEST(FirmwareCatalogListing, DirectoryNameIsEncodedAsOneComponentAndNamesDecodeBack)
{
    ScopedVendorServer vendor(QUrl(QStringLiteral("https://fw.example")));
    struct Case
    {
        const char *name;
        const char *encodedPath;
    };
    // In the second name the slash must become %2F, or the name would turn into two directories,
    // and the question mark and hash would start a query and a fragment. The letter C3 BC is
    // encoded byte by byte. The third name shows punctuation that stays as it is.
    const Case cases[] = {
        {"ZS_2FE_Firmware", "/Downloadable/ZS_2FE_Firmware/"},
        {"A b/\xC3\xBC:?#%_Firmware", "/Downloadable/A%20b%2F%C3%BC%3A%3F%23%25_Firmware/"},
        {"x-y.z!~*'()_Firmware", "/Downloadable/x-y.z!~*'()_Firmware/"},
    };
    for (const Case &c : cases) {
        const QString name = QString::fromUtf8(c.name);
        const QUrl directory = FirmwareCatalog::directoryUri(name);
        EXPECT_EQ(directory.host(), QStringLiteral("fw.example"));
        // path() decodes by default, which would hide whether the slash had been encoded; the
        // fully encoded form shows what goes to the server.
        EXPECT_EQ(directory.path(QUrl::FullyEncoded), QString::fromUtf8(c.encodedPath)) << c.name;
        // The way back: decoding the last component must return the very name the address was
        // built from.
        EXPECT_EQ(FirmwareCatalog::_lastPathName(directory), name) << c.name;
    }
    // Empty components do not count as names: the root has none, and in "/a//b.hex//" the last
    // real one is b.hex.
    EXPECT_EQ(FirmwareCatalog::_lastPathName(QUrl(QStringLiteral("https://fw.example/"))), QString());
    EXPECT_EQ(FirmwareCatalog::_lastPathName(QUrl(QStringLiteral("https://fw.example/a//b.hex//"))), QStringLiteral("b.hex"));
}

TEST(FirmwareCatalogListing, ServerPrefixFromTheOptionKeepsTheFixedPaths)
{
    ScopedVendorServer vendor(QUrl(QStringLiteral("http://127.0.0.1:8080/mirror/")));
    EXPECT_EQ(FirmwareCatalog::baseUri(), QUrl(QStringLiteral("http://127.0.0.1:8080/mirror/Downloadable/")));
    // A link outside the prefix is outside the download area.
    const QUrl directory = FirmwareCatalog::directoryUri(QStringLiteral("ZS_200_Firmware"));
    // The second link starts at the server's root and so resolves to /Downloadable/ without
    // /mirror in front. It is on the same host and port, but not below baseUri(), and is dropped.
    const auto links = FirmwareCatalog::_extractLinks(
        directory, QStringLiteral("<a href=\"x_v1.hex\"></a><a href=\"/Downloadable/ZS_200_Firmware/y_v2.hex\"></a>"));
    ASSERT_EQ(links.size(), 1);
    EXPECT_EQ(links[0], QUrl(QStringLiteral("http://127.0.0.1:8080/mirror/Downloadable/ZS_200_Firmware/x_v1.hex")));
}

TEST(FirmwareCatalogListing, ServerOptionAcceptsHttpsAndLoopbackHttpOnly)
{
    struct Case
    {
        const char *text;
        bool accepted;
    };
    const Case cases[] = {
        {"https://fw.example", true},         {"https://10.0.0.5:8443/mirror/", true},
        {"http://127.0.0.1:8080", true},      {"http://localhost/", true},
        {"http://[::1]:9000", true},          {"http://fw.example", false},
        {"http://10.0.0.5/", false},          {"ftp://127.0.0.1/", false},
        {"https://user:pw@fw.example", false}, {"https://fw.example/?a=1", false},
        {"fw.example", false},
    };
    for (const Case &c : cases) {
        QString why;
        const auto url = net::parseVendorServer(QString::fromLatin1(c.text), &why);
        EXPECT_EQ(url.has_value(), c.accepted) << c.text;
        // The reason must be filled in exactly when the address is refused, so that a user is
        // never turned away without an explanation.
        EXPECT_EQ(why.isEmpty(), c.accepted) << c.text;
    }
}

TEST(FirmwareCatalogListing, UnknownProductFailsBeforeAnyRequest)
{
    // No server is set up in this test: the product lookup has to fail first, and runTask passes
    // the task's exception on to the caller.
    try {
        runTask(FirmwareCatalog::findForProduct(0x00AB));
        FAIL() << "no error for an unknown product";
    } catch (const FirmwareFormatError &e) {
        EXPECT_STREQ(e.what(), "Product 0x00AB is not registered in the model table.");
    }
}

// ---- against the test server ----

namespace {

// The directory that belongs to product 0x200, the only product these server tests search for.
const QString kDirectory = QStringLiteral("/Downloadable/ZS_200_Firmware/");

// Points the catalogue at a local TLS server for the length of one test. Tests first arrange
// answers per path with serve, fail, stall, stream or redirect, then run the catalogue's own
// calls.
class FirmwareCatalogServer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ZELK_REQUIRE_TOOL(TestCertificate::get(), "openssl is needed to make the test certificate");
        ASSERT_TRUE(server.isListening());
        // Both scoped settings are optionals because they may begin only once the certificate
        // exists and the server listens. Being declared after the server, they are also undone
        // before it goes away.
        trust.emplace();
        vendor.emplace(server.origin());
    }

    // The error text of a search, or "ok".
    std::string searchError()
    {
        // Catching the common base class lets one helper report HTTP, size, text and time-out
        // errors alike, so the tests can compare plain strings.
        try {
            runTask(FirmwareCatalog::findForProduct(0x200));
            return "ok";
        } catch (const std::exception &e) {
            return e.what();
        }
    }

    TestHttpServer server;
    std::optional<ScopedTrust> trust;
    std::optional<ScopedVendorServer> vendor;
};

} // namespace

TEST_F(FirmwareCatalogServer, FindsListsAndDownloadsTheNewestFile)
{
    server.serve(kDirectory, listing(server.origin().toString()).toUtf8());
    // Only the newest file is served, at the address of the first entry. The size of 700 differs
    // from hexImage's default, so the check below shows that this very content arrived.
    server.serve(kDirectory + QStringLiteral("old/ServoV2_v15.HEX"), hexImage(0x200, 15, 700).toUtf8(), "text/plain");

    const QList<RemoteFirmwareEntry> entries = runTask(FirmwareCatalog::findForProduct(0x200));
    expectEntries(entries, server.origin(), kListingEntries);
    EXPECT_EQ(server.userAgent(kDirectory), QByteArray("Maroden-ZELK-Servo-Programmer/1.0"));

    const FirmwareImage image = runTask(FirmwareCatalog::download(entries.front()));
    EXPECT_EQ(image.fileName(), QStringLiteral("ServoV2_v15.HEX"));
    EXPECT_EQ(image.productCode(), 0x200);
    EXPECT_EQ(image.version(), 15);
    EXPECT_EQ(image.size(), 700);
}

TEST_F(FirmwareCatalogServer, EmptyDirectoryIsAnEmptyList)
{
    server.serve(kDirectory, "<html><body><a href=\"../\">Parent Directory</a></body></html>");
    // A directory without firmware is a valid answer, so the result is an empty list and not an
    // exception.
    EXPECT_TRUE(runTask(FirmwareCatalog::findForProduct(0x200)).isEmpty());
}

TEST_F(FirmwareCatalogServer, ServerFailuresGiveTheirMessages)
{
    ScopedTimeScale fast(0.1); // the 8 s time-outs become 0.8 s
    // One way for the server to fail. Each case sets up the same path anew, replacing what the
    // case before it had arranged.
    struct Case
    {
        const char *name;
        std::function<void(TestHttpServer &)> arrange;
        std::string expected;
    };
    // The cap is 1 MiB, 1048576 bytes, and the third case sends one more. In the fourth, E9 would
    // open a three-byte UTF-8 sequence, but a "<" follows it. The time-out message names the
    // nominal 8 s, although the scaled wait is shorter.
    const std::vector<Case> cases = {
        {"404 with the server's reason", [](TestHttpServer &s) { s.fail(kDirectory, 404, "No Such Model Here"); },
         "HTTP 404 No Such Model Here"},
        {"503", [](TestHttpServer &s) { s.fail(kDirectory, 503, "Service Unavailable"); }, "HTTP 503 Service Unavailable"},
        {"one byte over the cap",
         [](TestHttpServer &s) { s.serve(kDirectory, QByteArray(1048577, ' ')); }, "Downloaded file is too large."},
        {"not UTF-8",
         [](TestHttpServer &s) { s.serve(kDirectory, "<a href=\"a_v1.hex\">caf\xE9</a>"); },
         "The downloaded text is not valid UTF-8."},
        {"stalls between chunks",
         [](TestHttpServer &s) { s.stall(kDirectory, "<html><a href=\"a_v1.hex\">", 5000); },
         "127.0.0.1 stopped sending for more than 8 s."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange(server);
        EXPECT_EQ(searchError(), c.expected);
    }
    // A listing of exactly the cap is fine.
    server.serve(kDirectory, QByteArray(1048576, ' '));
    EXPECT_EQ(searchError(), "ok");
}

TEST_F(FirmwareCatalogServer, RedirectsToAnotherServerAreRefusedForTheListingAndTheHexFiles)
{
    TestHttpServer other;
    ASSERT_TRUE(other.isListening());
    const QString hexPath = kDirectory + QStringLiteral("old/ServoV2_v15.HEX");
    // The second server has good answers at both paths, so a redirect that was followed would
    // succeed and show up as "ok" or as a missing exception.
    other.serve(kDirectory, listing(other.origin().toString()).toUtf8());
    other.serve(hexPath, hexImage(0x200, 15, 700).toUtf8(), "text/plain");

    server.redirect(kDirectory, 302, other.origin().resolved(QUrl(kDirectory)));
    EXPECT_EQ(searchError(), QStringLiteral("127.0.0.1 redirected the request to another server (%1); it was not followed.")
                                 .arg(other.origin().resolved(QUrl(kDirectory)).toString())
                                 .toStdString());

    const QUrl hexAddress = server.origin().resolved(QUrl(hexPath));
    // A different status code from the one used for the listing, so both a 302 and a 307 are seen
    // to be refused.
    server.redirect(hexPath, 307, other.origin().resolved(QUrl(hexPath)));
    try {
        runTask(FirmwareCatalog::download({hexAddress, QStringLiteral("ServoV2_v15.HEX"), QStringLiteral("ZS_200_Firmware"), 15}));
        ADD_FAILURE() << "no error";
    } catch (const net::RedirectError &e) {
        EXPECT_EQ(e.target(), other.origin().resolved(QUrl(hexPath)));
    }
    // The refusal must come before any contact: the other server has not seen a single request.
    EXPECT_EQ(other.requestCount(kDirectory), 0);
    EXPECT_EQ(other.requestCount(hexPath), 0);

    // Moved within the server: followed.
    server.serve(QStringLiteral("/mirror/ServoV2_v15.HEX"), hexImage(0x200, 15, 700).toUtf8(), "text/plain");
    // This replaces the earlier redirect on the same path. The new target lies outside the
    // download area but on the same server, which is what counts for a redirect.
    server.redirect(hexPath, 302, server.origin().resolved(QUrl(QStringLiteral("/mirror/ServoV2_v15.HEX"))));
    EXPECT_EQ(runTask(FirmwareCatalog::download({hexAddress, QStringLiteral("ServoV2_v15.HEX"),
                                                 QStringLiteral("ZS_200_Firmware"), 15}))
                  .version(),
              15);
}

TEST_F(FirmwareCatalogServer, FiftyMegabyteListingIsRefusedWhileItStreams)
{
    const qint64 total = 50LL * 1024 * 1024;
    // The HEX links come first: the cap applies even though the entries are already there.
    server.stream(kDirectory, total, QByteArray("<a href=\"a_v1.hex\">a</a>") + QByteArray(64 * 1024 - 24, ' '));
    EXPECT_EQ(searchError(), "Downloaded file is too large.");
    // A quarter of the total is 12.5 MiB, far above the 1 MiB cap. The margin allows for data the
    // server had already handed to socket buffers when the client stopped reading.
    EXPECT_LT(server.bytesSent(kDirectory), total / 4);
}

TEST_F(FirmwareCatalogServer, DownloadChecksTheFileAsFirmware)
{
    const QUrl base = server.origin();
    const auto entry = [&base](const QString &name) {
        return RemoteFirmwareEntry{base.resolved(QUrl(kDirectory + name)), name, QStringLiteral("ZS_200_Firmware"), 1};
    };
    // An end record with a wrong checksum: its bytes add up to 1, so FF would be right, and FE
    // leaves a remainder.
    server.serve(kDirectory + QStringLiteral("broken_v1.hex"), ":00000001FE\n");
    // One byte more than 4 MiB, so HEX files have a larger cap than listings. The content is not
    // valid firmware either, but the size has to be reported first.
    server.serve(kDirectory + QStringLiteral("huge_v1.hex"), QByteArray(4194305, '\n'));
    server.fail(kDirectory + QStringLiteral("missing_v1.hex"), 404, "Not Found");

    // The counterpart of searchError for a single file: the message of the failure, or "ok" if the
    // file was accepted.
    const auto error = [&entry](const char *name) -> std::string {
        try {
            runTask(FirmwareCatalog::download(entry(QString::fromLatin1(name))));
            return "ok";
        } catch (const std::exception &e) {
            return e.what();
        }
    };
    EXPECT_EQ(error("broken_v1.hex"), "HEX record checksum is invalid.");
    EXPECT_EQ(error("huge_v1.hex"), "Downloaded file is too large.");
    EXPECT_EQ(error("missing_v1.hex"), "HTTP 404 Not Found");
}
