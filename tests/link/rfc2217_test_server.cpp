/*
 * Plays the server end of a serial-over-TCP link for tests and records what its client sends. New
 * connections go through accept(), which keeps one socket and, in Telnet mode, greets it. Incoming
 * bytes pass from readClient() to parse(), which sorts them into data, options and
 * subnegotiations, and handleSub() answers the COM port commands. The records grow across
 * connections; only the unparsed tail is reset for a new client. Call listen() before port() or
 * url(), and setComPort() before the client connects, since the greeting depends on it.
 */
#include "rfc2217_test_server.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

namespace zelk::test {

namespace {

// Telnet bytes written out, not taken from the code under test.
constexpr std::uint8_t kIac = 255, kDont = 254, kDo = 253, kWont = 252, kWill = 251, kSb = 250, kSe = 240;
constexpr std::uint8_t kComPort = 44;

QByteArray cmd(std::uint8_t verb, std::uint8_t option)
{
    return QByteArray{} + char(kIac) + char(verb) + char(option);
}

} // namespace

Rfc2217TestServer::Rfc2217TestServer(Mode mode, QObject *parent)
    : QObject(parent), _mode(mode), _server(new QTcpServer(this))
{
    connect(_server, &QTcpServer::newConnection, this, &Rfc2217TestServer::accept);
}

Rfc2217TestServer::~Rfc2217TestServer()
{
    // The socket is a child of _server, so it outlives this class's members and dies in ~QObject.
    // Cutting its signals here keeps readClient() from running on a half-destroyed object.
    if (_client)
        disconnect(_client, nullptr, this, nullptr);
}

// Port 0 lets the system pick a free port, so tests running side by side do not collide.
bool Rfc2217TestServer::listen() { return _server->listen(QHostAddress::LocalHost, 0); }

quint16 Rfc2217TestServer::port() const { return _server->serverPort(); }

QString Rfc2217TestServer::url() const
{
    return QStringLiteral("%1://127.0.0.1:%2")
        .arg(_mode == Mode::Telnet ? QStringLiteral("rfc2217") : QStringLiteral("tcp"))
        .arg(port());
}

void Rfc2217TestServer::accept()
{
    // One newConnection signal may stand for several waiting sockets, so drain them all.
    while (QTcpSocket *socket = _server->nextPendingConnection()) {
        if (_client) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        ++connections;
        _client = socket;
        // A sequence cut off in the last connection must not be joined to this client's first
        // bytes.
        _unparsed.clear();
        connect(socket, &QTcpSocket::readyRead, this, &Rfc2217TestServer::readClient);
        if (_mode == Mode::Telnet) {
            // ser2net's greeting: WILL SGA, DO SGA, WILL ECHO, DONT ECHO, DO BINARY, WILL BINARY, DO COM-PORT.
            QByteArray greeting = cmd(kWill, 3) + cmd(kDo, 3) + cmd(kWill, 1) + cmd(kDont, 1) + cmd(kDo, 0)
                                  + cmd(kWill, 0);
            if (_comPort == ComPort::Offered)
                greeting += cmd(kDo, kComPort);
            socket->write(greeting);
        }
    }
}

void Rfc2217TestServer::dropClient()
{
    if (QTcpSocket *socket = _client) {
        // Cleared first, so hasClient() is false at once and the next connection is accepted.
        // deleteLater() allows a call from onData or onBaudRate, which run inside this socket's
        // readyRead.
        _client = nullptr;
        disconnect(socket, nullptr, this, nullptr);
        socket->disconnectFromHost();
        socket->deleteLater();
    }
}

void Rfc2217TestServer::sendRaw(const QByteArray &bytes)
{
    // Without a client the bytes are dropped silently.
    if (_client) {
        _client->write(bytes);
        _client->flush();
    }
}

void Rfc2217TestServer::sendData(const QByteArray &bytes)
{
    if (_mode == Mode::Raw) {
        sendRaw(bytes);
        return;
    }
    QByteArray out;
    for (char c : bytes) {
        out.append(c);
        if (std::uint8_t(c) == kIac)
            out.append(c);
    }
    sendRaw(out);
}

QByteArray Rfc2217TestServer::baudConfirmation(quint32 baud)
{
    // 101 is the SET-BAUDRATE code 1 plus 100. The speed follows as four bytes, high byte first,
    // with 255 doubled: 65280 (0x0000FF00) goes out as 00 00 FF FF 00.
    QByteArray out = QByteArray{} + char(kIac) + char(kSb) + char(kComPort) + char(101);
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char b = char((baud >> shift) & 0xFF);
        out.append(b);
        if (std::uint8_t(b) == kIac)
            out.append(b);
    }
    return out + char(kIac) + char(kSe);
}

void Rfc2217TestServer::readClient()
{
    if (!_client)
        return;
    const QByteArray chunk = _client->readAll();
    raw.append(chunk);
    if (_mode == Mode::Raw) {
        data.append(chunk);
        sequence.append('D');
        if (onData)
            onData(chunk);
        return;
    }
    _unparsed.append(chunk);
    parse();
}

// Consumes every complete element at the front of the unparsed bytes; a cut one waits.
void Rfc2217TestServer::parse()
{
    QByteArray run;
    // Hands over the data gathered so far. It runs before an option or subnegotiation is recorded,
    // so "ab", WILL 44, "c" in one chunk gives the sequence "DOD".
    const auto flushRun = [&] {
        if (run.isEmpty())
            return;
        data.append(run);
        sequence.append('D');
        const QByteArray out = run;
        run.clear();
        if (onData)
            onData(out);
    };
    qsizetype i = 0;
    const qsizetype n = _unparsed.size();
    while (i < n) {
        const auto b = std::uint8_t(_unparsed[i]);
        if (b != kIac) {
            run.append(_unparsed[i]);
            ++i;
            continue;
        }
        // A lone IAC at the end stays in the buffer, because i still points at it.
        if (i + 1 >= n)
            break;
        const auto verb = std::uint8_t(_unparsed[i + 1]);
        if (verb == kIac) {
            run.append(char(kIac));
            i += 2;
        } else if (verb == kWill || verb == kWont || verb == kDo || verb == kDont) {
            if (i + 2 >= n)
                break;
            flushRun();
            const auto option = std::uint8_t(_unparsed[i + 2]);
            options.append(Option{verb, option});
            sequence.append('O');
            i += 3;
            // Offered has already sent its DO in the greeting, and Ignored stays silent.
            if (option == kComPort && verb == kWill) {
                if (_comPort == ComPort::OnRequest)
                    sendRaw(cmd(kDo, kComPort));
                else if (_comPort == ComPort::Refused)
                    sendRaw(cmd(kDont, kComPort));
            }
        } else if (verb == kSb) {
            // Find the closing IAC SE, stepping over doubled IACs.
            qsizetype j = i + 2;
            QByteArray payload;
            bool complete = false;
            while (j < n) {
                const auto c = std::uint8_t(_unparsed[j]);
                if (c == kIac) {
                    if (j + 1 >= n)
                        break;
                    const auto next = std::uint8_t(_unparsed[j + 1]);
                    if (next == kSe) {
                        complete = true;
                        j += 2;
                        break;
                    }
                    payload.append(char(next)); // IAC IAC
                    j += 2;
                    continue;
                }
                payload.append(char(c));
                ++j;
            }
            // i has not moved, so the whole subnegotiation is scanned again from its IAC SB when
            // more bytes arrive.
            if (!complete)
                break;
            flushRun();
            sequence.append('S');
            i = j;
            handleSub(payload);
        } else {
            // The run is not flushed here, so data on both sides of such a command stays one run.
            i += 2; // NOP and the like
        }
    }
    _unparsed.remove(0, i);
    flushRun();
}

void Rfc2217TestServer::handleSub(const QByteArray &payload)
{
    // At least the option byte and a command code are needed, which makes command[0] below valid.
    if (payload.size() < 2 || std::uint8_t(payload[0]) != kComPort)
        return;
    const QByteArray command = payload.mid(1);
    comPortCommands.append(command);
    const auto code = std::uint8_t(command[0]);
    const QByteArray value = command.mid(1);
    if (code == 1 && value.size() == 4) {
        quint32 baud = 0;
        // High byte first: 00 01 C2 00 builds up as 0, 1, 450, 115200.
        for (char c : value)
            baud = (baud << 8) | std::uint8_t(c);
        baudRates.append(int(baud));
        if (onBaudRate)
            onBaudRate(int(baud));
        // Checked after onBaudRate, so the callback can still hold this very confirmation or send
        // data ahead of it.
        if (!_holdConfirmations)
            confirmBaudRate(baud);
        return;
    }
    // Other settings are confirmed with the value asked for.
    QByteArray out = QByteArray{} + char(kIac) + char(kSb) + char(kComPort) + char(code + 100);
    for (char c : value) {
        out.append(c);
        if (std::uint8_t(c) == kIac)
            out.append(c);
    }
    sendRaw(out + char(kIac) + char(kSe));
}

} // namespace zelk::test
