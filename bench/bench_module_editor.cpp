// The module editor's tree against a plain QTreeWidget filled with the same rows (each pair runs
// side by side, so their ratio holds on a busy machine):
//   Fill       FillList of N top-level entries;
//   OpenGroup  opening a "field" group of N entries labelled from "list.K.name.<lang>";
//   Refill     ReOpen (what Remove, Paste and a move run) with that group open and its last row
//              selected.
// The plain side gets its texts precomputed and adds one finished item per row (four texts,
// bold, indicator) with addTopLevelItem, a group's rows with one addChildren, in a list of the
// same size; for Refill it rebuilds the same tree, opens the group and selects the last row. Its
// clear() is not timed; the editor's own clearing is. Both sides end with one grab(). Only the marked part is
// timed. Run: bench_module_editor --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include "app/Loc.h"
#include "modules/DataModule.h"
#include "ui/EntryPoints.h"
#include "ui/modules/ModuleManager.h"
#include "widgets/Widgets.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <string>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

QTemporaryDir& folder() {
    static QTemporaryDir dir;
    return dir;
}

QString key(int i) {
    return QStringLiteral("k%1").arg(i, 6, 10, QLatin1Char('0'));
}

void writeFile(const QString& name, const QByteArray& text) {
    QFile f(QDir(folder().path()).filePath(name));
    if (!f.open(QIODevice::WriteOnly)) std::abort();
    f.write(text);
}

// Times body only; prepare runs first, and the events it left are handled before the clock starts.
void timed(benchmark::State& state, const std::function<void()>& prepare, const std::function<void()>& body) {
    for (auto _ : state) {
        prepare();
        QApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        const auto t0 = Clock::now();
        body();
        const auto t1 = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    state.counters["rows"] = double(state.range(0));
}

// One editor per module and size, kept for every run of that size.
ModuleManager* flatEditor(int rows) {
    static std::map<int, ModuleManager*> editors;
    ModuleManager*& editor = editors[rows];
    if (!editor) {
        // Every fourth entry a group, the rest texts.
        QByteArray flat = "{";
        for (int i = 0; i < rows; ++i) {
            if (i) flat += ',';
            flat += '"' + key(i).toUtf8() + "\":";
            flat += (i % 4 == 0) ? QByteArray("{\"n\": \"1\"}") : ('"' + QByteArray::number(i) + '"');
        }
        flat += '}';
        const QString name = QStringLiteral("flat%1.json").arg(rows);
        writeFile(name, flat);
        editor = ui::ShowModuleEditor(folder().path(), name);
    }
    return editor;
}

ModuleManager* fieldEditor(int rows) {
    static std::map<int, ModuleManager*> editors;
    ModuleManager*& editor = editors[rows];
    if (!editor) {
        // A field group of N entries and their lists.
        QByteArray fields = "{\"minfo\": {\"name\": \"bench\"}, \"field\": {";
        for (int i = 0; i < rows; ++i)
            fields += (i ? "," : "") + ('"' + key(i).toUtf8() + "\": {\"type\": \"text\"}");
        fields += "}, \"list\": {";
        for (int i = 0; i < rows; ++i)
            fields += (i ? "," : "") + ('"' + key(i).toUtf8() + "\": {\"name\": {\"de\": \"Liste " +
                                        QByteArray::number(i) + "\", \"en\": \"List\"}}");
        fields += "}}";
        const QString name = QStringLiteral("fields%1.json").arg(rows);
        writeFile(name, fields);
        editor = ui::ShowModuleEditor(folder().path(), name);
    }
    return editor;
}

// Deleted before the application object goes.
std::unique_ptr<QTreeWidget> tree;

QTreeWidget* plainList() {
    if (!tree) {
        tree = std::make_unique<QTreeWidget>();
        tree->setColumnCount(4);
        tree->setHeaderHidden(true);
        tree->setRootIsDecorated(false);
        for (int c = 1; c < 4; ++c)
            tree->setColumnHidden(c, true);
        tree->resize(356, 321);
        tree->show();
    }
    return tree.get();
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

std::vector<QStringList> fieldTexts(int rows) {
    std::vector<QStringList> texts;
    for (int i = 0; i < rows; ++i)
        texts.push_back(
            {QStringLiteral("Liste %1").arg(i), QString(), QString(), QStringLiteral("field.") + key(i)});
    return texts;
}

const QStringList topTexts[] = {
    {"Module info", "", "", "minfo"}, {"Fields", "", "", "field"}, {"Lists", "", "", "list"}};

// The plain tree with the field group open; the last row added, selected when select. The rows
// join their group in one call, as a QTreeWidget is best filled.
void plainFields(QTreeWidget* plain, const std::vector<QStringList>& texts, bool select) {
    for (const QStringList& t : topTexts)
        plain->addTopLevelItem(plainItem(t, true, t[3] != QLatin1String("minfo")));
    QTreeWidgetItem* f = plain->topLevelItem(1);
    QList<QTreeWidgetItem*> rows;
    rows.reserve(qsizetype(texts.size()));
    for (const QStringList& t : texts)
        rows.append(plainItem(t, false, false));
    f->addChildren(rows);
    f->setExpanded(true);
    if (select && !rows.isEmpty()) plain->setCurrentItem(rows.last());
}

void FillEditor(benchmark::State& state) {
    const int rows = int(state.range(0));
    ModuleManager* editor = flatEditor(rows);
    MediumList* list = editor->ObjectList();
    timed(
        state, [&] { list->DeleteAllRows(); },
        [&] {
            editor->FillList();
            list->grab();
        });
}

void FillPlain(benchmark::State& state) {
    const int rows = int(state.range(0));
    std::vector<QStringList> texts;
    std::vector<bool> group;
    for (int i = 0; i < rows; ++i) {
        const bool g = i % 4 == 0;
        texts.push_back({g ? QString() : key(i), QString(), g ? QString() : QString::number(i), key(i)});
        group.push_back(g);
    }
    QTreeWidget* plain = plainList();
    timed(
        state, [&] { plain->clear(); },
        [&] {
            for (int i = 0; i < rows; ++i)
                plain->addTopLevelItem(plainItem(texts[size_t(i)], group[size_t(i)], group[size_t(i)]));
            plain->grab();
        });
    plain->clear();
}

void OpenGroupEditor(benchmark::State& state) {
    ModuleManager* editor = fieldEditor(int(state.range(0)));
    MediumList* list = editor->ObjectList();
    timed(
        state,
        [&] {
            editor->FillList();
            list->grab();
        },
        [&] {
            list->SetExpanded(1, true);
            list->grab();
        });
}

void OpenGroupPlain(benchmark::State& state) {
    const std::vector<QStringList> texts = fieldTexts(int(state.range(0)));
    QTreeWidget* plain = plainList();
    QTreeWidgetItem* field = nullptr;
    timed(
        state,
        [&] {
            plain->clear();
            for (const QStringList& t : topTexts)
                plain->addTopLevelItem(plainItem(t, true, t[3] != QLatin1String("minfo")));
            field = plain->topLevelItem(1);
            plain->grab();
        },
        [&] {
            QList<QTreeWidgetItem*> rows;
            rows.reserve(qsizetype(texts.size()));
            for (const QStringList& t : texts)
                rows.append(plainItem(t, false, false));
            field->addChildren(rows);
            field->setExpanded(true);
            plain->grab();
        });
    plain->clear();
}

void RefillEditor(benchmark::State& state) {
    const int rows = int(state.range(0));
    ModuleManager* editor = fieldEditor(rows);
    MediumList* list = editor->ObjectList();
    timed(
        state,
        [&] {
            if (list->ListCount() != rows + 3) {
                editor->FillList();
                list->SetExpanded(1, true);
            }
            list->SetListIndex(list->ListCount() - 2); // the group's last row
            list->grab();
        },
        [&] {
            editor->ReOpen(false);
            list->grab();
        });
    if (list->ListIndex() < 0 || list->Cell(list->ListIndex(), 3) != QStringLiteral("field.") + key(rows - 1))
        state.SkipWithError("ReOpen lost the selection");
}

void RefillPlain(benchmark::State& state) {
    const std::vector<QStringList> texts = fieldTexts(int(state.range(0)));
    QTreeWidget* plain = plainList();
    timed(
        state, [&] { plain->clear(); },
        [&] {
            plainFields(plain, texts, true);
            plain->grab();
        });
    plain->clear();
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    Loc::Language = QStringLiteral("de");
    // Each size's editor side and plain side one after the other, so both meet the same load.
    struct Pair {
        const char* name;
        void (*editor)(benchmark::State&);
        void (*plain)(benchmark::State&);
        std::vector<int> sizes;
    };
    const Pair pairs[] = {
        {"Fill", &FillEditor, &FillPlain, {10'000, 100'000}},
        {"OpenGroup", &OpenGroupEditor, &OpenGroupPlain, {10'000, 100'000}},
        {"Refill", &RefillEditor, &RefillPlain, {10'000, 20'000, 80'000, 100'000}},
    };
    for (const Pair& p : pairs)
        for (int rows : p.sizes)
            for (const auto& [side, fn] : {std::pair{"Editor", p.editor}, std::pair{"Plain", p.plain}})
                benchmark::RegisterBenchmark((std::string(p.name) + side).c_str(), fn)
                    ->Arg(rows)
                    ->UseManualTime()
                    ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    tree.reset();
    // The editors ask before closing a modified module: none is, so they just go.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* m = qobject_cast<ModuleManager*>(w)) {
            m->Modified = false;
            delete m;
        }
    return 0;
}
