// Export: the required fields, the information written back into the editor's
// module, the exported copy read back from the file, and every way the dialog
// closes.
#include "ExportDialogKit.h"

#include <QDate>
#include <QJsonArray>
#include <QLineEdit>

using namespace exporttest;

namespace {

// "minfo" stands between two other groups so that its place can be checked after an export. Its
// second language, old date, "pw" and "extra" must all disappear, and the empty texts in "field"
// show what the copy leaves out.
const QByteArray kModule = R"({
    "field": {"f1": {"name": "x", "note": ""}, "empty": {"blank": ""}},
    "minfo": {"name": {"en": "Old", "de": "Alt"}, "id": "old", "version": "1.0.0",
              "releasedate": "2001-01-01", "pw": "stale", "extra": "gone"},
    "app": {"k": "v"}
})";

} // namespace

// Fills every field, exports, and then checks two results that differ on purpose: the group
// written back into the editor's module, and the file, which has extra entries and no empty texts.
TEST_F(ExportDialogTest, ExportWritesTheInformationBackAndSavesTheCopy) {
    ASSERT_TRUE(openFor(kModule));
    // A key the definition text cannot carry, placed in the editor's module.
    editor->mStack->Set("field.f1.plain", "kept");
    // The entry is added under a plain key and then renamed. A copy made by way of the definition
    // text would lose "a=b", so finding it in the file below shows that the keys were carried over
    // unchanged.
    editor->mStack->ChangeKey("field.f1.plain", 0, "a=b");
    EXPECT_EQ(dialog->ModuleNameEdit()->text(), QStringLiteral("Old"));
    dialog->ModuleNameEdit()->setText(QStringLiteral("New name"));
    dialog->ModuleIDEdit()->setText(QStringLiteral("NEW1"));
    // The parts go through the number conversion: "1", "02" and an empty text give 1.2.0, and the
    // beta version 3.7 is cut to 3.
    dialog->Version1Edit()->setText(QStringLiteral("1"));
    dialog->Version2Edit()->setText(QStringLiteral("02"));
    dialog->Version3Edit()->setText(QString());
    dialog->BetaCheck()->click();
    dialog->BetaVersionEdit()->setText(QStringLiteral("3.7"));
    dialog->DeveloperEdit()->setText(QStringLiteral("Dev"));
    dialog->EmailEdit()->setText(QStringLiteral("dev@example.org"));
    dialog->URLEdit()->setText(QStringLiteral("https://example.org"));
    dialog->ProtectedCheck()->click();
    dialog->PasswordEdit()->setText(QStringLiteral("secret"));

    // The date is taken before and after the export, so a run across midnight still passes.
    const QDate dayBefore = QDate::currentDate();
    const QString out = modules.filePath("exported.json");
    exportTo(out);
    const QDate dayAfter = QDate::currentDate();
    ASSERT_TRUE(dialogClosed());
    EXPECT_TRUE(prompt.messages.isEmpty()) << prompt.messages.join('|');

    // The editor's module: "minfo" replaced in place, nothing of the old group
    // left.
    const StackPtr m = editor->mStack;
    // Key() counts from 1: "field" is 1, "minfo" 2, "app" 3.
    EXPECT_EQ(m->Key(2), QStringLiteral("minfo"));
    const StackPtr expected = Stack::create();
    expected->Set("name.en", "New name");
    expected->Set("id", "NEW1");
    expected->Set("version", "1.2.0");
    expected->Set("beta", "true");
    expected->Set("betaversion", "3");
    expected->Set("developer.name", "Dev");
    expected->Set("developer.email", "dev@example.org");
    expected->Set("developer.internet", "https://example.org");
    // Comparing the whole definition text checks values, order and the absence of further entries
    // together. "de" and "extra" would show up here.
    EXPECT_EQ(m->GetDef("minfo").toStdString(), expected->GetDef().toStdString());
    // Protection, password digest and release date belong to the exported copy only; the editor's
    // module must not receive them.
    EXPECT_FALSE(m->HasKey("minfo.protected"));
    EXPECT_FALSE(m->HasKey("minfo.pw"));
    EXPECT_FALSE(m->HasKey("minfo.releasedate"));
    EXPECT_TRUE(m->HasKey("field.f1.note")); // the editor keeps its empty texts
    EXPECT_TRUE(editor->Modified);

    // The file: formatted, "minfo" in its place and order, the extras appended.
    const QByteArray text = readFile(out);
    ASSERT_FALSE(text.isEmpty());
    EXPECT_TRUE(text.contains("\n    \"")) << text.constData();
    const QJsonObject root = json(out);
    const QJsonObject minfo = root.value("minfo").toObject();
    EXPECT_EQ(minfo.value("name").toObject(), (QJsonObject{{"en", "New name"}}));
    EXPECT_EQ(minfo.value("id").toString(), QStringLiteral("NEW1"));
    EXPECT_EQ(minfo.value("version").toString(), QStringLiteral("1.2.0"));
    EXPECT_EQ(minfo.value("beta").toString(), QStringLiteral("true"));
    // toInt() returns its default for anything that is not a JSON number, so -1 would mean that
    // the version was written as text. "beta" above, by contrast, is the text "true".
    EXPECT_EQ(minfo.value("betaversion").toInt(-1), 3);
    EXPECT_EQ(
        minfo.value("developer").toObject(),
        (QJsonObject{{"name", "Dev"}, {"email", "dev@example.org"}, {"internet", "https://example.org"}}));
    EXPECT_EQ(minfo.value("protected").toString(), QStringLiteral("true"));
    EXPECT_EQ(minfo.value("pw").toString(), QStringLiteral("Xr4ilOzQ4PCOq3aQ0qbuaQ=="));
    const QString released = minfo.value("releasedate").toString();
    EXPECT_TRUE(released == dayBefore.toString("yyyy-MM-dd") || released == dayAfter.toString("yyyy-MM-dd"))
        << released;
    EXPECT_FALSE(minfo.contains("extra"));
    // QJsonObject sorts its keys, so the order can be seen only in the raw text. The brace after
    // "name" picks the group inside "minfo" and not the plain names elsewhere in the file.
    const int order[] = {int(text.indexOf("\"name\": {")),     int(text.indexOf("\"id\"")),
                         int(text.indexOf("\"version\"")),     int(text.indexOf("\"beta\"")),
                         int(text.indexOf("\"betaversion\"")), int(text.indexOf("\"developer\"")),
                         int(text.indexOf("\"protected\"")),   int(text.indexOf("\"pw\"")),
                         int(text.indexOf("\"releasedate\""))};
    // indexOf() gives -1 for a missing key. A sorted list whose first position is above 0
    // therefore also proves that all the keys were found.
    EXPECT_TRUE(std::is_sorted(std::begin(order), std::end(order)) && order[0] > 0) << text.constData();
    EXPECT_LT(text.indexOf("\"field\""), text.indexOf("\"minfo\""));
    EXPECT_LT(text.indexOf("\"minfo\""), text.indexOf("\"app\""));

    // The copy leaves out empty texts and emptied groups, and keeps every key as
    // it is.
    const QJsonObject field = root.value("field").toObject();
    // "note" was empty and is missing in the copy, although the editor's module still has it.
    EXPECT_EQ(field.value("f1").toObject(), (QJsonObject{{"name", "x"}, {"a=b", "kept"}}));
    // "empty" held nothing but an empty text; once that is left out the group is empty and goes as
    // well.
    EXPECT_FALSE(field.contains("empty"));

    // The password is gone with the dialog.
    EXPECT_FALSE(readFile(out).contains("secret"));
    EXPECT_FALSE(testenv::debugLog().contains("secret"));
}

// Exports one protected and one unprotected module, checks the raw JSON and then loads the file
// through DataModule, because what counts is how the program sees the flag when it opens the
// module again.
TEST_F(ExportDialogTest, ExportedFileReadsBackAsProtectedOrNot) {
    for (const bool prot : {true, false}) {
        SCOPED_TRACE(prot);
        ASSERT_TRUE(openFor(R"({"a": "1", "minfo": {"id": "X"}})"));
        fillRequired();
        if (prot) dialog->ProtectedCheck()->click();
        if (!prot) {
            // A password typed and then switched off is not written.
            dialog->ProtectedCheck()->click();
            dialog->PasswordEdit()->setText(QStringLiteral("typed"));
            dialog->ProtectedCheck()->click();
        }
        const QString name = prot ? QStringLiteral("p.json") : QStringLiteral("u.json");
        exportTo(modules.filePath(name));
        ASSERT_TRUE(dialogClosed());
        const QJsonObject minfo = json(modules.filePath(name)).value("minfo").toObject();
        if (prot) {
            EXPECT_EQ(minfo.value("protected").toString(), QStringLiteral("true"));
            // Protected with an empty password: the digest of the empty text.
            EXPECT_EQ(minfo.value("pw").toString(), QStringLiteral("1B0C2L2PlpHlcYnY0EgItt=="));
        } else {
            // Switched off, "protected" and "beta" are written as JSON false, while switched on
            // they are the text "true". "pw" and "betaversion" are then left out altogether.
            EXPECT_EQ(minfo.value("protected"), QJsonValue(false));
            EXPECT_FALSE(minfo.contains("pw"));
            EXPECT_FALSE(minfo.contains("betaversion"));
            EXPECT_EQ(minfo.value("beta"), QJsonValue(false));
            EXPECT_FALSE(minfo.value("developer").toObject().contains("internet"));
        }
        // Read back by the program: the editor's own protection check sees it.
        qint32 error = 0;
        const StackPtr back = DataModule::ReadJSONModule(name, error, modules.path());
        ASSERT_TRUE(back);
        // The JSON false reads back as "0", and Accepts() must take that as not protected. A test
        // for the mere presence of the key would treat both files alike.
        EXPECT_EQ(back->Accepts("minfo.protected"), prot);
        EXPECT_EQ(back->Get("minfo.protected"), prot ? QStringLiteral("true") : QStringLiteral("0"));
        // The export marked the editor as modified, so the flag is cleared before closing. The
        // wait lets the deferred deletion finish before the next round opens its own editor.
        editor->Modified = false;
        editor->close();
        testenv::waitFor([&] { return editor.isNull(); }, 2000);
    }
}

// Exported files carry these digests, so a changed result would no longer match the modules
// already written. For the text outside ASCII only the length is pinned, 24 characters like the
// other two.
TEST_F(ExportDialogTest, GoldenDigests) {
    EXPECT_EQ(ModuleExportDialog::PasswordDigest(QStringLiteral("secret")),
              QStringLiteral("Xr4ilOzQ4PCOq3aQ0qbuaQ=="));
    EXPECT_EQ(ModuleExportDialog::PasswordDigest(QString()), QStringLiteral("1B0C2L2PlpHlcYnY0EgItt=="));
    EXPECT_EQ(ModuleExportDialog::PasswordDigest(QString::fromUtf8("\xC3\xA4")).size(), 24);
}

// The number at the start of the text counts and the rest is dropped: "07x" gives 7 and "2.9"
// gives 2. Exponents are understood, text without a number gives 0, and a value too large stops at
// the maximum of a signed 64-bit integer. A minus sign survives here; it is the version that turns
// negatives into 0.
TEST_F(ExportDialogTest, NumericValues) {
    const std::pair<const char*, const char*> cases[] = {
        {"1", "1"},      {"02", "2"},
        {"", "0"},       {"abc", "0"},
        {"07x", "7"},    {" 3", "3"},
        {"2.9", "2"},    {"-4", "-4"},
        {"1e3", "1000"}, {"99999999999999999999", "9223372036854775807"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(ModuleExportDialog::NumericValue(QString::fromLatin1(in)), QString::fromLatin1(out)) << in;
}

TEST_F(ExportDialogTest, NegativeVersionPartsAreWrittenAsZero) {
    // "-5.7" is cut to -5 and then raised to 0, "-0.5" is cut to 0, and "-x" holds no number at
    // all. Each part is treated by itself, so the 3 in the second case stays.
    const struct {
        const char* v1;
        const char* v2;
        const char* v3;
        const char* version;
    } cases[] = {
        {"0", "0", "-5.7", "0.0.0"},
        {"-5.7", "3", "-0.5", "0.3.0"},
        {"-99999999999999999999", "-1", "2", "0.0.2"},
        {"4", "-x", "-1e3", "4.0.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.v3);
        ASSERT_TRUE(openFor(R"({"a": "1"})"));
        fillRequired();
        dialog->Version1Edit()->setText(QString::fromLatin1(c.v1));
        dialog->Version2Edit()->setText(QString::fromLatin1(c.v2));
        dialog->Version3Edit()->setText(QString::fromLatin1(c.v3));
        const QString out = modules.filePath("exported.json");
        exportTo(out);
        ASSERT_TRUE(dialogClosed());
        // The editor's module and the file must agree on the version.
        EXPECT_EQ(editor->mStack->Get("minfo.version"), QString::fromLatin1(c.version));
        EXPECT_EQ(json(out).value("minfo").toObject().value("version").toString(),
                  QString::fromLatin1(c.version));
        editor->Modified = false;
        editor->close();
        testenv::waitFor([&] { return editor.isNull(); }, 2000);
    }
    // A module whose version has a negative part shows it as 0, as it would be written.
    ASSERT_TRUE(openFor(R"({"minfo": {"version": "-5.-7.2"}})"));
    // The stored text is split at its dots into -5, -7 and 2, and the first two are shown as 0.
    EXPECT_EQ(dialog->Version1Edit()->text(), QStringLiteral("0"));
    EXPECT_EQ(dialog->Version2Edit()->text(), QStringLiteral("0"));
    EXPECT_EQ(dialog->Version3Edit()->text(), QStringLiteral("2"));
}

TEST_F(ExportDialogTest, RequiredFieldsAreCheckedInOrder) {
    const char* fields[] = {"ModuleNameEdit", "ModuleIDEdit", "DeveloperEdit", "EmailEdit"};
    // One required field is emptied per round while the others stay filled, so each of the four
    // must be enough by itself to stop the export. The dialog then stays open and neither the
    // module nor the disk is touched.
    for (const char* empty : fields) {
        SCOPED_TRACE(empty);
        ASSERT_TRUE(openFor(kModule));
        const QString before = editor->mStack->GetDef();
        fillRequired();
        // Looked up by its name in the form, so the strings in the list must match the names of
        // the edit fields.
        dialog->form()->get<MediumEdit>(QString::fromLatin1(empty))->clear();
        prompt.messages.clear();
        exportTo(modules.filePath("never.json"));
        ASSERT_EQ(prompt.messages,
                  QStringList{QString::fromUtf8("Bitte F\xC3\xBCllen Sie alle Felder aus.")});
        EXPECT_FALSE(dialog.isNull());
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_EQ(editor->mStack->GetDef(), before);
        EXPECT_FALSE(editor->Modified);
        EXPECT_FALSE(QFile::exists(modules.filePath("never.json")));
        // The refused export never reached the file chooser. A path still queued for it has to go,
        // or a later export would take it.
        prompt.paths.clear();
        dialog->close();
        editor->close();
        testenv::waitFor([&] { return editor.isNull(); }, 2000);
    }
    // Blanks count as filled and are written as they are.
    ASSERT_TRUE(openFor(kModule));
    for (MediumEdit* f :
         {dialog->ModuleNameEdit(), dialog->ModuleIDEdit(), dialog->DeveloperEdit(), dialog->EmailEdit()})
        f->setText(QStringLiteral("  "));
    prompt.messages.clear();
    exportTo(modules.filePath("blanks.json"));
    ASSERT_TRUE(dialogClosed());
    EXPECT_TRUE(prompt.messages.isEmpty());
    EXPECT_EQ(editor->mStack->Get("minfo.id"), QStringLiteral("  "));
    EXPECT_EQ(json(modules.filePath("blanks.json")).value("minfo").toObject().value("id").toString(), "  ");
}

// An empty path stands for a cancelled file chooser. The information is written back into the
// editor's module before the file is asked for, so cancelling prevents the file but leaves the
// module changed and marked as modified.
TEST_F(ExportDialogTest, CancelledSaveClosesAndLeavesTheEditorChanged) {
    ASSERT_TRUE(openFor(kModule));
    fillRequired();
    const QStringList before = QDir(modules.path()).entryList(QDir::Files);
    exportTo(QString());
    ASSERT_TRUE(dialogClosed());
    EXPECT_EQ(QDir(modules.path()).entryList(QDir::Files), before);
    EXPECT_TRUE(prompt.messages.isEmpty());
    EXPECT_TRUE(editor->Modified);
    EXPECT_EQ(editor->mStack->Get("minfo.id"), QStringLiteral("ID1"));
    EXPECT_EQ(editor->mStack->GetL("minfo.name"), QStringLiteral("Name"));
}

TEST_F(ExportDialogTest, SaveDialogProposesUntitledJsonAsAModuleFile) {
    ASSERT_TRUE(openFor(kModule));
    fillRequired();
    const QString out = modules.filePath("out.json");
    exportTo(out);
    ASSERT_TRUE(dialogClosed());
    // One chooser with an empty title is expected. Comparing whole lists also catches a chooser
    // that opens twice.
    EXPECT_EQ(prompt.chooserTitles, QStringList{QString()});
    EXPECT_EQ(prompt.chooserStarts, QStringList{"Untitled.json"});
    EXPECT_EQ(prompt.chooserFilters, QStringList{"vantorel/module (*.json)"});
    EXPECT_EQ(json(out).value("minfo").toObject().value("id").toString(), QStringLiteral("ID1"));
}

// However the dialog closes, the password typed goes with it: the field is emptied as it closes
// (no undo brings it back), and neither the editor's module nor any window left holds it.
TEST_F(ExportDialogTest, ThePasswordTypedIsNotKeptOnceTheDialogCloses) {
    enum class Close { Export, CancelledSave, CancelButton, CloseBox };
    for (const Close how : {Close::Export, Close::CancelledSave, Close::CancelButton, Close::CloseBox}) {
        SCOPED_TRACE(testing::Message() << "close " << int(how));
        ASSERT_TRUE(openFor(kModule));
        fillRequired();
        dialog->ProtectedCheck()->click();
        // A QPointer, because the field is deleted together with the dialog and is still used
        // after closing.
        QPointer<MediumEdit> field = dialog->PasswordEdit();
        field->setFocus();
        // Typed as key events, since setText() clears the undo history of a line edit and the
        // undo() below would then have nothing to bring back.
        typeText(field, QStringLiteral("secret"));
        ASSERT_EQ(field->text(), QStringLiteral("secret"));
        switch (how) {
        case Close::Export:
            exportTo(modules.filePath("protected.json"));
            break;
        case Close::CancelledSave:
            exportTo(QString());
            break;
        case Close::CancelButton:
            dialogtest::click(dialog->CancelBut());
            break;
        case Close::CloseBox:
            dialog->close();
            break;
        }
        // Closed; deleted only once the events are handled.
        ASSERT_TRUE(field);
        EXPECT_TRUE(field->text().isEmpty());
        field->undo();
        EXPECT_TRUE(field->text().isEmpty());
        ASSERT_TRUE(dialogClosed());
        EXPECT_FALSE(editor->mStack->GetDef().contains(QStringLiteral("secret")));
        // Searches the line edits of every remaining window, so a copy of the password in some
        // other field would be found too.
        for (QWidget* w : QApplication::topLevelWidgets())
            for (QLineEdit* edit : w->findChildren<QLineEdit*>())
                EXPECT_NE(edit->text(), QStringLiteral("secret")) << edit->objectName();
        editor->Modified = false;
        editor->close();
        testenv::waitFor([&] { return editor.isNull(); }, 2000);
    }
    // Shows that the first round did export a protected module: emptying the field must not happen
    // before the digest has been written.
    EXPECT_TRUE(json(modules.filePath("protected.json")).value("minfo").toObject().contains("pw"));
}

TEST_F(ExportDialogTest, CancelAndTheCloseBoxChangeNothing) {
    // Both ways of closing must end alike: no write-back, no modified flag, no file chooser, and
    // the editor still visible.
    for (const bool viaButton : {true, false}) {
        SCOPED_TRACE(viaButton);
        ASSERT_TRUE(openFor(kModule));
        const QString before = editor->mStack->GetDef();
        fillRequired();
        QPointer<ModuleExportDialog> d = dialog;
        if (viaButton)
            dialogtest::click(d->CancelBut());
        else
            d->close(); // the close box
        // Still there until the deferred deletion: the editor is already released.
        if (d) {
            // The dialog lets go of the editor as it closes, not when it is deleted later.
            EXPECT_TRUE(d->mModuleManager.isNull());
        }
        ASSERT_TRUE(dialogClosed());
        EXPECT_EQ(editor->mStack->GetDef(), before);
        EXPECT_FALSE(editor->Modified);
        EXPECT_TRUE(prompt.chooserTitles.isEmpty());
        EXPECT_TRUE(editor->isVisible());
        editor->close();
        testenv::waitFor([&] { return editor.isNull(); }, 2000);
    }
}

TEST_F(ExportDialogTest, EachPressMakesItsOwnDialog) {
    ASSERT_TRUE(openEditor(kModule));
    QPointer<ModuleExportDialog> first = pressExport();
    // The first dialog is modal; the editor's button is still reachable by code.
    QPointer<ModuleExportDialog> second = pressExport();
    ASSERT_TRUE(first && second);
    EXPECT_NE(first, second);
    first->close();
    // Closing the first dialog must release only its own hold on the editor; the second stays open
    // and still refers to it.
    ASSERT_TRUE(testenv::waitFor([&] { return first.isNull(); }, 2000));
    EXPECT_TRUE(second->isVisible());
    EXPECT_EQ(second->mModuleManager, editor);
}

TEST_F(ExportDialogTest, LanguageOfTheNameReplacesTheOthers) {
    Loc::Language = QStringLiteral("fr");
    ASSERT_TRUE(openFor(kModule));
    // The module has no French name, so the English one is shown. The export then writes the name
    // under "fr" alone, and both "en" and "de" are gone.
    EXPECT_EQ(dialog->ModuleNameEdit()->text(), QStringLiteral("Old"));
    fillRequired();
    exportTo(modules.filePath("fr.json"));
    ASSERT_TRUE(dialogClosed());
    // The definition text puts the length of a value after its key: "Name" has 4 characters.
    EXPECT_EQ(editor->mStack->GetDef("minfo.name"), QStringLiteral("fr.4=Name"));
    EXPECT_EQ(json(modules.filePath("fr.json")).value("minfo").toObject().value("name").toObject(),
              (QJsonObject{{"fr", "Name"}}));
}

TEST_F(ExportDialogTest, ModuleWithoutInformationGetsItAsLastGroup) {
    ASSERT_TRUE(openFor(R"({"a": "1", "b": {"c": "2"}})"));
    fillRequired();
    exportTo(modules.filePath("new.json"));
    ASSERT_TRUE(dialogClosed());
    // Without an existing group there is no place to keep, so "minfo" is appended after "a" and
    // "b" and becomes the third key.
    EXPECT_EQ(editor->mStack->Key(3), QStringLiteral("minfo"));
    EXPECT_EQ(editor->mStack->Get("minfo.version"), QStringLiteral("1.0.0"));
}

TEST_F(ExportDialogTest, EditorGoneBeforeExportStillWritesTheCopyOnly) {
    // The editor closed and deleted, or closed and not yet deleted: either way it is left alone.
    for (const bool deleted : {true, false}) {
        SCOPED_TRACE(deleted);
        ASSERT_TRUE(openFor(kModule));
        fillRequired();
        // Held by the test so that the module can still be examined after the editor has been
        // deleted.
        const StackPtr module = editor->mStack;
        const QString before = module->GetDef();
        editor->close();
        if (deleted) {
            ASSERT_TRUE(testenv::waitFor([&] { return editor.isNull(); }, 2000));
            EXPECT_TRUE(dialog->mModuleManager.isNull());
        } else {
            // close() deletes the editor only once events are handled. Until then the dialog's
            // pointer is not null, so a null check alone would still write into a closing editor;
            // IsClosing() tells the two states apart.
            ASSERT_FALSE(editor.isNull());
            ASSERT_TRUE(editor->IsClosing());
        }
        const QString out = modules.filePath(deleted ? "orphan1.json" : "orphan2.json");
        exportTo(out);
        // The editor may have been deleted while the export handled events, hence the check before
        // it is used.
        if (editor) {
            EXPECT_FALSE(editor->Modified);
        }
        ASSERT_TRUE(dialogClosed());
        EXPECT_EQ(module->GetDef(), before);
        const QJsonObject minfo = json(out).value("minfo").toObject();
        EXPECT_EQ(minfo.value("id").toString(), QStringLiteral("ID1"));
        EXPECT_FALSE(minfo.contains("extra"));
        // The copy is complete even without an editor: the dialog still has the module's content
        // to write, with the new information in it and the empty "note" left out.
        EXPECT_EQ(json(out).value("field").toObject().value("f1").toObject(), (QJsonObject{{"name", "x"}}));
        testenv::waitFor([&] { return editor.isNull(); }, 2000);
    }
}

TEST_F(ExportDialogTest, UnwritableTargetIsReportedAndTheDialogCloses) {
    ASSERT_TRUE(openFor(kModule));
    fillRequired();
    exportTo(modules.filePath("missing-folder/x.json"));
    ASSERT_TRUE(dialogClosed());
    EXPECT_FALSE(QFile::exists(modules.filePath("missing-folder/x.json")));
    // The write-back happened before the save failed and is not undone, so the editor stays
    // modified. The user gets exactly one message, and the dialog closes as after a successful
    // export.
    EXPECT_TRUE(editor->Modified);
    EXPECT_EQ(prompt.messages, QStringList{QString::fromUtf8(DataModule::SaveFailedMessage)});
}
