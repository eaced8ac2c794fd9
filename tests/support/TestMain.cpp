// Shared test main: offscreen Qt (or the platform VUZEVAV_TEST_PLATFORM names, "xcb" for a test run
// in a real X server), the application object, and a private HOME, registry file, config folder
// and Documents folder for every test process (CTest runs each test in its own process).
#include "support/TestEnv.h"

#include "app/App.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    const QByteArray platform = qgetenv("VUZEVAV_TEST_PLATFORM");
    qputenv("QT_QPA_PLATFORM", platform.isEmpty() ? QByteArray("offscreen") : platform);
    testenv::makePrivateHome();
    // The program's own application object, so that code under test finds App::instance().
    App app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    testenv::removePrivateHome();
    return result;
}
