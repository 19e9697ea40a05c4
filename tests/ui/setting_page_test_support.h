#pragma once

// Shared by the GAIN, MODE and FOC SETTING page tests: fake bus operations that record what the
// page asked for, and a hub on the virtual servo bus.

#include "hub/home_page_state.h"
#include "log.h"
#include "pages/setting_block.h"
#include "protocol/frames.h"
#include "sim/virtual_serial_port.h"
#include "sim/virtual_servo_bus.h"
#include "support/coro_test.h"
#include "widgets/zelk_button.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStringList>
#include <QTest>
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <map>
#include <optional>

namespace zelk::test {

inline bool waitUntil(const std::function<bool()> &condition, int limitMs = 5000)
{
    return eventually(condition, limitMs);
}

inline QByteArray frameOf(std::initializer_list<int> values)
{
    QByteArray out;
    for (int v : values)
        out.append(static_cast<char>(v));
    return out;
}

inline QCoro::Task<std::optional<QString>> answerNow(std::optional<QString> answer)
{
    co_return answer;
}

// Bus operations that write down each call ("GET 22", "SET 22 127", "WRITE 10") and answer reads
// from a table by order (no entry: no answer).
struct FakeSettingOps
{
    QStringList calls;
    std::map<int, std::optional<QString>> answers;
    bool failWrites = false;

    SettingOps ops()
    {
        return SettingOps{
            [this](int order) {
                calls << QStringLiteral("GET %1").arg(order);
                const auto it = answers.find(order);
                return answerNow(it == answers.end() ? std::nullopt : it->second);
            },
            [this](int order, int value) {
                if (failWrites)
                    throw SerialError("write failed");
                calls << QStringLiteral("SET %1 %2").arg(order).arg(value);
            },
            [this](int label) {
                if (failWrites)
                    throw SerialError("write failed");
                calls << QStringLiteral("WRITE %1").arg(label);
            },
        };
    }
};

// A hub connected to "VIRTUAL" with the default servos (FOC servos at ID 1 Sub ID 1 and 2, a servo
// without FOC at ID 3), replies on the next event-loop turn, and the console captured.
struct VirtualBusHub
{
    VirtualServoBus bus;
    VirtualBusPortProvider provider{&bus};
    HomePageState hub{&provider};
    QStringList log;

    VirtualBusHub()
    {
        populateDefaultServos(bus);
        bus.setZeroLatency(true);
        setLogSink([this](const QString &line) { log << line; });
        connected = hub._connectToPort(VirtualSerialPort::portName());
        bus.clearWritten();
    }
    ~VirtualBusHub() { setLogSink({}); }

    VirtualServo &servo(int address) { return *bus.servoAt(address); }
    QList<QByteArray> frames() const { return bus.writtenFrames(); }
    // Waits until the adapter wrote that many frames and every reply has come back.
    bool settle(int frameCount)
    {
        const bool written = waitUntil([&] { return bus.writtenFrames().size() >= frameCount; });
        pump(5);
        return written;
    }

    bool connected = false;
};

inline void click(ZelkOutlineButton *button)
{
    ASSERT_NE(button, nullptr);
    QTest::mouseClick(button, Qt::LeftButton);
}

} // namespace zelk::test
