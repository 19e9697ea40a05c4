/*
 * Supplies what serial ports share whatever their driver: locked and logged writes, and a frame
 * schedule created at first use. Due frames reach writeAndLog() either straight from the
 * schedule's thread or through the application's event loop, as writableFromAnyThread() decides.
 * Either way they meet other writers at _wireMutex, which keeps wire and log in the same order.
 * Two free functions sort port names and word the advice for a denied open.
 */
#include "link/serial_port.h"

#include "link/frame_schedule.h"
#include "log.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QThread>

#include <algorithm>

namespace zelk {

SerialPort::SerialPort(QObject *parent) : QObject(parent) {}

SerialPort::~SerialPort() { haltSchedule(); }

void SerialPort::writeAndLog(const QByteArray &bytes, const QString &line)
{
    // A write() that takes wireMutex() itself can do so again here, as the mutex is recursive. If
    // write() throws, the line is not logged.
    std::lock_guard lock(_wireMutex);
    write(bytes);
    if (!line.isEmpty())
        logLine(line);
}

FrameSchedule &SerialPort::schedule()
{
    // Built here, not in the constructor, where the virtual writableFromAnyThread() would still
    // give the base class's answer.
    if (!_schedule) {
        FrameSchedule::Writer writer;
        if (writableFromAnyThread()) {
            writer = [this](const QByteArray &bytes, const QString &line, const FrameSchedule::StopToken &) {
                writeAndLog(bytes, line);
            };
        } else {
            // The port lives on its thread only: the due frame is handed over there, in order. A
            // frame whose stream was stopped meanwhile stays unsent, as if it had never been due.
            QPointer<SerialPort> self(this);
            writer = [self](const QByteArray &bytes, const QString &line, const FrameSchedule::StopToken &stopped) {
                // The application is the context, so the call still arrives after the port is
                // deleted; hence the test of self first.
                QMetaObject::invokeMethod(QCoreApplication::instance(), [self, bytes, line, stopped] {
                    if (!self || !self->isOpen() || (stopped && *stopped))
                        return;
                    // An exception must not escape into Qt's event loop.
                    try {
                        self->writeAndLog(bytes, line);
                    } catch (const SerialError &e) {
                        logLine(QStringLiteral("write failed: ") + QString::fromLocal8Bit(e.what()));
                    }
                }, Qt::QueuedConnection);
            };
        }
        _schedule = std::make_shared<FrameSchedule>(std::move(writer));
    }
    return *_schedule;
}

std::weak_ptr<FrameSchedule> SerialPort::scheduleHandle()
{
    schedule();
    return _schedule;
}

void SerialPort::haltSchedule()
{
    if (_schedule) {
        _schedule->halt(); // kept: it takes no more streams, so a lost port stays silent
    }
}

QStringList sortedPortNames(QStringList names)
{
    // Compares character codes, so "COM3" comes before "com1".
    std::sort(names.begin(), names.end(), [](const QString &a, const QString &b) {
        return QString::compare(a, b, Qt::CaseSensitive) < 0;
    });
    return names;
}

QString openDeniedAdvice(const QString &portName, bool japanese)
{
    return japanese
        ? QStringLiteral("%1 を開く権限がありません。ユーザーを dialout グループに追加し、ログインし直してください。").arg(portName)
        : QStringLiteral("You may not open %1. Add your user to the dialout group and log in again.").arg(portName);
}

} // namespace zelk
