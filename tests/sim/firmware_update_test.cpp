// Firmware updates through the hub against virtual servos with an application and a boot loader.
#include "firmware/firmware_image.h"
#include "hub/home_page_state.h"
#include "log.h"
#include "sim/virtual_serial_port.h"
#include "sim/virtual_servo_bus.h"
#include "sim_test_support.h"
#include "support/coro_test.h"
#include "support/fake_serial_port.h"

#include <QTimer>
#include <gtest/gtest.h>

#include <functional>

using namespace zelk;
using namespace zelk::test;
using zelk::simtest::bytes;
using zelk::simtest::withCrc;

namespace {

// Wire facts written out here rather than taken from the code under test.
constexpr int kProduct = 0x290;
constexpr int kOldVersion = 0x0102;
constexpr int kNewVersion = 0x0203;
// The span is 0x16800, or 92160 bytes. At 230 bytes a block that makes 400 full blocks and a last
// one of 160 bytes, hence the 401 blocks and last sequence number 400 expected below.
constexpr qsizetype kLargest = 0x0801A800 - 0x08004000;

const QString kSuccess = QStringLiteral(
    "Firmware update completed successfully. The servo rebooted at 250 kbps and its parameters "
    "(including ID/Sub ID) were reset to defaults.");

// Overwrites four bytes in place, least significant first, so 0x20007FC0 is stored as C0 7F 00 20.
// The array must already reach at + 4, since nothing here grows it.
void putLe32(QByteArray &image, qsizetype at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        image[at + i] = static_cast<char>(v >> (8 * i));
}

// Builds one Intel HEX line from length, address, type and data.
QString hexRecord(const QByteArray &raw)
{
    int sum = 0;
    for (char c : raw)
        sum += static_cast<std::uint8_t>(c);
    // The checksum is the two's complement of the byte sum, so that all bytes of the record add up
    // to 0 modulo 256. For 02 00 00 04 08 00 the sum is 0x0E and the appended byte is F2, giving
    // :020000040800F2.
    return u':' + QString::fromLatin1(QByteArray(raw + static_cast<char>(-sum)).toHex().toUpper());
}

// The frame with its CRC-8/MAXIM appended, computed here from the definition.
QByteArray sealed(QByteArray frame)
{
    // The register starts at 0 and each byte goes in lowest bit first, which is why the shift is
    // to the right and the polynomial appears in its reflected form 0x8C. The sum covers the frame
    // from its sync byte on.
    unsigned c = 0;
    for (char ch : frame) {
        c ^= static_cast<unsigned char>(ch);
        for (int i = 0; i < 8; ++i)
            c = (c & 1u) ? (c >> 1) ^ 0x8Cu : c >> 1;
    }
    frame.append(static_cast<char>(c));
    return frame;
}

// An application image with a valid vector table and identity block, as an Intel HEX file would give it.
FirmwareImage makeImage(qsizetype size, int product = kProduct, int version = kNewVersion)
{
    // The size must be at least 0x20C, or 524 bytes, because the version word written at 0x208
    // ends there. The tests use exactly 524 as their small image.
    QByteArray image(size, '\0');
    // The pattern repeats every 256 bytes, not every 230, so neighbouring transfer blocks differ:
    // a byte and the one 230 places on are 74 apart modulo 256. A block cut from the wrong offset
    // therefore shows up in the comparison.
    for (qsizetype i = 0; i < size; ++i)
        image[i] = static_cast<char>((i * 7 + 3) & 0xFF);
    putLe32(image, 0, 0x20007FC0);
    putLe32(image, 4, 0x08004101);
    putLe32(image, 0x200, 0x46574944);
    putLe32(image, 0x204, std::uint32_t(product));
    putLe32(image, 0x208, std::uint32_t(version));
    QStringList lines;
    // No real upper half equals -1, so the first pass always writes an address record before any
    // data.
    int upper = -1;
    for (qsizetype done = 0; done < size;) {
        const std::uint32_t at = 0x08004000 + std::uint32_t(done);
        // A data record holds just the low 16 bits of its address. The upper half goes out in a
        // type 4 record whenever it changes: once for a small image starting at 0x08004000, and a
        // second time at 0x08010000 for the largest one.
        if (int(at >> 16) != upper) {
            upper = int(at >> 16);
            lines << hexRecord(bytes({2, 0, 0, 4, upper >> 8, upper & 0xFF}));
        }
        // A record takes at most 32 bytes, no more than are left, and may not cross a 64 KiB
        // boundary, where its 16-bit address would wrap. For 524 bytes this gives sixteen records
        // of 32 and one of 12.
        const qsizetype n = std::min<qsizetype>({32, size - done, qsizetype(0x10000 - (at & 0xFFFF))});
        lines << hexRecord(bytes({int(n), int((at >> 8) & 0xFF), int(at & 0xFF), 0}) + image.mid(done, n));
        done += n;
    }
    // The end-of-file record, with no data, type 1 and checksum FF.
    lines << QStringLiteral(":00000001FF");
    // The text goes through the real HEX parser, so the tests work on an image that was loaded the
    // way a user's file is.
    return FirmwareImage::fromHexText(lines.join(u'\n'), QStringLiteral("app.hex"));
}

// The result, with the port's speed at the moment it was delivered.
struct Outcome
{
    FirmwareUpdateResult result;
    int baudAtResult = 0;
    bool busyAtResult = false;
};

// Wraps the run in a coroutine so that the port speed and the busy flag are read directly after
// the result arrives. Read later by the test, they could already have changed.
QCoro::Task<Outcome> runUpdate(HomePageState *hub, FirmwareImage image,
                               std::function<void(const FirmwareUpdateProgress &)> onProgress)
{
    Outcome out;
    out.result = co_await hub->startFirmwareUpdate(std::move(image), std::move(onProgress));
    // A hub without a port gives 0 here, which matches none of the expected speeds.
    out.baudAtResult = hub->port() ? hub->port()->baudRate() : 0;
    out.busyAtResult = hub->firmwareUpdateBusy();
    co_return out;
}

// One frame the adapter wrote, with the speed the port ran at.
struct Sent
{
    QByteArray frame;
    int baud = 0;
    // The frame starts with sync, length, tag, address and order, so the order is at index 4. The
    // frame needs at least five bytes.
    int order() const { return static_cast<std::uint8_t>(frame[4]); }
    // The offset counts from the sync byte, and the frame must hold four bytes from there. Going
    // through uint8_t keeps bytes from 0x80 up from being sign-extended into the higher bits.
    std::uint32_t be32(int at) const
    {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v = (v << 8) | static_cast<std::uint8_t>(frame[at + i]);
        return v;
    }
};

// One servo with the old firmware at ID 3 Sub ID 2, the hub connected to it. Waits run ten times faster.
class FirmwareUpdate : public ::testing::Test
{
protected:
    void SetUp() override
    {
        setLogSink([](const QString &) {});
        servo = &bus.addServo(kServoAddress, kProduct, kOldVersion, true);
        // Parameter 22 is moved away from its default of 40, so that reading 40 after an update
        // proves the factory reset.
        servo->setParameter(22, 10);
        // Connected before the port opens, so the record starts with the first frame. The speed is
        // sampled at the moment of writing, since the hub changes it during a run.
        QObject::connect(&bus, &VirtualServoBus::frameWritten, &bus, [this](const QByteArray &frame) {
            sent.append(Sent{frame, hub.port() ? hub.port()->baudRate() : 0});
            // The frame is recorded before the hook runs, so a hook can already find it in the
            // list. The reference points into that list: a hook that lets further frames be
            // written must not use it afterwards, as the list may have moved.
            if (onFrame)
                onFrame(sent.back());
        });
        ASSERT_TRUE(hub._connectToPort(VirtualSerialPort::portName()));
        hub._setSelectedServoAddress(kServoAddress);
    }
    void TearDown() override { setLogSink({}); }

    // Runs one update to its end and gathers its progress reports. Neither the reports nor the
    // sent frames are cleared here, so a test with two runs that counts them has to clear both in
    // between.
    Outcome update(const FirmwareImage &image)
    {
        return runTask(runUpdate(&hub, image, [this](const FirmwareUpdateProgress &p) { progress.append(p); }), 60000);
    }
    QList<Sent> sentWithOrder(int order) const
    {
        QList<Sent> out;
        for (const auto &s : sent) {
            if (s.order() == order)
                out.append(s);
        }
        return out;
    }
    QStringList messages() const
    {
        QStringList out;
        for (const auto &p : progress)
            out.append(p.message);
        return out;
    }

    static constexpr int kServoAddress = 0x83; // ID 3, Sub ID 3
    // The order of these members matters. The time scale is set before the bus and the hub exist,
    // and the hub, which uses the provider and through it the bus, is destroyed before either of
    // them.
    ScopedTimeScale fast{0.1};
    VirtualServoBus bus;
    VirtualBusPortProvider provider{&bus};
    HomePageState hub{&provider};
    // Points at a servo held by the bus. After the bus is cleared, or once the servo has moved to
    // another address, tests take the pointer anew.
    VirtualServo *servo = nullptr;
    QList<Sent> sent;
    // Called with each recorded frame when set. Tests use it to inject a fault or a cancel at an
    // exact point of the transfer.
    std::function<void(const Sent &)> onFrame;
    QList<FirmwareUpdateProgress> progress;
};

} // namespace

// ---------------------------------------------------------------- helpers of the transfer

TEST(FwupHelpers, BigEndianFieldsAndErrorNames)
{
    EXPECT_EQ(HomePageState::_be16(0x1234), bytes({0x12, 0x34}));
    EXPECT_EQ(HomePageState::_be16(0x12345), bytes({0x23, 0x45})) << "each byte masked to 8 bits";
    EXPECT_EQ(HomePageState::_be32(0x08004000u), bytes({0x08, 0x00, 0x40, 0x00}));
    // The read starts at offset 1 and must ignore the bytes on both sides. The top bit is set, so
    // a signed result would not compare equal.
    EXPECT_EQ(HomePageState::_getBe32(bytes({0xAA, 0xFF, 0xFE, 0x00, 0x01, 0x99}), 1), 0xFFFE0001u);

    // The position in this list is the error code, so its order is part of the protocol: code 3 is
    // SIZE and code 9 is CRC. Codes past the end keep their number in the text.
    const char *const names[] = {"NONE", "FORMAT", "PRODUCT", "SIZE", "SESSION", "SEQUENCE",
                                 "HEX",  "ADDRESS", "FLASH", "CRC",  "STATE",   "VECTOR"};
    for (int code = 0; code < 12; ++code)
        EXPECT_EQ(HomePageState::_fwupErrorText(code), QString::fromLatin1(names[code]));
    EXPECT_EQ(HomePageState::_fwupErrorText(12), QStringLiteral("UNKNOWN(12)"));
    EXPECT_EQ(HomePageState::_fwupErrorText(255), QStringLiteral("UNKNOWN(255)"));
}

TEST(FwupHelpers, ParsesTheStatusReplyAndRefusesOtherFrames)
{
    // The frame is 26 bytes with its CRC. The length byte of 23 leaves out sync, length and CRC.
    // Received and size differ only in their last byte, 0x10 against 0x00, so swapping the two
    // fields would be noticed.
    const QByteArray reply = withCrc({0x22, 23, 0x01, 0x83, 0xA1, 3, 0, 2, 51, 0xDE, 0xAD, 0xBE, 0xEF,
                                      0, 0, 1, 0x91, 0, 1, 0x68, 0x10, 0, 1, 0x68, 0x00});
    const auto fields = HomePageState::_parseFwupReply(reply);
    EXPECT_EQ(fields.value(QStringLiteral("order")), 0xA1);
    EXPECT_EQ(fields.value(QStringLiteral("result")), 3);
    EXPECT_EQ(fields.value(QStringLiteral("error")), 0);
    EXPECT_EQ(fields.value(QStringLiteral("state")), 2);
    EXPECT_EQ(fields.value(QStringLiteral("percent")), 51);
    // The value exceeds the range of a signed 32-bit integer, so this also checks that the session
    // does not come out negative.
    EXPECT_EQ(fields.value(QStringLiteral("session")), 0xDEADBEEFLL);
    // Bytes 00 00 01 91 are 0x191, or 401, the next sequence after the last block of the largest
    // image.
    EXPECT_EQ(fields.value(QStringLiteral("nextSequence")), 401);
    EXPECT_EQ(fields.value(QStringLiteral("received")), 0x16810);
    EXPECT_EQ(fields.value(QStringLiteral("size")), 0x16800);
    EXPECT_EQ(fields.size(), 9);

    // Each bad frame breaks one condition: a byte missing, a byte too many, the wrong sync byte,
    // or a length byte that does not fit the real size.
    QByteArray wrongSync = reply;
    wrongSync[0] = 0x20;
    QByteArray wrongLength = reply;
    wrongLength[1] = 22;
    const QByteArray longer = reply + bytes({0});
    for (const QByteArray &bad : {reply.left(25), longer, wrongSync, wrongLength}) {
        try {
            HomePageState::_parseFwupReply(bad);
            ADD_FAILURE() << "accepted " << bad.toHex().constData();
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "Invalid FWUP STATUS frame.");
        }
    }
}

// The dispatcher hands a reply to the waiting FWUP request only when tag, order and address fit; a
// reply to an earlier copy satisfies the retry.
TEST(FwupReplyMatching, OnlyTheFittingReplyCompletesAndALateOneSatisfiesTheRetry)
{
    setLogSink([](const QString &) {});
    FakePortProvider ports;
    HomePageState hub(&ports);
    ASSERT_TRUE(hub._connectToPort(QStringLiteral("COM3")));
    hub._setSelectedServoAddress(0x05);
    auto *port = ports.last;
    // Builds a full-length status frame in which tag, address and order are the parts that vary,
    // so a mismatch can come from nothing else.
    const auto status = [](int tag, int address, int order) {
        return withCrc({0x22, 23, tag, address, order, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    };
    const QByteArray fits = status(0x01, 0x05, 0xA3);
    // The fake port answers from inside the write. The three frames that do not fit come first:
    // had one of them been accepted, the returned reply would differ from the expected one.
    port->onWrite = [&](const QByteArray &) {
        if (port->written.size() != 2)
            return; // the first copy goes unanswered: its reply comes late
        port->feed(status(0x00, 0x05, 0xA3)); // ordinary tag
        port->feed(status(0x01, 0x06, 0xA3)); // another servo
        port->feed(status(0x01, 0x05, 0xA1)); // another order
        port->feed(fits);                     // the late reply to the first copy
    };
    // Two retries would allow three copies. The reply arrives during the second, so the count
    // checked below shows that the wait ends as soon as a fitting reply comes.
    const auto reply = runTask(hub._sendFwupAndWait(0x21, QByteArray(4, '\0'), 0xA3, std::chrono::milliseconds(200), 2));
    EXPECT_EQ(reply, std::optional<QByteArray>(fits));
    ASSERT_EQ(port->written.size(), 2) << "answered on the retry, no third copy";
    EXPECT_EQ(port->written[0], withCrc({0x21, 0x07, 0x01, 0x05, 0xA3, 0, 0, 0, 0}));
    EXPECT_EQ(port->written[1], port->written[0]);

    // Second half: the port now stays silent, so the request has to run through its attempts and
    // return an empty result.
    port->onWrite = {};
    port->written.clear();
    EXPECT_EQ(runTask(hub._sendFwupAndWait(0x20, bytes({1}), 0xA2, std::chrono::milliseconds(20), 1)), std::nullopt);
    EXPECT_EQ(port->written.size(), 2) << "retries 1 means two attempts";
    // A reply arriving when no request waits for it must do no harm. Processing events gives any
    // queued handling the chance to run before the hub goes away.
    port->feed(fits);
    QCoreApplication::processEvents();
    setLogSink({});
}

// ---------------------------------------------------------------- the run, end to end

TEST_F(FirmwareUpdate, SmallImageGoesOutInThreeNumberedBlocksAndTheServoRestartsFactoryFresh)
{
    const FirmwareImage image = makeImage(524);
    const Outcome out = update(image);
    ASSERT_TRUE(out.result.success) << out.result.message.toStdString();
    EXPECT_EQ(out.result.message, kSuccess);
    EXPECT_EQ(out.baudAtResult, 250000);
    EXPECT_FALSE(out.busyAtResult);

    // The REQUEST: at 250 kbps to the application, then again at 500 kbps to the boot loader.
    const auto requests = sentWithOrder(0xA0);
    // Application and boot loader get identical bytes, session number included. The session is
    // taken from the first frame because the hub chooses it; all later frames must carry the same
    // one.
    ASSERT_EQ(requests.size(), 2);
    const std::uint32_t session = requests[0].be32(10);
    EXPECT_NE(session, 0u);
    const QByteArray sessionBytes = HomePageState::_be32(session);
    const std::uint32_t crc = image.crc32();
    // After the five header bytes and a 0x02 come product 0x0290, version 0x0203, the session, the
    // size 0x20C and the image's CRC-32, all high byte first. The length of 20 covers everything
    // between itself and the final CRC byte.
    const QByteArray expectedRequest = sealed(
        bytes({0x20, 20, 0x01, 0x83, 0xA0, 0x02, 0x02, 0x90, 0x02, 0x03}) + sessionBytes
        + bytes({0, 0, 0x02, 0x0C, int(crc >> 24), int((crc >> 16) & 0xFF), int((crc >> 8) & 0xFF), int(crc & 0xFF)}));
    EXPECT_EQ(requests[0].frame, expectedRequest);
    EXPECT_EQ(requests[0].baud, 250000);
    EXPECT_EQ(requests[1].frame, expectedRequest);
    EXPECT_EQ(requests[1].baud, 500000);
    EXPECT_FALSE(sentWithOrder(0xA3).isEmpty());
    // The number of probes is left open, because it depends on how long the servo takes to
    // restart.
    for (const auto &probe : sentWithOrder(0xA3)) {
        EXPECT_EQ(probe.frame, withCrc({0x21, 0x07, 0x01, 0x83, 0xA3, 0, 0, 0, 0}));
        EXPECT_EQ(probe.baud, 500000);
    }

    // Blocks of 230, 230 and 64 bytes at their flash addresses, numbered 0, 1, 2.
    const auto blocks = sentWithOrder(0xA1);
    ASSERT_EQ(blocks.size(), 3);
    // The length is 16 bytes of fields plus the data: 230 + 16 = 246 and 64 + 16 = 80. The fields
    // are tag, address, order, three 4-byte numbers and the count, so the data starts at index 18.
    // Addresses advance by 230, or 0xE6.
    const struct { int length; int sequence; std::uint32_t address; int n; qsizetype offset; } expected[] = {
        {246, 0, 0x08004000, 230, 0}, {246, 1, 0x080040E6, 230, 230}, {80, 2, 0x080041CC, 64, 460}};
    for (int i = 0; i < 3; ++i) {
        const QByteArray &f = blocks[i].frame;
        ASSERT_EQ(f.size(), expected[i].length + 3);
        EXPECT_EQ(f.left(5), bytes({0x20, expected[i].length, 0x01, 0x83, 0xA1}));
        EXPECT_EQ(blocks[i].be32(5), session);
        EXPECT_EQ(blocks[i].be32(9), std::uint32_t(expected[i].sequence));
        EXPECT_EQ(blocks[i].be32(13), expected[i].address);
        EXPECT_EQ(static_cast<std::uint8_t>(f[17]), expected[i].n);
        EXPECT_EQ(f.mid(18, expected[i].n), image.bytes().mid(expected[i].offset, expected[i].n));
        EXPECT_EQ(blocks[i].baud, 500000);
    }
    const auto commits = sentWithOrder(0xA2);
    ASSERT_EQ(commits.size(), 1);
    // The length of 11 is tag, address and order plus the two 4-byte numbers.
    EXPECT_EQ(commits[0].frame.left(5), bytes({0x20, 11, 0x01, 0x83, 0xA2}));
    EXPECT_EQ(commits[0].be32(5), session);
    EXPECT_EQ(commits[0].be32(9), 2u) << "the last sequence number";
    EXPECT_EQ(commits[0].baud, 500000);

    // The servo runs the new application at address 1 with factory settings, and the hub talks to it.
    EXPECT_EQ(hub.selectedServoAddress(), 1);
    ASSERT_NE(bus.servoAt(0x01), nullptr);
    EXPECT_EQ(bus.servoAt(0x01)->version(), kNewVersion);
    // This read also proves that the hub can speak to the restarted servo at its new address and
    // at the restored speed.
    EXPECT_EQ(runTask(hub.readParameter(22)), std::optional<QString>(QStringLiteral("40")));

    // Percent = 3 + bytes done x 96 / 524: 45, 87, 99.
    const char *const texts[] = {"Requesting bootloader at 250 kbps...", "Switching ZELK to 500 kbps...",
                                 "Erasing application flash...", "Transferring firmware at FWUP mode... 45%  (1/3)",
                                 "Transferring firmware at FWUP mode... 87%  (2/3)",
                                 "Transferring firmware at FWUP mode... 99%  (3/3)", "Verifying firmware...",
                                 "Firmware update complete. Waiting for servo reboot..."};
    // The whole list is compared, so a missing, repeated or reordered message fails the test as
    // much as a wrong text does.
    QStringList expectedTexts;
    for (const char *t : texts)
        expectedTexts.append(QString::fromLatin1(t));
    EXPECT_EQ(messages(), expectedTexts);
    EXPECT_DOUBLE_EQ(progress.front().fraction, 0.01);
    EXPECT_DOUBLE_EQ(progress.back().fraction, 1.0);
}

TEST_F(FirmwareUpdate, LargestImageReportsThreeAfterTheFirstBlockAndNinetyNineAfterTheLast)
{
    const Outcome out = update(makeImage(kLargest));
    ASSERT_TRUE(out.result.success) << out.result.message.toStdString();
    // 400 blocks of 230 bytes are 92000, and the remaining 160 bytes need one more.
    EXPECT_EQ(sentWithOrder(0xA1).size(), 401);
    EXPECT_EQ(sentWithOrder(0xA2)[0].be32(9), 400u);
    const QStringList texts = messages();
    // After one block the percentage is 3 + 230 x 96 / 92160, which is 3.24 and is shown as 3.
    const auto first = texts.indexOf(QStringLiteral("Transferring firmware at FWUP mode... 3%  (1/401)"));
    ASSERT_GE(first, 0);
    EXPECT_DOUBLE_EQ(progress[first].fraction, 0.03);
    const auto last = texts.indexOf(QStringLiteral("Transferring firmware at FWUP mode... 99%  (401/401)"));
    // A distance of exactly 400 means one report for each block, with nothing in between.
    ASSERT_EQ(last, first + 400);
    EXPECT_DOUBLE_EQ(progress[last].fraction, 0.99);
    for (const auto &p : progress)
        EXPECT_LE(p.fraction, 1.0);
}

TEST_F(FirmwareUpdate, TextsFollowTheLanguageOfTheMomentTheyAreMade)
{
    bool switched = false;
    const auto outcome = runTask(runUpdate(&hub, makeImage(524), [&](const FirmwareUpdateProgress &p) {
        progress.append(p);
        // The language changes from inside a progress report, in the middle of the run. Messages
        // already handed out must stay in English while later ones, and the result, come in
        // Japanese.
        if (!switched && p.message == QStringLiteral("Erasing application flash...")) {
            switched = true;
            hub._toggleLanguage();
        }
    }), 60000);
    ASSERT_TRUE(outcome.result.success);
    EXPECT_EQ(outcome.result.message, QStringLiteral("ファームウェア更新が正常に完了しました。サーボは250 kbpsで再起動し、"
                                                      "ID/Sub IDを含むパラメータは初期値にリセットされました。"));
    EXPECT_TRUE(messages().contains(QStringLiteral("FWUPモードでファームウェア転送中... 45%  (1/3)")));
    EXPECT_TRUE(messages().contains(QStringLiteral("Switching ZELK to 500 kbps..."))) << "made before the switch";

    // The update moved the servo to address 1, and the hub followed it there, so the fault has to
    // be set on the servo now found at that address.
    servo = bus.servoAt(0x01);
    servo->firmware().faults().applicationRejects = 12;
    // The empty function shows that a run needs no progress callback.
    const auto rejected = runTask(runUpdate(&hub, makeImage(524), {}));
    EXPECT_EQ(rejected.result.message, QStringLiteral("アプリケーションがFWUP REQUESTを拒否しました: UNKNOWN(12)"));
}

TEST_F(FirmwareUpdate, BusyForTheWholeRunAndOtherOperationsStaySilent)
{
    bool sawBusy = false;
    bool readRefused = false;
    onFrame = [&](const Sent &s) {
        // The probe is made once, with the first block. The flag is set before the nested read, so
        // blocks written while that read is waited for do not start another one.
        if (s.order() != 0xA1 || sawBusy)
            return;
        sawBusy = hub.firmwareUpdateBusy();
        // Started while the run owns the bus: refused at once, without a frame of its own.
        auto read = hub.readParameter(22);
        readRefused = !runTask(std::move(read)).has_value();
    };
    const auto out = update(makeImage(524));
    EXPECT_TRUE(out.result.success);
    EXPECT_TRUE(sawBusy);
    EXPECT_TRUE(readRefused);
    // Besides the flag, the wire itself is checked: a parameter read that slipped through would
    // have left a frame without the firmware tag.
    for (const auto &s : sent)
        EXPECT_EQ(s.frame[2], 0x01) << "only FWUP frames while busy";
    EXPECT_FALSE(hub.firmwareUpdateBusy());
}

// ---------------------------------------------------------------- refusals

TEST_F(FirmwareUpdate, ASecondRunIsRefusedAndTheFirstCarriesOn)
{
    std::optional<FirmwareUpdateResult> second;
    onFrame = [&](const Sent &s) {
        // The second run is started from within the first one's frame, when the first surely owns
        // the bus. Its refusal must not disturb the transfer.
        if (s.order() == 0xA1 && !second)
            second = runTask(hub.startFirmwareUpdate(makeImage(524), {}));
    };
    const auto first = update(makeImage(524));
    ASSERT_TRUE(second.has_value());
    EXPECT_FALSE(second->success);
    EXPECT_EQ(second->message, QStringLiteral("A firmware update is already running."));
    EXPECT_TRUE(first.result.success) << first.result.message.toStdString();
    // Three blocks are what one run of 524 bytes needs, so neither a second transfer nor a
    // repeated block took place.
    EXPECT_EQ(sentWithOrder(0xA1).size(), 3);
}

TEST_F(FirmwareUpdate, RefusedWithoutAFrameWhileAnotherOperationOwnsTheBusOrWithoutAPort)
{
    const struct
    {
        const char *name;
        std::function<void(HomePageState &)> arrange;
        const char *message;
    } cases[] = {
        {"synchro", [](HomePageState &h) { h._setSynchroBusy(true); }, "Synchro learning is currently using the ZELK."},
        {"is this you", [](HomePageState &h) { h._setIsThisYouBusy(true); }, "IS THIS YOU is currently using the ZELK."},
        {"no port", [](HomePageState &h) { h._disconnect(); }, "ZELK is not connected."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a hub of its own on the shared bus, so the state it arranges does not
        // carry over to the next.
        VirtualBusPortProvider ports(&bus);
        HomePageState other(&ports);
        ASSERT_TRUE(other._connectToPort(VirtualSerialPort::portName()));
        c.arrange(other);
        int redraws = 0;
        // Connected after the case is arranged, so changes made by the arrangement itself are not
        // counted.
        QObject::connect(&other, &HomePageState::changed, [&] { ++redraws; });
        sent.clear();
        const auto result = runTask(other.startFirmwareUpdate(makeImage(524), {}));
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.message, QString::fromUtf8(c.message));
        EXPECT_FALSE(other.firmwareUpdateBusy());
        EXPECT_EQ(redraws, 0) << "the busy flag was never set";
        // Gives a frame that was merely queued time to reach the bus; without the wait the empty
        // list would prove less.
        test::pump(20);
        EXPECT_TRUE(sent.isEmpty());
    }
}

// ---------------------------------------------------------------- failure modes, walked through

namespace {
// One failure scenario: what to break before the run or during it, and how the run must then end.
struct FailureCase
{
    const char *name;
    std::function<void(VirtualServoBus &, VirtualServo &)> arrange;
    const char *message;
    int probes = -1; // status queries expected, -1 = not checked
    // Changes made while the transfer runs: called with each frame the adapter writes.
    std::function<void(VirtualServoBus &, VirtualServo &, const Sent &)> during = {};
    // The speed expected when the result is delivered. Bus speed is the normal case, and a
    // scenario that cannot get back to it sets its own value.
    int baudAtResult = 250000;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as the
// type. Without it a failing case would be printed as raw bytes.
void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

class FirmwareFailure : public FirmwareUpdate, public ::testing::WithParamInterface<FailureCase>
{
};

const FailureCase kFailures[] = {
    {"NothingAnswersAtEitherSpeed", [](VirtualServoBus &b, VirtualServo &) { b.clearServos(); },
     "FWUP REQUEST timeout in application.", 1},
    {"ApplicationAnswersResultTwo", [](auto &, VirtualServo &s) { s.firmware().faults().applicationResult = 2; },
     "Application rejected FWUP REQUEST: NONE", 0},
    {"ApplicationRejectsWithUnknownCode", [](auto &, VirtualServo &s) { s.firmware().faults().applicationRejects = 12; },
     "Application rejected FWUP REQUEST: UNKNOWN(12)", 0},
    {"BootLoaderNeverAnswers", [](auto &, VirtualServo &s) { s.firmware().faults().bootLoaderSilent = true; },
     "Bootloader did not respond at 500 kbps.", 30},
    {"BootLoaderAnswersOnlyTheThirtyFirstProbe",
     [](auto &, VirtualServo &s) {
         // With no restart time, no probe is lost while the servo starts, so the probe count is
         // exact. An answer from the 31st on comes one too late, as the hub gives up after 30.
         s.firmware().timings().restartMs = 0;
         s.firmware().faults().answerFromProbe = 31;
     },
     "Bootloader did not respond at 500 kbps.", 30},
    {"BootLoaderRejectsTheRequest", [](auto &, VirtualServo &s) { s.firmware().faults().bootLoaderRejects = 3; },
     "Bootloader rejected FWUP REQUEST: SIZE"},
    {"WrongNextSequence", [](auto &, VirtualServo &s) { s.firmware().faults().wrongNextSequenceAt = 0; },
     "Sequence mismatch. Servo requested 0, expected 1."},
    {"BootLoaderStopsAnsweringAtBlockOne", [](auto &, auto &) {}, "Binary transfer timeout at block 1.", -1,
     [](auto &, VirtualServo &s, const Sent &f) {
         // Block 0 is answered already when the adapter has written it.
         if (f.order() == 0xA1 && f.be32(9) == 0)
             s.firmware().faults().bootLoaderSilent = true;
     }},
    {"ServoBrownsOutBeforeBlockOne", [](auto &, auto &) {}, "Binary block 1 failed: STATE", -1,
     [](auto &, VirtualServo &s, const Sent &f) {
         // The power cycle wipes the running session. The boot loader comes back up but knows
         // nothing of the transfer, so it refuses block 1 with STATE instead of staying silent.
         if (f.order() == 0xA1 && f.be32(9) == 0)
             s.powerCycle(0.0);
     }},
    {"CrcMismatchAtCommit", [](auto &, VirtualServo &s) { s.firmware().faults().corruptFlash = true; },
     "Firmware verification failed: CRC"},
    {"AdapterPulledMidTransfer", [](auto &, auto &) {}, "Firmware update error: Input/output error", -1,
     [](VirtualServoBus &b, auto &, const Sent &f) {
         // Block 1 is already on its way when the adapter disappears, so the run has to end on a
         // port error and not on a missing reply.
         if (f.order() == 0xA1 && f.be32(9) == 1)
             b.unplug();
     },
     500000},
};

} // namespace

TEST_P(FirmwareFailure, EndsWithItsMessageThePortBackAtBusSpeedAndNothingElseChanged)
{
    const FailureCase &c = GetParam();
    // The fault must be in place before the run starts. Scenarios that break something later do so
    // through the frame hook.
    c.arrange(bus, *servo);
    if (c.during)
        onFrame = [&](const Sent &s) { c.during(bus, *servo, s); };
    const auto out = update(makeImage(524));
    EXPECT_FALSE(out.result.success);
    EXPECT_EQ(out.result.message, QString::fromUtf8(c.message));
    // A pulled adapter takes any speed change with it; the port is left for the user to close.
    EXPECT_EQ(out.baudAtResult, c.baudAtResult);
    EXPECT_FALSE(out.busyAtResult);
    // A failed run must not follow the servo to address 1; that happens after a completed one.
    EXPECT_EQ(hub.selectedServoAddress(), kServoAddress);
    if (c.probes >= 0) {
        EXPECT_EQ(sentWithOrder(0xA3).size(), c.probes);
    }
    // A refusal is an answer, so the request is not repeated, and the boot loader is not looked
    // for at 500 kbps.
    if (c.probes == 0) {
        EXPECT_EQ(sentWithOrder(0xA0).size(), 1) << "refused at 250 kbps, the speed never changed";
    }
}

// The test name is taken from the case, so the names in the table must be unique and limited to
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Named, FirmwareFailure, ::testing::ValuesIn(kFailures),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(FirmwareUpdate, ApplicationRequestGoesUnansweredTwiceAtTwoHundredFiftyThenOneQueryAtFiveHundred)
{
    bus.clearServos();
    const auto out = update(makeImage(524));
    EXPECT_EQ(out.result.message, QStringLiteral("FWUP REQUEST timeout in application."));
    // Two copies of the request, then a single query at the higher speed to find out whether a
    // servo is already waiting in its boot loader. That query is what lets an interrupted update
    // be resumed.
    ASSERT_EQ(sent.size(), 3);
    EXPECT_EQ(sent[0].order(), 0xA0);
    EXPECT_EQ(sent[0].baud, 250000);
    EXPECT_EQ(sent[1].frame, sent[0].frame) << "retries 1";
    EXPECT_EQ(sent[1].baud, 250000);
    EXPECT_EQ(sent[2].order(), 0xA3);
    EXPECT_EQ(sent[2].baud, 500000);
    EXPECT_EQ(hub.port()->baudRate(), 250000);
}

TEST_F(FirmwareUpdate, ALostBlockReplyIsRecoveredByTheRetry)
{
    servo->firmware().faults().loseBlockReplyOnce = 1;
    const auto out = update(makeImage(524));
    ASSERT_TRUE(out.result.success) << out.result.message.toStdString();
    const auto blocks = sentWithOrder(0xA1);
    // The frames carry sequence numbers 0, 1, 1 and 2. The servo had already taken block 1, so the
    // repeat must not count as a sequence error or advance the transfer twice.
    ASSERT_EQ(blocks.size(), 4);
    EXPECT_EQ(blocks[1].frame, blocks[2].frame) << "the same bytes again";
    EXPECT_EQ(blocks[3].be32(9), 2u);
    EXPECT_EQ(bus.servoAt(0x01)->version(), kNewVersion);
}

TEST_F(FirmwareUpdate, TheThirtiethProbeIsStillAccepted)
{
    servo->firmware().timings().restartMs = 0;
    // The last probe that still counts; together with the case of the 31st probe in the table this
    // pins the limit from both sides.
    servo->firmware().faults().answerFromProbe = 30;
    const auto out = update(makeImage(524));
    ASSERT_TRUE(out.result.success) << out.result.message.toStdString();
    EXPECT_EQ(sentWithOrder(0xA3).size(), 30);
}

TEST_F(FirmwareUpdate, WrongProductIsRefusedBeforeTheEraseAndTheServoStaysInItsBootLoader)
{
    // The image is well formed and differs from the servo in its product alone, 0x200 against
    // 0x290. The application lets the request pass, and the boot loader is the one to refuse it.
    const auto out = update(makeImage(524, 0x200));
    EXPECT_EQ(out.result.message, QStringLiteral("Bootloader rejected FWUP REQUEST: PRODUCT"));
    EXPECT_TRUE(servo->inBootLoader());
    // The servo stays at 500 kbps although the hub returns to 250, so ordinary reads no longer
    // reach it. The next update has to find it through the query at the higher speed.
    EXPECT_EQ(servo->baudRate(), 500000);
    EXPECT_EQ(servo->address(), kServoAddress);
    EXPECT_TRUE(sentWithOrder(0xA1).isEmpty()) << "no block after the refusal";
}

// ---------------------------------------------------------------- an interrupted update, recovered

TEST_F(FirmwareUpdate, AnUpdateCutOffByUnpluggingIsFinishedByTheNextRun)
{
    // Cuts the transfer after about a quarter of the 401 blocks, when the application area is
    // partly written.
    onFrame = [this](const Sent &s) {
        if (s.order() == 0xA1 && s.be32(9) == 100)
            bus.unplug();
    };
    const auto cut = update(makeImage(kLargest));
    EXPECT_EQ(cut.result.message, QStringLiteral("Firmware update error: Input/output error"));
    EXPECT_FALSE(hub.firmwareUpdateBusy());
    // The hook must go before the second run, which also sends a block 100 and would be cut off
    // again.
    onFrame = {};

    // Power goes with the adapter; the half-written servo comes back in its boot loader.
    servo->powerCycle(Clock::nowMs());
    bus.plugIn();
    // The failed run left its port open, so the hub has to close it before it can connect to the
    // adapter anew.
    hub._disconnect();
    ASSERT_TRUE(hub._connectToPort(VirtualSerialPort::portName()));
    EXPECT_TRUE(servo->inBootLoader());
    EXPECT_EQ(runTask(hub.readParameter(22)), std::nullopt) << "no application answers";

    // From here on the counts and messages belong to the second run alone.
    sent.clear();
    progress.clear();
    const auto resumed = update(makeImage(kLargest));
    ASSERT_TRUE(resumed.result.success) << resumed.result.message.toStdString();
    EXPECT_EQ(resumed.baudAtResult, 250000);
    EXPECT_TRUE(messages().contains(QStringLiteral("The servo is waiting in its bootloader. Resuming the update...")));
    EXPECT_FALSE(messages().contains(QStringLiteral("Switching ZELK to 500 kbps...")));
    // The first query is answered, since the servo already waits at 500 kbps, so no further
    // probing is needed.
    EXPECT_EQ(sentWithOrder(0xA3).size(), 1);
    EXPECT_EQ(sentWithOrder(0xA1).size(), 401) << "the whole image again, from block 0";
    EXPECT_EQ(sentWithOrder(0xA1).front().be32(9), 0u);
    ASSERT_NE(bus.servoAt(0x01), nullptr);
    EXPECT_EQ(bus.servoAt(0x01)->version(), kNewVersion);
    EXPECT_FALSE(bus.servoAt(0x01)->inBootLoader());
    EXPECT_EQ(hub.selectedServoAddress(), 1);
    EXPECT_EQ(runTask(hub.readParameter(22)), std::optional<QString>(QStringLiteral("40")));
}

TEST_F(FirmwareUpdate, TheHubGoingAwayMidRunEndsItQuietly)
{
    // A separate hub on the heap, so that it can be destroyed while its own update is still
    // running.
    auto owned = std::make_unique<HomePageState>(&provider);
    ASSERT_TRUE(owned->_connectToPort(VirtualSerialPort::portName()));
    owned->_setSelectedServoAddress(kServoAddress);
    bool done = false;
    // Preset to success, so that finding false at the end proves the coroutine really delivered a
    // result.
    FirmwareUpdateResult result{true, QStringLiteral("untouched")};
    // Everything is passed as a parameter instead of being captured. Parameters are kept in the
    // coroutine's own frame, while the captures of this temporary lambda would be gone after the
    // first suspension.
    auto task = [](HomePageState *h, FirmwareImage image, bool *finished,
                   FirmwareUpdateResult *out) -> QCoro::Task<> {
        *out = co_await h->startFirmwareUpdate(std::move(image), {});
        *finished = true;
    }(owned.get(), makeImage(524), &done, &result);
    onFrame = [&](const Sent &s) {
        if (s.order() == 0xA1 && owned)
            QTimer::singleShot(0, [&] { owned.reset(); });
    };
    // The coroutine writes to local variables through pointers, so the test has to wait for its
    // end before leaving.
    ASSERT_TRUE(eventually([&] { return done; }));
    EXPECT_FALSE(result.success);
}

// ---------------------------------------------------------------- cancelled on request

// cancelFirmwareUpdate (Ctrl+C in zelk-cli): the run ends at once through its own clean-up, the port
// back at 250 kbps and the bus free. Once COMMIT is on the wire the servo decides: the run waits for
// its answer (or its time-out) and reports what the servo then answers.
TEST_F(FirmwareUpdate, CancelEndsTheRunThroughItsCleanUpUntilCommitGoesOut)
{
    // The moments differ in what the servo has heard so far, and that decides whether a cancel can
    // still take effect.
    enum class When { AtStart, WithTheRequest, WithBlock2, WithTheCommit, AfterTheCommit, BeforeTheRun, Never };
    struct Case
    {
        const char *name;
        When when;
        FirmwareFaults faults;
        bool cancelled;
        bool success;
        // Whether the result must say that the servo may have been left in its boot loader. It is
        // true once the request was sent and the new firmware was not taken.
        bool bootLoaderRequested;
        int blocks; // -1: all of them
        const char *message; // empty: the usual success
    };
    // Two ways for COMMIT to stay unanswered: the boot loader does not hear it, or it takes the
    // firmware and the reply is lost. From the first time-out both look alike, yet the run must
    // report them differently.
    FirmwareFaults ignored;
    ignored.ignoreCommit = true;
    FirmwareFaults lost;
    lost.loseCommitReply = true;
    const Case cases[] = {
        {"before the first frame", When::AtStart, {}, true, false, false, 0, "Firmware update cancelled."},
        {"with the boot loader request", When::WithTheRequest, {}, true, false, true, 0, "Firmware update cancelled."},
        {"with block 2", When::WithBlock2, {}, true, false, true, 3, "Firmware update cancelled."},
        {"right after COMMIT went out, the servo takes it", When::WithTheCommit, {}, false, true, false, -1, ""},
        {"right after COMMIT went out, the boot loader never heard it", When::WithTheCommit, ignored, true, false, true,
         -1,
         "Firmware update cancelled. The servo did not take the new firmware and is waiting in its boot loader; "
         "the next firmware update resumes it."},
        {"no cancel, COMMIT taken but its reply lost", When::Never, lost, false, true, false, -1, ""},
        {"no cancel, COMMIT never heard", When::Never, ignored, false, false, true, -1,
         "FWUP COMMIT timeout. The servo did not take the new firmware and is waiting in its boot loader; the next "
         "firmware update resumes it."},
        {"once the commit is confirmed", When::AfterTheCommit, {}, false, true, false, -1, ""},
        {"while no update runs", When::BeforeTheRun, {}, false, true, false, -1, ""},
    };
    const FirmwareImage image = makeImage(0x2000); // 36 blocks
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh servo with the old firmware for each case. The hub is kept, so a cancel left
        // over from one case would spoil the next. Its selected address is set again because a
        // successful case moves it to 1.
        bus.clearServos();
        servo = &bus.addServo(kServoAddress, kProduct, kOldVersion, true);
        servo->firmware().setFaults(c.faults);
        hub._setSelectedServoAddress(kServoAddress);
        sent.clear();
        onFrame = [&](const Sent &s) {
            // The cancel comes from inside the write, the earliest moment at which the frame
            // counts as sent. Block 2 is the third block, hence the 3 in the table.
            if ((c.when == When::WithTheRequest && s.order() == 0xA0)
                || (c.when == When::WithBlock2 && s.order() == 0xA1 && s.be32(9) == 2)
                || (c.when == When::WithTheCommit && s.order() == 0xA2))
                hub.cancelFirmwareUpdate();
        };
        // A cancel with no run in progress must not be remembered and applied to the run that
        // starts next.
        if (c.when == When::BeforeTheRun)
            hub.cancelFirmwareUpdate();
        std::optional<Outcome> out;
        // As above, all values are parameters, so they live as long as the coroutine. The inner
        // lambda keeps its own copies of the hub pointer and the moment.
        auto running = [](HomePageState *h, FirmwareImage i, std::optional<Outcome> *o, When when) -> QCoro::Task<> {
            *o = co_await runUpdate(h, std::move(i), [h, when](const FirmwareUpdateProgress &p) {
                // The fraction of 1.0 is reported after the servo has confirmed the commit, so
                // this cancel is too late and the run must still succeed.
                if (when == When::AfterTheCommit && p.fraction >= 1.0)
                    h->cancelFirmwareUpdate();
            });
        }(&hub, image, &out, c.when);
        // The task has already run up to its first suspension here. The check for an empty request
        // list below shows that nothing is written in that first stretch.
        if (c.when == When::AtStart)
            hub.cancelFirmwareUpdate();
        ASSERT_TRUE(eventually([&] { return out.has_value(); }, 60000));
        onFrame = {};

        EXPECT_EQ(out->result.cancelled, c.cancelled);
        EXPECT_EQ(out->result.success, c.success) << out->result.message.toStdString();
        // An empty text in the table selects the usual success message.
        EXPECT_EQ(out->result.message, *c.message ? QString::fromUtf8(c.message) : kSuccess);
        EXPECT_EQ(out->result.bootLoaderRequested, c.bootLoaderRequested);
        EXPECT_EQ(out->baudAtResult, 250000);
        EXPECT_FALSE(out->busyAtResult);
        const qsizetype blocks = sentWithOrder(0xA1).size();
        EXPECT_EQ(blocks, c.blocks < 0 ? 36 : c.blocks);
        // A block count in the table means the run was stopped early, and then COMMIT must not
        // have gone out. With -1 all 36 blocks were sent and COMMIT followed.
        EXPECT_EQ(sentWithOrder(0xA2).isEmpty(), c.blocks >= 0);
        EXPECT_EQ(sentWithOrder(0xA0).isEmpty(), c.when == When::AtStart);
        // What was said is where the servo is.
        EXPECT_EQ(servo->firmware().installedVersion() == kNewVersion, c.success);
        if (c.success) {
            EXPECT_EQ(hub.selectedServoAddress(), 1) << "the updated servo answers at ID 1 / Sub ID 1";
        } else if (c.blocks < 0) {
            // The transfer was complete but not accepted, so the servo must really be where the
            // message says it is, ready for the next update.
            EXPECT_TRUE(servo->inBootLoader());
        }
    }
}
