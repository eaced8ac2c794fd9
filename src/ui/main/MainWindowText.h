#pragma once
// Pure helpers of the main window: the user-list text, the count line and screen placement.
#include <QList>
#include <QRect>
#include <QString>

namespace mainwindow {

// One row of the user list: the record's fields 4, 3, 1 and 2 in columns 0..3.
struct UserRow {
    QString cells[4];
};

// Splits a "userlist" text into rows: records end in ";" (the piece after the last ";" is no
// record; the ";" that closes a character reference ends none), fields are separated by ",".
// Character references are decoded per field after the split, so an encoded ";" or "," stays
// part of its field.
QList<UserRow> ParseUserList(const QString& raw);

// Decodes HTML character references: named ones (the common and Latin-1 set) and numeric
// ones (&#65; &#x41;). Unknown or malformed references stay as they stand.
QString DecodeEntities(const QString& text);

// The count line: the first "$user" and then the first "$max" replaced by plain decimals.
QString FillUserCount(const QString& pattern, qint64 users, qint64 limit);

// The stop question with its first "$count" replaced.
QString FillCount(const QString& pattern, qint64 count);

// What a log link says when its file is not there, and when the desktop has no program that
// opens it (no file opener such as xdg-open): both name the file's full path on a line of its own.
QString LogMissingText(const QString& path);
QString LogNotOpenedText(const QString& path);

// The message for a file a restore cannot use: the first "$file" and the first "$reason" of the
// pattern replaced, each looked for in the pattern only (a path that holds "$reason" stays whole).
QString FillUnusableFile(const QString& pattern, const QString& file, const QString& reason);

// Where the window goes for a requested point (see MainWindow::setTrayleftpos).
struct ScreenBox {
    qint64 top = 0, width = 0, availableLeft = 0;
};
struct Placement {
    bool setLeft = false, setTop = false;
    qint64 left = 0, top = 0;
};
Placement TrayPlacement(qint64 x, qint64 y, const QList<ScreenBox>& screens);

// Whether a window at (left, top) would show on one of the screens: its top-left corner must
// lie inside one of them.
bool PositionOnScreens(qint64 left, qint64 top, const QList<QRect>& screens);

} // namespace mainwindow
