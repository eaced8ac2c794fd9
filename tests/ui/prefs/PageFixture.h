#pragma once
// The preferences window with the program's own page controllers: one configured server, its
// window open, a page chosen as a user would; typing, clicking and the scripted control peer.
#include "ui/dialogs/DialogTestKit.h"
#include "ui/prefs/PrefBackupClass.h"
#include "ui/prefs/PrefGeneralClass.h"
#include "ui/prefs/PrefPanelFixture.h"
#include "ui/prefs/PrefServerClass.h"
#include "widgets/Input.h"

namespace pagetest {

inline const QChar FS(0x1C), SE(0x1D), STX(0x02);

// "1" 0x1C then each sub-field followed by 0x1D.
inline QString serverSetup(std::initializer_list<const char*> subs) {
    QString r = QStringLiteral("1") + FS;
    for (const char* s : subs)
        r += QString::fromUtf8(s) + SE;
    return r;
}
// The fields joined by 0x1C.
inline QString backup(std::initializer_list<const char*> fields) {
    QStringList parts;
    for (const char* f : fields)
        parts << QString::fromUtf8(f);
    return parts.join(FS);
}

class PageTest : public preftest::PrefPanelTest {
protected:
    void SetUp() override {
        preftest::PrefPanelTest::SetUp();
        PrefPanel::Factory() = &PrefPanel::DefaultPage;
    }

    // Server 1 configured (default data folder made), the main window and the preferences
    // window open on it.
    void openWindow(const QString& status = QStringLiteral("active")) {
        configure(1);
        mwtest::makeDataFolder(server(1)->ID);
        server(1)->FindFolders();
        open();
        server(1)->Status = status;
        ui::ShowPreferences(1);
        ASSERT_NE(panel(), nullptr);
    }
    // The same with the server's control connection on peer.
    void openConnected() {
        configure(1);
        mwtest::makeDataFolder(server(1)->ID);
        server(1)->FindFolders();
        open();
        connect(1, peer);
        server(1)->Status = QStringLiteral("active");
        ui::ShowPreferences(1);
        ASSERT_NE(panel(), nullptr);
    }

    PrefGeneralClass* general() { return PrefGeneralClass::Of(panel()); }
    PrefServerClass* serverPage() { return PrefServerClass::Of(panel()); }
    PrefBackupClass* backupPage() { return PrefBackupClass::Of(panel()); }

    // Replaces a field's text by typing, as a user does.
    static void retype(QLineEdit* field, const QString& text) {
        field->setFocus();
        field->selectAll();
        input::key(field, Qt::Key_Backspace);
        input::type(field, text);
    }
    static void clickButton(Button* b) { dialogtest::click(b); }
    static void clickBox(QAbstractButton* box) { box->click(); }

    // The server answers the page's pending request with record.
    void reply(const QString& key, const QString& record) {
        PrefPage* page = key == QStringLiteral("%backup") ? panel()->PrefBackup() : panel()->PrefServer();
        ASSERT_NE(page, nullptr);
        ASSERT_TRUE(page->Request().Pending());
        peer.send("kRPR", (key + STX + record).toUtf8());
        ASSERT_TRUE(testenv::waitFor([&] { return !page->Request().Pending(); }));
    }

    // The data of the "kWPR" frames the peer received from index from on.
    QStringList writes(qsizetype from = 0) {
        QStringList out;
        for (qsizetype i = from; i < peer.received.size(); ++i)
            if (peer.received[i].keyword == "kWPR") out << QString::fromUtf8(peer.received[i].data);
        return out;
    }
    QString waitWrite(qsizetype from = 0) {
        const qsizetype at = peer.waitForKeyword("kWPR", from);
        return at < 0 ? QString() : QString::fromUtf8(peer.received[at].data);
    }

    testenv::ScriptedPeer peer;
};

} // namespace pagetest
