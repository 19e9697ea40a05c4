#pragma once

#include "link/serial_port.h"

#include <QByteArray>
#include <QCoroTask>
#include <QPointer>
#include <QString>
#include <QTcpSocket>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>


namespace zelk {

// "rfc2217://HOST:PORT" or "tcp://HOST:PORT" (case-insensitive scheme; HOST a name, IPv4 or [IPv6]).
bool isNetworkPortName(const QString &name);
// True for any name that starts with one of the two schemes, well formed or not: such a name is
// never a machine's port, so a malformed one must fail as a network address, not be looked up.
bool hasNetworkScheme(const QString &name);

namespace telnet {

constexpr std::uint8_t IAC = 255;
constexpr std::uint8_t DONT = 254;
constexpr std::uint8_t DO = 253;
constexpr std::uint8_t WONT = 252;
constexpr std::uint8_t WILL = 251;
constexpr std::uint8_t SB = 250;
constexpr std::uint8_t SE = 240;

// Splits a received Telnet stream into data bytes and commands. Holds its state between chunks, so
// a command cut anywhere between two reads comes out whole.
class Decoder
{
public:
    // The longest subnegotiation payload taken (after the option byte, unescaped). COM-PORT
    // answers are a few bytes; a longer one is a broken or hostile stream, not something to buffer.
    static constexpr qsizetype kMaxSubnegotiationBytes = 64;
    struct Command
    {
        std::uint8_t verb = 0;          // WILL, WONT, DO, DONT, SB (payload filled) or another command byte
        std::uint8_t option = 0;        // the option for WILL..DONT and SB
        QByteArray payload;             // SB: the bytes between the option and IAC SE, unescaped
        bool operator==(const Command &) const = default;
    };

    // Hands over the chunk's data and commands in stream order: the data bytes that come before a
    // command are handed over before it. Stops early when a handler returns false. Returns false
    // once a subnegotiation grew past kMaxSubnegotiationBytes: the data before it was handed over,
    // and the decoder takes nothing more until reset().
    bool feed(const QByteArray &chunk, const std::function<bool(const QByteArray &)> &onData,
              const std::function<bool(const Command &)> &onCommand);
    bool overflowed() const { return _state == State::Overflowed; }
    void reset();

private:
    enum class State { Data, Iac, Option, Sub, SubIac, Overflowed };
    State _state = State::Data;
    std::uint8_t _verb = 0;
    QByteArray _sub;
};

// Doubles every IAC byte, as data and subnegotiation payloads need.
QByteArray escapeIac(const QByteArray &bytes);

// A server's answer to one of our COM-PORT-OPTION commands (its code is ours plus 100).
struct ComPortReply
{
    std::uint8_t command = 0;  // ours: 1 speed, 2 data size, 3 parity, 4 stop bits, 5 flow control
    quint32 baudRate = 0;      // for the speed: the rate the server set; 0 when not given
    bool operator==(const ComPortReply &) const = default;
};
// The reply in a COM-PORT subnegotiation's payload; none for notices (line and modem state) and
// anything else that answers nothing of ours.
std::optional<ComPortReply> parseComPortReply(const QByteArray &payload);

} // namespace telnet

// A serial port on another machine, reached over TCP: rfc2217:// speaks Telnet with the COM-port
// control option, so line settings travel to the far end; tcp:// carries raw bytes at whatever
// speed the far end was set up with.
class NetworkSerialPort final : public SerialPort
{
    Q_OBJECT
public:
    // A connection (and, for rfc2217, the option negotiation) must finish within these.
    static constexpr std::chrono::milliseconds kConnectTimeout{10000};
    static constexpr std::chrono::milliseconds kNegotiationTimeout{5000};
    // A speed change drops the received bytes until the far end confirms it, or this long at most.
    static constexpr std::chrono::milliseconds kConfirmTimeout{2000};
    // Bytes written before the connection is up, and bytes the socket has not sent yet, beyond
    // which a write counts as stalled.
    static constexpr qsizetype kMaxPendingBytes = 1 << 20;

    // name() gives the url as given. open() checks the address and starts connecting; it returns at
    // once (the window must not block on a dead host). Bytes written while connecting are sent once
    // connected. A failed connect, a refused COM-port option or a dropped connection ends the port
    // like a pulled adapter: readFailed(message) then readFinished(); later writes throw SerialError.
    explicit NetworkSerialPort(const QString &url, QObject *parent = nullptr);
    ~NetworkSerialPort() override;

    QString name() const override { return _url; }
    bool open() override;
    bool isOpen() const override { return _state != State::Closed; }
    void configure(int baudRate) override;
    int baudRate() const override { return _baudRate; }
    void startReading() override;
    void stopReading() override;
    void write(const QByteArray &bytes) override;
    void close() override;
    QString errorString() const override { return _error; }
    bool canChangeBaudRate() const override { return _rfc2217; }

    // Carries bytes; for rfc2217 also the server answered the line settings asked for before.
    bool isConnected() const { return _state == State::Ready && _announced; }
    // The connection failed or was dropped; errorString() says why.
    bool hasFailed() const { return _state == State::Failed; }
    // rfc2217: the last speed the server confirmed (0 before any confirmation). tcp: 0.
    int confirmedBaudRate() const { return _confirmedBaudRate; }
    // "HOST:PORT" as the messages show it.
    QString displayAddress() const { return _display; }

signals:
    void connected();

private:
    enum class State { Closed, Connecting, Negotiating, Ready, Failed };

    void onSocketConnected();
    void onSocketReadable();
    void onSocketError();
    void onSocketDisconnected();
    void handleCommand(const telnet::Decoder::Command &command);
    void handleComPortReply(const QByteArray &payload);
    void becomeReady();
    void announceWhenSettled();
    void sendOption(std::uint8_t verb, std::uint8_t option);
    // Everything the port writes goes through here, so that nothing - data, option replies, line
    // settings - grows the unsent bytes past kMaxPendingBytes. False (and the port failed) when it would.
    bool sendToSocket(const QByteArray &bytes);
    void sendLineSettings();
    void deliver(const QByteArray &data);
    void flushHeld();
    void fail(const QString &message);
    void dropSocket();
    bool droppingInput() const { return _settingsPending || _confirmsOutstanding > 0; }

    QString _url;
    bool _valid = false;
    bool _rfc2217 = false;
    QString _host;
    quint16 _tcpPort = 0;
    QString _display;

    QPointer<QTcpSocket> _socket;
    State _state = State::Closed;
    quint64 _attempt = 0;        // bumped by every open and close, so stale timers do nothing
    QString _error;
    bool _reading = false;
    bool _announced = false;     // connected() was emitted for this connection
    QByteArray _held;            // received while nobody reads
    QByteArray _pendingOut;      // written (already escaped) before the connection could carry it
    int _baudRate = 0;
    int _confirmedBaudRate = 0;
    bool _settingsPending = false;
    bool _lineSettingsSent = false; // data size, parity, stop bits and flow control, once per connection
    int _confirmsOutstanding = 0;
    quint64 _confirmGeneration = 0;

    telnet::Decoder _decoder;
    // Telnet options: what we agreed to do (local) and what the server agreed to do (remote), and
    // requests of ours not yet answered.
    bool _localOn[256] = {};
    bool _localAsked[256] = {};
    bool _remoteOn[256] = {};
    bool _remoteAsked[256] = {};
};

// Waits until the port can carry bytes: true at once for any port that is not a NetworkSerialPort,
// true when a network port connects (and, for rfc2217, finished its option negotiation), false when it
// fails or the timeout passes. Keeps no reference after returning; safe if the port is destroyed.
QCoro::Task<bool> waitUntilPortReady(SerialPort *port, std::chrono::milliseconds timeout);

} // namespace zelk
