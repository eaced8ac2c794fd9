#pragma once
// The export-dialog tests: a module file in a temporary Modules folder, opened
// in a real editor, the dialog opened by clicking the editor's drawn Export
// button, typed keys and the exported file read back.
#include "../dialogs/DialogTestKit.h"
#include "support/ScriptedPrompt.h"
#include "support/TestEnv.h"
#include "ui/EntryPoints.h"
#include "ui/modules/ModuleExportDialog.h"
#include "ui/modules/ModuleManager.h"

#include "app/Loc.h"
#include "modules/DataModule.h"
#include "widgets/Widgets.h"

#include <gtest/gtest.h>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTemporaryDir>

namespace exporttest {

// A key typed into w as the keyboard gives it: its key code and its text.
inline void type(QWidget* w, Qt::Key k, const QString& text, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QKeyEvent down(QEvent::KeyPress, k, mods, text);
    QApplication::sendEvent(w, &down);
    QKeyEvent up(QEvent::KeyRelease, k, mods, text);
    QApplication::sendEvent(w, &up);
}
// Each character of text typed as a key.
inline void typeText(QWidget* w, const QString& text) {
    for (QChar c : text) {
        const QChar upper = c.toUpper();
        const auto k = upper.unicode() < 0x80 ? Qt::Key(upper.unicode()) : Qt::Key_unknown;
        type(w, k, QString(c));
    }
}

inline QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class ExportDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedLanguage_ = Loc::Language;
        Loc::Language = QStringLiteral("en");
        ASSERT_TRUE(modules.isValid());
    }
    void TearDown() override {
        if (dialog) dialog->close();
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* e = qobject_cast<ModuleManager*>(w)) {
                e->Modified = false; // no save question at the end of a test
                e->close();
            }
        testenv::waitFor([] { return false; }, 20); // deferred deletions
        Loc::Language = savedLanguage_;
    }

    QString modulePath(const QString& name = QStringLiteral("m.json")) const {
        return modules.filePath(name);
    }

    // Writes the module file and opens it in a new editor.
    ModuleManager* openEditor(const QByteArray& json, const QString& name = QStringLiteral("m.json")) {
        QFile f(modulePath(name));
        if (f.open(QIODevice::WriteOnly)) f.write(json);
        f.close();
        editor = ui::ShowModuleEditor(modules.path(), name);
        return editor;
    }

    // Clicks the editor's drawn Export button; the dialog it opened (none:
    // nullptr).
    ModuleExportDialog* pressExport() {
        QSet<QWidget*> before;
        for (QWidget* w : QApplication::topLevelWidgets())
            before.insert(w);
        dialogtest::click(editor->ExportBut());
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* d = qobject_cast<ModuleExportDialog*>(w); d && !before.contains(w) && d->isVisible()) {
                dialog = d;
                return d;
            }
        dialog = nullptr;
        return nullptr;
    }

    ModuleExportDialog* openFor(const QByteArray& json) {
        if (!openEditor(json)) return nullptr;
        return pressExport();
    }

    // The required fields filled.
    void fillRequired() {
        dialog->ModuleNameEdit()->setText(QStringLiteral("Name"));
        dialog->ModuleIDEdit()->setText(QStringLiteral("ID1"));
        dialog->DeveloperEdit()->setText(QStringLiteral("Dev"));
        dialog->EmailEdit()->setText(QStringLiteral("dev@example.org"));
    }

    // Presses Export with the save dialog answering path ("" = cancelled).
    void exportTo(const QString& path) {
        prompt.paths.enqueue(path);
        dialogtest::click(dialog->ExportBut());
    }

    bool dialogClosed() {
        return testenv::waitFor([&] { return dialog.isNull(); }, 3000);
    }

    static QJsonObject json(const QString& path) { return QJsonDocument::fromJson(readFile(path)).object(); }

    testenv::ScriptedPrompt prompt;
    QTemporaryDir modules;
    QPointer<ModuleManager> editor;
    QPointer<ModuleExportDialog> dialog;

private:
    QString savedLanguage_;
};

} // namespace exporttest
