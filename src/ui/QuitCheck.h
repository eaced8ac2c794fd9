#pragma once
// The quit check: every way of quitting runs it first. Windows that can hold unsaved changes
// join it. A quit closes windows only once every window has agreed, so that a quit stopped by
// one window leaves every window as it was:
//  1. each open window that can be asked without closing it (joined with mayQuit) is asked;
//  2. each open window that answers only through its close (joined without) is closed, in the
//     order they joined;
//  3. the windows of step 1 are closed; their close asks nothing more (AgreedToQuit).
// The check stops at the first window that declines (the user chose to keep working).
// QCoreApplication::exit sends no close event to other windows, which is why this exists.
#include <functional>

class QWidget;

namespace ui::QuitCheck {

// Joins window (once; it leaves by itself when destroyed). mayQuit, when given, asks the window
// whether the quit may close it (its own save question included) without changing what it
// shows; True = it agrees.
void Join(QWidget* window, std::function<bool()> mayQuit = {});
// Runs the check; True when every window agreed and all of them were closed.
bool CloseAll();
// True while the check closes window after window agreed in step 1: its close must not ask again.
bool AgreedToQuit(const QWidget* window);

} // namespace ui::QuitCheck
