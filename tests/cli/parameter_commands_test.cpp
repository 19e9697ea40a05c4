// `zelk-cli get` and `set` in-process on the default virtual servos.
#include "cli_test_support.h"

#include "async/clock.h"

#include "sim/virtual_serial_port.h"
#include "sim/virtual_servo_bus.h"

#include <gtest/gtest.h>

using namespace zelk;
using namespace zelk::cli;
using namespace zelk::clitest;

namespace {

// The tables below keep their text as plain const char pointers, which QStringLiteral cannot take
// because it needs a literal at the place of use; this converts them at run time.
QString q(const char *s) { return QString::fromUtf8(s); }

// Each item becomes one argument and nothing is split at spaces, so "150 deg" and "MOTION ANGLE"
// reach the command as single words, the way a shell passes a quoted argument.
QStringList words(std::initializer_list<const char *> list)
{
    QStringList out;
    for (const char *w : list)
        out << q(w);
    return out;
}

// Each test gets its own bus filled with the default servos, so a value set or a fault injected in
// one test does not reach the next. Commands go in through cmd() and are judged twice: by exit
// code and printed text, and by asking the virtual servo directly what it now holds.
class ParameterCommands : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Replies come without simulated delay. Time-outs still run in full, which is why the
        // tests with a silent servo or address also scale time.
        bus.setZeroLatency(true);
        populateDefaultServos(bus);
    }

    // The list is taken by value, so adding the port leaves the caller's table row as it was for
    // the failure messages. A test about a missing port has to call run() itself.
    CliRun cmd(const char *command, QStringList args)
    {
        args << q("--port") << q("VIRTUAL");
        return run(q(command), args, &ports);
    }

    QuietLog quiet;
    VirtualServoBus bus;
    // Holds a pointer to the bus, so it is declared after it: built later and destroyed first.
    VirtualBusPortProvider ports{&bus};
};

} // namespace

TEST_F(ParameterCommands, GetPrintsTheValueAsTheWindowShowsIt)
{
    bus.servoAt(0x01)->setParameter(16, 1); // REVERSE: the reply carries it in byte 6
    // The rows mix the ways to name a parameter (hyphenated name, order number, displayed name)
    // and a servo (plain address, or ID/Sub ID, where 1/2 is address 0x41). Voltage shows why both
    // bytes count: 7400 is 28 * 256 + 232.
    struct Case
    {
        QStringList args;
        const char *out;
    } cases[] = {
        {words({"holding-gain"}), "40\n"},
        {words({"22", "--address", "3"}), "40\n"},
        {words({"MOTION ANGLE"}), "120 deg\n"},
        {words({"reverse"}), "REVERSE\n"},
        {words({"hall-advance"}), "1.250\n"}, // the servo holds -1.250
        {words({"current-kp", "--address", "1/2"}), "0.500\n"},
        {words({"alarm-delay"}), "500\n"},
        {words({"version"}), "0x102\n"},
        {words({"product", "--address", "3"}), "0x200\n"},
        // Telemetry answers as 16-bit values; byte 5 alone would read 28 and 0.
        {words({"voltage"}), "7400\n"},
        {words({"temperature"}), "25\n"},
    };
    for (const auto &c : cases) {
        const CliRun r = cmd("get", c.args);
        EXPECT_EQ(r.code, kExitOk) << c.args.join(u' ').toStdString() << r.err.toStdString();
        EXPECT_EQ(r.out, q(c.out)) << c.args.join(u' ').toStdString();
    }
}

TEST_F(ParameterCommands, GetJsonIsOneDocument)
{
    const CliRun r = cmd("get", words({"holding-gain", "--json", "--address", "3"}));
    EXPECT_EQ(r.code, kExitOk);
    // The whole object is compared, so an extra or missing key fails too. Order and address are
    // numbers, while the value is the displayed text, hence "40" in quotes.
    EXPECT_EQ(r.json(), (QJsonObject{{q("order"), 22}, {q("name"), q("HOLDING GAIN")}, {q("address"), 3}, {q("value"), q("40")}}));
}

TEST_F(ParameterCommands, GetFailuresAndUsageErrors)
{
    ScopedTimeScale fast(0.25); // the silent address waits out its time-outs
    struct Case
    {
        QStringList args;
        // kExitFailed stands for a well-formed request that the servo did not fulfil, kExitUsage
        // for a command line refused as written, such as ID 51.
        int code;
        const char *err; // the start of standard error
    } cases[] = {
        {words({"current-kp", "--address", "3"}), kExitFailed, "zelk-cli get: CURRENT KP is Unsupported by this servo.\n"},
        {words({"holding-gain", "--address", "5"}), kExitFailed, "zelk-cli get: No reply from the servo at address 5 (ID 5, Sub ID 1).\n"},
        {words({"no-such-thing"}), kExitUsage, "zelk-cli get: unknown parameter no-such-thing"},
        {words({}), kExitUsage, "zelk-cli get: which parameter?"},
        {words({"22", "23"}), kExitUsage, "zelk-cli get: unexpected argument 23"},
        {words({"22", "--address", "51/1"}), kExitUsage, "zelk-cli get: --address needs"},
    };
    for (const auto &c : cases) {
        const CliRun r = cmd("get", c.args);
        EXPECT_EQ(r.code, c.code) << c.args.join(u' ').toStdString();
        EXPECT_TRUE(r.err.startsWith(q(c.err))) << r.err.toStdString();
        // Standard output stays empty on failure, so a script that captures the value cannot
        // mistake an error for one.
        EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
    }
    // Goes round cmd(), which would add the missing option.
    const CliRun noPort = run(q("get"), words({"22"}), &ports);
    EXPECT_EQ(noPort.code, kExitUsage);
    EXPECT_TRUE(noPort.err.startsWith(q("zelk-cli get: --port is required"))) << noPort.err.toStdString();
}

TEST_F(ParameterCommands, SetWritesReadsBackAndSavesOnRequest)
{
    VirtualServo *servo = bus.servoAt(0x01);
    // The rows run in order on one servo, so state carries over from row to row. Wire values are
    // two's complement in the parameter's width: -5 becomes 256 - 5 = 0xFB and -300 becomes 65536
    // - 300 = 0xFED4. Decimals travel in thousandths (1.5 as 1500), and a choice such as "150 deg"
    // travels as its code, 2.
    struct Case
    {
        QStringList args;
        const char *out;
        int order;
        int value; // wire form held by the servo afterwards
        bool saved;
    } cases[] = {
        {words({"holding-gain", "-5"}), "-5\n", 22, 0xFB, false},
        {words({"holding-gain", "-6", "--save"}), "-6\n", 22, 0xFA, true},
        {words({"motion-angle", "150 deg", "--save"}), "150 deg\n", 29, 2, true},
        {words({"reverse", "reverse", "--save"}), "REVERSE\n", 16, 1, true},
        {words({"current-kp", "1.5", "--save"}), "1.500\n", 176, 1500, true},
        {words({"hall-advance", "-2"}), "-2.000\n", 181, 2000, false}, // the window's sign
        {words({"neutral", "-300"}), "-300\n", 17, 0xFED4, false},
        {words({"pwm-mode", "3"}), "3\n", 36, 3, false},
    };
    for (const auto &c : cases) {
        // Taken before the command runs, because a row without --save must leave the stored value
        // alone: after the first row the live gain is 0xFB while the stored one is unchanged. Only
        // the second row moves the stored gain, to 0xFA.
        const int savedBefore = servo->savedParameter(c.order).value_or(-1);
        const CliRun r = cmd("set", c.args);
        const std::string what = c.args.join(u' ').toStdString();
        EXPECT_EQ(r.code, kExitOk) << what << r.err.toStdString();
        EXPECT_EQ(r.out, q(c.out)) << what;
        EXPECT_EQ(servo->parameter(c.order), c.value) << what;
        EXPECT_EQ(servo->savedParameter(c.order), c.saved ? c.value : savedBefore) << what;
    }
    // The choice is accepted in lower case and reported back in its displayed form, "Free".
    const CliRun json = cmd("set", words({"stop-mode", "free", "--save", "--json"}));
    EXPECT_EQ(json.json(), (QJsonObject{{q("order"), 31}, {q("name"), q("STOP MODE")}, {q("address"), 1},
                                        {q("value"), q("Free")}, {q("saved"), true}}));
}

TEST_F(ParameterCommands, SetRefusesBeforeSendingAnything)
{
    // Each refusal is decided without asking the servo. The limits are tested one step outside,
    // 128 for a whole number and 32.001 for thousandths. The last row is valid without --save, yet
    // the set must not go out first and leave the job half done.
    struct Case
    {
        QStringList args;
        const char *err;
    } cases[] = {
        {words({"holding-gain", "128"}), "zelk-cli set: Enter a value from -128 to 127.\n"},
        {words({"voltage-limit", "32.001"}), "zelk-cli set: Enter a value from 0.000 to 32.000.\n"},
        {words({"hall-advance", "-30.001"}), "zelk-cli set: Enter a value from -30.000 to 30.000.\n"},
        {words({"stop-mode", "brake"}), "zelk-cli set: Enter one of: Free (0), Hold (1).\n"},
        {words({"version", "1"}), "zelk-cli set: Version can be read, not set.\n"},
        {words({"pwm-mode", "3", "--save"}), "zelk-cli set: PWM MODE has no save label: it can be set, not saved.\n"},
    };
    for (const auto &c : cases) {
        const CliRun r = cmd("set", c.args);
        EXPECT_EQ(r.code, kExitFailed) << c.args.join(u' ').toStdString();
        EXPECT_EQ(r.err, q(c.err));
    }
    // Reads count as written frames too, so an empty list after all the rows means that not even a
    // question went out.
    EXPECT_TRUE(bus.writtenFrames().isEmpty());
    EXPECT_EQ(bus.servoAt(0x01)->parameter(22), 40);
}

TEST_F(ParameterCommands, SetThatTheServoDoesNotConfirmFails)
{
    ScopedTimeScale fast(0.25);
    const CliRun unsupported = cmd("set", words({"current-kp", "1", "--address", "3"}));
    EXPECT_EQ(unsupported.code, kExitFailed);
    EXPECT_EQ(unsupported.err, q("zelk-cli set: The servo at address 3 (ID 3, Sub ID 1) did not confirm CURRENT KP.\n"));

    // Silences the whole bus, so it comes after the case that needs an answering servo. The next
    // command asks for --save to show that the save step depends on the set being confirmed first.
    bus.setFailureMode(FailureMode::NoReply);
    const CliRun silent = cmd("set", words({"holding-gain", "1", "--save", "--json"}));
    EXPECT_EQ(silent.code, kExitFailed);
    EXPECT_EQ(silent.json().value(q("error")).toString(),
              q("The servo at address 1 (ID 1, Sub ID 1) did not confirm HOLDING GAIN."));
    // It acted on the value, but nothing was saved.
    EXPECT_EQ(bus.servoAt(0x01)->savedParameter(22), 40);
}
