// The program's remembered choices live under its vendor and a plain name; what an older version
// left under "Unknown Organization" comes along once.
#include "app_settings.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace zelk;

TEST(AppSettings, KeptUnderTheVendorAndCarriedOverFromTheOldPlaceOnce)
{
    // A home of its own (the tests' settings live under it), so no other run's are seen.
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const QByteArray previous = qgetenv("HOME");
    qputenv("HOME", home.path().toLocal8Bit());
    {
        auto old = formerAppSettings();
        old->setValue(QStringLiteral("firmwareUpdate/keepSettings"), true);
        old->sync();
        ASSERT_TRUE(QFileInfo::exists(old->fileName())) << old->fileName().toStdString();
    }

    auto settings = appSettings();
    EXPECT_TRUE(settings->fileName().endsWith(QStringLiteral("/Maroden/zelk-servo-programmer.conf")))
        << settings->fileName().toStdString();
    EXPECT_FALSE(settings->fileName().contains(QStringLiteral("Unknown Organization")));
    EXPECT_TRUE(settings->value(QStringLiteral("firmwareUpdate/keepSettings")).toBool());
    EXPECT_TRUE(formerAppSettings()->allKeys().isEmpty()) << "carried over, not kept twice";

    // The user's later choice stays: nothing comes over it again.
    settings->setValue(QStringLiteral("firmwareUpdate/keepSettings"), false);
    settings->sync();
    EXPECT_FALSE(appSettings()->value(QStringLiteral("firmwareUpdate/keepSettings")).toBool());

    qputenv("HOME", previous);
}
