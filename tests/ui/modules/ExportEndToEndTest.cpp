// From a running server to a protected module: the real control program creates
// the server's Modules folder, an editor exports a module into it, and the
// exported file opens as protected.
#include "../dialogs/DialogTestKit.h"
#include "../main/MainWindowFixture.h"
#include "ui/modules/ModuleExportDialog.h"
#include "ui/modules/ModuleManager.h"

#include "support/DatabaseTemplate.h"

#include "app/Loc.h"
#include "server/ServerClass.h"

#include <QFileInfo>
#include <QPointer>

using namespace mwtest;

namespace {

ModuleExportDialog* openExportDialog() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<ModuleExportDialog*>(w); d && d->isVisible()) return d;
    return nullptr;
}

} // namespace

TEST_F(MainWindowTest, ExportIntoTheModulesFolderOfARunningServer) {
    const QString program = testenv::binDir() + "/Components/VControl/VControl.exe";
    if (!QFileInfo(program).isExecutable()) GTEST_SKIP() << "the control program is not built: " << program;
    BuilderModule::ComponentsFolder = testenv::binDir() + "/Components";
    configure(1);
    open();
    auto s = server(1);
    // 1. The server starts; its control program creates the Modules folder.
    click(window->StartButton(), {10, 10});
    ASSERT_TRUE(
        testenv::waitFor([&] { return window->ServerStatusTx()->text() == QStringLiteral("Active"); }, 90000))
        << window->ServerStatusTx()->text() << " / " << testenv::debugLog();
    s->FindFolders();
    const QString modules = s->ModulesFolder;
    ASSERT_TRUE(QFileInfo(modules).isDir()) << modules;

    // 2. A module of that folder, exported from its editor into the same folder.
    {
        QFile f(modules + "/shop.json");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(R"({"field": {"f1": {"name": "x"}}, "minfo": {"name": {"en": "Shop"}, "id": "sh1"}})");
    }
    QPointer<ModuleManager> editor = ui::ShowModuleEditor(modules, "shop.json");
    ASSERT_TRUE(editor);
    dialogtest::click(editor->ExportBut());
    QPointer<ModuleExportDialog> dialog = openExportDialog();
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->ModuleNameEdit()->text(), QStringLiteral("Shop"));
    dialog->DeveloperEdit()->setText("Dev");
    dialog->EmailEdit()->setText("dev@example.org");
    dialog->ProtectedCheck()->click();
    dialog->PasswordEdit()->setText("secret");
    prompt.paths.enqueue(modules + "/shop-export.json");
    dialogtest::click(dialog->ExportBut());
    ASSERT_TRUE(testenv::waitFor([&] { return dialog.isNull(); }, 3000));
    ASSERT_TRUE(QFileInfo::exists(modules + "/shop-export.json"));
    EXPECT_TRUE(editor->Modified);

    // 3. The exported file opens as a protected module: Copy and Export are
    // refused.
    QPointer<ModuleManager> exported = ui::ShowModuleEditor(modules, "shop-export.json");
    ASSERT_TRUE(exported);
    EXPECT_EQ(exported->ModuleNameTx()->text(), QStringLiteral("shop-export.json (gesch\u00fctzt)"));
    prompt.messages.clear();
    exported->ObjectList()->SetListIndex(0);
    dialogtest::click(exported->CopyBut());
    dialogtest::click(exported->ExportBut());
    EXPECT_EQ(prompt.messages,
              QStringList({Loc::ModuleManagerProtectedError(), Loc::ModuleManagerProtectedError()}));
    EXPECT_EQ(openExportDialog(), nullptr);

    editor->Modified = false;
    editor->close();
    exported->close();
    click(window->StartButton(), {10, 10});
    ASSERT_TRUE(testenv::waitFor(
        [&] { return window->ServerStatusTx()->text() == QStringLiteral("Inactive"); }, 60000));
    // The engine has ended with the stop; what it kept outside the data folder goes too.
    testenv::removeDatabaseHome(s->GetDataPath());
}
