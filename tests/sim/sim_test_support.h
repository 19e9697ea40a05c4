#pragma once

#include "link/serial_port.h"
#include "protocol/frame_cutter.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QList>

#include <functional>
#include <initializer_list>

namespace zelk::simtest {

inline QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (int v : values)
        out.append(static_cast<char>(v));
    return out;
}

// The frame with its CRC-8/MAXIM appended, computed here so a test does not trust the code it checks.
inline QByteArray withCrc(std::initializer_list<int> values)
{
    QByteArray out = bytes(values);
    unsigned crc = 0;
    for (char ch : out) {
        crc ^= static_cast<unsigned char>(ch);
        for (int i = 0; i < 8; ++i)
            crc = (crc & 1u) ? (crc >> 1) ^ 0x8Cu : crc >> 1;
    }
    out.append(static_cast<char>(crc));
    return out;
}

// Processes events until done() holds or the limit passes; says whether done() held. The limit only
// keeps a broken run from hanging.
inline bool pumpUntil(const std::function<bool()> &done, int limitMs = 3000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > limitMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 2);
    }
    return true;
}

// Everything a port hands its reader: the chunks as they came, and the verified frames in them.
struct PortProbe
{
    QList<QByteArray> chunks;
    QByteArray received;
    QList<QByteArray> frames;
    int readFailed = 0;
    int readFinished = 0;
    FrameCutter cutter;

    void attach(SerialPort &port)
    {
        QObject::connect(&port, &SerialPort::dataReceived, &port, [this](const QByteArray &chunk) {
            chunks.append(chunk);
            received.append(chunk);
            cutter.feed(chunk, [this](const QByteArray &frame) { frames.append(frame); });
        });
        QObject::connect(&port, &SerialPort::readFailed, &port, [this](const QString &) { ++readFailed; });
        QObject::connect(&port, &SerialPort::readFinished, &port, [this] { ++readFinished; });
    }

    bool waitForFrames(qsizetype count) { return pumpUntil([&] { return frames.size() >= count; }); }
    bool waitForBytes(qsizetype count) { return pumpUntil([&] { return received.size() >= count; }); }
    void clear()
    {
        chunks.clear();
        received.clear();
        frames.clear();
        cutter.clear();
    }
};

} // namespace zelk::simtest
