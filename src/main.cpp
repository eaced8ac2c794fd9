#include "app/App.h"

int main(int argc, char** argv) {
    // Qt 6 scales for high-DPI screens by default; keep fractional factors as they are.
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
    App app(argc, argv);
    app.Event_Open();
    if (app.QuitRequested()) return 0;
    return app.exec();
}
