// The add-server dialog, offscreen: real widgets, real events, the private registry file.
#include "ui/dialogs/AddServerDialog.h"
#include "DialogTestKit.h"
#include "support/ScriptedPrompt.h"
#include "support/TestEnv.h"
#include "ui/EntryPoints.h"

#include "app/Loc.h"
#include "platform/Registry.h"
#include "server/ServerClass.h"
#include "server/VVuzevav.h"
#include "server/WindowHooks.h"
#include "widgets/Widgets.h"

#include <gtest/gtest.h>
#include <QPointer>
#include <QQueue>
#include <QRandomGenerator>

using namespace dialogtest;
using platform::Registry;

namespace {

const QString Configurations = VVuzevav::ConfigurationsKey;
// For "AB2C" this gives the Configurations key, a backslash and AB2C, the key holding that
// server's values.
QString keyOf(const QString& id) {
    return Configurations + QLatin1Char('\\') + id;
}

// Starts each test with no stored or loaded server and makes the dialog draw its IDs from the
// fixture. The prompt member is built before SetUp and destroyed after TearDown, so it is in place
// for the whole test.
class AddServerDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (Registry::keyExists(Configurations)) Registry::deleteKey(Configurations);
        // Reloads once the key is gone, so that the server list in memory is empty too.
        VVuzevav::ReadConfigurations(true);
        savedSource_ = AddServerDialog::UIDSource();
        // The lambda captures the fixture, so TearDown has to put the saved source back; a later
        // draw would otherwise go through a dangling pointer.
        AddServerDialog::UIDSource() = [this] {
            ++draws;
            if (!ids.isEmpty()) return ids.dequeue();
            // I, O, 0 and 1 are left out, which gives 24 letters and 8 digits and matches the
            // bound of 32 below.
            static const QString alphabet = QStringLiteral("ABCDEFGHJKLMNPQRSTUVWXYZ23456789");
            QString id;
            for (int i = 0; i < 4; ++i)
                id += alphabet.at(QRandomGenerator::global()->bounded(32));
            return id;
        };
    }
    void TearDown() override {
        // The pointer is null when the dialog has already destroyed itself, and deleting null does
        // nothing.
        delete dialog;
        AddServerDialog::UIDSource() = savedSource_;
    }

    // Replaces the tracked pointer, so an earlier dialog must be gone first, or TearDown can no
    // longer delete it.
    AddServerDialog* open() {
        dialog = new AddServerDialog();
        dialog->show();
        return dialog;
    }
    // Types the name and presses Add, as the user would.
    void add(const QString& name) {
        dialog->NameEdit()->setText(name);
        click(dialog->GeneralSaveButton());
    }
    // Waits for the dialog to be destroyed, not just hidden; false after two seconds means it
    // stayed.
    bool closed() {
        return testenv::waitFor([&] { return dialog.isNull(); }, 2000);
    }
    // Finds a dialog that the test did not create itself, such as the one the main window opens.
    // Hidden ones are skipped, and null means none is showing.
    static AddServerDialog* openDialog() {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* d = qobject_cast<AddServerDialog*>(w); d && d->isVisible()) return d;
        return nullptr;
    }

    testenv::ScriptedPrompt prompt;
    QQueue<QString> ids; // the IDs the application would draw, in order
    // Counts random draws as well as queued ones, so a test can show that no ID was asked for.
    int draws = 0;
    QPointer<AddServerDialog> dialog;

private:
    std::function<QString()> savedSource_;
};

} // namespace

TEST_F(AddServerDialogTest, FirstStartOpensTheDialogWhichAddsSelectsAndCloses) {
    // With no configuration, the main window opens the dialog over itself.
    QWidget* main = ui::MainWindowWidget();
    ASSERT_NE(main, nullptr);
    dialog = openDialog();
    ASSERT_FALSE(dialog.isNull());
    EXPECT_EQ(dialog->parentWidget(), main);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(dialog->isModal());
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Add server"));
    EXPECT_NE(dialog->menuBar1(), nullptr);
    // The sum is cut to an integer only at the end, so a half pixel from an odd width is dropped
    // there.
    EXPECT_EQ(dialog->x(), int(main->x() + main->width() * 0.5 - 170));
    EXPECT_EQ(dialog->y(), main->y() + 100);

    // The ID is drawn when Add is pressed, so queueing it with the dialog already open is early
    // enough.
    ids << QStringLiteral("AB2C");
    add(QStringLiteral("Alpha"));

    ASSERT_TRUE(closed());
    EXPECT_TRUE(prompt.messages.isEmpty()) << prompt.messages.join('|').toStdString();
    const QString key = keyOf(QStringLiteral("AB2C"));
    // The value with the empty name is the key's default value and holds the ID itself.
    EXPECT_EQ(Registry::valueNames(key), (QStringList{"", "Name", "BasePort", "DataPath"}));
    EXPECT_EQ(Registry::value(key, ""), QVariant(QStringLiteral("AB2C")));
    EXPECT_EQ(Registry::value(key, "Name"), QVariant(QStringLiteral("Alpha")));
    const QVariant port = Registry::value(key, "BasePort");
    EXPECT_EQ(port.typeId(), QMetaType::LongLong);
    EXPECT_EQ(port.toLongLong(), 36000);
    // No folder chosen: the record leaves the folder to its reader, whatever the label showed.
    EXPECT_EQ(Registry::value(key, "DataPath"), QVariant(QString()));

    // Servers are numbered from 1, so an upper bound of 1 means one server and 0 means none.
    ASSERT_EQ(VVuzevav::Server.upperBound(), 1);
    EXPECT_EQ(VVuzevav::Server.at(1)->ID, QStringLiteral("AB2C"));
    EXPECT_EQ(VVuzevav::Server.at(1)->Name, QStringLiteral("Alpha"));
    ASSERT_NE(VVuzevav::MainWindow(), nullptr);
    EXPECT_EQ(VVuzevav::MainWindow()->SelectedServerNum(), 1);
}

TEST_F(AddServerDialogTest, EachNewServerGetsTheNextPortAndANameIsTakenAsTyped) {
    ids << QStringLiteral("AAAA") << QStringLiteral("BBBB") << QStringLiteral("CCCC");
    // Only a truly empty name is refused: three spaces are stored as they are, and the blanks
    // around Gamma are not trimmed.
    const QString names[] = {QStringLiteral("Alpha"), QStringLiteral("   "), QStringLiteral(" Gamma ")};
    for (const QString& name : names) {
        open();
        add(name);
        ASSERT_TRUE(closed()) << name.toStdString();
    }
    // With no port in use the first server gets 36000; each later one gets the highest port plus
    // 500.
    EXPECT_EQ(Registry::value(keyOf("AAAA"), "BasePort").toLongLong(), 36000);
    EXPECT_EQ(Registry::value(keyOf("BBBB"), "BasePort").toLongLong(), 36500);
    EXPECT_EQ(Registry::value(keyOf("CCCC"), "BasePort").toLongLong(), 37000);
    EXPECT_EQ(Registry::text(keyOf("BBBB"), "Name"), QStringLiteral("   "));
    EXPECT_EQ(Registry::text(keyOf("CCCC"), "Name"), QStringLiteral(" Gamma "));
    EXPECT_EQ(VVuzevav::Server.upperBound(), 3);
    EXPECT_TRUE(prompt.messages.isEmpty());
}

TEST_F(AddServerDialogTest, EmptyNameAsksForOneAndWritesNothing) {
    open();
    add(QString());
    EXPECT_EQ(prompt.messages, QStringList{QStringLiteral("Please enter a server name.")});
    EXPECT_FALSE(dialog.isNull());
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(Registry::subKeys(Configurations).isEmpty());
    // No draw was made, so the name is checked before an ID is looked for.
    EXPECT_EQ(draws, 0);

    // The dialog stays usable: a name given now is added.
    add(QStringLiteral("Alpha"));
    EXPECT_TRUE(closed());
    EXPECT_EQ(Registry::subKeys(Configurations).size(), 1);
}

TEST_F(AddServerDialogTest, CancelCloseBoxReturnAndEscapeWriteNothing) {
    Tree folder;
    prompt.paths << folder.path();
    open();
    click(dialog->SelectFolderButton());
    dialog->NameEdit()->setText(QStringLiteral("Alpha"));
    // Neither key has a role in this dialog.
    key(dialog->NameEdit(), Qt::Key_Return);
    key(dialog->NameEdit(), Qt::Key_Enter);
    key(dialog->NameEdit(), Qt::Key_Escape);
    // A plain QDialog closes on Escape, so sending the key to the dialog itself checks that this
    // default does not apply here.
    key(dialog, Qt::Key_Escape);
    QCoreApplication::processEvents();
    ASSERT_FALSE(dialog.isNull());
    EXPECT_TRUE(dialog->isVisible());

    click(dialog->GeneralCancelButton());
    EXPECT_TRUE(closed());

    open();
    dialog->NameEdit()->setText(QStringLiteral("Beta"));
    dialog->close(); // the close box
    EXPECT_TRUE(closed());

    // A Configurations key without subkeys is accepted as well as a missing one; what counts is
    // that no server was written.
    EXPECT_FALSE(Registry::keyExists(Configurations) && !Registry::subKeys(Configurations).isEmpty());
    EXPECT_EQ(VVuzevav::Server.upperBound(), 0);
}

TEST_F(AddServerDialogTest, DataFolderChoiceFeedsTheRecord) {
    // The notice names the initial account from its settings.
    Registry::setValue(Loc::SettingsKey, Loc::InitialAccountUserSetting, QStringLiteral("kermit"));
    Registry::setValue(Loc::SettingsKey, Loc::InitialAccountPasswordSetting, QStringLiteral("frog99"));
    // The trees cover the outcomes of a choice: a folder containing Database is taken silently,
    // one with Database/Modules is refused and the earlier choice kept, one without Database is
    // taken with a notice naming the initial account, and a picked Database folder is replaced by
    // its parent.
    Tree first({"Database/"});
    Tree refused({"Database/Modules/"});
    Tree second({"notes.txt"});
    Tree third({"Data/Database/"}); // picked as ".../Data/Database", taken as ".../Data"

    open();
    const QString shownAtOpen = dialog->DataPathTx()->text();
    EXPECT_EQ(shownAtOpen, QDir::toNativeSeparators(testenv::documents() + "/Vantorel/Data"));
    // The label shows a default folder while NewDataPath stays empty; the label alone therefore
    // does not tell whether the user has chosen a folder.
    EXPECT_TRUE(dialog->NewDataPath.isEmpty());

    prompt.paths << first.path();
    click(dialog->SelectFolderButton());
    EXPECT_EQ(dialog->NewDataPath, first.path());
    EXPECT_EQ(dialog->DataPathTx()->text(), first.path());
    EXPECT_TRUE(prompt.messages.isEmpty());

    prompt.paths << refused.path();
    click(dialog->SelectFolderButton());
    EXPECT_EQ(prompt.messages, QStringList{Loc::AddServerDialogModulesFolderError()});
    EXPECT_EQ(dialog->NewDataPath, first.path());
    EXPECT_EQ(dialog->DataPathTx()->text(), first.path());

    // The path queue is empty, so the chooser returns an empty string, which must leave the
    // earlier choice alone.
    click(dialog->SelectFolderButton()); // cancelled chooser
    EXPECT_EQ(dialog->NewDataPath, first.path());

    prompt.messages.clear();
    prompt.paths << second.path();
    click(dialog->SelectFolderButton());
    ASSERT_EQ(prompt.messages.size(), 1);
    EXPECT_EQ(prompt.messages[0], Loc::AddServerDialogConfirm());
    EXPECT_TRUE(prompt.messages[0].contains(QStringLiteral("\"kermit\"")))
        << prompt.messages[0].toStdString();
    EXPECT_TRUE(prompt.messages[0].contains(QStringLiteral("\"frog99\"")))
        << prompt.messages[0].toStdString();
    EXPECT_EQ(dialog->NewDataPath, second.path());

    prompt.messages.clear();
    prompt.paths << third.path("Data/Database");
    click(dialog->SelectFolderButton());
    EXPECT_TRUE(prompt.messages.isEmpty());
    EXPECT_EQ(dialog->DataPathTx()->text(), third.path("Data"));

    ids << QStringLiteral("DATA");
    add(QStringLiteral("With folder"));
    ASSERT_TRUE(closed());
    EXPECT_EQ(Registry::text(keyOf("DATA"), "DataPath"), third.path("Data"));
}

TEST_F(AddServerDialogTest, LinkLabelUnderlinesOnHoverAndOpensOnlyAnExistingFolder) {
    OpenRecorder recorder;
    Tree chosen;
    open();
    MediumStatic* link = dialog->DataPathTx();

    enter(link);
    EXPECT_TRUE(link->font().underline());
    leave(link);
    EXPECT_FALSE(link->font().underline());

    // At open the label shows the base folder's "Data" folder, which does not exist yet.
    press(link);
    release(link);
    EXPECT_TRUE(recorder.opened.isEmpty());

    prompt.paths << chosen.path();
    click(dialog->SelectFolderButton());
    press(link);
    EXPECT_TRUE(recorder.opened.isEmpty()); // it acts on the release
    release(link, QPoint(-5, -5));          // wherever the pointer then is
    EXPECT_EQ(recorder.folders(), QStringList{chosen.path()});

    recorder.opened.clear();
    // An empty label has no folder to open, so a full click must do nothing.
    link->setText(QString());
    click(link);
    EXPECT_TRUE(recorder.opened.isEmpty());
}

TEST_F(AddServerDialogTest, OpensCentredOverItsParent) {
    // The expected x is the parent's x plus half its width minus 170, cut toward zero: -1000 +
    // 230.5 - 170 is -939.5 and gives -939, and 170.5 - 170 gives 0. The expected y is the
    // parent's y plus 100.
    const struct {
        QRect parent;
        QPoint expected;
    } cases[] = {
        {{100, 50, 800, 400}, {100 + 400 - 170, 150}},
        {{-1000, 20, 461, 300}, {-939, 120}}, // -769.5 style halves truncate toward zero
        {{0, 0, 341, 300}, {0, 100}},
    };
    for (const auto& c : cases) {
        QWidget parent;
        parent.setGeometry(c.parent);
        parent.move(c.parent.topLeft());
        auto* d = new AddServerDialog(&parent);
        EXPECT_EQ(d->pos(), c.expected) << c.parent.x();
        EXPECT_EQ(d->StaticText112_WordID(), QStringLiteral("dial.regi.head"));
        delete d;
    }
}

TEST(AddServerDialogRules, PortFollowsTheHighestAndFallsBackInsideTheAcceptedRange) {
    QList<qint64> everyMultiple;
    for (qint64 p = 10000; p <= 44000; p += 500)
        everyMultiple << p;
    // The first choice is the highest port plus 500, but not below 36500 once a port is in use, so
    // 30000 gives 36500. 43500 still gives 44000, the last accepted value. Beyond that the search
    // restarts at 10000 in steps of 500 and skips a candidate whose four ports overlap a used
    // group: 9997 reaches 10000 and blocks it, 9996 ends at 9999 and does not. With all 69
    // candidates in use the answer is 0.
    const struct {
        QList<qint64> inUse;
        qint64 expected;
    } cases[] = {
        {{}, 36000},
        {{36000}, 36500},
        {{36000, 37000}, 37500},
        {{37000, 36000}, 37500},
        {{30000}, 36500},
        {{12345}, 36500},
        {{43500}, 44000},
        {{43600}, 10000}, // 44100 would be refused by the General page
        {{44000, 10000}, 10500},
        {{44000, 10000, 10500}, 11000},
        {{44000, 10003}, 10500}, // 10000..10003 overlaps 10003..10006
        {{44000, 10004}, 10000},
        {{44000, 9997}, 10500},
        {{44000, 9996}, 10000},
        {everyMultiple, 0},
    };
    for (const auto& c : cases) {
        QStringList shown;
        for (qint64 p : c.inUse)
            shown << QString::number(p);
        EXPECT_EQ(AddServerDialog::FreePortFor(c.inUse), c.expected) << shown.join(',').toStdString();
    }
}

TEST(AddServerDialogRules, IdDrawsSkipTakenIdsIgnoringCaseAndStop) {
    const QSet<QString> taken = {QStringLiteral("AB2C"), QStringLiteral("ZZ99")};
    const struct {
        QStringList draws;
        QString expected;
        int drawsUsed;
    } cases[] = {
        {{"QQQQ"}, "QQQQ", 1},
        {{"ab2c", "AB2C", "zZ99", "K7K7"}, "K7K7", 4},
        {{"AB2C", ""}, "", 2}, // a failed draw ends the search
        {{""}, "", 1},
    };
    for (const auto& c : cases) {
        int used = 0;
        // Past the end of the script the source keeps counting and returns a taken ID, so a search
        // that draws too often fails the count check instead of reading outside the list.
        const QString got = AddServerDialog::FreeUIDFrom(
            [&] { return used < c.draws.size() ? c.draws[used++] : (++used, QStringLiteral("AB2C")); },
            taken);
        EXPECT_EQ(got, c.expected) << c.draws.join(',').toStdString();
        EXPECT_EQ(used, c.drawsUsed) << c.draws.join(',').toStdString();
    }
    // A source that only gives taken IDs is asked a bounded number of times.
    int used = 0;
    EXPECT_EQ(AddServerDialog::FreeUIDFrom([&] { return ++used, QStringLiteral("ab2c"); }, taken), QString());
    // The search must use up its whole allowance before giving up with an empty ID.
    EXPECT_EQ(used, AddServerDialog::MaxUIDDraws);
}

TEST_F(AddServerDialogTest, IdsInTheRegistryAreTakenEvenWhenNotLoaded) {
    // A configuration written behind the loaded list's back, in lower case.
    Registry::setValue(keyOf("qq77"), "", QStringLiteral("qq77"));
    EXPECT_FALSE(AddServerDialog::CheckFreeUID(QStringLiteral("QQ77")));
    // An empty ID is never free, since it does not name a key of its own below Configurations.
    EXPECT_FALSE(AddServerDialog::CheckFreeUID(QString()));
    EXPECT_TRUE(AddServerDialog::CheckFreeUID(QStringLiteral("QQ78")));

    // The first two differ from the stored "qq77" only in case and must be skipped, so the third
    // draw is the one used.
    ids << QStringLiteral("QQ77") << QStringLiteral("qQ77") << QStringLiteral("NEW1");
    open();
    add(QStringLiteral("Alpha"));
    ASSERT_TRUE(closed());
    EXPECT_EQ(draws, 3);
    EXPECT_TRUE(Registry::keyExists(keyOf("NEW1")));
    EXPECT_EQ(Registry::text(keyOf("qq77"), "Name"), QString()); // untouched
}

TEST_F(AddServerDialogTest, NoFreeIdOrPortWritesNothingAndKeepsTheDialogOpen) {
    // The ID source fails: nothing may land on the Configurations key itself.
    AddServerDialog::UIDSource() = [] { return QString(); };
    open();
    add(QStringLiteral("Alpha"));
    EXPECT_EQ(prompt.messages, QStringList{Loc::AddServerDialogWriteError()});
    ASSERT_FALSE(dialog.isNull());
    EXPECT_TRUE(Registry::valueNames(Configurations).isEmpty());
    EXPECT_TRUE(Registry::subKeys(Configurations).isEmpty());
    EXPECT_TRUE(testenv::debugLog().contains(QStringLiteral("AddServerDialog.Save")));
    // This dialog stayed open after the failure, and open() below would overwrite the only pointer
    // to it.
    delete dialog;

    // Every base port of the accepted range is in use.
    AddServerDialog::UIDSource() = [n = 0]() mutable {
        // Gives P000, P001 and so on, none of them taken, so that only the missing port can stop
        // the save.
        return QStringLiteral("P%1").arg(n++, 3, 10, QLatin1Char('0'));
    };
    for (qint64 p = 10000; p <= 44000; p += 500) {
        // The IDs run from X20 for port 10000 to X88 for port 44000, which makes 69 servers.
        const QString id = QStringLiteral("X%1").arg(p / 500);
        Registry::setValue(keyOf(id), "", id);
        Registry::setValue(keyOf(id), "Name", id);
        Registry::setValue(keyOf(id), "BasePort", p);
    }
    VVuzevav::ReadConfigurations(true);
    ASSERT_EQ(VVuzevav::Server.upperBound(), 69);
    prompt.messages.clear();
    open();
    add(QStringLiteral("One too many"));
    EXPECT_EQ(prompt.messages, QStringList{AddServerDialog::NoFreePortMessage()});
    EXPECT_FALSE(dialog.isNull());
    EXPECT_EQ(Registry::subKeys(Configurations).size(), 69);
}

TEST_F(AddServerDialogTest, WriteRefusedPartWayLeavesNoHalfServer) {
    // Measure the file with a written key and its default value, then let the file grow only a
    // little past that: the long name no longer fits, so the registry refuses the "Name" step.
    const QString probe = keyOf("SIZE");
    Registry::setValue(probe, "", QStringLiteral("SIZE"));
    // Measured while the probe key exists, so the size already has room for a four-letter ID key
    // with its default value.
    const qint64 sizeWithKey = QFileInfo(Registry::filePath()).size();
    Registry::deleteKey(probe);

    {
        // The extra 256 bytes let the first step through but cannot hold a name of 40000
        // characters. The limit applies to every file this process writes, so the block ends
        // before the retry below needs normal writes.
        testenv::FileSizeLimit limit(sizeWithKey + 256);
        ASSERT_TRUE(limit.active());
        ids << QStringLiteral("HALF");
        open();
        // Longer than the file's write buffer, so the refusal comes from the write itself.
        add(QString(40000, QLatin1Char('n')));
    }
    EXPECT_EQ(prompt.messages, QStringList{Loc::AddServerDialogWriteError()});
    // The key was begun before the name was refused, so its absence shows that the failed save
    // removed what it had written.
    EXPECT_FALSE(Registry::keyExists(keyOf("HALF")));
    EXPECT_TRUE(Registry::subKeys(Configurations).isEmpty());
    EXPECT_EQ(VVuzevav::Server.upperBound(), 0);
    ASSERT_FALSE(dialog.isNull());
    EXPECT_TRUE(dialog->isVisible());

    // Once the registry takes writes again, the same dialog adds the server.
    ids << QStringLiteral("FULL");
    add(QStringLiteral("Alpha"));
    ASSERT_TRUE(closed());
    // A complete record has four values: the default one, Name, BasePort and DataPath.
    EXPECT_EQ(Registry::valueNames(keyOf("FULL")).size(), 4);
}

TEST_F(AddServerDialogTest, DamagedRegistryShowsTheWriteErrorAndKeepsTheDialogOpen) {
    // The private home starts with only an empty .config folder, and QFile does not create missing
    // parent folders.
    QDir().mkpath(QFileInfo(testenv::registryFile()).absolutePath());
    {
        // The inner scope closes the file, so the damaged text is on disk before the dialog reads
        // it.
        QFile f(testenv::registryFile());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("{ not json");
    }
    open();
    add(QStringLiteral("Alpha"));
    EXPECT_EQ(prompt.messages, QStringList{Loc::AddServerDialogWriteError()});
    ASSERT_FALSE(dialog.isNull());
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->NameEdit()->text(), QStringLiteral("Alpha")); // nothing typed is lost
    EXPECT_TRUE(testenv::debugLog().contains(QStringLiteral("AddServerDialog.Save")));
    QFile f(testenv::registryFile());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // The bytes must be unchanged: a failed save may not replace an unreadable registry with a new
    // one, which would lose whatever could still be recovered from it.
    EXPECT_EQ(f.readAll(), QByteArray("{ not json")); // left as it was
}
