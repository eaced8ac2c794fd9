#pragma once
// Small helpers for the dialog tests: real mouse and key events sent to real widgets, a recorder
// for what the desktop is asked to open, and folder trees in temporary folders.
#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTemporaryDir>
#include <QUrl>
#include <QWidget>

namespace dialogtest {

inline void press(QWidget* w, QPoint at = {-1, -1}) {
    if (at == QPoint(-1, -1)) at = w->rect().center();
    QMouseEvent e(QEvent::MouseButtonPress, QPointF(at), QPointF(w->mapToGlobal(at)), Qt::LeftButton,
                  Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}

inline void release(QWidget* w, QPoint at = {-1, -1}) {
    if (at == QPoint(-1, -1)) at = w->rect().center();
    QMouseEvent e(QEvent::MouseButtonRelease, QPointF(at), QPointF(w->mapToGlobal(at)), Qt::LeftButton,
                  Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}

inline void click(QWidget* w) {
    press(w);
    release(w);
}

inline void enter(QWidget* w) {
    const QPointF at = QPointF(w->rect().center());
    QEnterEvent e(at, at, QPointF(w->mapToGlobal(at)));
    QApplication::sendEvent(w, &e);
}

inline void leave(QWidget* w) {
    QEvent e(QEvent::Leave);
    QApplication::sendEvent(w, &e);
}

inline void key(QWidget* w, Qt::Key k) {
    QKeyEvent down(QEvent::KeyPress, k, Qt::NoModifier);
    QApplication::sendEvent(w, &down);
    QKeyEvent up(QEvent::KeyRelease, k, Qt::NoModifier);
    QApplication::sendEvent(w, &up);
}

// Records what the desktop was asked to open (folders, web pages) instead of opening it.
class OpenRecorder : public QObject {
    Q_OBJECT
public:
    OpenRecorder() {
        for (const char* scheme : {"file", "http", "https"})
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "open");
    }
    ~OpenRecorder() override {
        for (const char* scheme : {"file", "http", "https"})
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    }
    QList<QUrl> opened;
    QStringList folders() const {
        QStringList out;
        for (const QUrl& url : opened)
            if (url.isLocalFile()) out << QDir::cleanPath(url.toLocalFile());
        return out;
    }
public slots:
    void open(const QUrl& url) { opened << url; }
};

// Folders and files below a temporary root: "a/b/" makes a folder, "a/f" a file.
class Tree {
public:
    explicit Tree(const QStringList& items = {}) {
        for (const QString& item : items)
            add(item);
    }
    void add(const QString& item) {
        const QString p = root_.filePath(item);
        if (item.endsWith('/')) {
            QDir().mkpath(p);
        } else {
            QDir().mkpath(QFileInfo(p).absolutePath());
            QFile file(p);
            if (file.open(QIODevice::WriteOnly)) file.write("x");
        }
    }
    QString path(const QString& item = {}) const {
        return QDir::cleanPath(item.isEmpty() ? root_.path() : root_.filePath(item));
    }

private:
    QTemporaryDir root_;
};

} // namespace dialogtest
