// Shared test main: offscreen Qt, the application object, and a private HOME, registry file, config folder
// and Documents folder for every test process (CTest runs each test in its own process).
#include "support/TestEnv.h"

#include "app/App.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    testenv::makePrivateHome();
    // The program's own application object, so that code under test finds App::instance().
    App app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    testenv::removePrivateHome();
    return result;
}
