// The module editor's tree against a plain QTreeWidget filled with the same rows:
//   (a) FillList of 10,000 top-level entries;
//   (b) opening a "field" group of 10,000 entries labelled from "list.K.name.<lang>";
//   (c) ReOpen with that group open and its last row selected.
// The plain fill gets its texts precomputed and adds one finished item per row (four texts,
// bold, indicator) with addTopLevelItem/addChild, in a list of the same size; both sides end
// with one grab(). Prints min and median of the runs and the editor/plain ratio of the medians.
#include "app/Loc.h"
#include "modules/DataModule.h"
#include "ui/EntryPoints.h"
#include "ui/modules/ModuleManager.h"
#include "widgets/Widgets.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <vector>

namespace {

constexpr int Rows = 10000;
constexpr int Runs = 7;

using Clock = std::chrono::steady_clock;

double millis(const std::function<void()>& prepare, const std::function<void()>& body) {
    prepare();
    QApplication::processEvents();
    const auto t0 = Clock::now();
    body();
    const auto t1 = Clock::now();
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

struct Stats {
    double min, median;
};
Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2]};
}

QString key(int i) {
    return QStringLiteral("k%1").arg(i, 5, 10, QLatin1Char('0'));
}

void writeFile(const QString& path, const QByteArray& text) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) std::abort();
    f.write(text);
}

QTreeWidget* plainList() {
    auto* t = new QTreeWidget;
    t->setColumnCount(4);
    t->setHeaderHidden(true);
    t->setRootIsDecorated(false);
    for (int c = 1; c < 4; ++c)
        t->setColumnHidden(c, true);
    t->resize(356, 321);
    t->show();
    return t;
}

QTreeWidgetItem* plainItem(const QStringList& texts, bool bold, bool folder) {
    auto* item = new QTreeWidgetItem(texts);
    if (bold) {
        QFont f = item->font(0);
        f.setBold(true);
        item->setFont(0, f);
    }
    if (folder) item->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
    return item;
}

void report(const char* name, const std::vector<double>& editor, const std::vector<double>& plain) {
    const Stats e = stats(editor), p = stats(plain);
    std::printf("%-34s editor min %8.2f ms median %8.2f ms | plain min %8.2f ms median %8.2f ms | "
                "ratio (median) %.2fx\n",
                name, e.min, e.median, p.min, p.median, e.median / p.median);
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    Loc::Language = QStringLiteral("de");
    QTemporaryDir dir;

    // (a) 10,000 top-level entries: every fourth a group, the rest texts.
    QByteArray flat = "{";
    for (int i = 0; i < Rows; ++i) {
        if (i) flat += ',';
        flat += '"' + key(i).toUtf8() + "\":";
        flat += (i % 4 == 0) ? QByteArray("{\"n\": \"1\"}") : ('"' + QByteArray::number(i) + '"');
    }
    flat += '}';
    writeFile(QDir(dir.path()).filePath("flat.json"), flat);

    // (b), (c) a field group of 10,000 entries and their lists.
    QByteArray fields = "{\"minfo\": {\"name\": \"bench\"}, \"field\": {";
    for (int i = 0; i < Rows; ++i)
        fields += (i ? "," : "") + ('"' + key(i).toUtf8() + "\": {\"type\": \"text\"}");
    fields += "}, \"list\": {";
    for (int i = 0; i < Rows; ++i)
        fields += (i ? "," : "") + ('"' + key(i).toUtf8() + "\": {\"name\": {\"de\": \"Liste " +
                                    QByteArray::number(i) + "\", \"en\": \"List\"}}");
    fields += "}}";
    writeFile(QDir(dir.path()).filePath("fields.json"), fields);

    ModuleManager* flatEditor = ui::ShowModuleEditor(dir.path(), "flat.json");
    ModuleManager* fieldEditor = ui::ShowModuleEditor(dir.path(), "fields.json");
    MediumList* flatList = flatEditor->ObjectList();
    MediumList* fieldList = fieldEditor->ObjectList();

    // Precomputed texts for the plain fills.
    std::vector<QStringList> flatTexts;
    std::vector<bool> flatGroup;
    for (int i = 0; i < Rows; ++i) {
        const bool group = i % 4 == 0;
        flatTexts.push_back(
            {group ? QString() : key(i), QString(), group ? QString() : QString::number(i), key(i)});
        flatGroup.push_back(group);
    }
    std::vector<QStringList> fieldTexts;
    for (int i = 0; i < Rows; ++i)
        fieldTexts.push_back(
            {QStringLiteral("Liste %1").arg(i), QString(), QString(), QStringLiteral("field.") + key(i)});
    const QStringList topTexts[] = {
        {"Module info", "", "", "minfo"}, {"Fields", "", "", "field"}, {"Lists", "", "", "list"}};

    QTreeWidget* plain = plainList();
    std::vector<double> ea, pa, eb, pb, ec, pc;
    for (int run = 0; run < Runs; ++run) {
        // (a)
        ea.push_back(millis([&] { flatList->DeleteAllRows(); },
                            [&] {
                                flatEditor->FillList();
                                flatList->grab();
                            }));
        pa.push_back(millis([&] { plain->clear(); },
                            [&] {
                                for (int i = 0; i < Rows; ++i)
                                    plain->addTopLevelItem(plainItem(
                                        flatTexts[size_t(i)], flatGroup[size_t(i)], flatGroup[size_t(i)]));
                                plain->grab();
                            }));
        // (b)
        eb.push_back(millis(
            [&] {
                fieldEditor->FillList();
                fieldList->grab();
            },
            [&] {
                fieldList->SetExpanded(1, true);
                fieldList->grab();
            }));
        QTreeWidgetItem* field = nullptr;
        pb.push_back(millis(
            [&] {
                plain->clear();
                for (const QStringList& t : topTexts)
                    plain->addTopLevelItem(plainItem(t, true, t[3] != QLatin1String("minfo")));
                field = plain->topLevelItem(1);
                plain->grab();
            },
            [&] {
                field->setExpanded(true);
                for (const QStringList& t : fieldTexts)
                    field->addChild(plainItem(t, false, false));
                plain->grab();
            }));
        // (c)
        ec.push_back(millis([&] { fieldList->SetListIndex(fieldList->ListCount() - 2); },
                            [&] {
                                fieldEditor->ReOpen(false);
                                fieldList->grab();
                            }));
        pc.push_back(millis([&] { plain->clear(); },
                            [&] {
                                for (const QStringList& t : topTexts)
                                    plain->addTopLevelItem(
                                        plainItem(t, true, t[3] != QLatin1String("minfo")));
                                QTreeWidgetItem* f = plain->topLevelItem(1);
                                f->setExpanded(true);
                                QTreeWidgetItem* last = nullptr;
                                for (const QStringList& t : fieldTexts)
                                    f->addChild(last = plainItem(t, false, false));
                                plain->setCurrentItem(last);
                                plain->grab();
                            }));
    }
    if (fieldList->Cell(fieldList->ListIndex(), 3) != QStringLiteral("field.") + key(Rows - 1)) {
        std::printf("ReOpen lost the selection\n");
        return 1;
    }
    std::printf("%d runs each, %d rows\n", Runs, Rows);
    report("(a) FillList, top level", ea, pa);
    report("(b) open a field group", eb, pb);
    report("(c) ReOpen, group open, last sel.", ec, pc);
    fieldEditor->Modified = false;
    delete flatEditor;
    delete fieldEditor;
    delete plain;
    return 0;
}
