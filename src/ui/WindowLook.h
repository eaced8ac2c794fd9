#pragma once
// What the program's own windows share in their frame: a white background, their title, flags
// and modality, and the menu bar above a content area of fixed size.
#include <QSize>
#include <QString>
#include <Qt>

class QWidget;
class MenuBar1;

namespace ui {

// Fills the window's background white.
void SetWhiteBackground(QWidget* window);

// Title, window flags and modality, and the white background, set before the window is shown.
void SetUpFrame(QWidget* window, const QString& title, Qt::WindowFlags flags,
                Qt::WindowModality modality = Qt::NonModal);

// Puts the menu bar above a content area of the given size; the window takes their size and
// cannot be resized. Answers the content area, where the controls go.
QWidget* PlaceMenuBarAbove(QWidget* window, MenuBar1* menuBar, QSize content);

} // namespace ui
