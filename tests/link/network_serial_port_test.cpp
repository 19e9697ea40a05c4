// Serial ports over the network: rfc2217:// (Telnet with COM-port control) and tcp:// (raw bytes),
// against a stand-in server on a loopback port, alone and under the hub.
#include "link/network_port_provider.h"
#include "link/network_serial_port.h"

#include "firmware/firmware_image.h"
#include "hub/home_page_state.h"
#include "log.h"
#include "rfc2217_test_server.h"
#include "sim/demo_firmware_server.h"
#include "sim/virtual_serial_port.h"
#include "sim/virtual_servo.h"
#include "sim/virtual_servo_bus.h"
#include "support/coro_test.h"
#include "support/fake_serial_port.h"

#include <QTcpServer>
#include <gtest/gtest.h>

#include <initializer_list>

using namespace zelk;
using namespace zelk::test;
using namespace std::chrono_literals;

namespace {

// Telnet and COM-PORT-OPTION bytes written out here, not taken from the code under test.
constexpr int IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
// Option numbers, sent after one of the verbs above. Inside a COM_PORT subnegotiation the first
// byte is a command; the server answers with the client's number plus 100, so 101 answers command
// 1, the speed.
constexpr int BINARY = 0, ECHO_OPT = 1, SGA = 3, COM_PORT = 44;

// Takes ints so that values above 127 can stand in the braces without a cast each; narrowing them
// to char there would not compile. Zero bytes are kept, since the bytes are appended one at a time
// and not as a C string.
QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (int v : values)
        out.append(static_cast<char>(v));
    return out;
}

// What a port hands its reader.
struct Received
{
    QByteArray data;
    QStringList failures;
    int finished = 0;
    bool finishedAfterFailure = false;

    // Call it before open() so that no early signal is missed. The port is the context object, so
    // the connections end with it; the lambdas write into this object, which must stay in place as
    // long as the port emits.
    void attach(SerialPort &port)
    {
        QObject::connect(&port, &SerialPort::dataReceived, &port, [this](const QByteArray &c) { data.append(c); });
        QObject::connect(&port, &SerialPort::readFailed, &port, [this](const QString &m) { failures.append(m); });
        QObject::connect(&port, &SerialPort::readFinished, &port, [this] {
            ++finished;
            // Records the order at the moment of the signal: it stays false if readFinished comes
            // before the failure message, even when the message follows later.
            finishedAfterFailure = !failures.isEmpty();
        });
    }
};

// Runs the event loop until the wait ends. False means the port failed or the limit passed, which
// the failure tests rely on.
bool ready(SerialPort &port) { return runTask(waitUntilPortReady(&port, 5000ms)); }

// Gives the message so that a test can compare it with the text the user would see. Only
// SerialError is caught; another exception goes on to the test framework and fails the test there.
std::string thrownBy(const std::function<void()> &action)
{
    try {
        action();
    } catch (const SerialError &e) {
        return e.what();
    }
    // A text no port reports, so a missing exception shows up as a readable mismatch.
    return "(nothing thrown)";
}

} // namespace

// ---------------------------------------------------------------- addresses and the provider

TEST(NetworkPortName, AcceptsBothSchemesWithAHostAndAPort)
{
    // The table walks the edges of the rules: the scheme in either case, ports 1 and 65535
    // accepted but 0 and 65536 refused, digits only (neither "20a0" nor "+20"), and one trailing
    // slash allowed.
    const struct
    {
        const char *name;
        bool valid;
    } cases[] = {
        {"rfc2217://bench-pc:2000", true},
        {"RFC2217://bench-pc.local:2000", true},
        {"tcp://127.0.0.1:4001", true},
        {"TCP://192.168.0.10:65535", true},
        {"rfc2217://[::1]:7000", true},
        {"tcp://[fe80::1]:1/", true},
        {"rfc2217://bench-pc", false},       // no port
        {"rfc2217://bench-pc:", false},
        {"tcp://bench-pc:0", false},
        {"tcp://bench-pc:65536", false},
        {"tcp://bench-pc:20a0", false},
        {"tcp://bench-pc:+20", false},
        {"rfc2217://:2000", false},          // no host
        {"rfc2217://bench pc:2000", false},  // blank in the name
        {"rfc2217://::1:2000", false},       // IPv6 needs brackets
        {"rfc2217://[::1]2000", false},
        {"tcp://[127.0.0.1]:80", false},     // brackets hold IPv6 only
        {"tcp://user@host:80", false},
        {"http://bench-pc:80", false},
        {"COM3", false},
        {"VIRTUAL", false},
        {"/dev/ttyUSB0", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(isNetworkPortName(QString::fromLatin1(c.name)), c.valid) << c.name;
}

TEST(NetworkPortProvider, ListsBasePortsThenAddressesAndCreatesAnyAddress)
{
    auto base = std::make_unique<FakePortProvider>();
    // Kept before the provider takes ownership, so that the test can still see which port the base
    // made last. It is valid only while the provider lives.
    FakePortProvider *fake = base.get();
    NetworkPortProvider provider({QStringLiteral("tcp://b:2"), QStringLiteral("rfc2217://a:1")}, std::move(base));
    // The configured addresses follow in the order given, b:2 before a:1; they are not sorted.
    EXPECT_EQ(provider.availablePorts(),
              (QStringList{QStringLiteral("COM10"), QStringLiteral("COM3"), QStringLiteral("tcp://b:2"),
                           QStringLiteral("rfc2217://a:1")}));

    auto local = provider.createPort(QStringLiteral("COM3"));
    ASSERT_TRUE(local);
    EXPECT_EQ(fake->last, local.get()) << "machine ports come from the base";

    // Not listed, so --connect can still reach it.
    auto remote = provider.createPort(QStringLiteral("rfc2217://elsewhere:7000"));
    ASSERT_TRUE(qobject_cast<NetworkSerialPort *>(remote.get()));
    EXPECT_EQ(remote->name(), QStringLiteral("rfc2217://elsewhere:7000"));
    EXPECT_TRUE(remote->canChangeBaudRate());
    // A raw connection has no command that could carry a speed to the far end.
    EXPECT_FALSE(provider.createPort(QStringLiteral("tcp://elsewhere:7000"))->canChangeBaudRate());

    // A malformed address fails as an address, never reaching the machine's ports.
    auto broken = provider.createPort(QStringLiteral("rfc2217://elsewhere"));
    ASSERT_TRUE(broken);
    // Still the COM3 port from above, so the base was not asked for this name.
    EXPECT_EQ(fake->last, local.get());
    EXPECT_FALSE(broken->open());
    EXPECT_TRUE(broken->errorString().contains(QStringLiteral("rfc2217://HOST:PORT")));

    NetworkPortProvider alone({}, nullptr);
    EXPECT_TRUE(alone.availablePorts().isEmpty());
    // Without a base there is nobody to make a machine port, so the caller gets null. A malformed
    // address differs: it gives an object whose open() fails with a message.
    EXPECT_EQ(alone.createPort(QStringLiteral("COM3")), nullptr);
}

// ---------------------------------------------------------------- the Telnet stream

namespace {

// The decoder's output as one readable string of tokens: data runs as "d:hex", commands as "c:verb/option[/hex]".
QStringList decode(const QList<QByteArray> &chunks)
{
    // One decoder for all chunks: whatever a chunk leaves unfinished has to be remembered until
    // the next one.
    telnet::Decoder decoder;
    QStringList tokens;
    QByteArray run;
    // Closes the current data run. An empty run gives no token, so two commands in a row do not
    // get an empty "d:" between them.
    const auto flush = [&] {
        if (!run.isEmpty())
            tokens << QStringLiteral("d:") + QString::fromLatin1(run.toHex());
        run.clear();
    };
    for (const QByteArray &chunk : chunks) {
        decoder.feed(
            chunk,
            [&](const QByteArray &data) {
                run.append(data); // runs split by chunk edges join up again
                return true;
            },
            [&](const telnet::Decoder::Command &c) {
                // Data before the command has to be listed first, or the tokens would lose the
                // order of the stream.
                flush();
                QString t = QStringLiteral("c:%1/%2").arg(c.verb).arg(c.option);
                // Only a subnegotiation carries a payload. WILL ECHO becomes "c:251/1", while a
                // speed answer becomes "c:250/44/650007a120", where 65 is 101 in hex.
                if (c.verb == SB)
                    t += u'/' + QString::fromLatin1(c.payload.toHex());
                tokens << t;
                return true;
            });
    }
    // Data after the last command has no command to push it out.
    flush();
    return tokens;
}

// The tokens are those of the whole stream; the test expects the same list for every way of
// cutting it.
struct StreamCase
{
    const char *name;
    QByteArray stream;
    QStringList tokens;
};

QStringList strs(std::initializer_list<const char *> items)
{
    QStringList out;
    for (const char *item : items)
        out << QString::fromLatin1(item);
    return out;
}

QList<StreamCase> streamCases()
{
    // In the speed answer, 00 07 A1 20 is 500000 with the highest byte first. The payload starts
    // with the command byte 101, without the option number, and a doubled IAC in it counts as one
    // ff. NOP has no option byte, so its option reads 0. The subnegotiation broken off by DO
    // leaves no token of its own, and the 0x33 after it is data again.
    return {
        {"plain data", bytes({0x22, 0x05, 0x00}), strs({"d:220500"})},
        {"doubled IAC is one data byte", bytes({0x41, IAC, IAC, 0x42}), strs({"d:41ff42"})},
        {"option between data", bytes({0x41, IAC, WILL, ECHO_OPT, 0x42}), strs({"d:41", "c:251/1", "d:42"})},
        {"ser2net's speed answer",
         bytes({IAC, SB, COM_PORT, 101, 0x00, 0x07, 0xA1, 0x20, IAC, SE, 0x22}),
         strs({"c:250/44/650007a120", "d:22"})},
        {"doubled IAC inside a subnegotiation",
         bytes({IAC, SB, COM_PORT, 101, 0x00, 0x00, 0x00, IAC, IAC, IAC, SE}),
         strs({"c:250/44/65000000ff"})},
        {"NOP is a command, not data", bytes({0x01, IAC, 241, 0x02}), strs({"d:01", "c:241/0", "d:02"})},
        {"a command breaks off an unfinished subnegotiation",
         bytes({IAC, SB, COM_PORT, 101, 0x00, IAC, DO, BINARY, 0x33}),
         strs({"c:253/0", "d:33"})},
    };
}

} // namespace

TEST(TelnetDecoder, GivesTheSameStreamHoweverItIsCut)
{
    for (const StreamCase &c : streamCases()) {
        EXPECT_EQ(decode({c.stream}), c.tokens) << c.name << ", whole";
        // Every cut into two non-empty pieces. For 41 FF FF 42 these are cuts 1, 2 and 3, and cut
        // 2 falls between the two IACs, where a decoder without memory would go wrong.
        for (qsizetype cut = 1; cut < c.stream.size(); ++cut)
            EXPECT_EQ(decode({c.stream.left(cut), c.stream.mid(cut)}), c.tokens) << c.name << ", cut at " << cut;
        QList<QByteArray> single;
        for (char b : c.stream)
            single << QByteArray(1, b);
        EXPECT_EQ(decode(single), c.tokens) << c.name << ", byte by byte";
    }
}

TEST(TelnetDecoder, StopsWhenAHandlerSaysSo)
{
    telnet::Decoder decoder;
    QByteArray data;
    int commands = 0;
    // After WILL 1 the same chunk still holds a data byte and DO 3. Neither may reach a handler
    // once the first command has returned false.
    decoder.feed(
        bytes({0x41, IAC, WILL, 1, 0x42, IAC, DO, 3}),
        [&](const QByteArray &d) {
            data += d;
            return true;
        },
        [&](const telnet::Decoder::Command &) {
            ++commands;
            return false; // the port failed: touch nothing more
        });
    EXPECT_EQ(data, QByteArray("A"));
    EXPECT_EQ(commands, 1);
}

TEST(TelnetDecoder, RefusesASubnegotiationLongerThan64BytesHoweverItIsCut)
{
    // IAC SB COM-PORT, then the payload; 64 bytes (an escaped IAC counting once) still pass.
    const auto sub = [](int payloadBytes, bool escapedIac) {
        // One data byte, then a subnegotiation left open; the caller adds IAC SE where it wants an
        // end. With escapedIac the first payload byte takes two bytes on the wire but must count
        // once.
        QByteArray s = bytes({0x41, IAC, SB, COM_PORT});
        for (int i = 0; i < payloadBytes; ++i)
            s += (escapedIac && i == 0) ? bytes({IAC, IAC}) : bytes({0x07});
        return s;
    };
    for (bool escaped : {false, true}) {
        // Pieces of 1 put every byte in its own call, pieces of 3 let the edges fall at shifting
        // places, and 1000 takes the whole 64-byte case in one call.
        for (int chunk : {1, 3, 1000}) {
            SCOPED_TRACE(testing::Message() << "escaped IAC " << escaped << ", chunks of " << chunk);
            const auto run = [&](const QByteArray &stream, QByteArray &data, QList<QByteArray> &payloads) {
                telnet::Decoder decoder;
                bool whole = true;
                // Stops at the first refusal, as a port would. The last piece may be shorter,
                // since mid() ends at the end of the stream.
                for (qsizetype at = 0; at < stream.size() && whole; at += chunk)
                    whole = decoder.feed(
                        stream.mid(at, chunk),
                        [&](const QByteArray &d) {
                            data += d;
                            return true;
                        },
                        [&](const telnet::Decoder::Command &c) {
                            payloads << c.payload;
                            return true;
                        });
                return whole;
            };
            QByteArray data;
            QList<QByteArray> payloads;
            // Exactly at the limit: the payload comes out whole, and the 0x42 behind it is data
            // again, which makes "AB" together with the leading 0x41.
            EXPECT_TRUE(run(sub(64, escaped) + bytes({IAC, SE, 0x42}), data, payloads));
            EXPECT_EQ(data, QByteArray("AB"));
            ASSERT_EQ(payloads.size(), 1);
            EXPECT_EQ(payloads[0].size(), 64);

            // run() only appends, so the results of the accepted stream have to go first.
            data.clear();
            payloads.clear();
            // A server streaming a subnegotiation without end: refused at byte 65, not buffered.
            EXPECT_FALSE(run(sub(100000, escaped), data, payloads));
            EXPECT_EQ(data, QByteArray("A")) << "the data before it is handed over";
            EXPECT_TRUE(payloads.isEmpty());
        }
    }
    telnet::Decoder decoder;
    // Generic, so that it serves as data handler and as command handler; it accepts everything.
    const auto none = [](const auto &) { return true; };
    // 65 is the first length refused. The refusal sticks: even a plain data byte is turned down
    // until reset().
    EXPECT_FALSE(decoder.feed(sub(65, false), none, none));
    EXPECT_TRUE(decoder.overflowed());
    EXPECT_FALSE(decoder.feed(bytes({0x41}), none, none)) << "nothing more until reset";
    decoder.reset();
    EXPECT_TRUE(decoder.feed(bytes({0x41}), none, none));
}

// ---------------------------------------------------------------- rfc2217:// against the stand-in

class Rfc2217Port : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(server.listen()); }

    // Opens the port, configured and reading as the hub does, and waits until it can carry bytes.
    std::unique_ptr<NetworkSerialPort> connectedPort(int baud = 250000)
    {
        auto port = std::make_unique<NetworkSerialPort>(server.url());
        // Attached before open(), and the speed set before reading starts, so nothing arrives
        // unseen or at an unset speed.
        received.attach(*port);
        EXPECT_TRUE(port->open());
        port->configure(baud);
        port->startReading();
        // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void.
        EXPECT_TRUE(ready(*port));
        return port;
    }

    // Fixture members outlive the port that a test holds in its body, so the port's signals find
    // received and the server still there.
    Rfc2217TestServer server;
    Received received;
};

TEST(Rfc2217Negotiation, NegotiatesTheOptionsAndSendsTheLineSettings)
{
    // ser2net offers the COM-port option itself; a server may also wait to be asked.
    for (auto how : {Rfc2217TestServer::ComPort::Offered, Rfc2217TestServer::ComPort::OnRequest}) {
        SCOPED_TRACE(how == Rfc2217TestServer::ComPort::Offered ? "offered" : "on request");
        Rfc2217TestServer server;
        server.setComPort(how);
        ASSERT_TRUE(server.listen());
        NetworkSerialPort port(server.url());
        EXPECT_EQ(port.name(), server.url());
        ASSERT_TRUE(port.open());
        EXPECT_FALSE(port.isConnected()) << "open() only starts connecting";
        port.configure(250000);
        port.startReading();
        // Written before the event loop has run, so no connection can be up yet. The port has to
        // hold these two bytes back until the options are settled.
        port.write(bytes({0x21, 0x05}));
        ASSERT_TRUE(ready(port));
        EXPECT_TRUE(port.isConnected());
        // Data and confirmation travel separately and may arrive in either order, so the wait asks
        // for both.
        ASSERT_TRUE(eventually([&] { return server.data.size() == 2 && port.confirmedBaudRate() == 250000; }));

        using O = Rfc2217TestServer::Option;
        // Five requests; with the refusal of the echo they make the six counted below. A seventh
        // would mean that some option was answered twice.
        const QList<O> asked{{WILL, COM_PORT}, {WILL, BINARY}, {DO, BINARY}, {WILL, SGA}, {DO, SGA}};
        for (const O &o : asked)
            EXPECT_TRUE(server.options.contains(o)) << int(o.verb) << "/" << int(o.option);
        EXPECT_TRUE(server.options.contains(O{DONT, ECHO_OPT})) << "a server-side echo is refused";
        EXPECT_EQ(server.options.size(), 6)
            << "every offer answered once, no negotiation loop";

        // 250000 = 0x0003D090; 8 data bits, no parity, 1 stop bit, no flow control.
        EXPECT_EQ(server.comPortCommands,
                  (QList<QByteArray>{bytes({1, 0x00, 0x03, 0xD0, 0x90}), bytes({2, 8}), bytes({3, 1}), bytes({4, 1}),
                                     bytes({5, 1})}));
        EXPECT_EQ(server.data, bytes({0x21, 0x05})) << "written while connecting, sent once connected";
        // Five S for the five settings checked above, then the D of the bytes held back while
        // connecting.
        EXPECT_TRUE(server.sequence.endsWith("SSSSSD")) << "the settings go before the data: " << server.sequence.data();
    }
}

TEST_F(Rfc2217Port, SpeedChangeReachesTheServerAndIsConfirmed)
{
    auto port = connectedPort();
    // The opening has to be over first, so that what is checked below belongs to the change alone.
    ASSERT_TRUE(eventually([&] { return port->confirmedBaudRate() == 250000; }));
    port->configure(500000);
    EXPECT_EQ(port->baudRate(), 500000);
    ASSERT_TRUE(eventually([&] { return port->confirmedBaudRate() == 500000; }));
    EXPECT_EQ(server.baudRates, (QList<int>{250000, 500000}));
    // mid(5) skips the five settings of the opening. Exactly one command may follow: speed
    // 0x0007A120, which is 500000.
    EXPECT_EQ(server.comPortCommands.mid(5), QList<QByteArray>{bytes({1, 0x00, 0x07, 0xA1, 0x20})})
        << "the frame format stands; only the speed is sent again";
}

TEST_F(Rfc2217Port, BytesSentAtTheOldSpeedAreDroppedUntilTheServerConfirms)
{
    auto port = connectedPort();
    ASSERT_TRUE(eventually([&] { return port->confirmedBaudRate() == 250000; }));
    // The server still takes the new speed but stays silent about it, so the test decides where in
    // the stream the confirmation lies.
    server.setHoldConfirmations(true);
    port->configure(500000);
    // The second speed must have reached the server before the confirmation is sent, or it would
    // answer a request not yet made.
    ASSERT_TRUE(eventually([&] { return server.baudRates.size() == 2; }));
    // In one piece of the stream: a reply still at the old speed, the confirmation, then new bytes.
    server.sendRaw(bytes({0x22, 0x01}) + Rfc2217TestServer::baudConfirmation(500000) + bytes({0x22, 0x02}));
    ASSERT_TRUE(eventually([&] { return received.data.size() >= 2; }));
    // Without the drop this would be four bytes, starting with 22 01. The cut has to fall inside
    // one chunk, exactly at the confirmation.
    EXPECT_EQ(received.data, bytes({0x22, 0x02}));
    EXPECT_EQ(port->confirmedBaudRate(), 500000);
}

TEST_F(Rfc2217Port, AServerThatNeverConfirmsTheSpeedDoesNotSilenceTheLine)
{
    ScopedTimeScale fast(0.05); // the 2 s allowed for the confirmation pass in a tenth of a second
    // Set before connecting, so that even the first speed is left without an answer.
    server.setHoldConfirmations(true);
    auto port = connectedPort();
    EXPECT_TRUE(port->isConnected());
    EXPECT_EQ(port->confirmedBaudRate(), 0) << "nothing was confirmed";
    server.sendData(bytes({0x22, 0x03}));
    ASSERT_TRUE(eventually([&] { return received.data.size() >= 2; }));
    EXPECT_EQ(received.data, bytes({0x22, 0x03}));
}

TEST_F(Rfc2217Port, EscapesIacBothWaysAcrossChunks)
{
    auto port = connectedPort();
    port->write(bytes({0x20, 0xFF, 0x01, 0xFF, 0xFF}));
    ASSERT_TRUE(eventually([&] { return server.data.size() >= 5; }));
    EXPECT_EQ(server.data, bytes({0x20, 0xFF, 0x01, 0xFF, 0xFF}));
    // Eight bytes for the five written. The negotiation comes earlier in raw, hence only the end
    // is compared.
    EXPECT_TRUE(server.raw.endsWith(bytes({0x20, IAC, IAC, 0x01, IAC, IAC, IAC, IAC}))) << "doubled on the wire";

    // Each stream is sent in two writes with the event loop run between them, so the port reads the
    // pieces separately.
    const struct
    {
        const char *name;
        QByteArray first, second;
        // What must reach the reader; commands and subnegotiations leave nothing behind.
        QByteArray data;
    } cases[] = {
        {"data IAC | IAC", bytes({0x41, IAC}), bytes({IAC, 0x42}), bytes({0x41, 0xFF, 0x42})},
        {"IAC | NOP", bytes({0x43, IAC}), bytes({241, 0x44}), bytes({0x43, 0x44})},
        {"inside a subnegotiation", bytes({0x45, IAC, SB, COM_PORT, 107}), bytes({0x30, IAC, SE, 0x46}),
         bytes({0x45, 0x46})},
        {"IAC | SE", bytes({IAC, SB, COM_PORT, 106, 0x60, IAC}), bytes({SE, 0xFE}), bytes({0xFE})},
    };
    for (const auto &c : cases) {
        // One port runs through all cases, so each stream has to finish what it starts: a sequence
        // left open would swallow the beginning of the next case.
        received.data.clear();
        server.sendRaw(c.first);
        pump(20);
        server.sendRaw(c.second);
        // Waits for the length of the expected data and then compares, so a wrong byte fails at
        // once instead of running into the limit.
        ASSERT_TRUE(eventually([&] { return received.data.size() >= c.data.size(); })) << c.name;
        EXPECT_EQ(received.data, c.data) << c.name;
    }
    EXPECT_TRUE(port->isConnected());
}

TEST_F(Rfc2217Port, AnOptionOfferCutAcrossChunksIsStillAnswered)
{
    auto port = connectedPort();
    // The opening already filled this list; only what is added after this point answers the offers
    // below.
    const qsizetype before = server.options.size();
    // The verb arrives without its option, so the port cannot answer yet and has to keep the verb
    // for the next read.
    server.sendRaw(bytes({IAC, WILL}));
    pump(20);
    server.sendRaw(bytes({5})); // STATUS: not supported here
    ASSERT_TRUE(eventually([&] { return server.options.size() > before; }));
    // An offer (WILL) is turned down with DONT, a request (DO) with WONT, as the second half
    // checks.
    EXPECT_EQ(server.options.last(), (Rfc2217TestServer::Option{DONT, 5}));
    server.sendRaw(bytes({IAC, DO}));
    pump(20);
    server.sendRaw(bytes({24})); // TERMINAL-TYPE: refused as well
    ASSERT_TRUE(eventually([&] { return server.options.size() > before + 1; }));
    EXPECT_EQ(server.options.last(), (Rfc2217TestServer::Option{WONT, 24}));
}

TEST_F(Rfc2217Port, AnEndlessSubnegotiationEndsThePortLikeAPulledAdapter)
{
    auto port = connectedPort();
    // One data byte, then 4 MiB without the closing IAC SE. The limit of 64 is passed almost at
    // once, so the port must give up without collecting the rest.
    server.sendRaw(bytes({0x55, IAC, SB, COM_PORT, 106}) + QByteArray(4 * 1024 * 1024, '\x01'));
    ASSERT_TRUE(eventually([&] { return received.finished > 0; }, 20000));
    // The whole list is compared, so a second message for the same failure would show up too.
    EXPECT_EQ(received.failures,
              QStringList{QStringLiteral("The network port 127.0.0.1:%1 sent a Telnet subnegotiation longer than 64 "
                                         "bytes; the connection was closed.")
                              .arg(server.port())});
    EXPECT_TRUE(received.finishedAfterFailure);
    EXPECT_EQ(received.data, bytes({0x55})) << "what came before is delivered";
    EXPECT_FALSE(port->isConnected());
    // Later writes throw the reason the port ended, not just that it is closed.
    EXPECT_TRUE(thrownBy([&] { port->write(bytes({0x21})); }).find("subnegotiation") != std::string::npos);
}

// A server that floods option requests and never reads: our replies count against the same limit
// as data, so the port ends instead of buffering a reply for every three bytes received.
TEST(Rfc2217Flood, OptionRepliesToAServerThatNeverReadsAreBounded)
{
    QTcpServer listener;
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost));
    // The socket belongs to the listener and may be deleted before the test ends; QPointer then
    // reads null, which the end of the test checks.
    QPointer<QTcpSocket> peer;
    QObject::connect(&listener, &QTcpServer::newConnection, &listener, [&] {
        peer = listener.nextPendingConnection();
        peer->setReadBufferSize(1); // takes next to nothing from the kernel: our replies pile up
        // Agrees to the COM-port option, then asks for an option we refuse, over and over.
        QByteArray flood = bytes({IAC, DO, COM_PORT});
        const QByteArray ask = bytes({IAC, DO, 99});
        flood.reserve(24 * 1024 * 1024);
        // About 8.4 million requests of three bytes each. A refusal is also three bytes, so an
        // unbounded port would pile up some 24 MiB of replies.
        while (flood.size() < 24 * 1024 * 1024)
            flood += ask;
        peer->write(flood);
    });
    NetworkSerialPort port(QStringLiteral("rfc2217://127.0.0.1:%1").arg(listener.serverPort()));
    Received received;
    received.attach(port);
    ASSERT_TRUE(port.open());
    port.configure(250000);
    port.startReading();
    // A generous limit, since megabytes have to pass through the event loop first.
    ASSERT_TRUE(eventually([&] { return received.finished > 0; }, 60000));
    EXPECT_EQ(received.failures,
              QStringList{QStringLiteral("The network port 127.0.0.1:%1 does not take any more data.")
                              .arg(listener.serverPort())});
    if (peer)
        peer->abort();
}

// ---------------------------------------------------------------- tcp://

TEST(TcpPort, CarriesRawBytesBothWaysAndKeepsTheFarEndsSpeed)
{
    Rfc2217TestServer server(Rfc2217TestServer::Mode::Raw);
    ASSERT_TRUE(server.listen());
    NetworkSerialPort port(server.url());
    Received received;
    received.attach(port);
    ASSERT_TRUE(port.open());
    port.configure(250000);
    port.startReading();
    // Written before the connection is up: a raw port holds early data back as well.
    port.write(bytes({0x21, 0xFF, 0x00}));
    ASSERT_TRUE(ready(port));
    ASSERT_TRUE(eventually([&] { return server.data.size() >= 3; }));
    EXPECT_EQ(server.raw, bytes({0x21, 0xFF, 0x00})) << "no Telnet on a raw port, no doubled 0xFF";

    // IAC WILL 1 would be an option offer on a Telnet port. Here all five bytes have to come out.
    server.sendData(bytes({0x22, 0xFF, IAC, WILL, 1}));
    ASSERT_TRUE(eventually([&] { return received.data.size() >= 5; }));
    EXPECT_EQ(received.data, bytes({0x22, 0xFF, IAC, WILL, 1})) << "every byte is data";

    port.configure(500000);
    EXPECT_EQ(port.baudRate(), 500000) << "the speed asked for is kept";
    EXPECT_EQ(port.confirmedBaudRate(), 0) << "nobody can confirm it";
    EXPECT_FALSE(port.canChangeBaudRate());
    // Gives a stray speed command time to arrive; without the pause the check below would pass
    // before anything could show up.
    pump(20);
    EXPECT_EQ(server.raw.size(), 3) << "nothing but the data went out";
}

// ---------------------------------------------------------------- failures end the port like a pulled adapter

namespace {

// A loopback port nobody listens on.
quint16 closedPort()
{
    QTcpServer probe;
    // Port 0 lets the system pick a free port. Once closed again it refuses connections, as long
    // as nothing else takes it in the meantime.
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

} // namespace

TEST(NetworkPortFailure, FailedConnectionsEndThePortWithAClearMessage)
{
    ScopedTimeScale fast(0.05); // the negotiation limit of 5 s passes in a quarter of a second
    enum class What { NobodyListens, ComPortRefused, ComPortIgnored };
    const struct
    {
        const char *name;
        What what;
        const char *message; // %1 = HOST:PORT
    } cases[] = {
        {"nobody listens", What::NobodyListens, "Could not connect to %1: Connection refused."},
        {"COM-port option refused", What::ComPortRefused,
         "The network port %1 refused serial port control (RFC 2217)."},
        {"COM-port option ignored", What::ComPortIgnored,
         "The network port %1 did not take up serial port control (RFC 2217)."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Rfc2217TestServer server;
        quint16 tcpPort = 0;
        // In this case the server object never listens, and its port number is not used.
        if (c.what == What::NobodyListens) {
            tcpPort = closedPort();
        } else {
            server.setComPort(c.what == What::ComPortRefused ? Rfc2217TestServer::ComPort::Refused
                                                             : Rfc2217TestServer::ComPort::Ignored);
            ASSERT_TRUE(server.listen());
            tcpPort = server.port();
        }
        const QString address = QStringLiteral("127.0.0.1:%1").arg(tcpPort);
        const QString expected = QString::fromLatin1(c.message).arg(address);
        NetworkSerialPort port(QStringLiteral("rfc2217://") + address);
        Received received;
        received.attach(port);
        ASSERT_TRUE(port.open()) << "opening never waits for the far end";
        port.configure(250000);
        port.startReading();
        // Accepted while the port is still connecting. It must never go out, which the check of
        // server.data at the end relies on.
        port.write(bytes({0x21}));

        EXPECT_FALSE(ready(port));
        ASSERT_TRUE(eventually([&] { return received.finished > 0; }));
        EXPECT_EQ(received.failures, QStringList{expected});
        EXPECT_TRUE(received.finishedAfterFailure);
        // The same text has to come from the signal, from errorString(), and from write() and
        // configure() alike, so the user sees one reason wherever the failure surfaces.
        EXPECT_EQ(port.errorString(), expected);
        EXPECT_EQ(thrownBy([&] { port.write(bytes({0x21})); }), expected.toStdString());
        EXPECT_EQ(thrownBy([&] { port.configure(250000); }), expected.toStdString());
        EXPECT_FALSE(runTask(waitUntilPortReady(&port, 1000ms))) << "a failed port is never ready";
        // Only the other two cases had a server that could have received something.
        if (c.what != What::NobodyListens) {
            EXPECT_TRUE(server.data.isEmpty()) << "data never went out ahead of the option";
        }
    }
}

TEST(NetworkPortFailure, DroppedConnectionEndsThePortAndLaterWritesThrow)
{
    for (auto mode : {Rfc2217TestServer::Mode::Telnet, Rfc2217TestServer::Mode::Raw}) {
        Rfc2217TestServer server(mode);
        ASSERT_TRUE(server.listen());
        SCOPED_TRACE(server.url().toStdString());
        NetworkSerialPort port(server.url());
        Received received;
        received.attach(port);
        ASSERT_TRUE(port.open());
        port.configure(250000);
        port.startReading();
        ASSERT_TRUE(ready(port));
        // The port can be ready before the server has taken up the connection, above all in raw
        // mode where nothing is negotiated; there would be no client to drop yet.
        ASSERT_TRUE(eventually([&] { return server.hasClient(); }));

        server.dropClient();
        ASSERT_TRUE(eventually([&] { return received.finished > 0; }));
        const QString expected = QStringLiteral("The network port 127.0.0.1:%1 closed the connection.").arg(server.port());
        EXPECT_EQ(received.failures, QStringList{expected});
        EXPECT_TRUE(received.finishedAfterFailure);
        EXPECT_FALSE(port.isConnected());
        EXPECT_TRUE(port.isOpen()) << "open until its owner closes it, like a pulled adapter";
        EXPECT_EQ(thrownBy([&] { port.write(bytes({0x21})); }), expected.toStdString());

        port.close();
        // Once the owner has closed the port, the old reason is gone and a write meets an ordinary
        // closed port.
        EXPECT_EQ(thrownBy([&] { port.write(bytes({0x21})); }), "port is not open");
        EXPECT_EQ(received.finished, 1) << "closing reports nothing more";
    }
}

TEST(NetworkPortFailure, WaitingEndsSafelyWhenThePortIsDestroyed)
{
    Rfc2217TestServer server;
    // A server that ignores the option keeps the port connecting for seconds, so the wait is sure
    // to be still running when the timer fires after 50 ms.
    server.setComPort(Rfc2217TestServer::ComPort::Ignored);
    ASSERT_TRUE(server.listen());
    auto port = std::make_unique<NetworkSerialPort>(server.url());
    ASSERT_TRUE(port->open());
    // Fires inside the event loop that runTask drives, and so destroys the port in the middle of
    // the wait on it.
    QTimer::singleShot(50, [&port] { port.reset(); });
    EXPECT_FALSE(runTask(waitUntilPortReady(port.get(), 5000ms)));
    EXPECT_FALSE(port);

    FakeSerialPort local;
    EXPECT_TRUE(runTask(waitUntilPortReady(&local, 10ms))) << "any other port is ready at once";
}

// ---------------------------------------------------------------- under the hub

namespace {

// An rfc2217 server whose serial line is a virtual servo bus: bytes and speeds go to a virtual
// adapter, what the servos answer comes back.
class ForwardingServer
{
public:
    // The virtual adapter is opened and reading before a client can come, because the caller calls
    // listen() only afterwards. The bus must outlive this object.
    explicit ForwardingServer(VirtualServoBus &bus) : far(&bus)
    {
        far.open();
        far.startReading();
        server.onData = [this](const QByteArray &d) { far.write(d); };
        // Passing the speed on matters as much as the data: the virtual adapter then runs at the
        // speed the client asked for.
        server.onBaudRate = [this](int baud) { far.configure(baud); };
        QObject::connect(&far, &SerialPort::dataReceived, &server,
                         [this](const QByteArray &chunk) { server.sendData(chunk); });
    }

    Rfc2217TestServer server;
    // Declared after the server and so destroyed first: no answer from the bus can be passed to a
    // server that is already gone.
    VirtualSerialPort far;
};

class HubOnNetworkPort : public ::testing::Test
{
protected:
    // Swallows the hub's log lines during these tests; TearDown takes the sink out again so that
    // it does not reach into later tests.
    void SetUp() override { setLogSink([](const QString &) {}); }
    void TearDown() override { setLogSink({}); }

    void connectHub(const QString &url)
    {
        // For a network port a successful connect only means that connecting has begun, hence the
        // wait for readiness before a test talks to a servo.
        ASSERT_TRUE(hub._connectToPort(url));
        ASSERT_TRUE(ready(*hub.port()));
    }

    // Declared before the hub, which is given its address: it is built first and destroyed last.
    // With no base provider only network addresses can be opened.
    NetworkPortProvider provider{{}, nullptr};
    HomePageState hub{&provider};
};

// A small application image with a vector table and an identity block, through an Intel HEX text.
FirmwareImage makeImage(int product, int version)
{
    return FirmwareImage::fromHexText(DemoFirmwareServer::firmwareHex(product, version, 0x400), QStringLiteral("app.hex"));
}

} // namespace

TEST_F(HubOnNetworkPort, ReadsAParameterThroughTheServerFromAVirtualServo)
{
    VirtualServoBus bus;
    populateDefaultServos(bus);
    // Differs from the default of 40 that another test reads, and is negative, so the answer
    // proves that this servo was read and that the sign survives the trip.
    bus.servoAt(1)->setParameter(22, -7);
    ForwardingServer forward(bus);
    ASSERT_TRUE(forward.server.listen());
    connectHub(forward.server.url());
    EXPECT_EQ(runTask(hub.readParameter(22)), std::optional<QString>(QStringLiteral("-7")));
    // value(0) gives 0 when no speed arrived, so the test fails with a message instead of reading
    // past the end of the list.
    EXPECT_EQ(forward.server.baudRates.value(0), 250000) << "the bus speed reached the far end";
    EXPECT_EQ(forward.far.baudRate(), 250000);
}

TEST_F(HubOnNetworkPort, FirmwareUpdateOverRfc2217SwitchesTheFarEndTo500kAndBack)
{
    ScopedTimeScale fast(0.1);
    constexpr int kProduct = 0x290;
    VirtualServoBus bus;
    // Starts at version 0x0102 while the image holds 0x0203, so the version read at the end shows
    // whether the update took effect.
    bus.addServo(1, kProduct, 0x0102, true);
    ForwardingServer forward(bus);
    ASSERT_TRUE(forward.server.listen());
    connectHub(forward.server.url());

    const auto result = runTask(hub.startFirmwareUpdate(makeImage(kProduct, 0x0203), {}), 60000);
    EXPECT_TRUE(result.success) << result.message.toStdString();
    // Only asks that 500000 occurred, leaving open how often the update switches; the last speed
    // must be the bus speed again.
    EXPECT_TRUE(forward.server.baudRates.contains(500000)) << "the boot loader's speed reached the far end";
    EXPECT_EQ(forward.server.baudRates.last(), 250000) << "and the bus speed again after the update";
    // A servo missing from the bus reads as -1, which fails the comparison instead of following a
    // null pointer.
    EXPECT_EQ(bus.servoAt(1) ? bus.servoAt(1)->version() : -1, 0x0203);
}

TEST_F(HubOnNetworkPort, FirmwareUpdateOverRawTcpIsRefusedBeforeAnythingIsSent)
{
    const struct
    {
        bool japanese;
        const char *message;
    } cases[] = {
        {false, "This port cannot change its speed: a firmware update needs a serial adapter or an rfc2217:// "
                "address."},
        {true, "このポートは通信速度を変更できません。ファームウェア更新にはシリアルアダプタまたは rfc2217:// "
               "アドレスが必要です。"},
    };
    Rfc2217TestServer server(Rfc2217TestServer::Mode::Raw);
    ASSERT_TRUE(server.listen());
    connectHub(server.url());
    for (const auto &c : cases) {
        // Toggles only when the language differs, so the cases hold whatever language the hub
        // starts in.
        if (hub.isJapanese() != c.japanese)
            hub._toggleLanguage();
        const auto result = runTask(hub.startFirmwareUpdate(makeImage(0x290, 0x0203), {}));
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.message, QString::fromUtf8(c.message));
        // A refusal must not leave the hub marked as updating; the second case starts another
        // update on the same hub.
        EXPECT_FALSE(hub.firmwareUpdateBusy());
    }
    // Time for a stray byte to reach the server, without which an empty raw would prove little.
    pump(50);
    EXPECT_TRUE(server.raw.isEmpty()) << "not one byte went out";
    EXPECT_EQ(hub.port()->baudRate(), 250000);
}

TEST_F(HubOnNetworkPort, DroppedConnectionActsLikeAPulledAdapter)
{
    VirtualServoBus bus;
    populateDefaultServos(bus);
    ForwardingServer forward(bus);
    ASSERT_TRUE(forward.server.listen());
    connectHub(forward.server.url());
    // A read that works first, so that the failure further down can only come from the dropped
    // connection.
    ASSERT_EQ(runTask(hub.readParameter(22)), std::optional<QString>(QStringLiteral("40")));

    auto *port = qobject_cast<NetworkSerialPort *>(hub.port());
    ASSERT_TRUE(port);
    forward.server.dropClient();
    // Waits for the port itself to notice; until then a read could fail for another reason, such
    // as a missing reply.
    ASSERT_TRUE(eventually([&] { return port->hasFailed(); }));
    EXPECT_TRUE(hub.isConnected()) << "the user disconnects, as with a pulled adapter";
    const std::string expected =
        QStringLiteral("The network port 127.0.0.1:%1 closed the connection.").arg(forward.server.port()).toStdString();
    // The exception passes out through runTask, and its text is the port's own reason.
    EXPECT_EQ(thrownBy([&] { runTask(hub.readParameter(22)); }), expected);

    hub._disconnect();
    EXPECT_FALSE(hub.isConnected());
}
