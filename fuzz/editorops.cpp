// The module editor: a module file opened in a real editor window (offscreen), then a run of the
// user's operations on it: select a row, open or close it, remove, copy, paste (answering the
// question either way), move up or down, save and open the saved file again. A model of the
// module, changed by what each operation means, must equal every saved file, and the questions
// asked must be those the model expects.
//
// Input: the module's JSON text, a NUL byte, then the operations, one byte each (some take one
// more byte).
#include "FuzzInput.h"

#include "modules/DataModule.h"
#include "modules/JSON.h"
#include "platform/Prompt.h"
#include "ui/EntryPoints.h"
#include "ui/modules/ModuleManager.h"
#include "widgets/Widgets.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QPointer>
#include <QTemporaryDir>

#include <memory>
#include <utility>
#include <variant>
#include <vector>

namespace {

// ---- the model: an ordered tree of keys with texts or trees, keys compared ignoring case ----

struct Tree;
using TreePtr = std::shared_ptr<Tree>;
using Value = std::variant<QString, TreePtr>;
struct Tree {
    std::vector<std::pair<QString, Value>> entries;

    // Index of the first entry of that key, -1 when none.
    int find(const QString& key) const {
        for (size_t i = 0; i < entries.size(); ++i)
            if (entries[i].first.compare(key, Qt::CaseInsensitive) == 0) return int(i);
        return -1;
    }
};

bool isTree(const Value& v) {
    return std::holds_alternative<TreePtr>(v);
}

TreePtr deepCopy(const Tree& t) {
    auto copy = std::make_shared<Tree>();
    for (const auto& [k, v] : t.entries)
        copy->entries.emplace_back(k, isTree(v) ? Value(deepCopy(*std::get<TreePtr>(v))) : v);
    return copy;
}

TreePtr fromStack(const Stack& s) {
    auto t = std::make_shared<Tree>();
    for (qint64 i = 1; i <= s.UpperBound(); ++i) {
        const StackValue v = s.Value(i);
        t->entries.emplace_back(s.Key(i), v.isStack() ? Value(fromStack(*v.stack())) : Value(v.text()));
    }
    return t;
}

// The module file the model implies: the typing rule of module texts applied to each text.
JSON::Node toJson(const Tree& t) {
    JSON::Node node = JSON::Node::object();
    for (const auto& [k, v] : t.entries)
        node[k.toStdString()] =
            isTree(v) ? toJson(*std::get<TreePtr>(v)) : JSON::TypedValue(std::get<QString>(v));
    return node;
}

QStringList segmentsOf(const QString& path) {
    return path.split(u'.');
}

// The text at a path; a text met on the way answers for the whole path.
QString get(const Tree& root, const QString& path) {
    const Tree* at = &root;
    for (const QString& seg : segmentsOf(path)) {
        const int i = at->find(seg);
        if (i < 0) return {};
        const Value& v = at->entries[size_t(i)].second;
        if (!isTree(v)) return std::get<QString>(v);
        at = std::get<TreePtr>(v).get();
    }
    return {};
}

TreePtr treeAt(const Tree& root, const QString& path) {
    const Tree* at = &root;
    TreePtr found;
    for (const QString& seg : segmentsOf(path)) {
        const int i = at->find(seg);
        if (i < 0 || !isTree(at->entries[size_t(i)].second)) return {};
        found = std::get<TreePtr>(at->entries[size_t(i)].second);
        at = found.get();
    }
    return found;
}

// True when the entry exists, or a text stands on the way to it.
bool hasKey(const Tree& root, const QString& path) {
    const Tree* at = &root;
    const QStringList segs = segmentsOf(path);
    for (qsizetype n = 0; n < segs.size(); ++n) {
        const int i = at->find(segs[n]);
        if (i < 0) return false;
        if (n + 1 == segs.size()) return true;
        const Value& v = at->entries[size_t(i)].second;
        if (!isTree(v)) return true;
        at = std::get<TreePtr>(v).get();
    }
    return false;
}

void remove(Tree& root, const QString& path) {
    Tree* at = &root;
    const QStringList segs = segmentsOf(path);
    for (qsizetype n = 0; n < segs.size(); ++n) {
        if (segs[n].isEmpty()) return;
        const int i = at->find(segs[n]);
        if (i < 0) return;
        if (n + 1 == segs.size()) {
            at->entries.erase(at->entries.begin() + i);
            return;
        }
        Value& v = at->entries[size_t(i)].second;
        if (!isTree(v)) return;
        at = std::get<TreePtr>(v).get();
    }
}

// Missing groups on the way are appended, a text on the way becomes a group in its place; the
// last entry gets the tree in its place, or the tree is appended.
void place(Tree& root, const QString& path, const TreePtr& tree) {
    Tree* at = &root;
    const QStringList segs = segmentsOf(path);
    for (qsizetype n = 0; n < segs.size(); ++n) {
        if (segs[n].isEmpty()) return;
        const int i = at->find(segs[n]);
        if (n + 1 == segs.size()) {
            if (i >= 0)
                at->entries[size_t(i)].second = tree;
            else
                at->entries.emplace_back(segs[n], tree);
            return;
        }
        if (i >= 0 && isTree(at->entries[size_t(i)].second)) {
            at = std::get<TreePtr>(at->entries[size_t(i)].second).get();
            continue;
        }
        auto group = std::make_shared<Tree>();
        if (i >= 0)
            at->entries[size_t(i)].second = group;
        else
            at->entries.emplace_back(segs[n], group);
        at = group.get();
    }
}

// One place up (-1) or down (1) among its siblings; the entry takes the key as the path spells it.
void move(Tree& root, const QString& path, int direction) {
    Tree* at = &root;
    const QStringList segs = segmentsOf(path);
    for (qsizetype n = 0; n < segs.size(); ++n) {
        if (segs[n].isEmpty()) return;
        const int i = at->find(segs[n]);
        if (i < 0) return;
        if (n + 1 == segs.size()) {
            const int target = i + direction;
            if (target < 0 || target >= int(at->entries.size())) return;
            auto entry = std::move(at->entries[size_t(i)]);
            entry.first = segs[n];
            at->entries.erase(at->entries.begin() + i);
            at->entries.insert(at->entries.begin() + target, std::move(entry));
            return;
        }
        Value& v = at->entries[size_t(i)].second;
        if (!isTree(v)) return;
        at = std::get<TreePtr>(v).get();
    }
}

bool isTop(const QString& path, const char* key) {
    return path.compare(QLatin1String(key), Qt::CaseInsensitive) == 0;
}

bool isProtected(const Tree& root) {
    return get(root, QStringLiteral("minfo.protected")).compare(QLatin1String("true"), Qt::CaseInsensitive) ==
           0;
}

// ---- the harness ----

class Answers final : public platform::Prompt {
public:
    platform::Answer next = platform::Answer::Cancel;
    int asked = 0;
    void message(const QString&, platform::Icon) override {}
    platform::Answer ask(const platform::Question&) override {
        ++asked;
        return next;
    }
    QString chooseFolder(const QString&, const QString&) override { return {}; }
    QString chooseOpenFile(const QString&, const QString&, const QString&) override { return {}; }
    QString chooseSaveFile(const QString&, const QString&, const QString&) override { return {}; }
};

void settle() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

QString selectedPath(ModuleManager* m) {
    const qint64 row = m->ObjectList()->ListIndex();
    return row < 0 ? QString() : m->ObjectList()->Cell(row, 3);
}

void ctrlKey(ModuleManager* m, Qt::Key key) {
    QKeyEvent down(QEvent::KeyPress, key, Qt::ControlModifier);
    QApplication::sendEvent(m->ObjectList(), &down);
    QKeyEvent up(QEvent::KeyRelease, key, Qt::ControlModifier);
    QApplication::sendEvent(m->ObjectList(), &up);
}

QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void ensureApplication() {
    if (QCoreApplication::instance()) return;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "fuzz_editorops";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ensureApplication();
    static QTemporaryDir folder;
    static Answers answers;
    platform::installPrompt(&answers);
    DataModule::ClipboardDesignerKey.clear();
    DataModule::ClipBoardDesigner.clear();
    DataModule::ClipboardDesignerTree.reset();

    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const qsizetype nul = bytes.indexOf('\0');
    const QByteArray module = nul < 0 ? bytes : bytes.left(nul);
    fuzz::Input ops(reinterpret_cast<const uint8_t*>(bytes.constData()) + (nul < 0 ? size : size_t(nul + 1)),
                    nul < 0 ? 0 : size - size_t(nul + 1));
    const QString file = QDir(folder.path()).filePath(QStringLiteral("m.json"));
    {
        QFile f(file);
        FUZZ_CHECK(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(module);
    }

    QPointer<ModuleManager> m = ui::ShowModuleEditor(folder.path(), QStringLiteral("m.json"));
    settle();
    if (!m || !m->mStack || m->IsClosing()) { // not a module the editor opens
        if (m) delete m.data();
        return 0;
    }
    TreePtr model = fromStack(*m->mStack);
    QString clipKey;
    TreePtr clipTree;

    for (int step = 0; step < 64; ++step) {
        const quint8 op = ops.byte();
        if (op == 0) break; // the input is used up (or ends the run here)
        MediumList* list = m->ObjectList();
        const QString path = selectedPath(m);
        switch (op % 8) {
        case 0: { // select a row
            const qint64 count = list->ListCount();
            const quint8 r = ops.byte();
            if (count > 0) list->SetListIndex(qint64(r) % count);
            break;
        }
        case 1: { // open or close the selected row
            const qint64 row = list->ListIndex();
            if (row >= 0 && list->RowIsFolder(row)) list->SetExpanded(row, !list->Expanded(row));
            break;
        }
        case 2: // remove
            m->DeleteBut_Action();
            if (path.isEmpty() || isTop(path, "app")) break;
            if (isTop(path, "minfo") && isProtected(*model)) break;
            remove(*model, path);
            break;
        case 3: { // copy
            m->CopyBut_Action();
            if (isProtected(*model) || path.isEmpty() || isTop(path, "app") || isTop(path, "minfo")) break;
            const TreePtr item = treeAt(*model, path);
            if (!item) break;
            clipKey = path;
            clipTree = deepCopy(*item);
            break;
        }
        case 4: { // paste, answering the question (if one comes) with Replace or Cancel
            const bool replace = ops.byte() & 1;
            answers.next = replace ? platform::Answer::Action : platform::Answer::Cancel;
            const int askedBefore = answers.asked;
            m->PasteBut_Action();
            const int asked = answers.asked - askedBefore;
            if (clipKey.isEmpty() || !clipTree) {
                FUZZ_CHECK(asked == 0);
                break;
            }
            const bool taken = hasKey(*model, clipKey);
            FUZZ_CHECK(asked == (taken ? 1 : 0));
            if (taken && !replace) break;
            place(*model, clipKey, deepCopy(*clipTree));
            break;
        }
        case 5: // move up
            ctrlKey(m, Qt::Key_Up);
            if (!path.isEmpty()) move(*model, path, -1);
            break;
        case 6: // move down
            ctrlKey(m, Qt::Key_Down);
            if (!path.isEmpty()) move(*model, path, 1);
            break;
        case 7: { // save, check the file, and open it again
            const JSON::Node expected = toJson(*model);
            FUZZ_CHECK(m->Save());
            settle();
            FUZZ_CHECK(m.isNull()); // a saved editor closes
            const JSON::Node saved = JSON::Node::parse(readFile(file).toStdString());
            FUZZ_CHECK(saved == expected);
            m = ui::ShowModuleEditor(folder.path(), QStringLiteral("m.json"));
            settle();
            FUZZ_CHECK(m && m->mStack && !m->IsClosing());
            // The saved texts as the file gives them back ("false" comes back as "0").
            model = fromStack(*m->mStack);
            break;
        }
        }
        // The editor's module and the model agree after every operation (the typing rule aside).
        FUZZ_CHECK(m && m->mStack);
        FUZZ_CHECK(toJson(*fromStack(*m->mStack)) == toJson(*model));
    }
    // Whatever the run did, a last save writes the model.
    const JSON::Node expected = toJson(*model);
    FUZZ_CHECK(m->Save());
    settle();
    FUZZ_CHECK(m.isNull());
    FUZZ_CHECK(JSON::Node::parse(readFile(file).toStdString()) == expected);
    return 0;
}
