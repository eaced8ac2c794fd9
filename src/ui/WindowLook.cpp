/*
 * Gives windows their common frame and a fixed content area under a menu bar.
 */
#include "ui/WindowLook.h"

#include "ui/main/MenuBar1.h"

#include <QPalette>
#include <QVBoxLayout>
#include <QWidget>

namespace ui {

void SetWhiteBackground(QWidget* window) {
    window->setAutoFillBackground(true);
    QPalette pal = window->palette();
    pal.setColor(QPalette::Window, Qt::white);
    window->setPalette(pal);
}

void SetUpFrame(QWidget* window, const QString& title, Qt::WindowFlags flags, Qt::WindowModality modality) {
    window->setWindowTitle(title);
    if (modality != Qt::NonModal) window->setWindowModality(modality);
    // Qt hides a visible widget when its flags change, so a caller must show the window after
    // this.
    window->setWindowFlags(flags);
    SetWhiteBackground(window);
}

QWidget* PlaceMenuBarAbove(QWidget* window, MenuBar1* menuBar, QSize content) {
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->setMenuBar(menuBar);
    auto* area = new QWidget(window);
    area->setFixedSize(content);
    layout->addWidget(area);
    // Ties the window to the layout's size hint: a 340 x 204 area keeps its size and the bar's
    // height is added.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    return area;
}

} // namespace ui
