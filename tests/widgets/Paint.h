#pragma once
// Offscreen rendering helpers for the drawn controls.
#include <QImage>
#include <QPainter>
#include <QRect>
#include <QWidget>

#include <functional>

namespace paint {

// The widget as it paints itself, on a transparent image.
inline QImage grab(QWidget* w) {
    QImage img(w->size(), QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    w->render(&img, QPoint(), QRegion(), QWidget::DrawChildren);
    return img;
}

// An image of size filled with background, drawn on by draw.
inline QImage draw(QSize size, quint32 background, const std::function<void(QPainter&)>& drawWith) {
    QImage img(size, QImage::Format_ARGB32);
    img.fill(QColor::fromRgb(background));
    QPainter g(&img);
    drawWith(g);
    g.end();
    return img;
}

inline quint32 rgb(const QImage& img, int x, int y) {
    return img.pixel(x, y) & 0xFFFFFF;
}
inline int alpha(const QImage& img, int x, int y) {
    return qAlpha(img.pixel(x, y));
}

// Whether any pixel of area has exactly this colour (text cores are drawn in the pen colour).
inline bool contains(const QImage& img, QRect area, quint32 colour) {
    area = area.intersected(img.rect());
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (rgb(img, x, y) == colour && alpha(img, x, y) == 255) return true;
    return false;
}

// The rightmost column of area that holds colour, -1 when none.
inline int rightmost(const QImage& img, QRect area, quint32 colour) {
    area = area.intersected(img.rect());
    for (int x = area.right(); x >= area.left(); --x)
        for (int y = area.top(); y <= area.bottom(); ++y)
            if (rgb(img, x, y) == colour) return x;
    return -1;
}
inline int leftmost(const QImage& img, QRect area, quint32 colour) {
    area = area.intersected(img.rect());
    for (int x = area.left(); x <= area.right(); ++x)
        for (int y = area.top(); y <= area.bottom(); ++y)
            if (rgb(img, x, y) == colour) return x;
    return -1;
}

} // namespace paint

namespace paint {
// Columns and rows of area whose pixels differ from background (drawn ink); empty when none.
inline QRect ink(const QImage& img, QRect area, quint32 background) {
    area = area.intersected(img.rect());
    QRect box;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (rgb(img, x, y) != background) box |= QRect(x, y, 1, 1);
    return box;
}
} // namespace paint
