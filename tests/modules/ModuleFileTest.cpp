// Reading and saving module files in a real Modules folder.
#include "modules/DataModule.h"
#include "support/ScriptedPrompt.h"
#include "support/TestEnv.h"
#include "TreeShape.h"

#include <gtest/gtest.h>
#include <limits>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <unistd.h>

namespace {

// A failed save must show exactly this text, once. Tests compare the whole message list with it,
// so a second message fails them too.
const QString kFailed = QString::fromUtf8("Fehler beim Speichern des Moduls");

// Gives each test two server folders, A and B, on the real disk. The folder that the provider
// returns plays the selected server, and the scripted prompt stands in for the user: it records
// messages and answers the file chooser from a queue.
class ModuleFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // A fresh place per test, also when several tests share one process.
        ASSERT_TRUE(base.isValid());
        serverA = base.path() + "/A/Modules";
        serverB = base.path() + "/B/Modules";
        QDir().mkpath(serverA);
        QDir().mkpath(serverB);
        select(serverA);
    }
    // The provider belongs to DataModule and not to the fixture. Left set, it would go on naming a
    // folder that is deleted together with base.
    void TearDown() override { DataModule::SetModulesFolderProvider({}); }

    // The lambda holds its own copy of the folder, so it stays valid after the caller's string is
    // gone. Calling select again replaces the provider, which is how tests switch servers.
    void select(const QString& folder) {
        DataModule::SetModulesFolderProvider([folder] { return folder; });
    }
    // The file is closed when f goes out of scope, so the bytes are on disk before the caller goes
    // on. A failed assertion here leaves only this helper, not the test that called it.
    static void write(const QString& path, const QByteArray& bytes) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    // The marker keeps a file that cannot be opened apart from one that is merely empty.
    static QByteArray read(const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
    // Reads the module text through a file, answering the tree (or the error code).
    StackPtr load(const QByteArray& text, qint32* code = nullptr) {
        // Every call overwrites the same m.json in folder A, so A must be the selected folder when
        // load is used.
        write(serverA + "/m.json", text);
        qint32 error = 0;
        StackPtr tree = DataModule::ReadJSONModule("m.json", error);
        if (code) *code = error;
        return tree;
    }
    // Removes the indentation while keeping the member order, so that tests can compare content
    // without the saved layout.
    static QByteArray compact(const QByteArray& text) {
        return QByteArray::fromStdString(JSON::Node::parse(text.toStdString()).dump());
    }

    // QTemporaryDir replaces the X characters with a unique part and removes the folder with the
    // fixture.
    QTemporaryDir base{testenv::home() + "/modules-XXXXXX"};
    QString serverA, serverB;
    testenv::ScriptedPrompt prompt;
};

} // namespace

TEST_F(ModuleFiles, RoundTripTable) {
    struct Row {
        const char* file;
        const char* tree;
        const char* saved;
    };
    // Each row goes from file to tree to saved file. Names that differ only in case fall together:
    // Name and name keep the first spelling and the last value, and the text "2" is saved as the
    // number 2. Members with an empty name are dropped, null becomes an empty text, true becomes 1
    // and an array becomes its JSON text. 1e19 fits in 64 unsigned bits and is written in full
    // digits, while -1e19 is below the signed range and is written as a double.
    const Row rows[] = {
        {"{}", "", "{}"},
        {R"({"b":1,"a":2,"c":3})", "b=1|a=2|c=3", R"({"b":1,"a":2,"c":3})"},
        {R"({"a.b":"x"})", "a{b=x}", R"({"a":{"b":"x"}})"},
        {R"({"Name":"1","name":"2"})", "Name=2", R"({"Name":2})"},
        {R"({"":"x","k":"v","":{"q":"1"}})", "k=v", R"({"k":"v"})"},
        {R"({"t":true,"f":false,"n":null})", "t=1|f=0|n=", R"({"t":1,"f":0,"n":""})"},
        {R"({"id":"0042","flag":"true","no":"FALSE"})", "id=0042|flag=true|no=FALSE",
         R"({"id":"0042","flag":"true","no":false})"},
        {R"({"e":{},"g":{"h":{}}})", "e{}|g{h{}}", R"({"e":{},"g":{"h":{}}})"},
        {R"({"d":2.0,"x":1.5,"big":9007199254740993,"neg":-0.0,"small":0.001})",
         "d=2|x=1.5|big=9007199254740993|neg=0|small=0.001",
         R"({"d":2,"x":1.5,"big":9007199254740993,"neg":0,"small":0.001})"},
        {R"({"s":"Grüße 😀 \u00e9","t":"a\"b\\c\nd"})", "s=Grüße 😀 é|t=a\"b\\c\nd",
         R"({"s":"Grüße 😀 é","t":"a\"b\\c\nd"})"},
        {R"({"arr":[1,"a",{"b":null}]})", R"(arr=[1,"a",{"b":null}])", R"({"arr":"[1,\"a\",{\"b\":null}]"})"},
        {R"({"a.b":{"c":"1"},"a":{"d":"2"}})", "a{d=2}", R"({"a":{"d":2}})"},
        // Unsigned integers up to 2^64 - 1 stay exact; numbers beyond stay numbers (doubles),
        // never turn into texts.
        {R"({"u":18446744073709551615,"p":12345678901234567890,"q":9223372036854775808})",
         "u=18446744073709551615|p=12345678901234567890|q=9223372036854775808",
         R"({"u":18446744073709551615,"p":12345678901234567890,"q":9223372036854775808})"},
        {R"({"e":1e19,"m":-1e19,"f":1e20})",
         "e=10000000000000000000|m=-10000000000000000000|f=100000000000000000000",
         R"({"e":10000000000000000000,"m":-1e+19,"f":1e+20})"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.file);
        qint32 code = 0;
        const StackPtr tree = load(QByteArray(r.file), &code);
        ASSERT_NE(tree, nullptr);
        EXPECT_EQ(code, 0);
        // The tree is checked before the save, so a failing row shows whether reading or writing
        // changed the value.
        EXPECT_EQ(shape(tree), QString::fromUtf8(r.tree));
        ASSERT_TRUE(DataModule::SaveModule("m.json", tree));
        EXPECT_EQ(compact(read(serverA + "/m.json")), QByteArray(r.saved));
        // The node tree route gives the same tree as the streaming one.
        EXPECT_EQ(shape(DataModule::convertJSONtoStack(JSON::Node::parse(std::string(r.file)))), shape(tree));
    }
    // Neither reading nor a successful save may show the user a message, on any row.
    EXPECT_TRUE(prompt.messages.isEmpty());
}

TEST_F(ModuleFiles, SavedLayoutIsIndentedUtf8) {
    const StackPtr tree = Stack::create();
    tree->Set("minfo.name.de", QString::fromUtf8("Kunden ä"));
    tree->Set("minfo.version", "1.2.3");
    // A child without members must be written as an empty object, not left out.
    tree->AddStack("field", 0, Stack::create());
    tree->Set("count", "");
    ASSERT_TRUE(DataModule::SaveModule("layout.json", tree));
    // Compared as full text, not through compact, because the layout itself is checked: four
    // spaces per level, ä unescaped and no line break after the last brace.
    EXPECT_EQ(QString::fromUtf8(read(serverA + "/layout.json")),
              QString::fromUtf8(
                  "{\n    \"minfo\": {\n        \"name\": {\n            \"de\": \"Kunden ä\"\n        },\n"
                  "        \"version\": \"1.2.3\"\n    },\n    \"field\": {},\n    \"count\": \"\"\n}"));
    // A save replaces the whole file, and leaves no temporary file behind.
    write(serverA + "/layout.json", QByteArray(5000, ' '));
    ASSERT_TRUE(DataModule::SaveModule("layout.json", tree));
    // The 5000 spaces are longer than the new text. Writing over them without shortening the file
    // would leave spaces after the brace.
    EXPECT_TRUE(read(serverA + "/layout.json").endsWith("\n}"));
    EXPECT_EQ(QDir(serverA).entryList(QDir::Files), QStringList{"layout.json"});
}

TEST_F(ModuleFiles, WrittenTextEqualsTheLibraryLayout) {
    // Plain trees are written straight from the tree; the text must be the library's dump(4).
    const StackPtr tree = Stack::create();
    // The texts cover what a hand-written writer can get wrong: escapes, control characters,
    // numbers at the edges of 64 bits or of double precision, and spellings of false with the long
    // s, which matches s when letter case is ignored.
    const char* texts[] = {"plain",
                           "quote\" back\\ slash",
                           "ctl \x01\x1f\b\f\n\r\t del\x7f",
                           "Grüße 😀",
                           "false",
                           "FALSE",
                           "true",
                           "12",
                           "-0",
                           "12.50",
                           "0.1",
                           "-2.5",
                           "0042",
                           "1e5",
                           "123456789012345678901234567890",
                           "",
                           "3.14159265358979",
                           "-9223372036854775808",
                           "falſe",
                           "FALſE",
                           "1.0000000000000000001",
                           "9007199254740993.5",
                           "10000000000000000000",
                           "-10000000000000000000",
                           "123456789012345678901234567890.5",
                           "9223372036854775808"};
    int i = 0;
    for (const char* t : texts)
        tree->Set(QString("k%1").arg(i++), QString::fromUtf8(t));
    tree->Set("nested.deeper.leaf", "x");
    tree->AddStack("empty", 0, Stack::create());
    // Keys need the same escaping as values, so this one holds quotes and a letter outside ASCII.
    tree->Set(QString::fromUtf8("kéy \"q\""), "v");
    ASSERT_TRUE(DataModule::SaveModule("plain.json", tree));
    // Compared byte for byte. The tree turned into nodes and dumped by the library is the
    // reference for the direct writer, so a change in one route has to be made in the other.
    EXPECT_EQ(read(serverA + "/plain.json"), QByteArray::fromStdString(tree->GetJSON()->dump(4)));

    // Keys that the path setters must resolve (a dotted key, a repeated key) go through nodes.
    const StackPtr odd = Stack::create("a.1=1,x.1=2,A.1=3");
    // Renaming x puts a dot inside a single key of the tree. The save must split it, which gives
    // an object g holding h.
    odd->ChangeKey("x", 0, "g.h");
    ASSERT_TRUE(DataModule::SaveModule("odd.json", odd));
    // The tree keeps a and A as two entries and the file does too, because names in nodes compare
    // exactly. The renamed x keeps its place between them.
    EXPECT_EQ(compact(read(serverA + "/odd.json")), R"({"a":1,"g":{"h":2},"A":3})");
}

TEST_F(ModuleFiles, ReadErrorsTable) {
    QString deep;
    // 600 nested objects lie past the depth limit, and the 500 of the next text lie within it.
    // Both are well-formed JSON, so only their depth can decide the outcome.
    for (int i = 0; i < 600; ++i)
        deep += "{\"a\":";
    deep += "1" + QString(600, u'}');
    QString fine;
    for (int i = 0; i < 500; ++i)
        fine += "{\"a\":";
    fine += "1" + QString(500, u'}');
    struct Row {
        QByteArray text;
        qint32 code;
    };
    // Some texts are wrong in two ways, and the rows fix which error wins. 200000 open brackets
    // inside an object report the depth although they are never closed. The same brackets at the
    // root report that the root is not an object.
    const Row rows[] = {
        {"{", DataModule::ErrorCodes::ModuleReadInvalidJSON},
        {"{\"a\":\"\xff\xfe\"}", DataModule::ErrorCodes::ModuleReadInvalidJSON},
        {"{\"a\":1} trailing", DataModule::ErrorCodes::ModuleReadInvalidJSON},
        {"", DataModule::ErrorCodes::ModuleReadInvalidJSON},
        {"   ", DataModule::ErrorCodes::ModuleReadInvalidJSON},
        {"[]", DataModule::ErrorCodes::ModuleReadNotAnObject},
        {"\"text\"", DataModule::ErrorCodes::ModuleReadNotAnObject},
        {"null", DataModule::ErrorCodes::ModuleReadNotAnObject},
        {deep.toUtf8(), DataModule::ErrorCodes::ModuleReadTooDeep},
        {"{\"a\":" + QByteArray(200000, '['), DataModule::ErrorCodes::ModuleReadTooDeep},
        {QByteArray(200000, '['), DataModule::ErrorCodes::ModuleReadNotAnObject},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text.left(40).toStdString());
        qint32 code = 0;
        EXPECT_EQ(load(r.text, &code), nullptr);
        EXPECT_EQ(code, r.code);
        // Callers take 0 for success, so no failure may come back with it.
        EXPECT_GE(code, 1);
    }
    EXPECT_TRUE(testenv::debugLog().contains("JSON.Load.600"));
    qint32 code = 0;
    // The counterpart to the deep row: without it, a reader that refused all nesting would pass
    // the table.
    EXPECT_NE(load(fine.toUtf8(), &code), nullptr);
    EXPECT_EQ(code, 0);
    // A byte order mark is no error.
    EXPECT_EQ(shape(load("\xEF\xBB\xBF{\"a\":\"b\"}")), "a=b");
}

TEST_F(ModuleFiles, MissingFileOrFolderGives60200) {
    QDir().mkpath(serverA + "/folder.json");
    write(base.path() + "/A/outside.json", "{}");
    for (const char* name : {"none.json", "", "folder.json", "../outside.json", "..", "."}) {
        qint32 code = 0;
        EXPECT_EQ(DataModule::ReadJSONModule(name, code), nullptr) << name;
        EXPECT_EQ(code, 60200) << name;
    }
    // With m.json present in A, the failures below can come only from the selected folder: first
    // an empty path, then a folder that does not exist.
    write(serverA + "/m.json", "{}");
    for (const QString& folder : {QString(), base.path() + "/C/Modules"}) {
        select(folder);
        qint32 code = 0;
        EXPECT_EQ(DataModule::ReadJSONModule("m.json", code), nullptr);
        EXPECT_EQ(code, DataModule::ErrorCodes::ModuleReadFileNotFound);
    }
    // Without a provider there is no folder at all, which must give the same code as a missing
    // file.
    DataModule::SetModulesFolderProvider({});
    qint32 code = 0;
    EXPECT_EQ(DataModule::ReadJSONModule("m.json", code), nullptr);
    EXPECT_EQ(code, 60200);
}

TEST_F(ModuleFiles, UnreadableFileGivesAnErrorCode) {
    // The superuser may read a file whatever its permission bits say, so the expected failure
    // could not occur.
    if (geteuid() == 0) GTEST_SKIP() << "file permissions do not bind the superuser";
    write(serverA + "/locked.json", "{}");
    // Leaves the owner only the right to write. The file is found but cannot be opened, which has
    // a code of its own, apart from the one for a missing file.
    QFile::setPermissions(serverA + "/locked.json", QFileDevice::WriteOwner);
    qint32 code = 0;
    EXPECT_EQ(DataModule::ReadJSONModule("locked.json", code), nullptr);
    EXPECT_EQ(code, DataModule::ErrorCodes::ModuleReadCannotOpen);
}

TEST_F(ModuleFiles, SaveGoesBackToTheFolderTheModuleCameFrom) {
    write(serverA + "/shop.json", R"({"id":"A"})");
    write(serverB + "/shop.json", R"({"id":"B"})");
    qint32 code = 0;
    // Read while A is selected. The tree is tied to that folder from here on, whichever server is
    // selected later.
    const StackPtr tree = DataModule::ReadJSONModule("shop.json", code);
    ASSERT_NE(tree, nullptr);
    select(serverB); // the user picks another server while the editor is open
    tree->Set("id", "A2");
    ASSERT_TRUE(DataModule::SaveModule("shop.json", tree));
    EXPECT_EQ(compact(read(serverA + "/shop.json")), R"({"id":"A2"})");
    // The file of the same name in B must stay as it was, or switching servers would overwrite
    // another server's module.
    EXPECT_EQ(compact(read(serverB + "/shop.json")), R"({"id":"B"})");
    // A tree that was never read goes to the selected server's folder.
    ASSERT_TRUE(DataModule::SaveModule("new.json", Stack::create("k.1=v")));
    EXPECT_EQ(compact(read(serverB + "/new.json")), R"({"k":"v"})");
}

TEST_F(ModuleFiles, FileNamesTable) {
    struct Row {
        const char* name;
        const char* file;
    };
    // Only a last extension of vmod or vex, in any letter case, is replaced by json. a.vex.vmod
    // loses just its last part, old.vex.json already ends in json, and vexed has no extension to
    // replace.
    const Row rows[] = {{"x.vmod", "x.json"},
                        {"x.VEX", "x.json"},
                        {"old.vex.json", "old.vex.json"},
                        {"my.vmodule.json", "my.vmodule.json"},
                        {"x.json", "x.json"},
                        {"vexed", "vexed"},
                        {"a.vex.vmod", "a.vex.json"}};
    for (const Row& r : rows) {
        EXPECT_EQ(DataModule::ModuleFileName(r.name), r.file) << r.name;
        // SaveModule must apply the same naming by itself, so it gets the raw name and the file is
        // looked up under the mapped one.
        ASSERT_TRUE(DataModule::SaveModule(r.name, Stack::create("k.1=v"))) << r.name;
        EXPECT_TRUE(QFile::exists(serverA + "/" + r.file)) << r.name;
    }
}

TEST_F(ModuleFiles, SaveFailuresAreToldAndShown) {
    const StackPtr tree = Stack::create("k.1=v");
    write(base.path() + "/A/evil.json", "old");
    struct Case {
        const char* what;
        std::function<bool()> save;
    };
    // The first two cases select another folder inside the lambda, because the loop selects A
    // before it calls save.
    const Case cases[] = {
        {"no folder",
         [&] {
             select(QString());
             return DataModule::SaveModule("m.json", tree);
         }},
        {"folder gone",
         [&] {
             select(base.path() + "/gone");
             return DataModule::SaveModule("m.json", tree);
         }},
        {"name leaves the folder", [&] { return DataModule::SaveModule("../evil.json", tree); }},
        {"name is a folder",
         [&] {
             QDir().mkpath(serverA + "/dir.json");
             return DataModule::SaveModule("dir.json", tree);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Undoes the folder chosen by the case before. Otherwise a later case would fail for the
        // wrong reason.
        select(serverA);
        prompt.messages.clear();
        EXPECT_FALSE(c.save());
        EXPECT_EQ(prompt.messages, QStringList{kFailed});
    }
    // The refused name ../evil.json points at this file, which exists and could be overwritten.
    // Its old text shows that nothing was written outside the folder.
    EXPECT_EQ(read(base.path() + "/A/evil.json"), "old");

    // A tree too deep to write: nothing written, the old file stays.
    write(serverA + "/deep.json", R"({"old":1})");
    const StackPtr deep = Stack::create();
    StackPtr at = deep;
    // Each round hangs a new child under the last one. deep stays the root while at moves down,
    // which gives 600 levels below the root.
    for (int i = 0; i < 600; ++i) {
        const StackPtr next = Stack::create();
        at->AddStack("d", 0, next);
        at = next;
    }
    prompt.messages.clear();
    EXPECT_FALSE(DataModule::SaveModule("deep.json", deep));
    EXPECT_EQ(prompt.messages, QStringList{kFailed});
    // The depth has to be noticed before the existing file is replaced, so the old content must
    // still be there.
    EXPECT_EQ(read(serverA + "/deep.json"), R"({"old":1})");

    // Nothing to save is no failure.
    prompt.messages.clear();
    // A missing tree also answers false, but without a message. A false result alone therefore
    // does not mean that the user was told something.
    EXPECT_FALSE(DataModule::SaveModule("m.json", nullptr));
    EXPECT_FALSE(DataModule::SaveJSONModule("m.json", nullptr));
    EXPECT_TRUE(prompt.messages.isEmpty());
}

TEST_F(ModuleFiles, FailedWriteLeavesThePreviousFileWhole) {
    const QByteArray previous = R"({"keep":"me"})";
    write(serverA + "/big.json", previous);
    const StackPtr tree = Stack::create();
    // The values alone take 2000 times 25 bytes, about 50 KB, far more than the 4096 bytes allowed
    // below. The write is sure to start and then fail.
    for (int i = 0; i < 2000; ++i)
        tree->Set(QString("k%1").arg(i), "some text that takes room");
    // The file system refuses to write past 4 KB: the write fails part-way.
    bool written = true;
    {
        // The limit object lives only in this block, so the checks after it run outside its scope.
        testenv::FileSizeLimit limit(4096);
        ASSERT_TRUE(limit.active());
        written = DataModule::SaveModule("big.json", tree);
    }
    EXPECT_FALSE(written);
    EXPECT_EQ(prompt.messages, QStringList{kFailed});
    // The old content must be there byte for byte, and the listing after it shows that no
    // half-written file stays beside it.
    EXPECT_EQ(read(serverA + "/big.json"), previous);
    EXPECT_EQ(QDir(serverA).entryList(QDir::Files), QStringList{"big.json"});
}

TEST_F(ModuleFiles, SaveDialogForTheEmptyName) {
    const StackPtr tree = Stack::create("k.1=v");
    // An empty name opens the file chooser. No path is queued yet, so the prompt answers as if the
    // user had cancelled.
    EXPECT_FALSE(DataModule::SaveModule("", tree)); // cancelled
    // Cancelling answers false like a failure, but it must not show the failure message.
    EXPECT_TRUE(prompt.messages.isEmpty());
    EXPECT_EQ(prompt.chooserTitles.size(), 1);

    const QString target = base.path() + "/export.json";
    prompt.paths.enqueue(target);
    EXPECT_TRUE(DataModule::SaveModule("", tree));
    // The chosen path is used as it is, although it lies outside the selected Modules folder.
    EXPECT_EQ(compact(read(target)), R"({"k":"v"})");
}

TEST_F(ModuleFiles, IdsAndLargeIntegersSurviveSaveAndReload) {
    const StackPtr tree = Stack::create();
    // As a number this ID would come back as 42, so the leading zeros must keep it a text.
    tree->Set("minfo.id", "0042");
    tree->Set("n", "9007199254740993");
    tree->Set("neg", "-007");
    tree->Set("beta", "true");
    tree->Set("prot", "false");
    ASSERT_TRUE(DataModule::SaveModule("ids.json", tree));
    qint32 code = 0;
    const StackPtr back = DataModule::ReadJSONModule("ids.json", code);
    // The two flags part ways: "true" is saved as a text and comes back unchanged, while "false"
    // is saved as a boolean and comes back as 0.
    EXPECT_EQ(shape(back), "minfo{id=0042}|n=9007199254740993|neg=-007|beta=true|prot=0");
    EXPECT_TRUE(back->Accepts("beta"));
}

TEST_F(ModuleFiles, UnsignedIntegersAboveTheSignedRangeStayExactThroughReadAndSave) {
    // A double holds 53 significant bits, so 12345678901234567890 would change if any step on the
    // way passed through one. The copy inside g checks nested members as well.
    const QByteArray file =
        R"({"a": 12345678901234567890, "b": 18446744073709551615, "c": 9223372036854775808, "g": {"d": 12345678901234567890}})";
    const StackPtr tree = load(file);
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(shape(tree), "a=12345678901234567890|b=18446744073709551615|c=9223372036854775808|"
                           "g{d=12345678901234567890}");
    // Both writers: straight from the tree, and through JSON nodes.
    ASSERT_TRUE(DataModule::SaveModule("m.json", tree));
    const QByteArray saved = read(serverA + "/m.json");
    EXPECT_EQ(compact(saved), compact(file)) << saved.toStdString();
    const std::optional<JSON::Node> node = tree->GetJSON();
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(QByteArray::fromStdString(node->dump()), compact(file));
    // And again from the file it wrote: the same text.
    qint32 code = 0;
    const StackPtr back = DataModule::ReadJSONModule("m.json", code);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(shape(back), shape(tree));
    ASSERT_TRUE(DataModule::SaveModule("m.json", back));
    // Compared without compact: a second round through file and tree must not change a single
    // byte.
    EXPECT_EQ(read(serverA + "/m.json"), saved);
}

TEST_F(ModuleFiles, NumberTextsKeepTheirKindThroughEverySave) {
    // tree text -> value in the file -> text after reading it again
    struct Row {
        const char* text;
        const char* saved;
        const char* reread;
    };
    // A text with a fraction takes the precision of a double. Near 9007199254740993.5 doubles lie
    // two apart, so it is saved as 9007199254740994. Whole numbers stay exact up to
    // 18446744073709551615, and one more makes them texts in quotes. The long s spelling counts as
    // false, which reads back as 0.
    const Row rows[] = {
        {"1.0000000000000000001", "1", "1"},
        {"9007199254740993.5", "9007199254740994", "9007199254740994"},
        {"2.5", "2.5", "2.5"},
        {"10000000000000000000", "10000000000000000000", "10000000000000000000"},
        {"9223372036854775807", "9223372036854775807", "9223372036854775807"},
        {"9223372036854775808", "9223372036854775808", "9223372036854775808"},
        {"12345678901234567890", "12345678901234567890", "12345678901234567890"},
        {"18446744073709551615", "18446744073709551615", "18446744073709551615"},
        {"18446744073709551616", "\"18446744073709551616\"", "18446744073709551616"},
        {"123456789012345678901234567890", "\"123456789012345678901234567890\"", "123456789012345678901234567890"},
        {"123456789012345678901234567890.5", "\"123456789012345678901234567890.5\"",
         "123456789012345678901234567890.5"},
        {"falſe", "false", "0"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        const StackPtr tree = Stack::create();
        tree->Set("v", QString::fromUtf8(r.text));
        ASSERT_TRUE(DataModule::SaveModule("n.json", tree));
        const QByteArray first = read(serverA + "/n.json");
        EXPECT_EQ(compact(first), QByteArray("{\"v\":") + r.saved + "}");
        qint32 code = 0;
        const StackPtr back = DataModule::ReadJSONModule("n.json", code);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->Get("v"), QString::fromUtf8(r.reread));
        // A text that comes back as itself gives the same file at the next save.
        ASSERT_TRUE(DataModule::SaveModule("n.json", back));
        // The other rows are left out because their text has changed: falſe was saved as false but
        // reads back as 0, so the next save writes a number.
        if (QString::fromUtf8(r.reread) == QString::fromUtf8(r.text)) {
            EXPECT_EQ(read(serverA + "/n.json"), first);
        }
    }
    // The largest double read from a file stays that number through two saves.
    const StackPtr max = load(R"({"x":1.7976931348623157e+308})");
    ASSERT_NE(max, nullptr);
    ASSERT_TRUE(DataModule::SaveModule("m.json", max));
    const QByteArray once = read(serverA + "/m.json");
    EXPECT_EQ(compact(once), R"({"x":1.7976931348623157e+308})");
    qint32 code = 0;
    // If the read failed, SaveModule would get a null tree and answer false, so this one assertion
    // covers both steps.
    ASSERT_TRUE(DataModule::SaveModule("m.json", DataModule::ReadJSONModule("m.json", code)));
    EXPECT_EQ(read(serverA + "/m.json"), once);
}

TEST_F(ModuleFiles, NestingLimitIsOneForReadingAndSaving) {
    const int limit = JSON::MaxDepth;
    // objects(n): n nested objects below the root, the innermost holding inner.
    const auto nested = [](int n, const QByteArray& inner) {
        QByteArray t;
        for (int i = 0; i < n; ++i)
            t += "{\"a\":";
        // The root comes on top of the n objects: nested(2, x) gives {"a":{"a":{x}}}, which is
        // three levels.
        t += "{" + inner + "}";
        for (int i = 0; i < n; ++i)
            t += "}";
        return t;
    };
    struct Row {
        const char* what;
        QByteArray text;
        bool opens;
    };
    // nested(limit - 1) has exactly limit objects, counting the root. The name "b.c" with a plain
    // value adds one level, the object b. With {} as its value it adds two, b and c, so the text
    // must start one object shallower to fit.
    const Row rows[] = {
        {"at the limit", nested(limit - 1, "\"b\":1"), true},
        {"one past", nested(limit, "\"b\":1"), false},
        // A dotted name nests too: 511 objects plus "b.c" is one level past the limit.
        {"dotted name past", nested(limit - 1, "\"b.c\":1"), false},
        {"dotted name at", nested(limit - 2, "\"b.c\":1"), true},
        {"dotted object past", nested(limit - 2, "\"b.c\":{}"), false},
        {"dotted object at", nested(limit - 3, "\"b.c\":{}"), true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        qint32 code = 0;
        const StackPtr tree = load(r.text, &code);
        if (!r.opens) {
            EXPECT_EQ(tree, nullptr);
            EXPECT_EQ(code, DataModule::ErrorCodes::ModuleReadTooDeep);
            // A text that is refused leaves no tree to save, so the save and reload below are only
            // for the rows that open.
            continue;
        }
        ASSERT_NE(tree, nullptr);
        // Every file that opens can be saved, and every saved file opens again.
        ASSERT_TRUE(DataModule::SaveModule("m.json", tree));
        EXPECT_NE(load(read(serverA + "/m.json"), &code), nullptr);
    }
    // A tree one level deeper than a file may be is refused at saving, not written.
    StackPtr deepest = Stack::create();
    StackPtr top = deepest;
    // Starting at 1 adds limit - 1 children, which together with the root makes exactly limit
    // levels.
    for (int i = 1; i < limit; ++i) {
        const StackPtr child = Stack::create();
        top->AddStack("a", 0, child);
        top = child;
    }
    // A plain value adds no level, so this tree can still be saved. The dotted c.d below needs an
    // object c under the deepest one and goes one past the limit.
    top->Set("b", "1");
    ASSERT_TRUE(DataModule::SaveModule("deep.json", deepest));
    top->Set("c.d", "1");
    EXPECT_FALSE(DataModule::SaveModule("deeper.json", deepest));
    EXPECT_FALSE(QFile::exists(serverA + "/deeper.json"));
}

TEST_F(ModuleFiles, LongDottedNamesReadInLinearTime) {
    // Member names of many long segments: reading one walks the name once, not once per level,
    // so it costs about what the same tree written as nested objects costs.
    const QByteArray segment = "s" + QByteArray(60, 'x');
    // 500 levels stay below the depth limit, so both forms can be read. Each dotted name is about
    // 31000 bytes long, which makes repeated scanning of it show in the time.
    const int names = 100, levels = 500;
    QByteArray dotted = "{", nested = "{";
    for (int i = 0; i < names; ++i) {
        QByteArray name = QByteArray::number(i);
        QByteArray objects = "\"" + QByteArray::number(i) + "\":";
        for (int k = 1; k < levels; ++k) {
            name += "." + segment;
            // With levels at 3 the two forms would be "0.s.s":1 and "0":{"s":{"s":1}}, with s for
            // the long segment. The last segment carries the value, and levels - 1 braces close
            // the objects.
            objects += k + 1 < levels ? "{\"" + segment + "\":" : "{\"" + segment + "\":1";
        }
        dotted += (i ? "," : "") + ("\"" + name + "\":1");
        nested += (i ? "," : "") + objects + QByteArray(levels - 1, '}');
    }
    dotted += "}";
    nested += "}";
    const auto timed = [&](const QByteArray& text) {
        qint64 best = std::numeric_limits<qint64>::max();
        // The faster of two runs counts, so that one disturbance by other work on the machine does
        // not decide the result. Both forms go through load, so writing the file is part of both
        // times.
        for (int run = 0; run < 2; ++run) {
            QElapsedTimer timer;
            timer.start();
            qint32 code = 0;
            const StackPtr tree = load(text, &code);
            best = std::min(best, timer.elapsed());
            EXPECT_NE(tree, nullptr);
            if (tree) {
                // The leading number keeps the top-level names apart. Finding all 100 shows that
                // the whole text was read and not just a quick part of it.
                EXPECT_EQ(tree->UpperBound(), names);
            }
        }
        return best;
    };
    const qint64 asObjects = timed(nested);
    const qint64 asNames = timed(dotted);
    // A rescan of the name per level made the dotted form a hundred times slower.
    EXPECT_LT(asNames, 4 * asObjects + 100) << asNames << " ms against " << asObjects << " ms";
}

TEST_F(ModuleFiles, LoadAndConvertThroughNodes) {
    write(serverA + "/n.json", R"({"a":{"b":"x"},"t":true})");
    qint64 error = 0;
    // JSON::Load takes a full path and does not ask for the selected folder. It reports through
    // its own LoadNoFile and LoadNotAnObject values.
    const auto node = JSON::Load(serverA + "/n.json", error);
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(shape(DataModule::convertJSONtoStack(*node)), "a{b=x}|t=1");
    EXPECT_FALSE(JSON::Load(serverA + "/none.json", error).has_value());
    EXPECT_EQ(error, JSON::LoadNoFile);
    write(serverA + "/bad.json", "[1]");
    EXPECT_FALSE(JSON::Load(serverA + "/bad.json", error).has_value());
    EXPECT_EQ(error, JSON::LoadNotAnObject);
    // A tree needs named members, so an array at the root gives no tree at all.
    EXPECT_EQ(DataModule::convertJSONtoStack(JSON::Node::array()), nullptr);
}

TEST(ModuleClipboard, StartsEmptyAndCarriesATreeBetweenModules) {
    // Both clipboard fields are static and shared by the whole process. These checks hold only if
    // nothing has filled them earlier in the same run.
    EXPECT_EQ(DataModule::ClipboardDesignerKey, "");
    EXPECT_EQ(DataModule::ClipBoardDesigner, "");
    const StackPtr first = Stack::create();
    first->Set("field.name.caption", "Name");
    DataModule::ClipboardDesignerKey = "field.name";
    // Key and content travel separately: the key tells where the piece belongs, and the content is
    // the definition of the subtree found there.
    DataModule::ClipBoardDesigner = first->GetStack("field.name")->GetDef();
    const StackPtr second = Stack::create("field.5(x.1=1)");
    // The key field.name leads into the field that second already has, so name is added beside x
    // and does not replace it.
    second->AddStack(DataModule::ClipboardDesignerKey, 0, DataModule::ClipBoardDesigner);
    EXPECT_EQ(shape(second), "field{x=1|name{caption=Name}}");
    EXPECT_EQ(DataModule::ConvU("ä", true), "ä");
}
