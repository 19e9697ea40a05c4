#pragma once
// The virtual servo bus on a pseudo-terminal: any serial program on the machine (ser2net, a terminal
// program, another copy of this program) opens the slave side and talks to simulated servos as it
// would through a USB adapter. Unix only.

#include <QtGlobal>

#if defined(Q_OS_UNIX)

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

class QSocketNotifier;
class QTimer;

namespace zelk {

class VirtualServoBus;
class VirtualSerialPort;

class PtyVirtualBus : public QObject
{
    Q_OBJECT
public:
    // How often the line settings are looked at while nothing is written.
    static constexpr int kSpeedPollMs = 10;

    // The bus stays the caller's and must outlive the serving (the pty stops serving if it goes).
    explicit PtyVirtualBus(VirtualServoBus *bus, QObject *parent = nullptr);
    ~PtyVirtualBus() override;

    // Opens a pseudo-terminal and starts serving. With a link path, also creates a symbolic link to
    // the slave there (an existing symbolic link is replaced; any other file is left alone and the
    // open fails). False with errorString() when something fails.
    bool open(const QString &linkPath = {});
    // Stops serving, removes the link and closes the terminal.
    void close();
    bool isOpen() const { return _master >= 0; }

    QString slavePath() const { return _slavePath; }
    QString linkPath() const { return _linkPath; }
    // The speed the program on the slave set last, in baud (a fresh terminal reports 38400).
    int lineBaudRate() const { return _lineBaud; }
    QString errorString() const { return _error; }
    VirtualServoBus *bus() const { return _bus; }
    // Servo replies dropped because nobody read the slave and its input queue was full.
    qint64 droppedReplyBytes() const { return _droppedBytes; }

signals:
    void lineBaudRateChanged(int baudRate);

private:
    void onMasterReadable();
    void pollLineSpeed();
    bool ensureAdapter();
    void sendToSlave(const QByteArray &bytes);
    void fail(const QString &what);

    QPointer<VirtualServoBus> _bus;
    std::unique_ptr<VirtualSerialPort> _adapter;
    int _master = -1;
    int _slave = -1; // held open so the master never sees a hang-up between clients
    QString _slavePath;
    QString _linkPath;
    int _lineBaud = 0;
    qint64 _droppedBytes = 0;
    QString _error;
    QSocketNotifier *_readNotifier = nullptr;
    QTimer *_speedTimer = nullptr;
    QTimer *_resumeTimer = nullptr;
};

} // namespace zelk

#endif
