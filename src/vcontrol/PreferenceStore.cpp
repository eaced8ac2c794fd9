#include "vcontrol/PreferenceStore.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

namespace VControl {
namespace {
struct Known {
    const char* key;
    const char* file;
};
constexpr Known kKnown[] = {
    {"%serversetup", "serversetup.rec"},
    {"%backup", "backup.rec"},
    {"%ipfilter", "ipfilter.rec"},
};
} // namespace

QString PreferenceStore::canonicalKey(const QString& key) {
    for (const Known& k : kKnown)
        if (key.compare(QLatin1String(k.key), Qt::CaseInsensitive) == 0) return QString::fromLatin1(k.key);
    return {};
}

QString PreferenceStore::fileFor(const QString& canonical) const {
    for (const Known& k : kKnown)
        if (canonical == QLatin1String(k.key)) return folder_ + QLatin1Char('/') + QLatin1String(k.file);
    return {};
}

QByteArray PreferenceStore::read(const QString& key) const {
    const QString path = fileFor(canonicalKey(key));
    if (path.isEmpty()) return {};
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

bool PreferenceStore::write(const QString& key, const QByteArray& record, QString& error) const {
    const QString path = fileFor(canonicalKey(key));
    if (path.isEmpty()) {
        error = QStringLiteral("unknown preference key");
        return false;
    }
    if (!QDir().mkpath(folder_)) {
        error = QStringLiteral("the preferences folder could not be created");
        return false;
    }
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(record) != record.size() || !f.commit()) {
        error = f.errorString();
        return false;
    }
    return true;
}

} // namespace VControl
