/*
 * Keeps a list of joined windows, with their optional question, and runs a quit over a copy of
 * that list. Windows that agreed go into a second list just before they are closed, and
 * AgreedToQuit reads that list from inside their close handling. Both lists are function statics
 * without a lock, so calls belong on the GUI thread.
 */
#include "ui/QuitCheck.h"

#include <QPointer>
#include <QWidget>

#include <vector>

namespace ui::QuitCheck {

namespace {
struct Joined {
    QPointer<QWidget> window;
    std::function<bool()> mayQuit;
};
std::vector<Joined>& joined() {
    static std::vector<Joined> windows;
    return windows;
}
// The windows that agreed in step 1, while step 3 closes them.
std::vector<const QWidget*>& agreed() {
    static std::vector<const QWidget*> windows;
    return windows;
}
// A QPointer turns null when its window is destroyed, which is how a window leaves the list.
void prune() {
    std::erase_if(joined(), [](const Joined& j) { return j.window.isNull(); });
}
// A hidden window counts as closed, so it is neither asked nor able to hold up the quit.
bool open(const QPointer<QWidget>& window) {
    return window && window->isVisible();
}
} // namespace

void Join(QWidget* window, std::function<bool()> mayQuit) {
    prune();
    for (Joined& j : joined()) {
        if (j.window == window) {
            // Joining again without a question keeps the one given earlier.
            if (mayQuit) j.mayQuit = std::move(mayQuit);
            return;
        }
    }
    joined().push_back({window, std::move(mayQuit)});
}

bool AgreedToQuit(const QWidget* window) {
    for (const QWidget* w : agreed())
        if (w == window) return true;
    return false;
}

bool CloseAll() {
    prune();
    // A copy: asking and closing may delete windows and make others join.
    const std::vector<Joined> windows = joined();
    // 1. Ask, closing nothing.
    std::vector<QPointer<QWidget>> asked;
    for (const Joined& j : windows) {
        if (!open(j.window) || !j.mayQuit) continue;
        if (!j.mayQuit()) return false;
        asked.push_back(j.window);
    }
    // 2. Windows that answer by closing.
    for (const Joined& j : windows) {
        if (!open(j.window) || j.mayQuit) continue;
        if (!j.window->close()) return false;
        if (open(j.window)) return false;
    }
    // 3. Everyone agreed.
    for (const QPointer<QWidget>& window : asked)
        agreed().push_back(window.data());
    bool closed = true;
    for (const QPointer<QWidget>& window : asked) {
        // Closing an earlier window may have hidden or destroyed this one.
        if (!open(window)) continue;
        window->close();
        if (open(window)) closed = false;
    }
    // Cleared so that a later ordinary close asks its question again.
    agreed().clear();
    return closed;
}

} // namespace ui::QuitCheck
