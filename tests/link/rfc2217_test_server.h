#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTcpSocket>

#include <cstdint>
#include <functional>

class QTcpServer;

namespace zelk::test {

// A stand-in serial server on a loopback port, one client at a time. In Telnet mode it greets like
// ser2net 4.3 with telnet(rfc2217), answers the COM-PORT-OPTION commands, and records every option,
// subnegotiation and data byte it receives; in raw mode it only records and sends bytes. Its
// Telnet parser is its own, written from the protocol, not shared with the port it tests.
class Rfc2217TestServer : public QObject
{
    Q_OBJECT
public:
    enum class Mode { Telnet, Raw };
    // How the server meets the client's WILL COM-PORT-OPTION.
    enum class ComPort {
        Offered,    // DO 44 in the greeting, as ser2net does
        OnRequest,  // DO 44 only in answer to WILL 44
        Refused,    // DONT 44 in answer to WILL 44
        Ignored,    // never a word about it
    };

    struct Option
    {
        std::uint8_t verb = 0;
        std::uint8_t option = 0;
        bool operator==(const Option &) const = default;
    };

    explicit Rfc2217TestServer(Mode mode = Mode::Telnet, QObject *parent = nullptr);
    ~Rfc2217TestServer() override;

    bool listen();
    quint16 port() const;
    // rfc2217://127.0.0.1:PORT or tcp://127.0.0.1:PORT
    QString url() const;

    void setComPort(ComPort how) { _comPort = how; }
    // Baud rate commands are recorded but not confirmed until confirmBaudRate().
    void setHoldConfirmations(bool hold) { _holdConfirmations = hold; }

    // ---- what arrived ----
    QList<Option> options;          // WILL/WONT/DO/DONT from the client, in order
    QList<QByteArray> comPortCommands; // the payloads of IAC SB 44 ... IAC SE, unescaped
    QList<int> baudRates;           // values of SET-BAUDRATE
    QByteArray data;                // data bytes, unescaped
    QByteArray raw;                 // everything as it came over the wire
    // Kinds in stream order ('O' option, 'S' subnegotiation, 'D' a run of data), to check ordering.
    QByteArray sequence;
    int connections = 0;
    bool hasClient() const { return _client != nullptr; }

    // ---- what the test does ----
    void sendData(const QByteArray &bytes);  // Telnet mode: IAC doubled
    void sendRaw(const QByteArray &bytes);   // as given
    // The confirmation the server would send for SET-BAUDRATE, as raw bytes (to combine with data).
    static QByteArray baudConfirmation(quint32 baud);
    void confirmBaudRate(quint32 baud) { sendRaw(baudConfirmation(baud)); }
    void dropClient();

    // Called with each run of data bytes, and with each speed the client sets (before the answer).
    std::function<void(const QByteArray &)> onData;
    std::function<void(int)> onBaudRate;

private:
    void accept();
    void readClient();
    void parse();
    void handleSub(const QByteArray &payload);

    Mode _mode;
    ComPort _comPort = ComPort::Offered;
    bool _holdConfirmations = false;
    QTcpServer *_server;
    QPointer<QTcpSocket> _client;
    QByteArray _unparsed;
};

} // namespace zelk::test
