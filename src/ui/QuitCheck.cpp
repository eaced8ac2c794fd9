#include "ui/QuitCheck.h"

#include <QPointer>
#include <QWidget>

#include <vector>

namespace ui::QuitCheck {

namespace {
std::vector<QPointer<QWidget>>& joined() {
    static std::vector<QPointer<QWidget>> windows;
    return windows;
}
void prune() {
    auto& w = joined();
    std::erase_if(w, [](const QPointer<QWidget>& p) { return p.isNull(); });
}
} // namespace

void Join(QWidget* window) {
    prune();
    for (const auto& p : joined())
        if (p == window) return;
    joined().emplace_back(window);
}

bool CloseAll() {
    prune();
    // A copy: closing may delete windows and make others join.
    const std::vector<QPointer<QWidget>> windows = joined();
    for (const QPointer<QWidget>& window : windows) {
        if (!window || !window->isVisible()) continue;
        if (!window->close()) return false;
        if (window && window->isVisible()) return false;
    }
    return true;
}

} // namespace ui::QuitCheck
