#include "link/network_serial_port.h"

#include "async/clock.h"
#include "async/completer.h"

#include <QHostAddress>
#include <QTcpSocket>

#include <limits>

#ifdef Q_OS_LINUX
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace zelk {

using namespace std::chrono_literals;

namespace {

constexpr std::uint8_t kOptBinary = 0;
constexpr std::uint8_t kOptSuppressGoAhead = 3;
constexpr std::uint8_t kOptComPort = 44;

// COM-PORT-OPTION commands from the client; the server answers each with the code plus 100.
constexpr std::uint8_t kSetBaudRate = 1;
constexpr std::uint8_t kSetDataSize = 2;
constexpr std::uint8_t kSetParity = 3;
constexpr std::uint8_t kSetStopSize = 4;
constexpr std::uint8_t kSetControl = 5;
constexpr std::uint8_t kServerOffset = 100;
constexpr std::uint8_t kParityNone = 1;
constexpr std::uint8_t kStopBitsOne = 1;
constexpr std::uint8_t kNoFlowControl = 1;

constexpr qsizetype kMaxHeldBytes = 64 * 1024;

bool supportedLocally(std::uint8_t option)
{
    return option == kOptBinary || option == kOptSuppressGoAhead || option == kOptComPort;
}

bool supportedRemotely(std::uint8_t option) { return option == kOptBinary || option == kOptSuppressGoAhead; }

struct Address
{
    bool rfc2217 = false;
    QString host;
    quint16 port = 0;
    QString display; // HOST:PORT, IPv6 in brackets
};

bool isHostName(const QString &host)
{
    if (host.isEmpty() || host.size() > 253)
        return false;
    const QStringList labels = host.split(QLatin1Char('.'));
    for (const QString &label : labels) {
        if (label.isEmpty() || label.size() > 63 || label.startsWith(QLatin1Char('-')) || label.endsWith(QLatin1Char('-')))
            return false;
        for (QChar c : label) {
            if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != QLatin1Char('-') && c != QLatin1Char('_'))
                return false;
        }
    }
    return true;
}

std::optional<Address> parseAddress(const QString &name)
{
    const qsizetype sep = name.indexOf(QLatin1String("://"));
    if (sep < 0)
        return std::nullopt;
    const QString scheme = name.left(sep).toLower();
    Address a;
    if (scheme == QLatin1String("rfc2217"))
        a.rfc2217 = true;
    else if (scheme != QLatin1String("tcp"))
        return std::nullopt;
    QString rest = name.mid(sep + 3);
    if (rest.endsWith(QLatin1Char('/')))
        rest.chop(1);
    QString portText;
    if (rest.startsWith(QLatin1Char('['))) {
        const qsizetype close = rest.indexOf(QLatin1Char(']'));
        if (close < 0 || rest.mid(close + 1, 1) != QLatin1String(":"))
            return std::nullopt;
        a.host = rest.mid(1, close - 1);
        portText = rest.mid(close + 2);
        QHostAddress ip;
        if (!ip.setAddress(a.host) || ip.protocol() != QAbstractSocket::IPv6Protocol)
            return std::nullopt;
    } else {
        const qsizetype colon = rest.lastIndexOf(QLatin1Char(':'));
        if (colon <= 0)
            return std::nullopt;
        a.host = rest.left(colon);
        portText = rest.mid(colon + 1);
        if (!isHostName(a.host))
            return std::nullopt;
    }
    if (portText.isEmpty() || portText.size() > 5)
        return std::nullopt;
    for (QChar c : portText) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
    }
    const uint port = portText.toUInt();
    if (port == 0 || port > 65535)
        return std::nullopt;
    a.port = static_cast<quint16>(port);
    a.display = rest;
    return a;
}

// A serial server that leaves Nagle's algorithm on holds a small write until its previous one is
// acknowledged; acknowledging at once keeps a reply that came in two pieces from waiting for our
// delayed acknowledgement (40 ms on Linux, as long as a bus request's whole time-out). Linux resets
// the flag by itself, so it is set again after every read.
void acknowledgeAtOnce(QTcpSocket *socket)
{
#ifdef Q_OS_LINUX
    const qintptr fd = socket->socketDescriptor();
    if (fd >= 0) {
        int on = 1;
        ::setsockopt(static_cast<int>(fd), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
    }
#else
    Q_UNUSED(socket);
#endif
}

QString withoutFinalStop(QString text)
{
    while (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    return text;
}

} // namespace

bool isNetworkPortName(const QString &name) { return parseAddress(name).has_value(); }

bool hasNetworkScheme(const QString &name)
{
    return name.startsWith(QLatin1String("rfc2217://"), Qt::CaseInsensitive)
           || name.startsWith(QLatin1String("tcp://"), Qt::CaseInsensitive);
}

// ---------------------------------------------------------------- Telnet stream

namespace telnet {

void Decoder::reset()
{
    _state = State::Data;
    _verb = 0;
    _sub.clear();
}

bool Decoder::feed(const QByteArray &chunk, const std::function<bool(const QByteArray &)> &onData,
                   const std::function<bool(const Command &)> &onCommand)
{
    if (_state == State::Overflowed)
        return false;
    QByteArray data;
    // Data goes out before each command, so a handler sees the stream in its order.
    const auto command = [&](Command c) {
        if (!data.isEmpty()) {
            const QByteArray out = std::move(data);
            data.clear();
            if (!onData(out))
                return false;
        }
        return onCommand(c);
    };
    for (char ch : chunk) {
        const auto b = static_cast<std::uint8_t>(ch);
        switch (_state) {
        case State::Data:
            if (b == IAC)
                _state = State::Iac;
            else
                data.append(ch);
            break;
        case State::Iac:
            if (b == IAC) {
                data.append(ch);
                _state = State::Data;
            } else if (b == WILL || b == WONT || b == DO || b == DONT || b == SB) {
                _verb = b;
                _state = State::Option;
            } else {
                // NOP, GA and the like: nothing to do for a serial line, but handed on.
                _state = State::Data;
                if (!command(Command{b, 0, {}}))
                    return true;
            }
            break;
        case State::Option:
            if (_verb == SB) {
                _sub.clear();
                _sub.append(ch); // the option; the payload follows
                _state = State::Sub;
            } else {
                _state = State::Data;
                if (!command(Command{_verb, b, {}}))
                    return true;
            }
            break;
        case State::Sub:
        case State::SubIac:
            if (_state == State::Sub && b == IAC) {
                _state = State::SubIac;
                break;
            }
            if (_state == State::Sub || b == IAC) {
                // _sub holds the option byte in front of the payload.
                if (_sub.size() > kMaxSubnegotiationBytes) {
                    _sub.clear();
                    _state = State::Overflowed;
                    if (!data.isEmpty())
                        onData(data);
                    return false;
                }
                _sub.append(ch);
                _state = State::Sub;
            } else if (b == SE) {
                _state = State::Data;
                Command c{SB, static_cast<std::uint8_t>(_sub[0]), _sub.mid(1)};
                _sub.clear();
                if (!command(std::move(c)))
                    return true;
            } else {
                // A command inside an unfinished subnegotiation ends it; the command stands.
                _sub.clear();
                if (b == WILL || b == WONT || b == DO || b == DONT || b == SB) {
                    _verb = b;
                    _state = State::Option;
                } else {
                    _state = State::Data;
                    if (!command(Command{b, 0, {}}))
                        return true;
                }
            }
            break;
        case State::Overflowed:
            break;
        }
    }
    if (!data.isEmpty())
        onData(data);
    return true;
}

QByteArray escapeIac(const QByteArray &bytes)
{
    if (!bytes.contains(static_cast<char>(IAC)))
        return bytes;
    QByteArray out;
    out.reserve(bytes.size() + 8);
    for (char ch : bytes) {
        out.append(ch);
        if (static_cast<std::uint8_t>(ch) == IAC)
            out.append(ch);
    }
    return out;
}

std::optional<ComPortReply> parseComPortReply(const QByteArray &payload)
{
    if (payload.isEmpty())
        return std::nullopt;
    const auto code = static_cast<std::uint8_t>(payload[0]);
    if (code < kServerOffset + kSetBaudRate || code > kServerOffset + kSetControl)
        return std::nullopt;
    ComPortReply reply;
    reply.command = static_cast<std::uint8_t>(code - kServerOffset);
    if (reply.command == kSetBaudRate && payload.size() >= 5) {
        for (int i = 1; i <= 4; ++i)
            reply.baudRate = (reply.baudRate << 8) | static_cast<std::uint8_t>(payload[i]);
    }
    return reply;
}

} // namespace telnet

// ---------------------------------------------------------------- the port

NetworkSerialPort::NetworkSerialPort(const QString &url, QObject *parent) : SerialPort(parent), _url(url)
{
    if (const auto a = parseAddress(url)) {
        _valid = true;
        _rfc2217 = a->rfc2217;
        _host = a->host;
        _tcpPort = a->port;
        _display = a->display;
    } else {
        _display = url;
    }
}

NetworkSerialPort::~NetworkSerialPort() { close(); }

bool NetworkSerialPort::open()
{
    if (_state != State::Closed)
        return true;
    if (!_valid) {
        _error = QStringLiteral("%1 is not a network port address (rfc2217://HOST:PORT or tcp://HOST:PORT).").arg(_url);
        return false;
    }
    _error.clear();
    _announced = false;
    _held.clear();
    _pendingOut.clear();
    _confirmedBaudRate = 0;
    _settingsPending = false;
    _lineSettingsSent = false;
    _confirmsOutstanding = 0;
    _decoder.reset();
    std::fill(std::begin(_localOn), std::end(_localOn), false);
    std::fill(std::begin(_localAsked), std::end(_localAsked), false);
    std::fill(std::begin(_remoteOn), std::end(_remoteOn), false);
    std::fill(std::begin(_remoteAsked), std::end(_remoteAsked), false);

    auto *socket = new QTcpSocket(this);
    _socket = socket;
    connect(socket, &QTcpSocket::connected, this, &NetworkSerialPort::onSocketConnected);
    connect(socket, &QTcpSocket::readyRead, this, &NetworkSerialPort::onSocketReadable);
    connect(socket, &QTcpSocket::errorOccurred, this, &NetworkSerialPort::onSocketError);
    connect(socket, &QTcpSocket::disconnected, this, &NetworkSerialPort::onSocketDisconnected);
    _state = State::Connecting;
    const quint64 attempt = ++_attempt;
    // The operating system may try a dead host for minutes; the user should hear sooner.
    Clock::callLater(kConnectTimeout, this, [this, attempt] {
        if (attempt == _attempt && _state == State::Connecting)
            fail(QStringLiteral("Could not connect to %1: no answer within %2 s.")
                     .arg(_display)
                     .arg(kConnectTimeout.count() / 1000));
    });
    socket->connectToHost(_host, _tcpPort);
    return true;
}

void NetworkSerialPort::configure(int baudRate)
{
    if (_state == State::Closed)
        throw SerialError("port is not open");
    if (_state == State::Failed)
        throw SerialError(_error.toStdString());
    if (baudRate <= 0)
        throw SerialError("Invalid argument");
    _baudRate = baudRate;
    // Whatever waited at the old speed is gone, as with a local adapter's input flush.
    _held.clear();
    if (!_rfc2217)
        return; // the far end's speed is fixed by its own set-up
    if (_state == State::Ready)
        sendLineSettings();
    else
        _settingsPending = true; // sent as soon as the server accepts the option
}

void NetworkSerialPort::sendLineSettings()
{
    _settingsPending = false;
    const auto b = static_cast<quint32>(_baudRate);
    QByteArray speed;
    for (int shift = 24; shift >= 0; shift -= 8)
        speed.append(static_cast<char>((b >> shift) & 0xFF));
    QByteArray out;
    const auto sub = [&out](std::uint8_t command, const QByteArray &value) {
        out.append(static_cast<char>(telnet::IAC));
        out.append(static_cast<char>(telnet::SB));
        out.append(static_cast<char>(kOptComPort));
        out.append(static_cast<char>(command));
        out.append(telnet::escapeIac(value));
        out.append(static_cast<char>(telnet::IAC));
        out.append(static_cast<char>(telnet::SE));
    };
    sub(kSetBaudRate, speed);
    int commands = 1;
    if (!_lineSettingsSent) {
        // The frame format never changes on a connection: later speed changes send the speed alone,
        // so the server answers with one short reply, not a burst that Nagle's algorithm at the
        // server would hold back behind our delayed acknowledgement.
        sub(kSetDataSize, QByteArray(1, 8));
        sub(kSetParity, QByteArray(1, static_cast<char>(kParityNone)));
        sub(kSetStopSize, QByteArray(1, static_cast<char>(kStopBitsOne)));
        sub(kSetControl, QByteArray(1, static_cast<char>(kNoFlowControl)));
        commands = 5;
        _lineSettingsSent = true;
    }
    // Bytes still on their way were sent at the old speed: drop input until the server answered
    // every command.
    _confirmsOutstanding += commands;
    const quint64 generation = ++_confirmGeneration;
    Clock::callLater(kConfirmTimeout, this, [this, generation] {
        // A server that never confirms must not silence the line for good.
        if (generation == _confirmGeneration && _confirmsOutstanding > 0) {
            _confirmsOutstanding = 0;
            announceWhenSettled();
        }
    });
    sendToSocket(out);
}

void NetworkSerialPort::startReading()
{
    if (_state == State::Closed || _state == State::Failed || _reading)
        return;
    _reading = true;
    if (!_held.isEmpty()) {
        // What waited arrives as the first chunk, from the event loop like any other.
        Clock::callLater(0ms, this, [this] { flushHeld(); });
    }
}

void NetworkSerialPort::stopReading() { _reading = false; }

void NetworkSerialPort::write(const QByteArray &bytes)
{
    if (_state == State::Closed)
        throw SerialError("port is not open");
    if (_state == State::Failed)
        throw SerialError(_error.toStdString());
    if (bytes.isEmpty())
        return;
    const QByteArray out = _rfc2217 ? telnet::escapeIac(bytes) : bytes;
    if (_state != State::Ready) {
        if (_pendingOut.size() + out.size() > kMaxPendingBytes)
            throw SerialError(QStringLiteral("The network port %1 is still connecting.").arg(_display).toStdString());
        _pendingOut.append(out);
        return;
    }
    if (!_socket || _socket->bytesToWrite() + out.size() > kMaxPendingBytes)
        throw SerialError(
            QStringLiteral("The network port %1 does not take any more data.").arg(_display).toStdString());
    if (_socket->write(out) != out.size())
        throw SerialError(QStringLiteral("Could not send to the network port %1: %2.")
                              .arg(_display, withoutFinalStop(_socket->errorString()))
                              .toStdString());
}

void NetworkSerialPort::close()
{
    haltSchedule();
    ++_attempt;
    _reading = false;
    _held.clear();
    _pendingOut.clear();
    dropSocket();
    _state = State::Closed;
}

void NetworkSerialPort::dropSocket()
{
    if (QTcpSocket *socket = _socket) {
        _socket = nullptr;
        // Disconnected first: aborting must not report back into a port that is going away.
        disconnect(socket, nullptr, this, nullptr);
        socket->abort();
        socket->deleteLater();
    }
}

void NetworkSerialPort::fail(const QString &message)
{
    if (_state == State::Closed || _state == State::Failed)
        return;
    _state = State::Failed;
    _error = message;
    haltSchedule(); // the link is gone: its periodic frames end here
    _pendingOut.clear();
    _held.clear();
    _reading = false;
    dropSocket();
    // From the event loop, like a reader noticing a pulled adapter: a listener may delete the port.
    Clock::callLater(0ms, this, [this, message] {
        emit readFailed(message);
        emit readFinished();
    });
}

void NetworkSerialPort::onSocketConnected()
{
    // Serial traffic is a stream of small frames, each waited for: no batching. (Only a connected
    // socket takes the option.)
    _socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    if (!_rfc2217) {
        becomeReady();
        return;
    }
    _state = State::Negotiating;
    // Ask for everything a serial line needs at once; the server's own offers cross these.
    QByteArray out;
    const auto put = [&out](std::uint8_t verb, std::uint8_t option) {
        out.append(static_cast<char>(telnet::IAC));
        out.append(static_cast<char>(verb));
        out.append(static_cast<char>(option));
    };
    for (std::uint8_t option : {kOptComPort, kOptBinary, kOptSuppressGoAhead}) {
        _localAsked[option] = true;
        put(telnet::WILL, option);
    }
    for (std::uint8_t option : {kOptBinary, kOptSuppressGoAhead}) {
        _remoteAsked[option] = true;
        put(telnet::DO, option);
    }
    if (!sendToSocket(out))
        return;
    const quint64 attempt = _attempt;
    Clock::callLater(kNegotiationTimeout, this, [this, attempt] {
        if (attempt == _attempt && _state == State::Negotiating)
            fail(QStringLiteral("The network port %1 did not take up serial port control (RFC 2217).").arg(_display));
    });
}

void NetworkSerialPort::becomeReady()
{
    _state = State::Ready;
    if (_settingsPending)
        sendLineSettings();
    if (!_pendingOut.isEmpty() && _socket) {
        const QByteArray pending = std::move(_pendingOut);
        _pendingOut.clear();
        if (!sendToSocket(pending))
            return;
    }
    announceWhenSettled();
}

// Announced once the first speed is confirmed: the server's answers to the line settings then are
// behind us, and a request sent now is not held up behind them.
void NetworkSerialPort::announceWhenSettled()
{
    if (_announced || _state != State::Ready || _confirmsOutstanding > 0)
        return;
    _announced = true;
    emit connected();
}

void NetworkSerialPort::sendOption(std::uint8_t verb, std::uint8_t option)
{
    const char out[3] = {static_cast<char>(telnet::IAC), static_cast<char>(verb), static_cast<char>(option)};
    sendToSocket(QByteArray(out, 3));
}

bool NetworkSerialPort::sendToSocket(const QByteArray &bytes)
{
    if (!_socket)
        return false;
    // A server that sends options and never reads would otherwise grow our buffer by a reply for
    // every few bytes it sends.
    if (_socket->bytesToWrite() + bytes.size() > kMaxPendingBytes) {
        fail(QStringLiteral("The network port %1 does not take any more data.").arg(_display));
        return false;
    }
    if (_socket->write(bytes) != bytes.size()) {
        fail(QStringLiteral("Could not send to the network port %1: %2.")
                 .arg(_display, withoutFinalStop(_socket->errorString())));
        return false;
    }
    return true;
}

void NetworkSerialPort::onSocketReadable()
{
    if (!_socket)
        return;
    const QByteArray chunk = _socket->readAll();
    if (chunk.isEmpty())
        return;
    acknowledgeAtOnce(_socket);
    if (!_rfc2217) {
        deliver(chunk);
        return;
    }
    QPointer<NetworkSerialPort> self(this);
    const bool whole = _decoder.feed(
        chunk,
        [this, &self](const QByteArray &data) {
            deliver(data);
            return bool(self) && _socket;
        },
        [this, &self](const telnet::Decoder::Command &command) {
            handleCommand(command);
            return bool(self) && _socket;
        });
    if (!whole && self)
        fail(QStringLiteral("The network port %1 sent a Telnet subnegotiation longer than %2 bytes; the connection was closed.")
                 .arg(_display)
                 .arg(telnet::Decoder::kMaxSubnegotiationBytes));
}

void NetworkSerialPort::deliver(const QByteArray &data)
{
    if (droppingInput() || _state == State::Failed || _state == State::Closed)
        return;
    if (_reading) {
        emit dataReceived(data);
        return;
    }
    // Like a driver's buffer: what does not fit is lost.
    _held.append(data.left(std::max<qsizetype>(0, kMaxHeldBytes - _held.size())));
}

void NetworkSerialPort::flushHeld()
{
    if (!_reading || _held.isEmpty())
        return;
    const QByteArray held = std::move(_held);
    _held.clear();
    emit dataReceived(held);
}

void NetworkSerialPort::handleCommand(const telnet::Decoder::Command &command)
{
    const std::uint8_t option = command.option;
    switch (command.verb) {
    case telnet::DO:
        if (!supportedLocally(option)) {
            sendOption(telnet::WONT, option);
            break;
        }
        if (!_localOn[option]) {
            _localOn[option] = true;
            if (!_localAsked[option])
                sendOption(telnet::WILL, option); // the server asked first: agree
        }
        _localAsked[option] = false;
        if (option == kOptComPort && _state == State::Negotiating)
            becomeReady();
        break;
    case telnet::DONT:
        if (option == kOptComPort) {
            fail(QStringLiteral("The network port %1 refused serial port control (RFC 2217).").arg(_display));
            return;
        }
        if (_localOn[option])
            sendOption(telnet::WONT, option); // acknowledge the switch-off
        _localOn[option] = false;
        _localAsked[option] = false;
        break;
    case telnet::WILL:
        if (!supportedRemotely(option)) {
            sendOption(telnet::DONT, option);
            break;
        }
        if (!_remoteOn[option]) {
            _remoteOn[option] = true;
            if (!_remoteAsked[option])
                sendOption(telnet::DO, option);
        }
        _remoteAsked[option] = false;
        break;
    case telnet::WONT:
        if (_remoteOn[option])
            sendOption(telnet::DONT, option);
        _remoteOn[option] = false;
        _remoteAsked[option] = false;
        break;
    case telnet::SB:
        if (option == kOptComPort)
            handleComPortReply(command.payload);
        break;
    default:
        break; // NOP, GA, ...: nothing on a serial line
    }
}

void NetworkSerialPort::handleComPortReply(const QByteArray &payload)
{
    const std::optional<telnet::ComPortReply> reply = telnet::parseComPortReply(payload);
    if (!reply)
        return; // line and modem state notices change nothing here
    // A speed beyond what an int holds is no speed any adapter runs at.
    if (reply->command == kSetBaudRate && reply->baudRate > 0 && reply->baudRate <= quint32(std::numeric_limits<int>::max()))
        _confirmedBaudRate = static_cast<int>(reply->baudRate);
    if (_confirmsOutstanding > 0)
        --_confirmsOutstanding;
    announceWhenSettled();
}

void NetworkSerialPort::onSocketError()
{
    if (!_socket)
        return;
    const QString reason = withoutFinalStop(_socket->errorString());
    if (_state == State::Connecting) {
        fail(QStringLiteral("Could not connect to %1: %2.").arg(_display, reason));
        return;
    }
    if (_socket->error() == QAbstractSocket::RemoteHostClosedError) {
        onSocketDisconnected();
        return;
    }
    fail(QStringLiteral("The connection to the network port %1 failed: %2.").arg(_display, reason));
}

void NetworkSerialPort::onSocketDisconnected()
{
    if (_state == State::Connecting) {
        fail(QStringLiteral("Could not connect to %1: the connection was closed.").arg(_display));
        return;
    }
    fail(QStringLiteral("The network port %1 closed the connection.").arg(_display));
}

// ---------------------------------------------------------------- waiting for a port

QCoro::Task<bool> waitUntilPortReady(SerialPort *port, std::chrono::milliseconds timeout)
{
    auto *network = qobject_cast<NetworkSerialPort *>(port);
    if (!network)
        co_return port != nullptr;
    if (network->isConnected())
        co_return true;
    if (!network->isOpen() || network->hasFailed())
        co_return false;
    QPointer<NetworkSerialPort> guard(network);
    Completer<bool> done;
    const auto up = QObject::connect(network, &NetworkSerialPort::connected, network, [done]() mutable {
        done.complete(true);
    });
    const auto down = QObject::connect(network, &SerialPort::readFailed, network, [done](const QString &) mutable {
        done.complete(false);
    });
    // The port is the wait's context: if it goes away, the wait ends with none.
    const auto result = co_await done.wait(timeout, network);
    if (guard) {
        QObject::disconnect(up);
        QObject::disconnect(down);
    }
    co_return result.value_or(false);
}

} // namespace zelk
