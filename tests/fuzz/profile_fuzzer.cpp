// libFuzzer target: the settings profile reader. Any file ends in a profile or a ProfileError, never
// a crash; a profile it accepts writes out and reads back as the same profile.
#include "profile/servo_profile.h"

#include "fuzz_support.h"

using namespace zelk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray json(reinterpret_cast<const char *>(data), qsizetype(size));
    ServoProfile profile;
    try {
        profile = ServoProfile::fromJson(json);
    } catch (const ProfileError &) {
        return 0;
    }
    ServoProfile again;
    try {
        again = ServoProfile::fromJson(profile.toJson());
    } catch (const ProfileError &e) {
        std::fprintf(stderr, "%s\n", e.what());
        fuzz::fail("an accepted profile, written out, was refused");
    }
    fuzz::check(again.productCode == profile.productCode && again.model == profile.model
                    && again.version == profile.version && again.address == profile.address,
                "the profile's servo changed on the way round");
    fuzz::check(again.parameters == profile.parameters, "the profile's values changed on the way round");
    return 0;
}
