// The control program runs without a display and starts often: it must load Qt Core and
// Network only, never the Gui or Widgets libraries (and all they pull in).
#include "ControlHarness.h"

#include <gtest/gtest.h>
#include <QProcess>
#include <QProcessEnvironment>

TEST(ControlProgramLinks, LoadsQtCoreAndNetworkOnly) {
    // The dynamic loader lists what it would load and exits without running the program.
    QProcess loader;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LD_TRACE_LOADED_OBJECTS"), QStringLiteral("1"));
    loader.setProcessEnvironment(env);
    loader.start(vctest::ControlHarness::programPath(), {});
    ASSERT_TRUE(loader.waitForFinished(60000));
    const QString libraries = QString::fromLocal8Bit(loader.readAllStandardOutput());
    ASSERT_TRUE(libraries.contains(QLatin1String("libQt6Core"))) << libraries.toStdString();
    EXPECT_TRUE(libraries.contains(QLatin1String("libQt6Network"))) << libraries.toStdString();
    for (const char* gui : {"libQt6Gui", "libQt6Widgets", "libQt6DBus", "libGL", "libX11", "libxkb"})
        EXPECT_FALSE(libraries.contains(QLatin1String(gui))) << gui << " is loaded:\n"
                                                             << libraries.toStdString();
}
