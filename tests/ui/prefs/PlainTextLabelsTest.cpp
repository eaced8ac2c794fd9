// Server names, folders and records reach the windows' labels as they stand: markup in them is
// shown, never applied.
#include "PageFixture.h"

#include "ui/main/MainWindow.h"

using namespace pagetest;

namespace {

// Puts markup into a server's name, folder, backup status and backup record, then checks that the
// labels of the main and preferences windows hold it unchanged and as plain text.
class PlainTextLabelsTest : public PageTest {};

TEST_F(PlainTextLabelsTest, NamesFoldersAndRecordsShowLiterallyInEveryWindow) {
    // Holds an entity as well as tags, since rich text would turn &amp; into a bare ampersand.
    const QString name = QStringLiteral("Alpha &amp; <i>x</i>");
    const QString folder = testenv::documents() + QStringLiteral("/x<b>BOLD</b>y");
    ASSERT_TRUE(QDir().mkpath(folder));
    configure(1);
    server(1)->Name = name;
    server(1)->DataPath = folder;
    server(1)->FindFolders();
    open();
    connect(1, peer);
    server(1)->Status = QStringLiteral("active");
    server(1)->BackupStatus = QStringLiteral("<b>Backup</b> to <a href=\"x\">x</a>");
    window->SetSelectedServerNum(1);
    window->UpdateBackup();
    ui::ShowPreferences(1);
    PrefPanel* w = panel();
    ASSERT_NE(w, nullptr);

    choose("general");
    choose("backup");
    // Answers the request made by choosing the backup page, so it has to follow that choice.
    reply("%backup", backup({"weekly", "30", "/srv/x<b>BOLD</b>y", "0", "0;"}));

    struct Shown {
        QLabel* label;
        QString text;
    };
    const Shown shown[] = {
        {w->Headline(), "Preferences " + name + " (S001)"},
        {w->GeneralDataPathTx(), QDir::toNativeSeparators(folder)},
        {w->BackupTargetTx(), "/srv/x<b>BOLD</b>y"},
        {window->ServerNameLabel(), name},
        {window->BackupStatusTx(), "<b>Backup</b> to <a href=\"x\">x</a>"},
    };
    for (const Shown& s : shown) {
        EXPECT_EQ(s.label->text(), s.text) << s.label->objectName().toStdString();
        // text() returns the string as set even when it is drawn as rich text, so only the format
        // proves that markup is not applied.
        EXPECT_EQ(s.label->textFormat(), Qt::PlainText) << s.label->objectName().toStdString();
    }
}

} // namespace
