#include "app_settings.h"

namespace zelk {

namespace {
const char kOrganization[] = "Maroden";
const char kApplication[] = "zelk-servo-programmer";
// What QSettings used while the program named no organisation.
const char kFormerOrganization[] = "Unknown Organization";
const char kFormerApplication[] = "Maroden ZELK SERVO PROGRAMMER EX";
} // namespace

std::unique_ptr<QSettings> formerAppSettings()
{
    return std::make_unique<QSettings>(QString::fromLatin1(kFormerOrganization), QString::fromLatin1(kFormerApplication));
}

std::unique_ptr<QSettings> appSettings()
{
    auto settings = std::make_unique<QSettings>(QString::fromLatin1(kOrganization), QString::fromLatin1(kApplication));
    // Once: the choices an older version left behind come along, unless this store holds its own.
    const auto former = formerAppSettings();
    const QStringList keys = former->allKeys();
    if (!keys.isEmpty()) {
        if (settings->allKeys().isEmpty()) {
            for (const QString &key : keys)
                settings->setValue(key, former->value(key));
            settings->sync();
        }
        if (settings->status() == QSettings::NoError) {
            former->clear();
            former->sync();
        }
    }
    return settings;
}

} // namespace zelk
