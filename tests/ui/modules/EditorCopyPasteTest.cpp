// Copy and Paste in the module editor as a user does them, then Save: the file holds the module
// with the pasted item exactly as it was copied, whatever its keys and texts.
#include "ModuleEditorKit.h"

#include "modules/JSON.h"

namespace {

using namespace modtest;

JSON::Node parsed(const QByteArray& text) {
    return JSON::Node::parse(text.toStdString());
}

// The repro module: a field key with " (" and an empty text standing last in its item.
const QByteArray Prices =
    R"j({"field": {"Preis (EUR)": {"name": "Preis", "hint": ""}, "Menge": {"name": "Menge"}}})j";

} // namespace

TEST_F(EditorTest, CopyPasteReplaceAndSaveKeepAFieldWhoseKeyTheDefinitionTextCannotCarry) {
    write("m.json", Prices);
    QPointer<ModuleManager> m = open("m.json");
    clickRow(m, "field");
    press(m->CopyBut());
    ASSERT_EQ(DataModule::ClipboardDesignerKey, QStringLiteral("field"));
    // The definition text of the group ends in "," (its last text is empty), which the tree
    // that travels beside it writes too.
    EXPECT_TRUE(DataModule::ClipBoardDesigner.contains(QStringLiteral("=Preis,)")))
        << DataModule::ClipBoardDesigner.toStdString();
    prompt.answers.enqueue(platform::Answer::Action); // "genl.repl"
    press(m->PasteBut());
    ASSERT_EQ(prompt.questions.size(), 1);
    EXPECT_EQ(prompt.questions.first().actionCaption, QStringLiteral("genl.repl"));
    EXPECT_TRUE(m->Modified);
    expand(m, "field");
    EXPECT_EQ(paths(m), QStringList({"field", "field.Preis (EUR)", "field.Menge"}));
    press(m->SaveBut());
    ASSERT_TRUE(gone(m));
    EXPECT_TRUE(prompt.messages.isEmpty()) << prompt.messages.join("|");
    // The item replaced itself by its copy: the file is the module as it was.
    EXPECT_EQ(parsed(read("m.json")), parsed(Prices)) << read("m.json").toStdString();
}

TEST_F(EditorTest, PastedItemEqualsTheCopiedOneInAnotherModuleAndAfterTheSourceChanges) {
    // Keys with "(", "=", ")" and ",", empty texts anywhere, an empty group, numbers that the
    // file types: the saved target is its module plus the copied item.
    const QByteArray from =
        R"j({"field": {"Preis (EUR)": {"name": "Preis", "hint": "", "a=b": )j"
        R"j({"c(d)": "x,y", "e": ""}, "none": {}, "t": "true", "n": 12}, "z": {"q": ""}}})j";
    write("from.json", from);
    write("to.json", R"j({"list": {"k": "v"}, "field": {"Menge": {"name": "Menge"}}})j");
    QPointer<ModuleManager> source = open("from.json");
    QPointer<ModuleManager> target = open("to.json");
    expand(source, "field");
    clickRow(source, "field.Preis (EUR)");
    press(source->CopyBut());
    ASSERT_EQ(DataModule::ClipboardDesignerKey, QStringLiteral("field.Preis (EUR)"));
    // Changing the source after the copy changes nothing that is pasted.
    clickRow(source, "field.Preis (EUR)");
    press(source->DeleteBut());
    press(target->PasteBut());
    EXPECT_TRUE(prompt.questions.isEmpty());
    press(target->SaveBut());
    ASSERT_TRUE(gone(target));
    const QByteArray expected =
        R"j({"list": {"k": "v"}, "field": {"Menge": {"name": "Menge"}, )j"
        R"j("Preis (EUR)": {"name": "Preis", "hint": "", "a=b": {"c(d)": "x,y", "e": ""}, )j"
        R"j("none": {}, "t": "true", "n": 12}}})j";
    EXPECT_EQ(parsed(read("to.json")), parsed(expected)) << read("to.json").toStdString();

    // Pasted again into that module, replacing the first paste: still one equal item.
    QPointer<ModuleManager> again = open("to.json");
    prompt.answers.enqueue(platform::Answer::Action);
    press(again->PasteBut());
    press(again->SaveBut());
    ASSERT_TRUE(gone(again));
    EXPECT_EQ(parsed(read("to.json")), parsed(expected)) << read("to.json").toStdString();
}

TEST_F(EditorTest, ADefinitionNotWrittenByACopyIsPastedAsText) {
    write("m.json", R"j({"field": {"a": {"name": "A"}}})j");
    QPointer<ModuleManager> m = open("m.json");
    expand(m, "field");
    clickRow(m, "field.a");
    press(m->CopyBut());
    // Another definition under the same path: the copied tree is not the item it describes.
    DataModule::ClipBoardDesigner = QStringLiteral("name.5=Other,x.1=1");
    prompt.answers.enqueue(platform::Answer::Action);
    press(m->PasteBut());
    EXPECT_EQ(m->mStack->Get("field.a.name"), QStringLiteral("Other"));
    EXPECT_EQ(m->mStack->Get("field.a.x"), QStringLiteral("1"));
}

// An item whose texts are all empty writes an empty definition text; it still pastes, as itself,
// into another module and over itself.
TEST_F(EditorTest, AnItemWithOnlyEmptyTextsPastesLikeAnyOther) {
    struct Case {
        const char* name;
        const char* path;   // the row copied
        QByteArray item;    // its value
        const char* inside; // the group it is found in ("" = top level)
    };
    const Case cases[] = {
        {"one empty text", "field.e", R"({"hint": ""})", "field"},
        {"nothing at all", "field.e", "{}", "field"},
        {"nested empty groups", "field.e", R"({"a": {"b": {}}, "c": "", "d": {"e": ""}})", "field"},
        {"a whole empty group", "empty", R"({"x": {}})", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString key = QString::fromUtf8(c.path).section('.', -1);
        const bool top = QByteArray(c.inside).isEmpty();
        const QByteArray entry = '"' + key.toUtf8() + "\": " + c.item;
        write("from.json", top ? "{\"field\": {\"k\": {\"n\": \"x\"}}, " + entry + "}"
                               : "{\"field\": {\"k\": {\"n\": \"x\"}, " + entry + "}}");
        write("to.json", R"({"list": {"k": "v"}, "field": {"Menge": {"name": "Menge"}}})");
        QPointer<ModuleManager> from = open("from.json");
        QPointer<ModuleManager> to = open("to.json");
        if (!top) expand(from, c.inside);
        clickRow(from, c.path);
        press(from->CopyBut());
        ASSERT_EQ(DataModule::ClipboardDesignerKey, QString::fromUtf8(c.path));
        EXPECT_TRUE(DataModule::ClipBoardDesigner.isEmpty());

        // Into a module without it: no question, the item at the end of its group.
        press(to->PasteBut());
        EXPECT_TRUE(prompt.questions.isEmpty());
        EXPECT_TRUE(to->Modified);
        press(to->SaveBut());
        ASSERT_TRUE(gone(to));
        const QByteArray expected =
            top ? R"({"list": {"k": "v"}, "field": {"Menge": {"name": "Menge"}}, )" + entry + "}"
                : R"({"list": {"k": "v"}, "field": {"Menge": {"name": "Menge"}, )" + entry + "}}";
        EXPECT_EQ(parsed(read("to.json")), parsed(expected)) << read("to.json").toStdString();

        // Over itself: asked first, then in its place, and the editor changed.
        prompt.answers.enqueue(platform::Answer::Action);
        press(from->PasteBut());
        EXPECT_EQ(prompt.questions.size(), 1);
        EXPECT_TRUE(from->Modified);
        press(from->SaveBut());
        ASSERT_TRUE(gone(from));
        const QByteArray same = top ? "{\"field\": {\"k\": {\"n\": \"x\"}}, " + entry + "}"
                                    : "{\"field\": {\"k\": {\"n\": \"x\"}, " + entry + "}}";
        EXPECT_EQ(parsed(read("from.json")), parsed(same)) << read("from.json").toStdString();
        prompt.questions.clear();
    }
}
