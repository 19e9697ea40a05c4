/*
 * Builds HEX texts from described firmware images, some sound and some broken in one chosen way,
 * and checks what FirmwareImage makes of them. ImageDef describes an image, imageBytes() gives its
 * bytes, HexWriter turns them into records, and outcome() reduces a parse to its message or "ok".
 * Accepted images are compared byte by byte and by CRC with values worked out here, by zlib or by
 * objcopy. Later tests change texts at random under a fixed seed and run the command-line tool on
 * files written to a temporary folder.
 */
#include "firmware/firmware_image.h"
#include "support/required_tool.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <random>
#include <set>

using namespace zelk;

namespace {

// Wire facts written out here rather than taken from the code under test.
constexpr std::uint32_t kLink = 0x08004000;
// 0x16800, or 92,160 bytes: from the link address up to, but not including, 0x0801A800.
constexpr qsizetype kLargest = 0x0801A800 - 0x08004000;

// Takes ints so that values such as 0xAA or a shifted address can be listed without a cast; the
// low eight bits of each are kept.
QByteArray bytesOf(std::initializer_list<int> values)
{
    QByteArray out;
    for (int v : values)
        out.append(static_cast<char>(v));
    return out;
}

// CRC-32/ISO-HDLC from its definition (reflected polynomial 0xEDB88320), independent of zlib.
std::uint32_t referenceCrc32(const QByteArray &data)
{
    // Built on the first call and kept, since the mutation test computes a CRC for each image it
    // gets accepted.
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            // One step of the division per bit, lowest bit first, which is what makes the
            // polynomial the reflected one.
            for (int bit = 0; bit < 8; ++bit)
                c = (c & 1) ? (c >> 1) ^ 0xEDB88320 : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    std::uint32_t crc = 0xFFFFFFFF;
    // The cast matters where char is signed: a byte such as 0xFF would otherwise be widened to a
    // negative number before the XOR.
    for (const char c : data)
        crc = table[(crc ^ static_cast<std::uint8_t>(c)) & 0xFF] ^ (crc >> 8);
    // The register starts as all ones and is inverted at the end, as this CRC variant demands;
    // leaving out either gives different sums.
    return ~crc;
}

// One record from its bytes without the checksum; the checksum is appended.
QString rawRecord(const QByteArray &raw)
{
    // The checksum makes the sum of the record's bytes zero modulo 256. For the end-of-file record
    // 00 00 00 01 the sum is 1, and -1 as a byte is FF, which gives ":00000001FF".
    int sum = 0;
    for (const char c : raw)
        sum += static_cast<std::uint8_t>(c);
    return u':' + QString::fromLatin1(QByteArray(raw + static_cast<char>(-sum)).toHex().toUpper());
}

// The length byte is taken from the data, so records from here are consistent; cases that need a
// wrong length go through rawRecord(). The data must not exceed 255 bytes, the most one length
// byte can tell.
QString record(int type, int offset, const QByteArray &data)
{
    return rawRecord(bytesOf({static_cast<int>(data.size()), offset >> 8, offset & 0xFF, type}) + data);
}

// Writes HEX files line by line: data at absolute addresses (with extended linear address records
// where the upper half changes), raw lines and the end-of-file record.
class HexWriter
{
public:
    HexWriter &data(std::uint32_t address, const QByteArray &bytes, qsizetype recordSize = 16)
    {
        for (qsizetype done = 0; done < bytes.size();) {
            const std::uint32_t at = address + static_cast<std::uint32_t>(done);
            // A record carries just the lower 16 bits of its address, so the upper half must be
            // announced before the data that needs it.
            if (_upper != at >> 16) {
                _upper = at >> 16;
                line(record(4, 0, bytesOf({static_cast<int>(at >> 24), static_cast<int>((at >> 16) & 0xFF)})));
            }
            // A record ends at the wanted size, at the end of the data or at the 64K boundary,
            // whichever comes first. At 0x0800FFFA, for instance, a 16-byte record is cut to 6
            // bytes, and the next turn writes a new upper half.
            const qsizetype n = std::min({recordSize, bytes.size() - done, qsizetype(0x10000 - (at & 0xFFFF))});
            line(record(0, static_cast<int>(at & 0xFFFF), bytes.mid(done, n)));
            done += n;
        }
        return *this;
    }
    // Adds the text unchecked, which is how the tests plant broken records. It does not look at
    // the text either: an address record added here leaves _upper as it was, so a later data() may
    // rely on an upper half the reader no longer has.
    HexWriter &line(const QString &text)
    {
        lines.append(text);
        return *this;
    }
    HexWriter &eof() { return line(QStringLiteral(":00000001FF")); }
    // Puts a line end after the last line too; the test of texts without one joins the public
    // lines itself.
    QString text(const QString &lineEnd = QStringLiteral("\n")) const { return lines.join(lineEnd) + lineEnd; }

    QStringList lines;

private:
    // Empty at first, so even data at address zero gets its address record.
    std::optional<std::uint32_t> _upper;
};

// The defaults pass each check, so a case names just the field it breaks. 524 is the smallest size
// accepted: the identity block starts at 0x200 and takes 12 bytes. Designated initializers have to
// follow the order of these fields.
struct ImageDef
{
    qsizetype size = 524;
    std::uint32_t stackPointer = 0x20007FC0;
    std::uint32_t reset = 0x08004101;
    std::uint32_t magic = 0x46574944;
    std::uint32_t product = 0x1234;
    std::uint32_t version = 0x0102;
};

void putLe32(QByteArray &image, qsizetype offset, std::uint32_t value)
{
    // A field that does not fit is left out whole. An image of 523 bytes thus lacks its version
    // word, which would end at byte 524, and can still be built.
    if (offset + 4 > image.size())
        return;
    for (int i = 0; i < 4; ++i)
        image[offset + i] = static_cast<char>(value >> (8 * i));
}

// An image with a byte pattern, the vector table and the identity block.
QByteArray imageBytes(const ImageDef &def = {})
{
    QByteArray image(def.size, '\0');
    // A pattern that changes from byte to byte, so that data put at the wrong offset shows up in
    // the comparison.
    for (qsizetype i = 0; i < image.size(); ++i)
        image[i] = static_cast<char>(i * 7 + 3);
    // The fields go in last because the pattern has filled their places. The first two words are
    // the start of a Cortex-M vector table: the initial stack pointer and the reset handler.
    putLe32(image, 0, def.stackPointer);
    putLe32(image, 4, def.reset);
    putLe32(image, 0x200, def.magic);
    putLe32(image, 0x204, def.product);
    putLe32(image, 0x208, def.version);
    return image;
}

// Stops short of the end-of-file record, so a case can still add records before it.
HexWriter imageWriter(const ImageDef &def = {})
{
    HexWriter w;
    w.data(kLink, imageBytes(def));
    return w;
}

QString hexOf(const ImageDef &def = {})
{
    return imageWriter(def).eof().text();
}

// The parse's outcome as text: the message of its failure, or "ok".
QString outcome(const QString &text)
{
    // Only format errors become text. Another exception passes through and fails the calling test,
    // so a file error cannot be mistaken for a refusal.
    try {
        FirmwareImage::fromHexText(text, QStringLiteral("t.hex"));
        return QStringLiteral("ok");
    } catch (const FirmwareFormatError &e) {
        return QString::fromUtf8(e.what());
    }
}

const QString kOk = QStringLiteral("ok");

struct RefusalCase
{
    const char *what;
    QString text;
    const char *message;
};

} // namespace

TEST(FirmwareImage, EachRefusalCarriesItsMessage)
{
    // The plain default image, from which the overlap cases cut pieces that repeat what the writer
    // has already written.
    const QByteArray image = imageBytes();
    // Each text is sound but for the fault named, except at the end, where two faults compete and
    // the one checked first must win. The checks overlap easily: the inner blank makes eleven
    // characters after the colon, so the odd count is reported and not the blank. Raw records at
    // 0xFFF0 build on the upper half 0x0800 left by imageWriter(). A reset address has bit 0 set,
    // so kLink + 524 + 1 means the byte just past the smallest image.
    const RefusalCase cases[] = {
        // Record syntax, in the order the checks run.
        {"valid data record after EOF", imageWriter().eof().data(0x08004300, "abcd").text(),
         "HEX contains records after EOF."},
        {"second EOF", imageWriter().eof().eof().text(), "HEX contains records after EOF."},
        {"no colon", imageWriter().line(QStringLiteral("00000001FF")).text(), "HEX record does not start with colon."},
        {"colon not first", imageWriter().line(QStringLiteral("x:00000001FF")).eof().text(),
         "HEX record does not start with colon."},
        {"odd digit count", imageWriter().line(QStringLiteral(":00000001F")).eof().text(),
         "HEX record has an odd number of digits."},
        {"letter beyond F", imageWriter().line(QStringLiteral(":00000001FG")).eof().text(),
         "HEX record contains non-hex characters."},
        {"inner blank", imageWriter().line(QStringLiteral(":000000 01FF")).eof().text(),
         "HEX record has an odd number of digits."},
        {"sign in a pair", imageWriter().line(QStringLiteral(":00000001+F")).eof().text(),
         "HEX record contains non-hex characters."},
        {"bad digit at the end of an overlong line",
         imageWriter().line(u':' + QStringLiteral("00").repeated(300) + u"0Z").eof().text(),
         "HEX record contains non-hex characters."},
        {"four bytes", imageWriter().line(QStringLiteral(":00000001")).eof().text(), "HEX record length is invalid."},
        {"length byte one more than the data", imageWriter().line(rawRecord(bytesOf({2, 0x40, 0x00, 0, 0xAA}))).eof().text(),
         "HEX record length is invalid."},
        {"length byte one less than the data",
         imageWriter().line(rawRecord(bytesOf({0, 0x40, 0x00, 0, 0xAA}))).eof().text(), "HEX record length is invalid."},
        {"overlong line", imageWriter().line(u':' + QStringLiteral("00").repeated(300)).eof().text(),
         "HEX record length is invalid."},
        {"checksum off by one", imageWriter().line(QStringLiteral(":00000001FE")).eof().text(),
         "HEX record checksum is invalid."},
        {"17 bytes at offset 0xFFF0", imageWriter().line(record(0, 0xFFF0, QByteArray(17, 'x'))).eof().text(),
         "HEX data record crosses a 64K boundary."},
        {"1 byte at 0xFFFF plus one", imageWriter().line(record(0, 0xFFFF, QByteArray(2, 'x'))).eof().text(),
         "HEX data record crosses a 64K boundary."},
        // Overlaps: the address is the lowest byte of the later record that is already held.
        {"same bytes written twice", imageWriter().data(kLink + 0x10, image.mid(0x10, 16)).eof().text(),
         "HEX contains overlapping data at 0x8004010."},
        {"later record reaching up into data", imageWriter().data(kLink - 8, QByteArray(16, 'x')).eof().text(),
         "HEX contains overlapping data at 0x8004000."},
        {"one byte into the end of a record", imageWriter().data(kLink + 0x20B, QByteArray(1, 'x')).eof().text(),
         "HEX contains overlapping data at 0x800420B."},
        {"outside the flash window", HexWriter().data(0x10, "abcd").data(0x12, "ef").eof().text(),
         "HEX contains overlapping data at 0x12."},
        {"address zero", HexWriter().data(0, "a").data(0, "a").eof().text(), "HEX contains overlapping data at 0x0."},
        // Record types.
        {"EOF with data", imageWriter().line(record(1, 0, bytesOf({0}))).text(), "Invalid HEX EOF record."},
        {"EOF with offset", imageWriter().line(record(1, 1, {})).text(), "Invalid HEX EOF record."},
        {"ELA with one byte", imageWriter().line(record(4, 0, bytesOf({8}))).eof().text(),
         "Invalid HEX extended linear address record."},
        {"ELA with three bytes", imageWriter().line(record(4, 0, bytesOf({8, 0, 0}))).eof().text(),
         "Invalid HEX extended linear address record."},
        {"ELA with offset", imageWriter().line(record(4, 1, bytesOf({8, 0}))).eof().text(),
         "Invalid HEX extended linear address record."},
        {"start address with three bytes", imageWriter().line(record(5, 0, bytesOf({8, 0, 0x41}))).eof().text(),
         "Invalid HEX start address record."},
        {"start address with offset", imageWriter().line(record(5, 4, bytesOf({8, 0, 0x41, 1}))).eof().text(),
         "Invalid HEX start address record."},
        {"extended segment address", imageWriter().line(QStringLiteral(":020000021000EC")).eof().text(),
         "Unsupported HEX record type 0x02."},
        {"start segment address", imageWriter().line(record(3, 0, bytesOf({0, 0, 1, 0}))).eof().text(),
         "Unsupported HEX record type 0x03."},
        {"type 0xAB", imageWriter().line(record(0xAB, 0, {})).eof().text(), "Unsupported HEX record type 0xAB."},
        // Whole-file checks.
        {"no EOF", imageWriter().text(), "HEX is missing EOF or application data."},
        {"EOF only", QStringLiteral(":00000001FF\n"), "HEX is missing EOF or application data."},
        {"empty text", QString(), "HEX is missing EOF or application data."},
        {"blank lines only", QStringLiteral("\n \r\n\t\n"), "HEX is missing EOF or application data."},
        {"empty data records only", HexWriter().line(record(4, 0, bytesOf({8, 0}))).line(record(0, 0x4000, {})).eof().text(),
         "HEX is missing EOF or application data."},
        {"linked two bytes high", HexWriter().data(kLink + 2, image.mid(2)).eof().text(),
         "Application must be linked at 0x08004000 and remain below 0x0801A800."},
        {"one byte below the region", imageWriter().data(kLink - 1, "x").eof().text(),
         "Application must be linked at 0x08004000 and remain below 0x0801A800."},
        {"one byte at the region's end", imageWriter().data(0x0801A800, "x").eof().text(),
         "Application must be linked at 0x08004000 and remain below 0x0801A800."},
        {"size 523", hexOf({.size = 523}), "Firmware identity block is missing."},
        {"wrong magic", hexOf({.magic = 0x44495746}), "Firmware identity block is invalid."},
        {"product above 0xFFFF", hexOf({.product = 0x10000}), "Firmware identity block is invalid."},
        {"version above 0xFFFF", hexOf({.version = 0x10000}), "Firmware identity block is invalid."},
        {"stack pointer at RAM start", hexOf({.stackPointer = 0x20000000}), "Application vector table is invalid."},
        {"stack pointer above the limit", hexOf({.stackPointer = 0x20007FC8}), "Application vector table is invalid."},
        {"stack pointer at the lower limit, unaligned", hexOf({.stackPointer = 0x20000001}),
         "Application vector table is invalid."},
        {"stack pointer not a multiple of 8", hexOf({.stackPointer = 0x20001004}), "Application vector table is invalid."},
        {"reset handler with bit 0 clear", hexOf({.reset = 0x08004100}), "Application vector table is invalid."},
        {"reset handler at the image's end", hexOf({.reset = kLink + 524 + 1}), "Application vector table is invalid."},
        {"reset handler below the link address", hexOf({.reset = kLink - 1}), "Application vector table is invalid."},
        {"reset handler in the boot loader", hexOf({.reset = 0x08000101}), "Application vector table is invalid."},
        // The first failing check wins: records in file order, then the image checks in order.
        {"overlap before a bad checksum",
         imageWriter().data(kLink, "x").line(QStringLiteral(":00000001FE")).eof().text(),
         "HEX contains overlapping data at 0x8004000."},
        {"bad checksum before an overlap",
         imageWriter().line(QStringLiteral(":00000001FE")).data(kLink, "x").eof().text(),
         "HEX record checksum is invalid."},
        {"record error after data outside the region",
         HexWriter().data(0, "abc").line(QStringLiteral(":020000021000EC")).eof().text(),
         "Unsupported HEX record type 0x02."},
        {"short image with a bad vector table", hexOf({.size = 523, .stackPointer = 0}),
         "Firmware identity block is missing."},
        {"bad identity and bad vector table", hexOf({.stackPointer = 0, .magic = 0}),
         "Firmware identity block is invalid."},
    };
    // Compares the whole message, since this text is what the user gets to read. The loop goes on
    // after a failure, so one run shows each case that is off.
    for (const auto &c : cases)
        EXPECT_EQ(outcome(c.text), QString::fromLatin1(c.message)) << c.what;
}

TEST(FirmwareImage, AcceptsTheLimitsOfEachRule)
{
    struct Case
    {
        const char *what;
        ImageDef def;
    };
    // The counterpart to the refusals: each value is the last one still accepted. Stack pointer
    // 0x20007FC0 passes here while 0x20007FC8, the next multiple of 8, is refused above.
    const Case cases[] = {
        {"smallest image", {}},
        {"largest image", {.size = kLargest}},
        {"stack pointer at the upper limit", {.stackPointer = 0x20007FC0}},
        {"first multiple of 8 above the lower limit", {.stackPointer = 0x20000008}},
        {"reset handler at the link address", {.reset = kLink + 1}},
        {"reset handler at the last byte", {.reset = kLink + 523}},
        {"largest product code and version", {.product = 0xFFFF, .version = 0xFFFF}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The expected bytes come straight from the description and skip the HEX text, so a slip
        // in writing or parsing the records cannot cancel itself out.
        const QByteArray expected = imageBytes(c.def);
        const auto image = FirmwareImage::fromHexText(hexOf(c.def), QStringLiteral("app.hex"));
        EXPECT_EQ(image.fileName(), QStringLiteral("app.hex"));
        EXPECT_EQ(image.size(), c.def.size);
        EXPECT_EQ(image.bytes(), expected);
        EXPECT_EQ(image.productCode(), static_cast<int>(c.def.product));
        EXPECT_EQ(image.version(), static_cast<int>(c.def.version));
        // Compared with the sum computed in this test, not with a second call into the same code.
        EXPECT_EQ(image.crc32(), referenceCrc32(expected));
    }
}

TEST(FirmwareImage, BlockCountIsSizeOver230RoundedUp)
{
    // 690 is exactly three blocks of 230 and 691 needs a fourth. The largest image, 92,160 bytes,
    // is 400 blocks and a remainder, hence 401.
    const std::pair<qsizetype, int> cases[] = {{524, 3}, {690, 3}, {691, 4}, {kLargest, 401}};
    for (const auto &[size, blocks] : cases) {
        const auto image = FirmwareImage::fromHexText(hexOf({.size = size}), {});
        EXPECT_EQ(image.blockCount(), blocks) << size;
    }
}

TEST(FirmwareImage, GapsAreErasedFlashAndCountInTheCrc)
{
    const QByteArray head = imageBytes();
    const QByteArray tail = bytesOf({0x11, 0x22, 0x33});
    // The first part ends after 524 bytes and the second starts at 0x300, or 768, which leaves 244
    // bytes that no record mentions.
    const auto image = FirmwareImage::fromHexText(
        HexWriter().data(kLink, head).data(kLink + 0x300, tail).eof().text(), {});

    // The gap has to read as 0xFF, the state of erased flash, and is part of both size and CRC;
    // zeros here would give another sum.
    QByteArray expected = head + QByteArray(0x300 - head.size(), '\xFF') + tail;
    EXPECT_EQ(image.size(), 0x303);
    EXPECT_EQ(image.bytes(), expected);
    EXPECT_EQ(image.crc32(), referenceCrc32(expected));
}

TEST(FirmwareImage, RecordAtTheEndOfA64KSegmentIsAccepted)
{
    // 0x0800FFF0..0x0800FFFF ends exactly at the segment boundary.
    const QByteArray last(16, '\x5A');
    // The offset 0xFFF0 counts from the upper half 0x0800, the last one the writer announced.
    const auto image =
        FirmwareImage::fromHexText(imageWriter().line(record(0, 0xFFF0, last)).eof().text(), {});
    // The image now reaches from 0x08004000 to 0x08010000, so its size is 0xC000, with the space
    // between filled in.
    EXPECT_EQ(image.size(), 0xC000);
    EXPECT_EQ(image.bytes().right(16), last);
    // A single byte at offset 0xFFFF, too.
    EXPECT_EQ(outcome(imageWriter().line(record(0, 0xFFFF, "x")).eof().text()), kOk);
}

TEST(FirmwareImage, RecordsSpanningSegmentsAndInAnyOrderGiveTheSameImage)
{
    // Long enough to cross the boundary at 0x08010000 and end at 0x08014123.
    const QByteArray expected = imageBytes({.size = 0x10123});
    // Split in records of varied length, each preceded by its own ELA, written back to front.
    QStringList lines;
    // A fixed seed gives the same records on each run, so a failure can be repeated.
    std::mt19937 random(7);
    for (qsizetype at = 0; at < expected.size();) {
        const std::uint32_t address = kLink + static_cast<std::uint32_t>(at);
        // Between 1 and 255 bytes, but not past the end of the image or over a 64K boundary, which
        // a single record may not cross.
        const qsizetype n = std::min<qsizetype>({qsizetype(1 + random() % 255), expected.size() - at,
                                                 qsizetype(0x10000 - (address & 0xFFFF))});
        // The address record and its data go in as one entry. Prepending them separately would
        // turn the pair round and leave the data under the wrong upper half.
        lines.prepend(record(4, 0, bytesOf({int(address >> 24), int((address >> 16) & 0xFF)})) + u'\n'
                      + record(0, int(address & 0xFFFF), expected.mid(at, n)));
        at += n;
    }
    const auto image = FirmwareImage::fromHexText(QString(lines.join(u'\n') + QStringLiteral("\n:00000001FF\n")), {});
    EXPECT_EQ(image.bytes(), expected);
}

TEST(FirmwareImage, LineEndsBlankLinesAndPaddingDoNotMatter)
{
    // Includes a start address record, so its acceptance is covered in each of the variants too.
    const HexWriter writer = imageWriter().line(record(5, 0, bytesOf({0x08, 0x00, 0x41, 0x01}))).eof();
    const auto reference = FirmwareImage::fromHexText(writer.text(), {});

    QString lowerCase = writer.text().toLower();
    // Begins with a byte-order mark and blank lines; the loop then gives each line blanks on both
    // sides, a CR LF and an empty line after it.
    QString padded = QChar(0xFEFF) + QStringLiteral("\n\n");
    for (const QString &line : writer.lines)
        padded += QStringLiteral("  ") + line + QStringLiteral(" \t\r\n\r\n");
    // Each variant differs from the reference in layout or letter case alone, so the parsed images
    // must agree to the byte.
    const QString variants[] = {
        writer.text(QStringLiteral("\r\n")),
        writer.lines.join(u'\n'), // no line end after EOF
        QChar(0xFEFF) + writer.text(),
        padded,
        writer.text() + QStringLiteral("\n   \n\r\n"), // blank lines after EOF
        lowerCase,
    };
    for (const QString &text : variants) {
        const auto image = FirmwareImage::fromHexText(text, {});
        // The start of the text is printed on failure to tell which variant it was, as the loop
        // has no names for them.
        EXPECT_EQ(image.bytes(), reference.bytes()) << text.left(40).toStdString();
        EXPECT_EQ(image.crc32(), reference.crc32());
    }
}

TEST(FirmwareImage, TrimsUnicodeWhiteSpaceOnly)
{
    const HexWriter writer = imageWriter().eof();
    // Puts the characters round each line, the first and the last included, so trimming is tried
    // on address, data and end records.
    auto wrapped = [&](const QString &before, const QString &after) {
        QString text;
        for (const QString &line : writer.lines)
            text += before + line + after + u'\n';
        return text;
    };
    // Unicode White_Space and U+FEFF, on both ends of every line.
    for (const char16_t space : {u'\t', u'\v', u'\f', u'\r', u' ', u'\u0085', u'\u00A0', u'\u1680', u'\u2000',
                                 u'\u2005', u'\u200A', u'\u2028', u'\u2029', u'\u202F', u'\u205F', u'\u3000',
                                 u'\uFEFF'}) {
        // Two in front and one behind, so removing a single character would not be enough.
        const QString s(QChar{space});
        EXPECT_EQ(outcome(wrapped(s + s, s)), kOk) << int(space);
    }
    // Look-alikes that are not white space stay part of the line. Digits are counted in UTF-16
    // code units: U+200B is one, U+1F600 two.
    const QString zeroWidthSpace(QChar(0x200B));
    // One character outside the 16-bit range, held by QString as two code units; this is what
    // separates the counts below.
    const QString emoji = QString::fromUtf16(u"\U0001F600");
    EXPECT_EQ(outcome(wrapped(zeroWidthSpace, {})), QStringLiteral("HEX record does not start with colon."));
    // A data or address record has an even number of digits. One extra unit makes it odd and is
    // refused by the count, while the emoji's two units keep it even and get as far as the check
    // of the characters. With a zero before the emoji there are three, and the count refuses
    // again.
    EXPECT_EQ(outcome(wrapped({}, zeroWidthSpace)), QStringLiteral("HEX record has an odd number of digits."));
    EXPECT_EQ(outcome(wrapped({}, emoji)), QStringLiteral("HEX record contains non-hex characters."));
    EXPECT_EQ(outcome(wrapped({}, QStringLiteral("0") + emoji)), QStringLiteral("HEX record has an odd number of digits."));
    EXPECT_EQ(outcome(wrapped({}, QStringLiteral("\u00E9"))), QStringLiteral("HEX record has an odd number of digits."));
    // Full-width digits are not hex digits.
    EXPECT_EQ(outcome(imageWriter().line(QStringLiteral(":00000001\uFF26\uFF26")).text()),
              QStringLiteral("HEX record contains non-hex characters."));
    // A CR alone does not end a line.
    EXPECT_EQ(outcome(imageWriter().text().replace(u'\n', u'\r')), QStringLiteral("HEX record contains non-hex characters."));
}

TEST(FirmwareImage, OverlapMessageHasNoLeadingZeros)
{
    // The address has its top bit set, so it must be treated as unsigned throughout to come out
    // like this.
    EXPECT_EQ(outcome(HexWriter().data(0xABCDEF00, "ab").data(0xABCDEF01, "c").eof().text()),
              QStringLiteral("HEX contains overlapping data at 0xABCDEF01."));
    // The highest address there is. A single byte at offset 0xFFFF still fits its segment, so the
    // first record passes and the second one is the overlap.
    EXPECT_EQ(outcome(HexWriter().data(0xFFFFFFFF, "a").data(0xFFFFFFFF, "a").eof().text()),
              QStringLiteral("HEX contains overlapping data at 0xFFFFFFFF."));
}

// ---- Reading files ----

class FirmwareFile : public ::testing::Test
{
protected:
    // The file is closed when the QFile goes out of scope, so its content is complete on disk once
    // the caller has the path. EXPECT is used because ASSERT cannot return from a function with a
    // result.
    QString write(const QString &name, const QByteArray &content)
    {
        const QString path = dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        return path;
    }
    // Made anew for each test and removed with it, so files of the same name in different tests do
    // not meet.
    QTemporaryDir dir;
};

TEST_F(FirmwareFile, ReadsUtf8AndNamesTheImageAfterTheFile)
{
    // The default image has plain ASCII text, so the UTF-8 cases below differ just in what is put
    // before or after it.
    const QByteArray text = hexOf().toUtf8();
    const auto image = FirmwareImage::fromHexFile(write(QStringLiteral("servo_v2.hex"), text));
    EXPECT_EQ(image.fileName(), QStringLiteral("servo_v2.hex"));
    EXPECT_EQ(image.bytes(), imageBytes());

    // A Windows separator counts as well (a legal file-name character here).
    EXPECT_EQ(FirmwareImage::fromHexFile(write(QStringLiteral("fw\\v3.hex"), text)).fileName(), QStringLiteral("v3.hex"));
    // A byte-order mark written by an editor.
    EXPECT_EQ(FirmwareImage::fromHexFile(write(QStringLiteral("bom.hex"), "\xEF\xBB\xBF" + text)).bytes(), imageBytes());
}

TEST_F(FirmwareFile, FileErrorsAreNotFormatErrors)
{
    EXPECT_THROW(FirmwareImage::fromHexFile(dir.filePath(QStringLiteral("missing.hex"))), FirmwareFileError);
    // A folder exists but cannot be read as a file; this has to end as a file error as well.
    EXPECT_THROW(FirmwareImage::fromHexFile(dir.path()), FirmwareFileError);
    // Invalid UTF-8 after EOF: read leniently it would be a format error instead.
    const QString latin1 = write(QStringLiteral("latin1.hex"), hexOf().toUtf8() + "\xE9\n");
    EXPECT_THROW(FirmwareImage::fromHexFile(latin1), FirmwareFileError);
    // A readable file with bad content keeps the parser's own error. The try block is there to
    // look at the message, and ADD_FAILURE() catches the case that nothing was thrown.
    try {
        FirmwareImage::fromHexFile(write(QStringLiteral("short.hex"), hexOf({.size = 523}).toUtf8()));
        ADD_FAILURE() << "refused file accepted";
    } catch (const FirmwareFormatError &e) {
        EXPECT_STREQ(e.what(), "Firmware identity block is missing.");
    }
}

TEST(FirmwareUtf8, RejectsEveryMalformedSequence)
{
    struct Case
    {
        const char *what;
        QByteArray bytes;
        bool valid;
    };
    // The malformed ones follow the rules of UTF-8. C0 AF spells '/' in two bytes where one is
    // required, ED A0 80 would be the surrogate U+D800, and F4 90 80 80 would be U+110000, one
    // past the last code point. The valid row ends with F4 8F BF BF, U+10FFFF itself, so both
    // sides of that limit are covered.
    const Case cases[] = {
        {"ASCII", "plain :00000001FF text", true},
        {"two, three and four bytes", "\xC2\xA0 \xE2\x80\xA8 \xEF\xBB\xBF \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF", true},
        {"lone continuation", "ab\x80", false},
        {"overlong two bytes", "\xC0\xAF", false},
        {"overlong three bytes", "\xE0\x80\xAF", false},
        {"overlong four bytes", "\xF0\x80\x80\xAF", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"F5 lead", "\xF5\x80\x80\x80", false},
        {"truncated at the end", "abcdefgh\xE2\x82", false},
        {"missing continuation", "\xE2\x28\xA1", false},
        {"latin-1 after eight ASCII bytes", "12345678\xE9", false},
    };
    // The length is passed along with the pointer, so a sequence cut off at the end must be
    // noticed from the count and not from a terminating zero.
    for (const auto &c : cases)
        EXPECT_EQ(firmware::isValidUtf8({c.bytes.constData(), std::size_t(c.bytes.size())}), c.valid) << c.what;
}

// ---- Against an independent tool ----

TEST(FirmwareImageCrossCheck, BytesAndCrcAgreeWithObjcopy)
{
    const QString objcopy = QStandardPaths::findExecutable(QStringLiteral("objcopy"));
    ZELK_REQUIRE_TOOL(!objcopy.isEmpty(), "objcopy (binutils) not found");
    QTemporaryDir dir;
    // Fixed like the other seeds: the four rounds use the same images on each run.
    std::mt19937 random(2024);

    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        // Random content with random gaps, records of random length, up to the largest image.
        const qsizetype size = round == 0 ? kLargest : qsizetype(524 + random() % (kLargest - 524));
        // Starts from a valid image of full size. Runs chosen as gaps keep this pattern in
        // content, but it is not written to the file, so the comparison below is between the two
        // readers and not with content.
        QByteArray content = imageBytes({.size = size});
        HexWriter writer;
        // The first 0x20C bytes hold the vector table and the identity block and are written
        // whole, since a gap there would get the image refused.
        writer.data(kLink, content.left(0x20C), 16);
        for (qsizetype at = 0x20C; at < size;) {
            const qsizetype n = std::min<qsizetype>(1 + random() % 4000, size - at);
            // About every third run is left out, but not the last one: with data at its end the
            // image keeps the size chosen for the round.
            const bool gap = random() % 3 == 0 && at + n < size;
            if (!gap) {
                for (qsizetype i = at; i < at + n; ++i)
                    content[i] = static_cast<char>(random());
                // Record lengths vary from run to run between 1 and 255, so records break at many
                // different places.
                writer.data(kLink + std::uint32_t(at), content.mid(at, n), qsizetype(1 + random() % 255));
            }
            at += n;
        }
        // objcopy takes the start address record for an entry point and does not put it into the
        // binary, so both sides must leave it out of the bytes.
        writer.line(record(5, 0, bytesOf({0x08, 0x00, 0x41, 0x01}))).eof();

        const QString hexPath = dir.filePath(QStringLiteral("in.hex"));
        const QString binPath = dir.filePath(QStringLiteral("out.bin"));
        QFile hexFile(hexPath);
        // The name is the same in each round, so what the previous round wrote is cut off first.
        ASSERT_TRUE(hexFile.open(QIODevice::WriteOnly | QIODevice::Truncate));
        hexFile.write(writer.text().toLatin1());
        // Closed before the tool starts; text still in the file's buffer would be missing from
        // what objcopy reads.
        hexFile.close();

        QProcess process;
        // objcopy fills gaps with zeros unless told otherwise, so 0xff is asked for to match
        // erased flash. Its binary output starts at the lowest address in the file, here the link
        // address.
        process.start(objcopy, {QStringLiteral("-I"), QStringLiteral("ihex"), QStringLiteral("-O"), QStringLiteral("binary"),
                                QStringLiteral("--gap-fill"), QStringLiteral("0xff"), hexPath, binPath});
        ASSERT_TRUE(process.waitForFinished(30000));
        ASSERT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
        QFile binFile(binPath);
        ASSERT_TRUE(binFile.open(QIODevice::ReadOnly));
        const QByteArray theirs = binFile.readAll();

        const auto ours = FirmwareImage::fromHexFile(hexPath);
        EXPECT_EQ(ours.size(), theirs.size());
        // Compared inside EXPECT_TRUE, so a difference does not print two arrays of up to 92,160
        // bytes.
        EXPECT_TRUE(ours.bytes() == theirs);
        // The inner call with Z_NULL returns zlib's starting value; the outer one runs over
        // objcopy's bytes, so neither the data nor the sum comes from the code under test.
        const auto zlibCrc = static_cast<std::uint32_t>(
            crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef *>(theirs.constData()), uInt(theirs.size())));
        EXPECT_EQ(ours.crc32(), zlibCrc);
    }
}

// ---- Random mutations ----

namespace {

// Fifteen messages are fixed text and two carry a value, checked by pattern. A new or reworded
// message in the parser has to be added here, or the mutation test fails on it.
bool isKnownMessage(const QString &message)
{
    static const std::set<QString> fixed = {
        QStringLiteral("HEX contains records after EOF."),
        QStringLiteral("HEX record does not start with colon."),
        QStringLiteral("HEX record has an odd number of digits."),
        QStringLiteral("HEX record contains non-hex characters."),
        QStringLiteral("HEX record length is invalid."),
        QStringLiteral("HEX record checksum is invalid."),
        QStringLiteral("HEX data record crosses a 64K boundary."),
        QStringLiteral("Invalid HEX EOF record."),
        QStringLiteral("Invalid HEX extended linear address record."),
        QStringLiteral("Invalid HEX start address record."),
        QStringLiteral("HEX is missing EOF or application data."),
        QStringLiteral("Application must be linked at 0x08004000 and remain below 0x0801A800."),
        QStringLiteral("Firmware identity block is missing."),
        QStringLiteral("Firmware identity block is invalid."),
        QStringLiteral("Application vector table is invalid."),
    };
    // Accepts a lone 0 or up to eight upper-case digits without a leading zero, the form the
    // overlap tests expect.
    static const QRegularExpression overlap(QStringLiteral("^HEX contains overlapping data at 0x(0|[1-9A-F][0-9A-F]{0,7})\\.$"));
    static const QRegularExpression type(QStringLiteral("^Unsupported HEX record type 0x[0-9A-F]{2}\\.$"));
    return fixed.count(message) || overlap.match(message).hasMatch() || type.match(message).hasMatch();
}

// Re-encodes a line after changing one of its bytes, with a correct checksum, so that the change
// reaches the checks behind the checksum.
QString mutateRecordByte(const QString &line, std::mt19937 &random)
{
    // fromHex() skips characters that are not hex digits, so a line damaged by an earlier mutation
    // still gives some bytes.
    QByteArray raw = QByteArray::fromHex(line.mid(1).toLatin1());
    // With the checksum taken off, at least one byte must be left to change; the remainder below
    // would otherwise divide by zero.
    if (raw.size() < 2)
        return line;
    // Drops the old checksum; rawRecord() works out a new one for the changed bytes.
    raw.chop(1);
    const qsizetype at = qsizetype(random() % std::uint32_t(raw.size()));
    // Half of the time the byte becomes a random one, otherwise a single bit flips, which stays
    // close to the original, such as a neighbouring type or address.
    raw[at] = random() % 2 ? static_cast<char>(random()) : static_cast<char>(raw[at] ^ (1 << (random() % 8)));
    // Byte 0 is the length. Left alone, a change to it ends at the length check; cutting or
    // padding the record to 4 + length bytes lets it go on to the later checks.
    if (at == 0 && random() % 2) // keep the length consistent sometimes
        raw.resize(4 + static_cast<std::uint8_t>(raw[0]), '\0');
    return rawRecord(raw);
}

} // namespace

TEST(FirmwareImageMutation, EveryRefusalIsOneOfTheMessages)
{
    std::mt19937 random(0x2E1C);
    // Mixes valid digits with a letter beyond F, blanks, line ends, signs and white space from
    // outside ASCII, so a single character can hit syntax, trimming or the splitting of lines.
    const QString alphabet = QStringLiteral("0123456789ABCDEFabcdefG: \t\r\n-+x\u00A0\uFEFF\u200B");
    // Three sound starting points: a plain image with a start address, one with CR LF line ends,
    // longer records and a gap, and one whose higher data comes first and crosses a 64K boundary.
    const QString seeds[] = {
        imageWriter().line(record(5, 0, bytesOf({0x08, 0x00, 0x41, 0x01}))).eof().text(),
        HexWriter().data(kLink, imageBytes({.size = 700}), 32).data(kLink + 0x400, "xyz").eof().text(QStringLiteral("\r\n")),
        HexWriter().data(0x0800FF00, QByteArray(0x200, 'a')).data(kLink, imageBytes()).eof().text(),
    };
    std::map<QString, int> seen;
    for (int i = 0; i < 10000; ++i) {
        QString text = seeds[random() % std::size(seeds)];
        const int mutations = 1 + int(random() % 3);
        for (int m = 0; m < mutations; ++m) {
            // Split afresh for each mutation, since the one before may have changed the number of
            // lines. Splitting gives at least one entry even for empty text, so the remainder
            // below is defined.
            QStringList lines = text.split(u'\n');
            const auto line = qsizetype(random() % std::uint32_t(lines.size()));
            // Values 6, 7 and 8 fall to the default, so one mutation in three changes a record
            // behind a correct checksum. Most plain edits end at the syntax or checksum checks and
            // would rarely get further.
            switch (random() % 9) {
            case 0: // replace a character
                if (!text.isEmpty())
                    text[qsizetype(random() % text.size())] = alphabet[qsizetype(random() % alphabet.size())];
                // Skips the join at the end of the loop: lines was split before the edit, and
                // joining it would undo the change. The next two cases do the same.
                continue;
            case 1: // insert a character
                text.insert(qsizetype(random() % (text.size() + 1)), alphabet[qsizetype(random() % alphabet.size())]);
                continue;
            case 2: // delete a run
                // Removes up to three characters; zero is possible and leaves the text as it was.
                text.remove(qsizetype(random() % (text.size() + 1)), qsizetype(random() % 4));
                continue;
            case 3: // duplicate a line
                lines.insert(qsizetype(random() % (lines.size() + 1)), lines[line]);
                break;
            case 4: // move a line
                lines.move(line, qsizetype(random() % lines.size()));
                break;
            case 5: // drop a line
                lines.removeAt(line);
                break;
            default: // change a byte of a record behind a correct checksum
                // Trimming takes off the CR that stays on the line when the text has CR LF ends.
                // Lines that no longer start with a colon are left alone.
                if (lines[line].startsWith(u':'))
                    lines[line] = mutateRecordByte(lines[line].trimmed(), random);
                break;
            }
            text = lines.join(u'\n');
        }
        try {
            const auto image = FirmwareImage::fromHexText(text, {});
            ++seen[QStringLiteral("ok")];
            // Whatever is accepted has to keep the promises the rest of the program builds on: a
            // size within the limits, as many bytes as that size, and the matching CRC.
            ASSERT_GE(image.size(), 524);
            ASSERT_LE(image.size(), kLargest);
            ASSERT_EQ(image.bytes().size(), image.size());
            ASSERT_EQ(image.crc32(), referenceCrc32(image.bytes()));
        } catch (const FirmwareFormatError &e) {
            const QString message = QString::fromUtf8(e.what());
            // The whole text goes into the failure message, so the case can be replayed without
            // counting through the random numbers.
            ASSERT_TRUE(isKnownMessage(message)) << message.toStdString() << "\n" << text.toStdString();
            // Cuts off the value, so overlaps at different addresses count as one kind. A message
            // without " 0x" gives -1, for which left() returns the whole string.
            ++seen[message.left(message.indexOf(QStringLiteral(" 0x")))]; // one kind per message
        }
    }
    // The mutations reach every check, not just the first characters of a line: 17 messages and
    // success.
    EXPECT_EQ(seen.size(), 18u);
}

// ---- zelk-cli hexinfo ----

namespace {

// An exit code of -1 means the program did not end normally or not in time; the tests expect 0, 1
// or 2, so it cannot pass for a result.
struct CliRun
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

CliRun runCli(const QStringList &args)
{
    QProcess process;
    // The path is a string macro set by the build, so the tool tested is the one built along with
    // these tests.
    process.start(QStringLiteral(ZELK_CLI_PATH), args);
    CliRun run;
    // Covers a program that could not start as well as one that hangs; the defaults are then
    // returned with both outputs empty.
    if (!process.waitForFinished(30000))
        return run;
    // The exit code has no meaning after a crash, so it is read only when the process ended
    // normally.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

} // namespace

class HexInfoCli : public FirmwareFile
{
protected:
    void SetUp() override
    {
        // The blank in the name checks that the path arrives as one argument and is printed
        // unchanged.
        good = write(QStringLiteral("servo fw.hex"), hexOf({.size = 1000, .product = 0xAB, .version = 0x1F02}).toUtf8());
        // Computed from the same description but without the HEX text or the tool, so the printed
        // CRC is checked against an independent value.
        goodCrc = referenceCrc32(imageBytes({.size = 1000, .product = 0xAB, .version = 0x1F02}));
        refused = write(QStringLiteral("short.hex"), hexOf({.size = 523}).toUtf8());
    }
    QString good;
    std::uint32_t goodCrc = 0;
    QString refused;
};

TEST_F(HexInfoCli, PrintsTheImageInThePagesFormats)
{
    const CliRun run = runCli({QStringLiteral("hexinfo"), good});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    // Padded to eight digits, since number() leaves out leading zeros and a small CRC would
    // otherwise not match the printed form.
    const QString crc = QString::number(goodCrc, 16).rightJustified(8, u'0').toUpper();
    // The whole output is compared, so labels, column widths and line order are fixed by this
    // test. Five blocks follow from 1000 / 230, rounded up.
    EXPECT_EQ(QString::fromUtf8(run.out), QStringLiteral("File           servo fw.hex\n"
                                                         "Product        0x00AB\n"
                                                         "Version        0x1F02\n"
                                                         "Image Size     1000 bytes\n"
                                                         "CRC32          0x")
                                              + crc + QStringLiteral("\nBinary Blocks  5\n"));
}

TEST_F(HexInfoCli, JsonCarriesIntegersOrTheParsersMessage)
{
    CliRun run = runCli({QStringLiteral("hexinfo"), QStringLiteral("--json"), good});
    EXPECT_EQ(run.exitCode, 0);
    QJsonParseError error;
    QJsonObject json = QJsonDocument::fromJson(run.out, &error).object();
    // Checked before the fields are: output that does not parse yields an empty object, whose
    // fields would fail one by one without saying why.
    ASSERT_EQ(error.error, QJsonParseError::NoError) << run.out.toStdString();
    // QJsonObject returns its keys in sorted order, so this list is alphabetical and says nothing
    // about the order in the output. Comparing the full list also catches an extra key.
    EXPECT_EQ(json.keys(), (QStringList{QStringLiteral("blocks"), QStringLiteral("crc32"), QStringLiteral("fileName"),
                                        QStringLiteral("productCode"), QStringLiteral("size"), QStringLiteral("version")}));
    EXPECT_EQ(json[QStringLiteral("fileName")].toString(), QStringLiteral("servo fw.hex"));
    EXPECT_EQ(json[QStringLiteral("productCode")].toInteger(), 0xAB);
    EXPECT_EQ(json[QStringLiteral("version")].toInteger(), 0x1F02);
    EXPECT_EQ(json[QStringLiteral("size")].toInteger(), 1000);
    // Read as a 64-bit integer, because a CRC with its top bit set does not fit a signed 32-bit
    // one.
    EXPECT_EQ(json[QStringLiteral("crc32")].toInteger(), qint64(goodCrc));
    EXPECT_EQ(json[QStringLiteral("blocks")].toInteger(), 5);

    run = runCli({QStringLiteral("hexinfo"), QStringLiteral("--json"), refused});
    // A refusal still puts valid JSON on standard output; a script can read the reason there and
    // need not parse standard error.
    EXPECT_EQ(run.exitCode, 1);
    json = QJsonDocument::fromJson(run.out, &error).object();
    ASSERT_EQ(error.error, QJsonParseError::NoError) << run.out.toStdString();
    // Equality of the whole object means no half-filled image fields stand beside the error.
    EXPECT_EQ(json, QJsonObject({{QStringLiteral("error"), QStringLiteral("Firmware identity block is missing.")}}));

    // A file name that needs escaping still gives valid JSON.
    const QString quoted = write(QStringLiteral("a \"b\"\tc.hex"), hexOf().toUtf8());
    run = runCli({QStringLiteral("hexinfo"), QStringLiteral("--json"), quoted});
    // The quotes and the tab have to be escaped in the output to come back as they are in the
    // file's name.
    EXPECT_EQ(QJsonDocument::fromJson(run.out).object()[QStringLiteral("fileName")].toString(),
              QStringLiteral("a \"b\"\tc.hex"));
}

TEST_F(HexInfoCli, ExitCodesSeparateRefusalsFromUsageErrors)
{
    // The two texts are fragments looked for in the output, so the wording around them may change
    // freely.
    struct Case
    {
        const char *what;
        QStringList args;
        int exitCode;
        const char *stdoutHas;
        const char *stderrHas;
    };
    const QString missing = dir.filePath(QStringLiteral("missing.hex"));
    // Status 1 is for a file that was refused or could not be read, 2 for a command line that
    // makes no sense, and 0 also covers help. With --json a missing file is reported on standard
    // output. An option counts after the file name as well.
    const Case cases[] = {
        {"refused file", {QStringLiteral("hexinfo"), refused}, 1, "", "Firmware identity block is missing."},
        {"missing file", {QStringLiteral("hexinfo"), missing}, 1, "", "missing.hex"},
        {"missing file, JSON", {QStringLiteral("hexinfo"), QStringLiteral("--json"), missing}, 1, "{\"error\": ", ""},
        {"option after the file", {QStringLiteral("hexinfo"), good, QStringLiteral("--json")}, 0, "\"blocks\": 5", ""},
        {"no command", {}, 2, "", "Usage"},
        {"unknown command", {QStringLiteral("hexdump"), good}, 2, "", "Usage"},
        {"no file", {QStringLiteral("hexinfo")}, 2, "", "FILE"},
        {"two files", {QStringLiteral("hexinfo"), good, good}, 2, "", "Usage"},
        {"unknown option", {QStringLiteral("hexinfo"), QStringLiteral("--xml"), good}, 2, "", "--xml"},
        {"help", {QStringLiteral("--help")}, 0, "hexinfo [--json] FILE", ""},
        {"command help", {QStringLiteral("hexinfo"), QStringLiteral("--help")}, 0, "Exit status", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh process for each case; nothing carries over but the files written in SetUp().
        const CliRun run = runCli(c.args);
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_TRUE(run.out.contains(c.stdoutHas)) << run.out.toStdString();
        EXPECT_TRUE(run.err.contains(c.stderrHas)) << run.err.toStdString();
    }
}
