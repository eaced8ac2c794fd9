#pragma once
// Shared pieces of the preferences-window tests: the main-window fixture (configurations,
// scripted prompt, scripted peers), test pages plugged in through the window's page factory,
// and the debug log's report lines.
#include "ui/main/MainWindowFixture.h"
#include "ui/prefs/PrefPage.h"
#include "ui/prefs/PrefPanel.h"
#include "ui/prefs/PrefRouter.h"

#include <QCloseEvent>

#include <memory>
#include <vector>

namespace preftest {

// What the test pages did, shared by every page the factory makes.
struct PageLog {
    int made = 0;
    int saves = 0;
    int dropped = 0;
    QStringList records; // "<page>:<record>"
    QList<int> madePages;
};

// A page controller with scripted answers.
class TestPage : public PrefPage {
public:
    TestPage(int page, const QString& serverID, PageLog& log, bool changes, QList<bool> saveAnswers,
             const QString& key)
        : PrefPage(serverID), page_(page), log_(log), changes_(changes),
          saveAnswers_(std::move(saveAnswers)) {
        ++log_.made;
        log_.madePages << page;
        if (!key.isEmpty()) RequestRecord(key);
    }
    ~TestPage() override { ++log_.dropped; }
    bool HasChanges() override { return changes_; }
    bool Save() override {
        ++log_.saves;
        const bool ok = saveAnswers_.isEmpty() ? true : saveAnswers_.takeFirst();
        if (ok) changes_ = false;
        return ok;
    }
    void Set(const QString& record) override {
        log_.records << QStringLiteral("%1:%2").arg(page_).arg(record);
    }
    int page() const { return page_; }

private:
    int page_;
    PageLog& log_;
    bool changes_;
    QList<bool> saveAnswers_;
};

class PrefPanelTest : public mwtest::MainWindowTest {
protected:
    void SetUp() override {
        saved_ = PrefPanel::Factory();
        PrefPanel::Factory() = [this](int page, const QString& id) -> std::unique_ptr<PrefPage> {
            const QString key = page == 6   ? QStringLiteral("%serversetup")
                                : page == 5 ? QStringLiteral("%backup")
                                            : QString();
            return std::make_unique<TestPage>(page, id, log, changes, saveAnswers, key);
        };
        prefs::InstallRouter();
        logStart_ = testenv::debugLog().size();
    }
    void TearDown() override {
        if (PrefPanel* p = PrefPanel::Existing()) {
            prompt.answers.clear(); // closing asks nothing more of the script
            p->close();
        }
        testenv::waitFor([] { return false; }, 20);
        PrefPanel::Factory() = saved_;
        VVuzevav::InstallPrefPanel(nullptr);
        mwtest::MainWindowTest::TearDown();
    }

    PrefPanel* panel() { return PrefPanel::Existing(); }

    // Clicks the navigation row with this key.
    void choose(const QString& key) {
        MediumList* list = panel()->NavigationList();
        for (qint64 i = 0; i < list->ListCount(); ++i) {
            if (list->GetR(i).compare(key, Qt::CaseInsensitive) != 0) continue;
            const QPoint at = list->visualItemRect(list->itemAtRow(i)).center();
            mwtest::press(list->viewport(), at);
            mwtest::release(list->viewport(), at);
            return;
        }
        ADD_FAILURE() << "no row " << key.toStdString();
    }
    qint64 row() { return panel()->NavigationList()->ListIndex(); }
    qint64 page() { return panel()->MainPanel()->Value(); }

    // Report lines at location written since the test began.
    int reports(const QString& location) {
        int n = 0;
        for (const QString& line : testenv::debugLog().mid(logStart_).split(QLatin1Char('\n')))
            if (line.contains(location)) ++n;
        return n;
    }

    PageLog log;
    bool changes = false;    // pages made from now on hold changes
    QList<bool> saveAnswers; // their Save answers, in order (default True)

private:
    PrefPanel::PageFactory saved_;
    qsizetype logStart_ = 0;
};

} // namespace preftest
