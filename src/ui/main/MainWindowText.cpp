/*
 * Turns the server's user-list text, counts and file paths into the wording the main window shows,
 * and works out where a window may go. Nothing here reads a widget or keeps state: each result
 * depends on the arguments alone, so the caller passes in the translated patterns and the screen
 * geometry and applies what comes back. User text is split into records and fields first and
 * decoded second, while the patterns get their "$" marks replaced at the first place each is
 * found.
 */
#include "ui/main/MainWindowText.h"

#include "app/CharacterReferences.h"
#include "server/ServerClass.h"

#include <QStringList>

#include <algorithm>

namespace mainwindow {

QString DecodeEntities(const QString& text) {
    return CharacterReferences::Decode(text);
}

QList<UserRow> ParseUserList(const QString& raw) {
    // Records are found exactly as the server code counts users, so the list and the badge agree;
    // references hold no ",", so the fields split cleanly before they are decoded.
    QList<UserRow> rows;
    for (const QStringList& fields : VVuzevav::UserRecords(raw)) {
        // Field numbers count from 1, and a record with too few fields gives empty cells instead
        // of reading past the end: "a,b" becomes the row "", "", "a", "b".
        auto field = [&](int number) {
            return number <= fields.size() ? DecodeEntities(fields[number - 1]) : QString();
        };
        UserRow row;
        row.cells[0] = field(4);
        row.cells[1] = field(3);
        row.cells[2] = field(1);
        row.cells[3] = field(2);
        rows.append(row);
    }
    return rows;
}

namespace {
QString replaceFirst(QString text, const QString& what, const QString& with) {
    const qsizetype at = text.indexOf(what);
    if (at >= 0) text.replace(at, what.size(), with);
    return text;
}
} // namespace

// "$user" is replaced first; its digits can never form a "$max", so the second search finds only
// the pattern's own mark. "$user of $max" with 3 and 10 gives "3 of 10".
QString FillUserCount(const QString& pattern, qint64 users, qint64 limit) {
    return replaceFirst(replaceFirst(pattern, QStringLiteral("$user"), QString::number(users)),
                        QStringLiteral("$max"), QString::number(limit));
}

QString FillCount(const QString& pattern, qint64 count) {
    return replaceFirst(pattern, QStringLiteral("$count"), QString::number(count));
}

QString LogMissingText(const QString& path) {
    return QStringLiteral("This log file does not exist yet: nothing has been written to it.\n\n") + path;
}

QString LogNotOpenedText(const QString& path) {
    return QStringLiteral("The log file could not be opened: this computer has no program set up to open "
                          "it. Open it with a text editor:\n\n") +
           path;
}

QString FillUnusableFile(const QString& pattern, const QString& file, const QString& reason) {
    struct Place {
        qsizetype at;
        qsizetype size;
        const QString* with;
    };
    const QString fileKey = QStringLiteral("$file"), reasonKey = QStringLiteral("$reason");
    QList<Place> places;
    if (const qsizetype at = pattern.indexOf(fileKey); at >= 0) places.append({at, fileKey.size(), &file});
    if (const qsizetype at = pattern.indexOf(reasonKey); at >= 0)
        places.append({at, reasonKey.size(), &reason});
    // A translation may name the reason before the file, and the loop below only moves forward, so
    // the places must be in pattern order. In "$reason: $file" they are found as 9 and 0; sorted,
    // the loop inserts the reason, copies the ": " from position 7, then inserts the file.
    std::sort(places.begin(), places.end(), [](const Place& a, const Place& b) { return a.at < b.at; });
    QString text;
    qsizetype from = 0;
    for (const Place& place : places) {
        text += QStringView(pattern).mid(from, place.at - from);
        text += *place.with;
        from = place.at + place.size;
    }
    text += QStringView(pattern).mid(from);
    return text;
}

// Picks the screen by x alone, then adjusts y. On the chosen screen, a y less than 20 below its
// top becomes 44: with top 0, y 10 gives 44 and y 20 stays 20. A point that matches no screen, or
// an empty list, gives left 0 and top 44.
Placement TrayPlacement(qint64 x, qint64 y, const QList<ScreenBox>& s) {
    auto onScreen = [&](int i) {
        Placement p;
        p.setLeft = p.setTop = true;
        p.left = x;
        p.top = y < s[i].top + 20 ? 44 : y;
        return p;
    };
    const Placement fallBack{true, true, 0, 44};
    if (s.isEmpty()) return fallBack;
    const ScreenBox& s0 = s[0];
    if (s.size() == 2) {
        const ScreenBox& s1 = s[1];
        if (x > s0.width) return x <= s1.availableLeft + s1.width ? onScreen(1) : fallBack;
        if (x >= s0.availableLeft) return onScreen(0);
        if (x >= s1.availableLeft) return onScreen(1);
        return fallBack;
    }
    if (s.size() == 3) {
        const ScreenBox& s1 = s[1];
        const ScreenBox& s2 = s[2];
        if (x > s0.width) {
            // x right of screen 0 but not right of screen 1's left edge: treated as screen 1,
            // like its neighbours, rather than leaving the window where it is.
            if (x <= s1.availableLeft + s1.width) return onScreen(1);
            if (s2.availableLeft < x && x < s2.availableLeft + s2.width) return onScreen(2);
            return fallBack;
        }
        if (x >= s0.availableLeft) {
            // Here only the left edge is set; setTop stays false.
            Placement p;
            p.setLeft = true;
            p.left = x;
            return p;
        }
        if (x >= s1.availableLeft) return onScreen(1);
        if (x > s2.availableLeft) return onScreen(2);
        return fallBack;
    }
    // Reached with one screen, or with four and more; only the first is considered then.
    if (x > s0.width || x < s0.availableLeft) return fallBack;
    return onScreen(0);
}

// QRect::right() is left + width - 1, so both ends count as inside: a screen 1920 wide at 0 holds
// left 1919 but not 1920. With no screens the answer is false.
bool PositionOnScreens(qint64 left, qint64 top, const QList<QRect>& screens) {
    for (const QRect& r : screens)
        if (left >= r.left() && left <= r.right() && top >= r.top() && top <= r.bottom()) return true;
    return false;
}

} // namespace mainwindow
