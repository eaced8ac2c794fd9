#include "platform/Registry.h"

#include "platform/Failures.h"
#include "platform/OwnFolder.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QStandardPaths>
#include <vector>

#include <sys/stat.h>
#include <time.h>

namespace platform {
namespace {

using Json = nlohmann::ordered_json;

// Deeper nesting than any registry needs is a damaged file (and would only cost stack space).
constexpr int MaxDepth = 256;

QString fold(const QString& name) {
    return name.toCaseFolded();
}

// One key: its members in stored order (values and sub-keys mixed, as the file has them). A
// key with many members also has an index by case-folded name, so that a lookup costs the same
// for the first and the last; a small key (most of them) is searched directly, which keeps the
// tree small and quick to build and to drop.
struct Node {
    struct Member {
        QString name;
        std::unique_ptr<Node> key; // a sub-key; else value holds the value
        Json value;
    };
    static constexpr size_t IndexFrom = 12; // members from which a key keeps an index
    std::vector<Member> members;
    QHash<QString, size_t> index; // empty while members.size() < IndexFrom

    Member* find(const QString& name) {
        if (members.size() < IndexFrom) {
            for (Member& m : members)
                if (m.name.compare(name, Qt::CaseInsensitive) == 0) return &m;
            return nullptr;
        }
        const auto it = index.constFind(fold(name));
        return it == index.cend() ? nullptr : &members[*it];
    }
    const Member* find(const QString& name) const { return const_cast<Node*>(this)->find(name); }
    Member& add(const QString& name) {
        members.push_back(Member{name, nullptr, Json()});
        if (members.size() == IndexFrom)
            for (size_t i = 0; i < members.size(); ++i)
                index.insert(fold(members[i].name), i);
        else if (members.size() > IndexFrom)
            index.insert(fold(name), members.size() - 1);
        return members.back();
    }
    void erase(const QString& name) {
        Member* m = find(name);
        if (!m) return;
        const size_t at = size_t(m - members.data());
        members.erase(members.begin() + qsizetype(at));
        index.clear();
        if (members.size() >= IndexFrom)
            for (size_t i = 0; i < members.size(); ++i)
                index.insert(fold(members[i].name), i);
    }
};

// Builds the tree straight from the parser's events: one pass, no intermediate document.
class Builder : public nlohmann::json_sax<Json> {
public:
    std::unique_ptr<Node> root;
    bool notAnObject = false;

    bool null() override { return put(Json(nullptr)); }
    bool boolean(bool v) override { return put(Json(v)); }
    bool number_integer(number_integer_t v) override { return put(Json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
    bool string(string_t& v) override { return put(Json(std::move(v))); }
    bool binary(binary_t&) override { return false; }

    bool start_object(std::size_t) override {
        if (int(stack_.size()) >= MaxDepth) return false;
        if (stack_.empty()) {
            if (root) return false;
            root = std::make_unique<Node>();
            stack_.push_back(Frame{root.get(), nullptr, nullptr, {}});
            return true;
        }
        Frame& top = stack_.back();
        if (top.node) {
            Node::Member* m = top.pending;
            if (!m) return false;
            m->key = std::make_unique<Node>();
            m->value = Json();
            top.pending = nullptr;
            stack_.push_back(Frame{m->key.get(), nullptr, nullptr, {}});
            return true;
        }
        Json* child = place(top, Json::object());
        stack_.push_back(Frame{nullptr, child, nullptr, {}});
        return true;
    }
    bool key(string_t& name) override {
        Frame& top = stack_.back();
        if (top.node) {
            // A name repeated (in any letter case) keeps its first place and takes the later value.
            const QString n = QString::fromStdString(name);
            Node::Member* m = top.node->find(n);
            top.pending = m ? m : &top.node->add(n);
        } else {
            top.jsonKey = std::move(name);
        }
        return true;
    }
    bool end_object() override {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        if (stack_.empty()) {
            notAnObject = true;
            return false;
        }
        if (int(stack_.size()) >= MaxDepth) return false;
        Frame& top = stack_.back();
        Json* child = nullptr;
        if (top.node) {
            Node::Member* m = top.pending;
            if (!m) return false;
            m->key.reset();
            m->value = Json::array();
            top.pending = nullptr;
            child = &m->value;
        } else {
            child = place(top, Json::array());
        }
        stack_.push_back(Frame{nullptr, child, nullptr, {}});
        return true;
    }
    bool end_array() override {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    struct Frame {
        Node* node;            // a key of the registry, or
        Json* json;            // an array (or an object inside one) kept as it is
        Node::Member* pending; // the member whose value comes next
        std::string jsonKey;
    };
    std::vector<Frame> stack_;

    Json* place(Frame& top, Json v) {
        if (top.json->is_array()) {
            top.json->push_back(std::move(v));
            return &top.json->back();
        }
        Json& slot = (*top.json)[top.jsonKey];
        slot = std::move(v);
        return &slot;
    }
    bool put(Json v) {
        if (stack_.empty()) {
            notAnObject = true;
            return false;
        }
        Frame& top = stack_.back();
        if (top.node) {
            Node::Member* m = top.pending;
            if (!m) return false;
            m->key.reset();
            m->value = std::move(v);
            top.pending = nullptr;
            return true;
        }
        place(top, std::move(v));
        return true;
    }
};

void quote(std::string& out, const QString& text) {
    out += Json(text.toStdString()).dump();
}

// The same layout as a two-space indented JSON dump, written in one pass.
void write(std::string& out, const Node& node, int indent) {
    if (node.members.empty()) {
        out += "{}";
        return;
    }
    out += "{\n";
    bool first = true;
    for (const Node::Member& m : node.members) {
        if (!first) out += ",\n";
        first = false;
        out.append(size_t(indent + 2), ' ');
        quote(out, m.name);
        out += ": ";
        if (m.key)
            write(out, *m.key, indent + 2);
        else
            out += m.value.dump();
    }
    out += '\n';
    out.append(size_t(indent), ' ');
    out += '}';
}

// What identifies one version of the file on disk: a change by any process (an atomic
// replacement gives a new inode) gives another stamp.
struct Stamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    qint64 modified = 0, changed = 0;
    bool operator==(const Stamp&) const = default;
};

Stamp stampOf(const QString& path) {
    struct stat st {};
    Stamp s;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return s;
    s.exists = true;
    s.device = st.st_dev;
    s.inode = st.st_ino;
    s.size = st.st_size;
    s.modified = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    s.changed = qint64(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return s;
}

qint64 wallClockNs() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// File times advance in clock ticks of a few milliseconds: two same-sized writes within one
// tick give one stamp. A stamp younger than this is confirmed by the file's bytes.
constexpr qint64 StampSettleNs = 50'000'000;

// The parsed registry, kept between calls while the file stays as it was.
struct Cache {
    QMutex mutex;
    QString path;
    Stamp stamp;
    QByteArray bytes;           // the file as parsed, while its stamp is not settled
    bool settled = false;       // the stamp alone tells a change
    std::unique_ptr<Node> root; // null: nothing valid held
    quint64 loads = 0;
};

Cache& cache() {
    static Cache c;
    return c;
}

QByteArray readAll(const QString& path) {
    QFile f(path);
    if (!f.exists()) return {};
    if (!f.open(QIODevice::ReadOnly))
        throw RegistryAccessErrorException(QStringLiteral("cannot read registry: ") + f.errorString());
    QByteArray bytes = f.readAll();
    if (f.error() != QFileDevice::NoError)
        throw RegistryAccessErrorException(QStringLiteral("cannot read registry: ") + f.errorString());
    return bytes;
}

std::unique_ptr<Node> parse(const QString& path, const QByteArray& bytes) {
    if (bytes.trimmed().isEmpty()) return std::make_unique<Node>();
    Builder builder;
    const bool ok = Json::sax_parse(bytes.constData(), bytes.constData() + bytes.size(), &builder,
                                    nlohmann::detail::input_format_t::json, true);
    if (!ok || !builder.root)
        throw RegistryAccessErrorException(QStringLiteral("registry file is damaged: ") + path);
    return std::move(builder.root);
}

// The current tree (caller holds the mutex): parsed again only when the file changed.
Node& current() {
    Cache& c = cache();
    const QString path = Registry::filePath();
    // The stamp is taken before reading: a change during the read gives a newer stamp, so the
    // next call reads again rather than keeping an old tree under a new stamp.
    const Stamp now = stampOf(path);
    const qint64 clock = wallClockNs();
    const bool settledNow = clock - std::max(now.modified, now.changed) > StampSettleNs;
    if (c.root && c.path == path && c.stamp == now) {
        if (c.settled) return *c.root;
        // A young stamp: the same bytes are the same registry.
        const QByteArray bytes = readAll(path);
        if (bytes == c.bytes) {
            if (settledNow) {
                c.settled = true;
                c.bytes.clear();
            }
            return *c.root;
        }
    }
    c.root.reset();
    QByteArray bytes = readAll(path);
    auto root = parse(path, bytes);
    ++c.loads;
    c.path = path;
    c.stamp = now;
    c.settled = settledNow;
    c.bytes = settledNow ? QByteArray() : std::move(bytes);
    c.root = std::move(root);
    return *c.root;
}

void save(const Node& root) {
    Cache& c = cache();
    const QString path = Registry::filePath();
    std::string text;
    write(text, root, 0);
    // Its folder is reached (and made) by the rule. Everything must reach the disk before the old
    // file is replaced: a short write or a failed sync discards the new file and keeps the
    // previous registry whole.
    QString why;
    const QFileInfo file(path);
    const platform::OwnFolder folder = platform::OwnFolder::reach(file.absolutePath(), why, 0700);
    struct stat own {};
    if (!folder || !folder.putFile(file.fileName(), QByteArray(text.data(), qsizetype(text.size())), why,
                                   0600, true, &own))
        throw RegistryAccessErrorException(QStringLiteral("cannot write registry: ") + why);
    // The tree in memory is the file now, unless another process replaced it meanwhile.
    const Stamp after = stampOf(path);
    if (after.exists && after.inode == own.st_ino && after.device == own.st_dev) {
        c.path = path;
        c.stamp = after;
        c.settled = false; // a stamp of this very moment
        c.bytes = QByteArray(text.data(), qsizetype(text.size()));
    } else {
        c.root.reset();
    }
}

QStringList splitPath(const QString& path) {
    QStringList parts = path.split(QLatin1Char('\\'), Qt::SkipEmptyParts);
    if (parts.isEmpty()) throw RegistryAccessErrorException(QStringLiteral("empty registry path"));
    return parts;
}

// Walks to the key; nullptr when a part is missing (or, with create, makes it).
Node* walk(Node& root, const QString& path, bool create) {
    Node* node = &root;
    for (const QString& part : splitPath(path)) {
        Node::Member* m = node->find(part);
        if (!m) {
            if (!create) return nullptr;
            m = &node->add(part);
            m->key = std::make_unique<Node>();
        } else if (!m->key) {
            throw RegistryAccessErrorException(QStringLiteral("not a registry key: ") + path);
        }
        node = m->key.get();
    }
    return node;
}

// Runs a change on the current tree and writes it. Whatever fails, the tree is dropped, so the
// next call reads the file as it is on disk.
template <class F> void change(F&& edit) {
    Cache& c = cache();
    QMutexLocker lock(&c.mutex);
    try {
        Node& root = current();
        if (edit(root)) save(root);
    } catch (...) {
        c.root.reset();
        throw;
    }
}

qint64 wholeNumber(double d) {
    if (std::isnan(d)) return 0;
    if (d >= 9223372036854775807.0) return std::numeric_limits<qint64>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<qint64>::min();
    return qint64(d);
}

} // namespace

QString Registry::filePath() {
    const QString explicitFile = qEnvironmentVariable("VUZEVAV_REGISTRY_FILE");
    if (!explicitFile.isEmpty()) return explicitFile;
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (config.isEmpty()) config = QDir::homePath() + QStringLiteral("/.config");
    return config + QStringLiteral("/Vantorel/registry.json");
}

quint64 Registry::fileReads() {
    QMutexLocker lock(&cache().mutex);
    return cache().loads;
}

bool Registry::keyExists(const QString& path) {
    QMutexLocker lock(&cache().mutex);
    return walk(current(), path, false) != nullptr;
}

QStringList Registry::subKeys(const QString& path) {
    QMutexLocker lock(&cache().mutex);
    QStringList names;
    if (Node* key = walk(current(), path, false))
        for (const Node::Member& m : key->members)
            if (m.key) names << m.name;
    std::stable_sort(names.begin(), names.end(), [](const QString& a, const QString& b) {
        return a.compare(b, Qt::CaseInsensitive) < 0;
    });
    return names;
}

QStringList Registry::valueNames(const QString& path) {
    QMutexLocker lock(&cache().mutex);
    QStringList names;
    if (Node* key = walk(current(), path, false))
        for (const Node::Member& m : key->members)
            if (!m.key) names << m.name;
    return names;
}

namespace {
// A stored value as value() answers it.
QVariant variantOf(const Json& v) {
    if (v.is_string()) return QString::fromStdString(v.get_ref<const std::string&>());
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        return QVariant::fromValue<qint64>(u > std::uint64_t(std::numeric_limits<qint64>::max())
                                               ? std::numeric_limits<qint64>::max()
                                               : qint64(u));
    }
    if (v.is_number_integer()) return QVariant::fromValue<qint64>(v.get<qint64>());
    if (v.is_number()) return QVariant::fromValue<qint64>(wholeNumber(v.get<double>()));
    if (v.is_boolean()) return QString(v.get<bool>() ? QStringLiteral("True") : QStringLiteral("False"));
    return {};
}

QVariant valueOf(const Node& key, const QString& name) {
    const Node::Member* m = key.find(name);
    if (!m || m->key) return {};
    return variantOf(m->value);
}

QList<QVariant> valuesOf(const Node& key, const QStringList& names) {
    QList<QVariant> values;
    values.reserve(names.size());
    for (const QString& name : names)
        values.append(valueOf(key, name));
    return values;
}
} // namespace

QVariant Registry::value(const QString& path, const QString& name) {
    QMutexLocker lock(&cache().mutex);
    Node* key = walk(current(), path, false);
    return key ? valueOf(*key, name) : QVariant();
}

QList<QVariant> Registry::values(const QString& path, const QStringList& names) {
    QMutexLocker lock(&cache().mutex);
    Node* key = walk(current(), path, false);
    return key ? valuesOf(*key, names) : QList<QVariant>(names.size());
}

QList<Registry::KeyValues> Registry::subKeyValues(const QString& path, const QStringList& names) {
    QMutexLocker lock(&cache().mutex);
    QList<KeyValues> keys;
    if (Node* key = walk(current(), path, false))
        for (const Node::Member& m : key->members)
            if (m.key) keys.append({m.name, valuesOf(*m.key, names)});
    std::stable_sort(keys.begin(), keys.end(), [](const KeyValues& a, const KeyValues& b) {
        return a.key.compare(b.key, Qt::CaseInsensitive) < 0;
    });
    return keys;
}

QString Registry::text(const QString& path, const QString& name) {
    return textOf(value(path, name));
}

QString Registry::textOf(const QVariant& v) {
    if (!v.isValid()) return {};
    if (v.typeId() == QMetaType::QString) return v.toString();
    return QString::number(v.toLongLong());
}

void Registry::createKey(const QString& path) {
    change([&](Node& root) {
        walk(root, path, true);
        return true;
    });
}

void Registry::setValue(const QString& path, const QString& name, const QVariant& value) {
    setValues(path, {{name, value}});
}

void Registry::setValues(const QString& path, const QList<QPair<QString, QVariant>>& values) {
    change([&](Node& root) {
        // A write that changes nothing leaves the file alone (window moves and selections write
        // often, and the whole file is written for each change).
        bool changed = walk(root, path, false) == nullptr;
        Node* key = walk(root, path, true);
        // All names are checked before the first one changes: all of them or none.
        for (const auto& [name, value] : values) {
            Q_UNUSED(value);
            const Node::Member* m = key->find(name);
            if (m && m->key)
                throw RegistryAccessErrorException(QStringLiteral("a sub-key has that name: ") + name);
        }
        for (const auto& [name, value] : values) {
            Json stored;
            switch (value.typeId()) {
            case QMetaType::Int:
            case QMetaType::UInt:
            case QMetaType::LongLong:
            case QMetaType::ULongLong:
            case QMetaType::Long:
            case QMetaType::ULong:
            case QMetaType::Short:
            case QMetaType::UShort:
                stored = value.toLongLong();
                break;
            default:
                stored = value.toString().toStdString();
            }
            Node::Member* m = key->find(name);
            if (m && m->value == stored) continue;
            if (!m) m = &key->add(name);
            m->value = std::move(stored);
            changed = true;
        }
        return changed;
    });
}

void Registry::deleteValue(const QString& path, const QString& name) {
    change([&](Node& root) {
        Node* key = walk(root, path, false);
        if (!key) throw RegistryAccessErrorException(QStringLiteral("no such registry key: ") + path);
        const Node::Member* m = key->find(name);
        if (!m || m->key)
            throw RegistryAccessErrorException(QStringLiteral("no such registry value: ") + name);
        key->erase(name);
        return true;
    });
}

void Registry::deleteKey(const QString& path) {
    QStringList parts = splitPath(path);
    const QString last = parts.takeLast();
    change([&](Node& root) {
        Node* parent = parts.isEmpty() ? &root : walk(root, parts.join(QLatin1Char('\\')), false);
        const Node::Member* m = parent ? parent->find(last) : nullptr;
        if (!m || !m->key)
            throw RegistryAccessErrorException(QStringLiteral("no such registry key: ") + path);
        parent->erase(last);
        return true;
    });
}

} // namespace platform
