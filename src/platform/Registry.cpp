#include "platform/Registry.h"

#include "platform/Failures.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace platform {
namespace {

using Json = nlohmann::ordered_json;

QStringList splitPath(const QString& path) {
    QStringList parts = path.split(QLatin1Char('\\'), Qt::SkipEmptyParts);
    if (parts.isEmpty()) throw RegistryAccessErrorException(QStringLiteral("empty registry path"));
    return parts;
}

// The stored spelling of a member whose name equals `name` ignoring case; end() when none.
Json::iterator findMember(Json& obj, const QString& name) {
    for (auto it = obj.begin(); it != obj.end(); ++it)
        if (QString::fromStdString(it.key()).compare(name, Qt::CaseInsensitive) == 0) return it;
    return obj.end();
}

Json load() {
    QFile f(Registry::filePath());
    if (!f.exists()) return Json::object();
    if (!f.open(QIODevice::ReadOnly))
        throw RegistryAccessErrorException(QStringLiteral("cannot read registry: ") + f.errorString());
    const QByteArray bytes = f.readAll();
    if (bytes.trimmed().isEmpty()) return Json::object();
    Json root = Json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
    if (root.is_discarded() || !root.is_object())
        throw RegistryAccessErrorException(QStringLiteral("registry file is damaged: ") + f.fileName());
    return root;
}

void save(const Json& root) {
    const QString path = Registry::filePath();
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile f(path);
    const std::string text = root.dump(2);
    // Everything must reach the disk before the old file is replaced: a short write or a failed
    // final flush discards the new file and keeps the previous registry whole.
    const bool written = f.open(QIODevice::WriteOnly) &&
                         f.write(text.data(), qint64(text.size())) == qint64(text.size()) && f.flush();
    if (!written) {
        const QString why = f.errorString();
        f.cancelWriting();
        throw RegistryAccessErrorException(QStringLiteral("cannot write registry: ") + why);
    }
    if (!f.commit())
        throw RegistryAccessErrorException(QStringLiteral("cannot write registry: ") + f.errorString());
}

// Walks to the key; nullptr when a part is missing (or, with create, makes it).
Json* walk(Json& root, const QString& path, bool create) {
    Json* node = &root;
    for (const QString& part : splitPath(path)) {
        auto it = findMember(*node, part);
        if (it == node->end()) {
            if (!create) return nullptr;
            (*node)[part.toStdString()] = Json::object();
            it = findMember(*node, part);
        } else if (!it->is_object()) {
            throw RegistryAccessErrorException(QStringLiteral("not a registry key: ") + path);
        }
        node = &*it;
    }
    return node;
}

} // namespace

QString Registry::filePath() {
    const QString explicitFile = qEnvironmentVariable("VUZEVAV_REGISTRY_FILE");
    if (!explicitFile.isEmpty()) return explicitFile;
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (config.isEmpty()) config = QDir::homePath() + QStringLiteral("/.config");
    return config + QStringLiteral("/Vantorel/registry.json");
}

bool Registry::keyExists(const QString& path) {
    Json root = load();
    return walk(root, path, false) != nullptr;
}

QStringList Registry::subKeys(const QString& path) {
    Json root = load();
    QStringList names;
    if (Json* key = walk(root, path, false))
        for (auto it = key->begin(); it != key->end(); ++it)
            if (it->is_object()) names << QString::fromStdString(it.key());
    std::stable_sort(names.begin(), names.end(), [](const QString& a, const QString& b) {
        return a.compare(b, Qt::CaseInsensitive) < 0;
    });
    return names;
}

QStringList Registry::valueNames(const QString& path) {
    Json root = load();
    QStringList names;
    if (Json* key = walk(root, path, false))
        for (auto it = key->begin(); it != key->end(); ++it)
            if (!it->is_object()) names << QString::fromStdString(it.key());
    return names;
}

QVariant Registry::value(const QString& path, const QString& name) {
    Json root = load();
    Json* key = walk(root, path, false);
    if (!key) return {};
    auto it = findMember(*key, name);
    if (it == key->end() || it->is_object()) return {};
    if (it->is_string()) return QString::fromStdString(it->get<std::string>());
    if (it->is_number_integer()) return QVariant::fromValue<qint64>(it->get<qint64>());
    if (it->is_number()) return QVariant::fromValue<qint64>(qint64(it->get<double>()));
    if (it->is_boolean()) return QString(it->get<bool>() ? QStringLiteral("True") : QStringLiteral("False"));
    return {};
}

QString Registry::text(const QString& path, const QString& name) {
    const QVariant v = value(path, name);
    if (!v.isValid()) return {};
    if (v.typeId() == QMetaType::QString) return v.toString();
    return QString::number(v.toLongLong());
}

void Registry::createKey(const QString& path) {
    Json root = load();
    walk(root, path, true);
    save(root);
}

void Registry::setValue(const QString& path, const QString& name, const QVariant& value) {
    setValues(path, {{name, value}});
}

void Registry::setValues(const QString& path, const QList<QPair<QString, QVariant>>& values) {
    Json root = load();
    Json* key = walk(root, path, true);
    for (const auto& [name, value] : values) {
        auto it = findMember(*key, name);
        if (it != key->end() && it->is_object())
            throw RegistryAccessErrorException(QStringLiteral("a sub-key has that name: ") + name);
        const std::string stored = it != key->end() ? it.key() : name.toStdString();
        switch (value.typeId()) {
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::Long:
        case QMetaType::ULong:
        case QMetaType::Short:
        case QMetaType::UShort:
            (*key)[stored] = value.toLongLong();
            break;
        default:
            (*key)[stored] = value.toString().toStdString();
        }
    }
    save(root);
}

void Registry::deleteValue(const QString& path, const QString& name) {
    Json root = load();
    Json* key = walk(root, path, false);
    if (!key) throw RegistryAccessErrorException(QStringLiteral("no such registry key: ") + path);
    auto it = findMember(*key, name);
    if (it == key->end() || it->is_object())
        throw RegistryAccessErrorException(QStringLiteral("no such registry value: ") + name);
    key->erase(it);
    save(root);
}

void Registry::deleteKey(const QString& path) {
    QStringList parts = splitPath(path);
    const QString last = parts.takeLast();
    Json root = load();
    Json* parent = parts.isEmpty() ? &root : walk(root, parts.join(QLatin1Char('\\')), false);
    auto it = parent ? findMember(*parent, last) : Json::iterator{};
    if (!parent || it == parent->end() || !it->is_object())
        throw RegistryAccessErrorException(QStringLiteral("no such registry key: ") + path);
    parent->erase(it);
    save(root);
}

} // namespace platform
