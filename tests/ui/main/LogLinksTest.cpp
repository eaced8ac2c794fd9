// The log commands on a machine where nothing opens files (offscreen there is no desktop, and no
// file opener such as xdg-open on the PATH): the real platform call fails, and each command says
// so with the log's full path; a log that is not there yet says that instead.
#include "MainWindowFixture.h"

#include <QTemporaryDir>

#include <functional>

using namespace mwtest;

namespace {

// PATH names only an empty folder while it lives: no file opener can be found.
struct NoOpenerOnPath {
    QTemporaryDir empty;
    QByteArray before = qgetenv("PATH");
    NoOpenerOnPath() { qputenv("PATH", empty.path().toLocal8Bit()); }
    ~NoOpenerOnPath() { qputenv("PATH", before); }
};

} // namespace

TEST_F(MainWindowTest, ALogThatCannotBeOpenedSaysSoAndNamesItsFile) {
    configure(1);
    const QString logs = QDir(makeDataFolder("S001")).absolutePath() + "/Logs";
    VVuzevav::ReadConfigurations(true);
    open();
    NoOpenerOnPath noOpener;
    struct Case {
        const char* name;
        const char* file;
        std::function<void()> open;
    };
    const Case cases[] = {
        {"File > Server Log...", "Vantorel_Server_Log.txt",
         [&] { window->menuBar1()->choose("MenuFileServerLog"); }},
        {"Backup > Open Backup Log", "Vantorel_Backup_Log.txt",
         [&] { window->menuBar1()->choose("MenuBackupOpenLog"); }},
        {"the backup line", "Vantorel_Backup_Log.txt",
         [&] {
             press(window->BackupStatusTx(), {5, 5});
             release(window->BackupStatusTx(), {5, 5});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = logs + "/" + c.file;
        QFile::remove(path);
        prompt.messages.clear();
        c.open();
        ASSERT_EQ(prompt.messages.size(), 1);
        EXPECT_EQ(prompt.messages[0],
                  "This log file does not exist yet: nothing has been written to it.\n\n" + path);

        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.close();
        prompt.messages.clear();
        c.open();
        ASSERT_EQ(prompt.messages.size(), 1);
        EXPECT_EQ(prompt.messages[0],
                  "The log file could not be opened: this computer has no program set up to open it. Open it "
                  "with a text editor:\n\n" +
                      path);
    }
    // The next test in this process finds the logs folder as it was.
    for (const Case& c : cases)
        QFile::remove(logs + "/" + c.file);
}
