// The simulated servo on its own: frames in, replies out, at times the test chooses.
#include "sim/virtual_servo.h"
#include "sim_test_support.h"

#include <gtest/gtest.h>

#include <optional>

using namespace zelk;
using zelk::simtest::bytes;
using zelk::simtest::withCrc;

namespace {

// A FOC servo at ID 1 Sub ID 1, product 0x290, version 0x0102.
class ServoFixture : public ::testing::Test
{
protected:
    // Hands a frame straight to the servo, without bus, port or event loop. An empty result means
    // silence on the line, and the time is the one the test gives, so nothing here waits.
    std::optional<QByteArray> send(const QByteArray &frame, double atMs = 0.0) { return servo.receive(frame, atMs); }

    VirtualServo servo{0x01, 0x290, 0x0102, true};
};

} // namespace

TEST_F(ServoFixture, RepliesAreByteExact)
{
    // The pairs fix the coding of the data bytes. One-byte values sit in the first of them (0x28
    // 0x00 is 40), two-byte values have the high byte first (0x00 0x80 is 128), and negative ones
    // are two's complement: 0xFB1E is 64286 - 65536 = -1250, or -1.25 after the factor 1000.
    struct Case
    {
        const char *what;
        QByteArray request;
        QByteArray reply;
    } cases[] = {
        {"GET 1-byte default", bytes({0x21, 0x05, 0x00, 0x01, 0x16, 0x00, 0x00, 0x2D}),
         bytes({0x22, 0x05, 0x00, 0x01, 0x16, 0x28, 0x00, 0xDD})},
        {"GET 2-byte default", bytes({0x21, 0x05, 0x00, 0x01, 0x12, 0x00, 0x00, 0xB3}),
         bytes({0x22, 0x05, 0x00, 0x01, 0x12, 0x00, 0x80, 0x78})},
        {"GET signed x1000 default", bytes({0x21, 0x05, 0x00, 0x01, 0xB5, 0x00, 0x00, 0x3F}),
         bytes({0x22, 0x05, 0x00, 0x01, 0xB5, 0xFB, 0x1E, 0x40})},
        {"GET product", bytes({0x21, 0x05, 0x00, 0x01, 0x05, 0x00, 0x00, 0x83}),
         bytes({0x22, 0x05, 0x00, 0x01, 0x05, 0x02, 0x90, 0x44})},
        {"GET version", bytes({0x21, 0x05, 0x00, 0x01, 0x04, 0x00, 0x00, 0x28}),
         bytes({0x22, 0x05, 0x00, 0x01, 0x04, 0x01, 0x02, 0x17})},
        {"GET servo ID", bytes({0x21, 0x05, 0x00, 0x01, 0x03, 0x00, 0x00, 0x52}),
         bytes({0x22, 0x05, 0x00, 0x01, 0x03, 0x01, 0x00, 0xD1})},
        {"GET position at rest", bytes({0x21, 0x05, 0x00, 0x01, 0x20, 0x00, 0x00, 0x22}),
         bytes({0x22, 0x05, 0x00, 0x01, 0x20, 0x80, 0x00, 0x4A})},
        {"GET power at rest", bytes({0x21, 0x05, 0x00, 0x01, 0x21, 0x00, 0x00, 0x89}),
         bytes({0x22, 0x05, 0x00, 0x01, 0x21, 0x00, 0x00, 0xCE})},
        {"GET temperature", bytes({0x21, 0x05, 0x00, 0x01, 0x28, 0x00, 0x00, 0x07}),
         bytes({0x22, 0x05, 0x00, 0x01, 0x28, 0x00, 0x19, 0x41})},
        {"GET voltage", bytes({0x21, 0x05, 0x00, 0x01, 0x29, 0x00, 0x00, 0xAC}),
         bytes({0x22, 0x05, 0x00, 0x01, 0x29, 0x1C, 0xE8, 0x61})},
        {"GET unknown order", bytes({0x21, 0x05, 0x00, 0x01, 0x63, 0x00, 0x00, 0xF7}),
         bytes({0x22, 0x05, 0x00, 0x01, 0x06, 0x63, 0x00, 0x2F})},
        {"SET 1-byte", bytes({0x20, 0x05, 0x00, 0x01, 0x16, 0x0A, 0x00, 0xF7}),
         bytes({0x22, 0x05, 0x00, 0x01, 0x16, 0x0A, 0x00, 0x8D})},
        {"SET 2-byte", bytes({0x20, 0x05, 0x00, 0x01, 0x11, 0x01, 0x2C, 0x2E}),
         bytes({0x22, 0x05, 0x00, 0x01, 0x11, 0x01, 0x2C, 0x54})},
        {"SET 2-byte negative", bytes({0x20, 0x05, 0x00, 0x01, 0x1A, 0xFF, 0xFB, 0x7E}),
         bytes({0x22, 0x05, 0x00, 0x01, 0x1A, 0xFF, 0xFB, 0x04})},
        {"PARAM_WRITE", bytes({0x20, 0x05, 0x00, 0x01, 0x08, 0x00, 0x0A, 0xD0}),
         bytes({0x22, 0x05, 0x00, 0x01, 0x08, 0x00, 0x0A, 0xAA})},
        {"parameter reset", bytes({0x20, 0x05, 0x00, 0x01, 0x07, 0x00, 0x01, 0xAF}),
         bytes({0x22, 0x05, 0x00, 0x01, 0x07, 0x00, 0x01, 0xD5})},
        {"auto travel start", bytes({0x20, 0x05, 0x00, 0x01, 0x2E, 0x00, 0x00, 0xEB}),
         bytes({0x22, 0x05, 0x00, 0x01, 0x2E, 0x00, 0x00, 0x91})},
        {"auto travel cancel", bytes({0x20, 0x05, 0x00, 0x01, 0x2E, 0xFF, 0x00, 0x6A}),
         bytes({0x22, 0x05, 0x00, 0x01, 0x2E, 0xFF, 0x00, 0x10})},
    };
    for (const auto &c : cases) {
        // Each case starts from a fresh servo, since the SET, reset and auto travel frames change
        // state that a later case would otherwise see.
        VirtualServo fresh{0x01, 0x290, 0x0102, true};
        EXPECT_EQ(fresh.receive(c.request, 0.0), std::optional<QByteArray>(c.reply)) << c.what;
    }
}

TEST_F(ServoFixture, SetStoresTheValueInItsWidth)
{
    send(bytes({0x20, 0x05, 0x00, 0x01, 0x1A, 0xFF, 0xFB, 0x7E})); // BOOST -5
    send(bytes({0x20, 0x05, 0x00, 0x01, 0x16, 0x0A, 0x00, 0xF7})); // HOLDING GAIN 10
    // The raw 16-bit pattern is kept: -5 reads back as 65531 and not as a negative int, so a
    // caller has to apply the sign itself.
    EXPECT_EQ(servo.parameter(26), 0xFFFB);
    // Read as a two-byte value the same data would be 0x0A00, or 2560.
    EXPECT_EQ(servo.parameter(22), 10);
}

TEST(VirtualServo, AnswersOnlyItsOwnAddress)
{
    // Both addresses have ID 1, so the test shows that the Sub ID bits count as well. A frame for
    // another address gets silence and not a refusal, which on a shared line would collide with
    // the proper reply.
    VirtualServo subId2{0x41, 0x290, 0x0102, true};
    const QByteArray toSubId1 = bytes({0x21, 0x05, 0x00, 0x01, 0x16, 0x00, 0x00, 0x2D});
    const QByteArray toSubId2 = bytes({0x21, 0x05, 0x00, 0x41, 0x16, 0x00, 0x00, 0xCD});
    EXPECT_FALSE(subId2.receive(toSubId1, 0.0).has_value());
    EXPECT_EQ(subId2.receive(toSubId2, 0.0),
              std::optional<QByteArray>(bytes({0x22, 0x05, 0x00, 0x41, 0x16, 0x28, 0x00, 0x3D})));
}

TEST(VirtualServo, FocOrdersNeedAFocServo)
{
    VirtualServo foc{0x01, 0x290, 0x0102, true};
    VirtualServo plain{0x01, 0x200, 0x0101, false};
    // These are the orders 0xB0 to 0xBE. The frames are built in the loop, so withCrc() adds the
    // checksum to each.
    for (int o = 176; o <= 190; ++o) {
        const QByteArray frame = withCrc({0x21, 0x05, 0x00, 0x01, o, 0x00, 0x00});
        const auto fromFoc = foc.receive(frame, 0.0);
        const auto fromPlain = plain.receive(frame, 0.0);
        ASSERT_TRUE(fromFoc && fromPlain) << o;
        // QByteArray holds plain char, which is signed on many platforms; 0xB0 would then compare
        // as -80 without the cast.
        EXPECT_EQ(static_cast<std::uint8_t>(fromFoc->at(4)), o) << o;
        EXPECT_EQ(fromPlain->at(4), 0x06) << o;
        EXPECT_EQ(static_cast<std::uint8_t>(fromPlain->at(5)), o) << "order 6 names the order it is about";
    }
    EXPECT_TRUE(foc.supports(42));
    EXPECT_FALSE(plain.supports(42)) << "a servo without FOC cannot learn";
}

TEST_F(ServoFixture, UnsupportedAndReadOnlyOrdersAnswerOrderSix)
{
    // Order 22 is normally supported, so the refusal here comes from the switch alone.
    servo.setSupported(22, false);
    const auto get22 = send(bytes({0x21, 0x05, 0x00, 0x01, 0x16, 0x00, 0x00, 0x2D}));
    ASSERT_TRUE(get22);
    EXPECT_EQ(get22->at(4), 0x06);
    // Writing the product code is refused.
    const auto set5 = send(bytes({0x20, 0x05, 0x00, 0x01, 0x05, 0x07, 0x00, 0xD0}));
    ASSERT_TRUE(set5);
    EXPECT_EQ(set5->at(4), 0x06);
    // A refused write must also leave the value alone and not just be answered with order 6.
    EXPECT_EQ(servo.productCode(), 0x290);
}

TEST_F(ServoFixture, ParamWriteSavesOnlyTheLabelsGroup)
{
    // setParameter() changes the working value only. The saved copy follows when a PARAM_WRITE
    // frame names a label that covers the parameter.
    servo.setParameter(22, 10);
    servo.setParameter(23, 11);
    send(bytes({0x20, 0x05, 0x00, 0x01, 0x08, 0x00, 0x0A, 0xD0})); // label 10: holding gain
    EXPECT_EQ(servo.savedParameter(22), 10);
    // Parameter 23 was changed as well but is not in the group of label 10, so its saved copy is
    // still the default 20.
    EXPECT_EQ(servo.savedParameter(23), 20);
    // Power-up loads the working values from the saved copies, which is what makes the difference
    // between the two visible.
    servo.powerCycle(0.0);
    EXPECT_EQ(servo.parameter(22), 10);
    EXPECT_EQ(servo.parameter(23), 20) << "an unsaved value is gone after power-up";
}

TEST_F(ServoFixture, LabelThirtyTwoSavesTheWholeTable)
{
    // The two parameters lie far apart in the table, and 176 is one of the FOC orders, so a save
    // that covered a single group would miss at least one.
    servo.setParameter(29, 1);
    servo.setParameter(176, 700);
    const auto ack = send(bytes({0x20, 0x05, 0x00, 0x01, 0x08, 0x00, 0x20, 0x8D}));
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->at(4), 0x08);
    EXPECT_EQ(servo.savedParameter(29), 1);
    EXPECT_EQ(servo.savedParameter(176), 700);
}

TEST_F(ServoFixture, ParamWriteOfAnUnknownLabelSavesNothing)
{
    servo.setParameter(22, 10);
    const auto answer = send(bytes({0x20, 0x05, 0x00, 0x01, 0x08, 0x00, 0x63, 0x29})); // label 99
    ASSERT_TRUE(answer);
    // Label 99 (0x63) is refused with order 6, and the changed 10 stays unsaved beside the old 40.
    EXPECT_EQ(answer->at(4), 0x06);
    EXPECT_EQ(servo.savedParameter(22), 40);
}

TEST(VirtualServo, ResetRestoresDefaultsAndMovesToAddressOne)
{
    VirtualServo servo{0x43, 0x290, 0x0102, true}; // ID 3 Sub ID 2
    servo.setParameter(22, 10);
    servo.setParameter(176, 700);
    // Saving first puts changed values into the saved copies too. Without it the power cycle at
    // the end would find the defaults there whatever the reset did.
    servo.receive(bytes({0x20, 0x05, 0x00, 0x43, 0x08, 0x00, 0x20, 0x6A}), 0.0); // save all
    const auto ack = servo.receive(bytes({0x20, 0x05, 0x00, 0x43, 0x07, 0x00, 0x01, 0x48}), 0.0);
    // The request went to 0x43, but the acknowledgement already comes from 0x01. Code that waits
    // for a reply from the old address would miss it.
    EXPECT_EQ(ack, std::optional<QByteArray>(bytes({0x22, 0x05, 0x00, 0x01, 0x07, 0x00, 0x01, 0xD5})));
    EXPECT_EQ(servo.address(), 0x01);
    EXPECT_EQ(servo.parameter(22), 40);
    EXPECT_EQ(servo.parameter(176), 500);
    servo.powerCycle(0.0);
    EXPECT_EQ(servo.parameter(22), 40) << "the reset reaches the saved copy too";
}

TEST_F(ServoFixture, SetIdMovesTheServoToTheNewAddress)
{
    const auto ack = send(bytes({0x20, 0x05, 0x00, 0x01, 0x03, 0xC5, 0x00, 0x24})); // to ID 5 Sub ID 4
    // The new address is 5 + 3 * 64 = 197 or 0xC5, and the acknowledgement is sent from there. The
    // old address falls silent at once, with no power cycle between.
    EXPECT_EQ(ack, std::optional<QByteArray>(bytes({0x22, 0x05, 0x00, 0xC5, 0x03, 0xC5, 0x00, 0x69})));
    EXPECT_EQ(servo.address(), 0xC5);
    EXPECT_FALSE(send(bytes({0x21, 0x05, 0x00, 0x01, 0x16, 0x00, 0x00, 0x2D})).has_value());
    EXPECT_TRUE(send(bytes({0x21, 0x05, 0x00, 0xC5, 0x16, 0x00, 0x00, 0x1A})).has_value());
}

TEST_F(ServoFixture, SetIdToIdZeroIsRefused)
{
    // 0x40 is ID 0 with Sub ID 2. The refusal comes from the unchanged address and names order 3.
    const auto answer = send(bytes({0x20, 0x05, 0x00, 0x01, 0x03, 0x40, 0x00, 0xF4}));
    EXPECT_EQ(answer, std::optional<QByteArray>(bytes({0x22, 0x05, 0x00, 0x01, 0x06, 0x03, 0x00, 0x75})));
    EXPECT_EQ(servo.address(), 0x01);
}

// ---------------------------------------------------------------- motion and telemetry

TEST_F(ServoFixture, PositionFollowsTheCommandAtFiniteSpeed)
{
    EXPECT_FALSE(send(bytes({0xA4, 0x08, 0x01, 0x01, 0x01, 0x00, 0xEA, 0x60, 0x00, 0x00, 0x3A}), 0.0).has_value());
    // The position is worked out for the time that is asked about. At the moment of the command
    // the output has not moved yet; at 50 ms it is on its way, and by 1000 ms it has arrived.
    EXPECT_EQ(servo.position(0.0), 32768);
    const int partWay = servo.position(50.0);
    EXPECT_GT(partWay, 32768);
    EXPECT_LT(partWay, 60000);
    EXPECT_GT(servo.position(100.0), partWay);
    EXPECT_EQ(servo.position(1000.0), 60000);
    EXPECT_EQ(send(bytes({0x21, 0x05, 0x00, 0x01, 0x20, 0x00, 0x00, 0x22}), 1000.0),
              std::optional<QByteArray>(bytes({0x22, 0x05, 0x00, 0x01, 0x20, 0xEA, 0x60, 0x92})));
}

TEST(VirtualServo, PositionCommandsReachEverySubIdOfTheId)
{
    // The servo at 0xC1 is ID 1 with Sub ID 4 (1 + 3 * 64). The frame names only the ID, so it
    // takes the command like 0x01 does, while ID 2 stays at the centre.
    VirtualServo subId1{0x01, 0x290, 0x0102, true}, subId4{0xC1, 0x290, 0x0102, true}, otherId{0x02, 0x290, 0x0102, true};
    const QByteArray toId1 = bytes({0xA4, 0x08, 0x01, 0x01, 0x01, 0x00, 0xEA, 0x60, 0x00, 0x00, 0x3A});
    // Several servos act on one frame, so none of them may reply; their answers would collide on
    // the line.
    for (VirtualServo *s : {&subId1, &subId4, &otherId})
        EXPECT_FALSE(s->receive(toId1, 0.0).has_value());
    EXPECT_EQ(subId1.targetPosition(), 60000);
    EXPECT_EQ(subId4.targetPosition(), 60000);
    EXPECT_EQ(otherId.targetPosition(), 32768);
}

TEST(VirtualServo, NeutralTravelAndDirectionShapeTheOutput)
{
    // The output is 32768 plus the neutral plus the distance from the centre times travel / 128,
    // with plus and minus travel for the two sides. For half travel, 20000 * 64 / 128 = 10000. The
    // last case would come to 65535 + 10000 and is held at 65535.
    struct Case
    {
        const char *what;
        int reverse, neutral, plusTravel, minusTravel, command, output;
    } cases[] = {
        {"centre", 0, 0, 128, 128, 32768, 32768},
        {"neutral offset", 0, 300, 128, 128, 32768, 33068},
        {"half plus travel", 0, 0, 64, 128, 32768 + 20000, 32768 + 10000},
        {"half minus travel", 0, 0, 128, 64, 32768 - 20000, 32768 - 10000},
        {"reversed", 1, 0, 128, 128, 32768 + 20000, 32768 - 20000},
        {"clamped at the end", 0, 10000, 128, 128, 65535, 65535},
    };
    for (const auto &c : cases) {
        VirtualServo s{0x01, 0x290, 0x0102, true};
        // The orders 16 to 19 are direction, neutral, plus travel and minus travel. They are set
        // before the command, so the target reflects all four.
        s.setParameter(16, c.reverse);
        s.setParameter(17, c.neutral);
        s.setParameter(18, c.plusTravel);
        s.setParameter(19, c.minusTravel);
        s.commandPosition(c.command, 0.0);
        EXPECT_EQ(s.targetPosition(), c.output) << c.what;
    }
}

TEST_F(ServoFixture, ANewNeutralMovesAHeldOutput)
{
    servo.commandPosition(32768, 0.0);
    // The servo remembers the command and not just the output worked out from it. The new neutral
    // of 300 (0x012C) therefore moves the target to 33068 without another position frame.
    send(bytes({0x20, 0x05, 0x00, 0x01, 0x11, 0x01, 0x2C, 0x2E}), 0.0); // NEUTRAL 300
    EXPECT_EQ(servo.targetPosition(), 33068);
}

TEST_F(ServoFixture, TelemetryFollowsTheMotion)
{
    EXPECT_EQ(servo.power(0.0), 0) << "nothing commanded, nothing held";
    servo.commandPosition(60000, 0.0);
    // At 10 ms the output is still moving and at 1000 ms it is held, so the two readings compare
    // running load with holding load.
    const int movingPower = servo.power(10.0);
    const int heldPower = servo.power(1000.0);
    EXPECT_GT(movingPower, heldPower);
    EXPECT_GT(heldPower, 0);
    EXPECT_LT(servo.voltage(10.0), servo.voltage(1000.0)) << "the supply sags under load";
    // The GET reports the state at the time it is received: 0x0096 is 150, read in the middle of
    // the motion.
    EXPECT_EQ(send(bytes({0x21, 0x05, 0x00, 0x01, 0x21, 0x00, 0x00, 0x89}), 10.0),
              std::optional<QByteArray>(bytes({0x22, 0x05, 0x00, 0x01, 0x21, 0x00, 0x96, 0x02})));

    // A minute of full sweeps warms the motor; a few minutes at rest cool it again.
    const int cold = servo.temperature(1000.0);
    double t = 1000.0;
    // 120 commands, 500 ms apart, make 60000 ms. They alternate between both ends of the range, so
    // each one asks for the longest possible way.
    for (int i = 0; i < 120; ++i, t += 500.0)
        servo.commandPosition(i % 2 ? 65535 : 0, t);
    const int warm = servo.temperature(t);
    EXPECT_GT(warm, cold + 5);
    // The margin of 5 on both checks keeps them from passing on a rounding step. The rest is
    // 200000 ms, a little over three minutes.
    EXPECT_LT(servo.temperature(t + 200000.0), warm - 5);
}

// ---------------------------------------------------------------- auto travel

TEST_F(ServoFixture, AutoTravelCapturesNeutralAndTravelFromTheHandPosition)
{
    // The first data byte selects the step: 0 starts, 1 takes the neutral, 2 the upper end, 3 the
    // lower end, and 0xFF cancels. The neutral comes first because both travels are measured from
    // it.
    const QByteArray start = bytes({0x20, 0x05, 0x00, 0x01, 0x2E, 0x00, 0x00, 0xEB});
    const QByteArray neutral = bytes({0x20, 0x05, 0x00, 0x01, 0x2E, 0x01, 0x00, 0x2F});
    const QByteArray upper = bytes({0x20, 0x05, 0x00, 0x01, 0x2E, 0x02, 0x00, 0x7A});
    const QByteArray lower = bytes({0x20, 0x05, 0x00, 0x01, 0x2E, 0x03, 0x00, 0xBE});
    ASSERT_TRUE(send(start));
    EXPECT_TRUE(servo.inAutoTravel());
    servo.placeByHand(32768 + 400, 0.0);
    EXPECT_EQ(send(neutral), std::optional<QByteArray>(bytes({0x22, 0x05, 0x00, 0x01, 0x2E, 0x01, 0x00, 0x55})));
    // The neutral is the distance of the hand position from the centre, 33168 - 32768 = 400.
    EXPECT_EQ(servo.parameter(17), 400);
    servo.placeByHand(32768 + 400 + 16384, 0.0); // half the range above the new neutral
    ASSERT_TRUE(send(upper));
    // Half of the 32768 steps on one side gives 16384 / 32768 * 128 = 64.
    EXPECT_EQ(servo.parameter(18), 64);
    servo.placeByHand(32768 + 400 - 32768 * 3 / 4, 0.0);
    ASSERT_TRUE(send(lower));
    // Three quarters of the side, 24576 steps below the new neutral, give 128 * 3 / 4 = 96.
    EXPECT_EQ(servo.parameter(19), 96);
    EXPECT_EQ(servo.parameter(29), 1) << "the servo finishes in 180-degree mode";
    // The lower end is the last capture and ends the mode by itself; no closing frame is needed.
    EXPECT_FALSE(servo.inAutoTravel());
}

TEST_F(ServoFixture, AutoTravelCancelRestoresTheValuesBeforeTheStart)
{
    send(bytes({0x20, 0x05, 0x00, 0x01, 0x2E, 0x00, 0x00, 0xEB}));
    servo.placeByHand(40000, 0.0);
    send(bytes({0x20, 0x05, 0x00, 0x01, 0x2E, 0x01, 0x00, 0x2F}));
    // Makes sure the capture did change the neutral, here to 40000 - 32768 = 7232. Otherwise the
    // cancel would have nothing to undo and the check for 0 would prove nothing.
    ASSERT_NE(servo.parameter(17), 0);
    EXPECT_EQ(send(bytes({0x20, 0x05, 0x00, 0x01, 0x2E, 0xFF, 0x00, 0x6A})),
              std::optional<QByteArray>(bytes({0x22, 0x05, 0x00, 0x01, 0x2E, 0xFF, 0x00, 0x10})));
    EXPECT_EQ(servo.parameter(17), 0);
    EXPECT_FALSE(servo.inAutoTravel());
}

TEST_F(ServoFixture, CapturesOutsideAutoTravelAreNotAcknowledged)
{
    // The answer is silence and not order 6, so the sender sees a timeout here and no refusal.
    EXPECT_FALSE(send(bytes({0x20, 0x05, 0x00, 0x01, 0x2E, 0x01, 0x00, 0x2F})).has_value());
    EXPECT_EQ(servo.parameter(17), 0);
}

TEST_F(ServoFixture, AServoInAutoTravelIsLimp)
{
    send(bytes({0x20, 0x05, 0x00, 0x01, 0x2E, 0x00, 0x00, 0xEB}));
    servo.commandPosition(60000, 0.0);
    // 1000 ms is enough for a powered servo to reach 60000, as the motion test shows, so an output
    // still at the centre means that it does not follow at all.
    EXPECT_EQ(servo.position(1000.0), 32768);
}

// ---------------------------------------------------------------- IS THIS YOU

namespace {
// The two frames share key 0x5A and target ID 7, which together mark the session, and differ in
// the step.
const QByteArray kStartKey5A = bytes({0x20, 0x05, 0x5A, 0x00, 0x2D, 0x07, 0x00, 0xC6});
const QByteArray kStep1 = bytes({0x20, 0x05, 0x5A, 0x00, 0x2D, 0x07, 0x01, 0x98});
} // namespace

TEST_F(ServoFixture, IsThisYouAnswersOnlyWhenMoved)
{
    EXPECT_FALSE(send(kStartKey5A).has_value());
    // The servo only remembers the step. It may not reply by itself, because every servo on the
    // line hears the same frame and just the one that is moved should speak.
    EXPECT_FALSE(send(kStep1).has_value());
    EXPECT_EQ(servo.pendingIsThisYouStep(), 1);
    // The answer carries the new address 0x07, so the servo takes it over before it replies.
    EXPECT_EQ(servo.answerIsThisYou(),
              std::optional<QByteArray>(bytes({0x22, 0x05, 0x5A, 0x07, 0x2D, 0x07, 0x01, 0x64})));
    EXPECT_EQ(servo.address(), 0x07) << "ID 7 Sub ID 1";
    EXPECT_FALSE(servo.answerIsThisYou().has_value()) << "one answer per servo and session";
}

TEST_F(ServoFixture, IsThisYouWrongAnswersLeaveTheServoWhereItIs)
{
    struct Case
    {
        IsThisYouAnswer how;
        QByteArray answer;
    } cases[] = {
        {IsThisYouAnswer::PreviousStep, bytes({0x22, 0x05, 0x5A, 0x01, 0x2D, 0x07, 0x00, 0x33})},
        {IsThisYouAnswer::OtherKey, bytes({0x22, 0x05, 0x5B, 0x01, 0x2D, 0x07, 0x01, 0xA0})},
    };
    for (const auto &c : cases) {
        VirtualServo s{0x01, 0x290, 0x0102, true};
        s.receive(kStartKey5A, 0.0);
        s.receive(kStep1, 0.0);
        EXPECT_EQ(s.answerIsThisYou(c.how), std::optional<QByteArray>(c.answer));
        EXPECT_EQ(s.address(), 0x01);
        // A wrong answer does not use up the step, so the same servo can still give the correct
        // one afterwards.
        EXPECT_EQ(s.pendingIsThisYouStep(), 1) << "the step still waits for a proper answer";
    }
}

TEST_F(ServoFixture, IsThisYouStepsOfAnotherSessionAreIgnored)
{
    send(kStartKey5A);
    // Each of the two frames differs from the session in one thing only, first the key and then
    // the target ID, so both have to match for a step to count.
    send(bytes({0x20, 0x05, 0x5B, 0x00, 0x2D, 0x07, 0x01, 0x55})); // another key
    send(bytes({0x20, 0x05, 0x5A, 0x00, 0x2D, 0x08, 0x01, 0x80})); // another target
    // Zero means that no step is waiting, and without one there is nothing to answer even though
    // the session has been started.
    EXPECT_EQ(servo.pendingIsThisYouStep(), 0);
    EXPECT_FALSE(servo.answerIsThisYou().has_value());
}
