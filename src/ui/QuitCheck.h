#pragma once
// The quit check: every way of quitting runs it first. Windows that can hold unsaved changes
// join it; it asks each open one to close, in the order they joined, and stops at the first
// that stays open (the user chose to keep working), so the quit does not happen.
// QCoreApplication::exit sends no close event to other windows, which is why this exists.
class QWidget;

namespace ui::QuitCheck {

// Joins window (once; it leaves by itself when destroyed).
void Join(QWidget* window);
// Asks every joined, visible window to close; False at the first that stays open.
bool CloseAll();

} // namespace ui::QuitCheck
