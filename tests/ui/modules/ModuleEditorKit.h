/*
 * Gives the module editor tests one fixture and a set of free helpers that drive an editor and
 * read it back. The fixture owns two temporary folders, one that editors are opened from and one
 * that stands for the server selected elsewhere, so a file in the wrong place shows up. Helpers
 * address a row by its path, look up its current position, and send Qt events to the list as a
 * user's input would. Closed editors are deleted later by Qt, so tests hold them in a QPointer and
 * ask gone(), which runs those deletions first.
 */
#pragma once
// The module editor under test: a temporary Modules folder with module files, editors opened
// through the entry point, their rows as the user sees them, and the key and mouse input a user
// gives.
#include "support/ScriptedPrompt.h"
#include "support/TestEnv.h"
#include "ui/dialogs/DialogTestKit.h"
#include "ui/EntryPoints.h"
#include "ui/modules/ModuleManager.h"

#include "app/Loc.h"
#include "modules/DataModule.h"
#include "widgets/Widgets.h"

#include <gtest/gtest.h>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QPointer>
#include <QTemporaryDir>

#include <vector>

namespace modtest {

// One visible row, compared as a whole. The value and the path come from the hidden columns 2 and
// 3.
struct Row {
    QString label;
    bool bold = false;
    bool folder = false;
    QString value;
    QString path;
    bool operator==(const Row&) const = default;
};

// GoogleTest finds this through the namespace of Row and uses it in failure messages; without it a
// mismatch would print raw bytes.
inline void PrintTo(const Row& r, std::ostream* os) {
    *os << "{\"" << r.label.toStdString() << "\", bold " << r.bold << ", folder " << r.folder << ", \""
        << r.value.toStdString() << "\", \"" << r.path.toStdString() << "\"}";
}

// An editor's rows as the user sees them, and the input a user gives it.

// Runs the deletions the closed windows asked for.
inline void settle() {
    // DeferredDelete events are sent by name because a plain processEvents() call does not handle
    // them. The null receiver means those of all objects.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}
inline bool gone(const QPointer<ModuleManager>& m) {
    settle();
    return m.isNull();
}

// Lists the rows of open groups only. A child is missing here until its group has been expanded.
inline std::vector<Row> rows(ModuleManager* m) {
    std::vector<Row> out;
    MediumList* list = m->ObjectList();
    for (qint64 r = 0; r < list->ListCount(); ++r)
        out.push_back({list->Cell(r, 0), list->CellBold(r, 0), list->RowIsFolder(r), list->Cell(r, 2),
                       list->Cell(r, 3)});
    return out;
}
inline QStringList paths(ModuleManager* m) {
    QStringList out;
    for (const Row& r : rows(m))
        out << r.path;
    return out;
}
// Gives -1 for a path that does not exist and also for one inside a closed group. Positions go
// stale after each refill, so look them up again.
inline qint64 rowOf(ModuleManager* m, const QString& path) {
    return paths(m).indexOf(path);
}
inline QString selectedPath(ModuleManager* m) {
    const qint64 r = m->ObjectList()->ListIndex();
    return r < 0 ? QString() : m->ObjectList()->Cell(r, 3);
}
// Clicks the row as a user does.
inline void clickRow(ModuleManager* m, const QString& path) {
    MediumList* list = m->ObjectList();
    const qint64 r = rowOf(m, path);
    // A failed assertion leaves just this helper; the calling test goes on without the click.
    ASSERT_GE(r, 0) << path.toStdString();
    QTreeWidgetItem* item = list->itemAtRow(r);
    // Must come before the rectangle is read: a row outside the viewport would give a point that
    // no click can hit.
    list->scrollToItem(item);
    const QPoint at = list->visualItemRect(item).center();
    QWidget* vp = list->viewport();
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(at), QPointF(vp->mapToGlobal(at)), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(vp, &press);
    // The button that changed is the left one, while the buttons still held are none, as in a real
    // release.
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(at), QPointF(vp->mapToGlobal(at)), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(vp, &release);
}
inline void expand(ModuleManager* m, const QString& path) {
    const qint64 r = rowOf(m, path);
    ASSERT_GE(r, 0) << path.toStdString();
    m->ObjectList()->SetExpanded(r, true);
}
// Ctrl is the default because the reorder keys need it; pass Qt::NoModifier for a plain key.
// Events go straight to the list, so keyboard focus plays no part.
inline void key(ModuleManager* m, Qt::Key k, Qt::KeyboardModifiers mods = Qt::ControlModifier) {
    QKeyEvent down(QEvent::KeyPress, k, mods);
    QApplication::sendEvent(m->ObjectList(), &down);
    QKeyEvent up(QEvent::KeyRelease, k, mods);
    QApplication::sendEvent(m->ObjectList(), &up);
}
inline void press(Button* b) {
    dialogtest::click(b);
}

class EditorTest : public ::testing::Test {
protected:
    void SetUp() override {
        Loc::Language = QStringLiteral("de");
        // The module clipboard is static and survives from test to test, so all three parts are
        // emptied.
        DataModule::ClipboardDesignerKey.clear();
        DataModule::ClipBoardDesigner.clear();
        DataModule::ClipboardDesignerTree.reset();
        // The server selected in the main window has another Modules folder: the editor never
        // reads from or writes to it.
        DataModule::SetModulesFolderProvider([this] { return other_.path(); });
    }
    void TearDown() override {
        // topLevelWidgets() returns a copy, so editors may be deleted while looping over it.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* m = qobject_cast<ModuleManager*>(w)) {
                m->Modified = false;
                delete m;
            }
        // The provider captures this fixture and must not outlive it.
        DataModule::SetModulesFolderProvider({});
    }

    QString folder() const { return dir_.path(); }
    QString otherFolder() const { return other_.path(); }
    void write(const QString& name, const QByteArray& json, const QString& in = {}) {
        QFile f(QDir(in.isEmpty() ? folder() : in).filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(json);
    }
    // A missing file and an empty one both give an empty array.
    QByteArray read(const QString& name, const QString& in = {}) const {
        QFile f(QDir(in.isEmpty() ? folder() : in).filePath(name));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // Text that is no JSON object gives an empty object, not an error.
    QJsonObject readJson(const QString& name) const { return QJsonDocument::fromJson(read(name)).object(); }

    // Returns a QPointer since an editor deletes itself on closing or when its module cannot be
    // read.
    QPointer<ModuleManager> open(const QString& name) { return ui::ShowModuleEditor(folder(), name); }

    testenv::ScriptedPrompt prompt;

private:
    QTemporaryDir dir_;
    QTemporaryDir other_;
};

} // namespace modtest
