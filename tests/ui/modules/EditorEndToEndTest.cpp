// The module editor with the real control program: a module of a running server's Modules
// folder, reordered in the editor, goes back into that folder even when another server has been
// selected in the main window before the save.
#include "../main/MainWindowFixture.h"
#include "ModuleEditorKit.h"

#include "support/DatabaseTemplate.h"

#include "server/ServerClass.h"

#include <QDirIterator>
#include <QFileInfo>

using namespace mwtest;
using namespace modtest;

namespace {

QByteArray fileBytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The entries of a module text, in one order whatever order the file has.
std::string entries(const QByteArray& json) {
    return QJsonDocument(QJsonDocument::fromJson(json).object()).toJson(QJsonDocument::Compact).toStdString();
}

// Every folder and file below folder, with the size of each file.
QStringList contentsOf(const QString& folder) {
    QStringList out;
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo fi = it.fileInfo();
        out << QDir(folder).relativeFilePath(fi.filePath()) +
                   (fi.isDir() ? QStringLiteral("/") : QStringLiteral(" ") + QString::number(fi.size()));
    }
    out.sort();
    return out;
}

class EditorEndToEnd : public MainWindowTest {
protected:
    void TearDown() override {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* m = qobject_cast<ModuleManager*>(w)) {
                m->Modified = false;
                delete m;
            }
        MainWindowTest::TearDown();
    }
};

} // namespace

TEST_F(EditorEndToEnd, SaveAfterSelectingAnotherServerWritesTheFolderTheModuleCameFrom) {
    const QString program = testenv::binDir() + "/Components/VControl/VControl.exe";
    if (!QFileInfo(program).isExecutable()) GTEST_SKIP() << "the control program is not built: " << program;
    BuilderModule::ComponentsFolder = testenv::binDir() + "/Components";
    // Server 2 has a Modules folder of its own, so that a save into the selected server's
    // folder would succeed there and show.
    const QString otherData = makeDataFolder("S002");
    configure(2);
    open();
    ASSERT_EQ(window->SelectedServerNum(), 1);
    auto first = server(1);
    auto second = server(2);
    ASSERT_EQ(second->ModulesFolder, otherData + "/Modules");
    const QStringList otherBefore = contentsOf(otherData);

    // 1. Server 1 starts; its control program creates the data folder with its Modules folder.
    click(window->StartButton(), {10, 10});
    ASSERT_TRUE(
        testenv::waitFor([&] { return window->ServerStatusTx()->text() == QStringLiteral("Active"); }, 90000))
        << window->ServerStatusTx()->text() << " / " << testenv::debugLog();
    EXPECT_EQ(first->Status, QStringLiteral("active"));
    first->FindFolders();
    const QString modules = first->ModulesFolder;
    ASSERT_TRUE(QFileInfo(modules).isDir()) << modules;
    ASSERT_EQ(modules, first->GetDataPath() + "/Modules");
    ASSERT_NE(modules, second->ModulesFolder);

    // 2. A module placed there opens through the entry point the Modules page uses; Ctrl+Down
    // moves the selected entry one place down.
    const QString file = modules + "/shop.json";
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(R"({"minfo": {"name": "Shop"}, "a": "one", "b": "two", "c": "three"})");
    }
    const QByteArray before = fileBytes(file);
    QPointer<ModuleManager> editor = ui::ShowModuleEditor(modules, "shop.json");
    ASSERT_TRUE(editor);
    ASSERT_EQ(paths(editor), QStringList({"minfo", "a", "b", "c"}));
    clickRow(editor, "a");
    key(editor, Qt::Key_Down);
    EXPECT_EQ(paths(editor), QStringList({"minfo", "b", "a", "c"}));
    EXPECT_EQ(selectedPath(editor), QStringLiteral("a"));
    EXPECT_TRUE(editor->Modified);
    ASSERT_FALSE(editor->SaveBut()->Disabled);

    // 3. Server 2 is selected in the main window: module files now default to its folder.
    click(list(), entry(2));
    ASSERT_EQ(window->SelectedServerNum(), 2);
    EXPECT_EQ(DataModule::ModulesFolder(), second->ModulesFolder);
    EXPECT_EQ(window->ServerStatusTx()->text(), QStringLiteral("Inactive"));
    press(editor->SaveBut());
    EXPECT_TRUE(gone(editor));
    EXPECT_TRUE(prompt.messages.isEmpty()) << prompt.messages.join("|");
    EXPECT_TRUE(prompt.questions.isEmpty());

    // 4. Only server 1's module changed, with the new order; server 2 got nothing and still
    // runs nothing.
    const QByteArray after = fileBytes(file);
    EXPECT_NE(after.toStdString(), before.toStdString());
    EXPECT_EQ(entries(after), entries(before)); // the same entries
    EXPECT_LT(after.indexOf("\"b\""), after.indexOf("\"a\"")) << after.toStdString();
    EXPECT_LT(after.indexOf("\"a\""), after.indexOf("\"c\"")) << after.toStdString();
    EXPECT_EQ(contentsOf(otherData).join(", "), otherBefore.join(", "));
    EXPECT_FALSE(QFileInfo::exists(second->ModulesFolder + "/shop.json"));
    EXPECT_TRUE(second->Status.isEmpty()) << second->Status;

    // Server 1 is selected again and stopped with the same button.
    click(list(), entry(1));
    ASSERT_EQ(window->SelectedServerNum(), 1);
    ASSERT_EQ(window->ServerStatusTx()->text(), QStringLiteral("Active"));
    click(window->StartButton(), {10, 10});
    ASSERT_TRUE(testenv::waitFor(
        [&] { return window->ServerStatusTx()->text() == QStringLiteral("Inactive"); }, 60000))
        << window->ServerStatusTx()->text();
    EXPECT_TRUE(first->Status.isEmpty());
    // The engine has ended with the stop; what it kept outside the data folder goes too.
    testenv::removeDatabaseHome(first->GetDataPath());
}
