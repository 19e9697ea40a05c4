#pragma once

// Shared by the SERVO TEST page and joystick tests: the page on a fake port, with its frames
// decoded from the bytes written (checksums computed here, not by the code under test).

#include "async/clock.h"
#include "hub/broadcast_stream.h"
#include "log.h"
#include "pages/servo_test_page.h"
#include "support/coro_test.h"
#include "support/fake_serial_port.h"
#include "widgets/zelk_button.h"

#include <QTest>
#include <gtest/gtest.h>

#include <initializer_list>
#include <mutex>
#include <memory>

namespace zelk::test {

inline QByteArray withMaximCrc(std::initializer_list<int> values)
{
    QByteArray out;
    for (int v : values)
        out.append(static_cast<char>(v));
    unsigned crc = 0;
    for (char ch : out) {
        crc ^= static_cast<unsigned char>(ch);
        for (int i = 0; i < 8; ++i)
            crc = (crc & 1u) ? (crc >> 1) ^ 0x8Cu : crc >> 1;
    }
    out.append(static_cast<char>(crc));
    return out;
}

inline QByteArray positionFrame(int id, int value)
{
    return withMaximCrc({0xA4, 0x08, 0x01, 0x01, id, 0x00, (value >> 8) & 0xFF, value & 0xFF, 0x00, 0x00});
}

inline QByteArray getFrame(int address, int order)
{
    return withMaximCrc({0x21, 0x05, 0x00, address, order, 0x00, 0x00});
}

// Position values of the commands -1, -0.5, 0, +0.5 and +1 at 100 % swing range.
constexpr int kFullLeft = 14043;
constexpr int kHalfLeft = 23405;
constexpr int kNeutral = 32768;
constexpr int kHalfRight = 42130;
constexpr int kFullRight = 51492;

// One frame the page wrote, with the scaled time it was written at.
struct Written
{
    double atMs;
    QByteArray bytes;
    bool isPosition() const { return bytes.size() == 11 && static_cast<quint8>(bytes[0]) == 0xA4; }
    bool isGet() const { return bytes.size() == 8 && bytes[0] == 0x21; }
    int position() const { return static_cast<quint8>(bytes[6]) * 256 + static_cast<quint8>(bytes[7]); }
    int order() const { return static_cast<quint8>(bytes[4]); }
};

class ServoTestPageFixture : public ::testing::Test
{
protected:
    explicit ServoTestPageFixture(double timeScale = 0.25) : _scale(timeScale)
    {
        setLogSink([this](const QString &line) {
            std::lock_guard lock(_writtenMutex);
            _log << line;
        });
        port.writesFromAnyThread = true;
        port.open();
        // Called on the link's schedule thread as well as on this one.
        port.onWrite = [this](const QByteArray &bytes) {
            std::lock_guard lock(_writtenMutex);
            _written.append({Clock::nowMs(), bytes});
        };
    }
    ~ServoTestPageFixture() override
    {
        page.reset();
        port.close(); // ends the link's thread before the lists it fills
        setLogSink({});
    }

    // What the port took so far, and the log, as of now.
    QList<Written> written() const
    {
        std::lock_guard lock(_writtenMutex);
        return _written;
    }
    void clearWritten()
    {
        std::lock_guard lock(_writtenMutex);
        _written.clear();
    }
    QStringList logLines() const
    {
        std::lock_guard lock(_writtenMutex);
        return _log;
    }

    // A fresh page as the window builds it, connected (or not) and showing.
    void makePage(bool connected = true, int address = 1)
    {
        ServoTestOps ops;
        ops.updateServoPosition = [this](int v) { stored << v; };
        ops.currentPositionStream = &positionStream;
        ops.currentPowerStream = &powerStream;
        ops.currentTemperatureStream = &temperatureStream;
        ops.servoVoltageStream = &voltageStream;
        page = std::make_unique<CommunicationPage>(std::move(ops));
        view.isConnected = connected;
        view.port = connected ? &port : nullptr;
        view.selectedServoAddress = address;
        page->setHubView(view);
        page->resize(980, 640);
        page->show();
    }
    void setView(const HubView &v)
    {
        view = v;
        page->setHubView(view);
    }
    void press(const QString &label)
    {
        ZelkOutlineButton *b = page->button(label);
        ASSERT_NE(b, nullptr) << label.toStdString();
        QTest::mouseClick(b, Qt::LeftButton);
    }

    QList<Written> positions() const
    {
        QList<Written> out;
        for (const auto &w : written())
            if (w.isPosition())
                out << w;
        return out;
    }
    QList<int> positionValues() const
    {
        QList<int> out;
        for (const auto &w : positions())
            out << w.position();
        return out;
    }
    QList<int> getOrders() const
    {
        QList<int> out;
        for (const auto &w : written())
            if (w.isGet())
                out << w.order();
        return out;
    }
    bool waitForPositions(qsizetype count)
    {
        return eventually([&] { return positions().size() >= count; });
    }

    ScopedTimeScale _scale;
    FakeSerialPort port;
    mutable std::mutex _writtenMutex;
    QList<Written> _written;
    QStringList _log;
    QList<int> stored;
    BroadcastStream<int> positionStream, powerStream, temperatureStream, voltageStream;
    HubView view;
    std::unique_ptr<CommunicationPage> page;
};

} // namespace zelk::test
