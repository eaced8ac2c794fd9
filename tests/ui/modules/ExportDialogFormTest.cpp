// The export form as the user meets it: filled from the module's information,
// the ID field's capitals, the two check boxes and the "Get ID" link.
#include "ExportDialogKit.h"

#include "platform/Failures.h"

#include <QClipboard>

using namespace exporttest;

TEST_F(ExportDialogTest, FillCases) {
    struct Row {
        const char* minfo; // the module's "minfo" member ("" = none)
        const char* language;
        const char* name;
        const char* id;
        const char* v1;
        const char* v2;
        const char* v3;
        bool beta;
        const char* betaVersion;
        const char* developer;
        const char* email;
        const char* url;
    };
    // clang-format off
    const Row rows[] = {
        // No information: the layout's values stay.
        {"", "en", "", "", "1", "0", "0", false, "0", "", "", ""},
        {R"({"name": {"en": "Mod", "de": "Modul"}, "id": "ab12", "version": "2.10.3", "beta": "TRUE",
             "betaversion": "2.9", "developer": {"name": "Dev", "email": "d@x.org", "internet": "x.org"}})",
         "en", "Mod", "ab12", "2", "10", "3", true, "2", "Dev", "d@x.org", "x.org"},
        // The current language first, else English; leading zeros and a missing part.
        {R"({"name": {"en": "Mod", "de": "Modul"}, "version": "01.002", "beta": "1", "betaversion": "7"})",
         "de", "Modul", "", "1", "2", "0", false, "0", "", "", ""},
        {R"({"name": {"en": "Mod", "de": "Modul"}, "version": "", "beta": "yes", "betaversion": "7"})",
         "fr", "Mod", "", "0", "0", "0", false, "0", "", "", ""},
        // Beta as stored by a JSON true ("1"): not a beta. A negative version part shows as 0.
        {R"({"beta": true, "betaversion": 4, "version": "x.-3.4.5"})",
         "en", "", "", "0", "0", "4", false, "0", "", "", ""},
        {R"({"beta": "true", "betaversion": "-1"})", "en", "", "", "0", "0", "0", true, "-1", "", "", ""},
        {R"({"beta": "True"})", "en", "", "", "0", "0", "0", true, "0", "", "", ""},
        // "developer" as one plain text: each of its three fields shows that text.
        {R"({"name": "Plain", "developer": "Solo"})", "en", "Plain", "", "0", "0", "0", false, "0",
         "Solo", "Solo", "Solo"},
    };
    // clang-format on
    for (const Row& r : rows) {
        SCOPED_TRACE(r.minfo);
        Loc::Language = QString::fromLatin1(r.language);
        const QByteArray minfo(r.minfo);
        const QByteArray module = minfo.isEmpty() ? QByteArray(R"({"a": "1"})")
                                                  : QByteArray(R"({"a": "1", "minfo": )") + minfo + "}";
        ASSERT_TRUE(openFor(module));
        EXPECT_EQ(dialog->ModuleNameEdit()->text(), QString::fromUtf8(r.name));
        EXPECT_EQ(dialog->ModuleIDEdit()->text(), QString::fromUtf8(r.id));
        EXPECT_EQ(dialog->Version1Edit()->text(), QString::fromUtf8(r.v1));
        EXPECT_EQ(dialog->Version2Edit()->text(), QString::fromUtf8(r.v2));
        EXPECT_EQ(dialog->Version3Edit()->text(), QString::fromUtf8(r.v3));
        EXPECT_EQ(dialog->BetaCheck()->isChecked(), r.beta);
        EXPECT_EQ(dialog->BetaVersionEdit()->isEnabled(), r.beta);
        EXPECT_EQ(dialog->BetaVersionEdit()->text(), QString::fromUtf8(r.betaVersion));
        EXPECT_EQ(dialog->DeveloperEdit()->text(), QString::fromUtf8(r.developer));
        EXPECT_EQ(dialog->EmailEdit()->text(), QString::fromUtf8(r.email));
        EXPECT_EQ(dialog->URLEdit()->text(), QString::fromUtf8(r.url));
        EXPECT_FALSE(dialog->ProtectedCheck()->isChecked());
        EXPECT_FALSE(dialog->PasswordEdit()->isEnabled());
        EXPECT_EQ(dialog->PasswordEdit()->text(), QString());
        EXPECT_EQ(dialog->mModuleManager, editor);
        // Filling changes nothing in the module.
        EXPECT_FALSE(editor->Modified);
        dialog->close();
        editor->close();
        testenv::waitFor([&] { return editor.isNull(); }, 2000);
    }
}

TEST_F(ExportDialogTest, SetStoresTheEditorFirstAndNeedsAModule) {
    ASSERT_TRUE(openEditor(R"({"minfo": {"id": "X", "protected": "TRUE"}})"));
    // The editor refuses a protected module; Set itself reads the flag like any
    // other.
    ASSERT_EQ(pressExport(), nullptr);
    ASSERT_EQ(prompt.messages.size(), 1);
    auto* d = new ModuleExportDialog();
    dialog = d;
    d->show();
    d->Set(editor);
    EXPECT_TRUE(d->ProtectedCheck()->isChecked());
    EXPECT_TRUE(d->PasswordEdit()->isEnabled());
    EXPECT_EQ(d->PasswordEdit()->text(), QString());
    EXPECT_EQ(d->ModuleIDEdit()->text(), QStringLiteral("X"));
    d->close();

    auto* empty = new ModuleExportDialog();
    QPointer<ModuleExportDialog> guard(empty);
    EXPECT_THROW(empty->Set(nullptr), platform::NilObjectException);
    const StackPtr module = editor->mStack;
    editor->mStack.reset();
    EXPECT_THROW(empty->Set(editor), platform::NilObjectException);
    EXPECT_EQ(empty->mModuleManager, editor); // stored before the test
    editor->mStack = module;
    delete empty;
}

TEST_F(ExportDialogTest, IdFieldEntersTypedKeysAsCapitals) {
    ASSERT_TRUE(openFor(R"({"minfo": {"id": "ab12"}})"));
    MediumEdit* id = dialog->ModuleIDEdit();
    // The stored ID keeps its case.
    EXPECT_EQ(id->text(), QStringLiteral("ab12"));
    id->clear();
    id->setFocus();
    typeText(id, QStringLiteral("ab-1"));
    EXPECT_EQ(id->text(), QStringLiteral("AB-1"));

    // Over a selection.
    id->setText(QStringLiteral("wxyz"));
    id->setSelection(1, 3);
    typeText(id, QStringLiteral("q"));
    EXPECT_EQ(id->text(), QStringLiteral("wQ"));

    // A space, a letter outside ASCII.
    typeText(id, QString::fromUtf8(" \xC3\xA4"));
    EXPECT_EQ(id->text(), QString::fromUtf8("wQ \xC3\x84"));

    // Backspace, Delete and the arrows keep their effect; no control character
    // gets in.
    id->setText(QStringLiteral("ABCD"));
    id->setCursorPosition(2);
    type(id, Qt::Key_Backspace, QStringLiteral("\b"));
    EXPECT_EQ(id->text(), QStringLiteral("ACD"));
    type(id, Qt::Key_Delete, QString(QChar(0x7F)));
    EXPECT_EQ(id->text(), QStringLiteral("AD"));
    type(id, Qt::Key_Left, QString());
    EXPECT_EQ(id->cursorPosition(), 0);
    type(id, Qt::Key_End, QString());
    typeText(id, QStringLiteral("e"));
    EXPECT_EQ(id->text(), QStringLiteral("ADE"));
    EXPECT_FALSE(id->text().contains(QChar(0x7F)));

    // Pasted text keeps its case.
    QApplication::clipboard()->setText(QStringLiteral("ab12"));
    id->clear();
    type(id, Qt::Key_V, QStringLiteral("\x16"), Qt::ControlModifier);
    EXPECT_EQ(id->text(), QStringLiteral("ab12"));

    // Other fields take typed letters as they come.
    typeText(dialog->ModuleNameEdit(), QStringLiteral("ab"));
    EXPECT_EQ(dialog->ModuleNameEdit()->text(), QStringLiteral("ab"));
}

TEST_F(ExportDialogTest, ReturnAndEscapeNeitherExportNorClose) {
    ASSERT_TRUE(openFor(R"({"minfo": {"id": "X"}})"));
    fillRequired();
    for (MediumEdit* field : {dialog->ModuleNameEdit(), dialog->ModuleIDEdit(), dialog->PasswordEdit()}) {
        type(field, Qt::Key_Return, QStringLiteral("\r"));
        type(field, Qt::Key_Escape, QStringLiteral("\x1B"));
    }
    testenv::waitFor([] { return false; }, 50);
    ASSERT_FALSE(dialog.isNull());
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(prompt.chooserTitles.isEmpty());
    EXPECT_TRUE(prompt.messages.isEmpty());
    EXPECT_FALSE(editor->Modified);
}

TEST_F(ExportDialogTest, CheckBoxesSwitchTheirFieldsAndKeepTheText) {
    ASSERT_TRUE(openFor(R"({"a": "1"})"));
    MediumCheck* prot = dialog->ProtectedCheck();
    MediumEdit* pw = dialog->PasswordEdit();
    prot->click();
    EXPECT_TRUE(prot->isChecked());
    EXPECT_TRUE(pw->isEnabled());
    pw->setText(QStringLiteral("secret"));
    prot->click();
    EXPECT_FALSE(pw->isEnabled());
    EXPECT_EQ(pw->text(), QStringLiteral("secret"));
    prot->click();
    EXPECT_TRUE(pw->isEnabled());
    EXPECT_EQ(pw->text(), QStringLiteral("secret"));
    EXPECT_EQ(pw->echoMode(), QLineEdit::Password);

    MediumCheck* beta = dialog->BetaCheck();
    MediumEdit* number = dialog->BetaVersionEdit();
    beta->click();
    EXPECT_TRUE(number->isEnabled());
    number->setText(QStringLiteral("5"));
    beta->click();
    EXPECT_FALSE(number->isEnabled());
    EXPECT_EQ(number->text(), QStringLiteral("5"));
}

TEST_F(ExportDialogTest, GetIdOpensTheHomePageWhereverTheButtonIsReleased) {
    ASSERT_TRUE(openFor(R"({"a": "1"})"));
    dialogtest::OpenRecorder recorder;
    QLabel* link = dialog->StaticText11522();
    const QFont before = link->font();
    dialogtest::enter(link);
    dialogtest::leave(link);
    EXPECT_EQ(link->font(), before); // no hover look
    EXPECT_TRUE(link->font().underline());

    dialogtest::press(link);
    dialogtest::release(link, QPoint(-120, 300)); // far outside the label
    ASSERT_EQ(recorder.opened.size(), 1);
    EXPECT_EQ(recorder.opened[0], QUrl(Loc::VantorelURL()));
    dialogtest::click(link);
    EXPECT_EQ(recorder.opened.size(), 2);
    // A release without a press on the label opens nothing.
    dialogtest::release(link);
    EXPECT_EQ(recorder.opened.size(), 2);
    EXPECT_TRUE(dialog->isVisible());
}
