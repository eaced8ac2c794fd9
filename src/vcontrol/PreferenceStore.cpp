#include "vcontrol/PreferenceStore.h"

#include "platform/OwnFolder.h"

#include <QFileInfo>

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
// A record is a few lines of settings.
constexpr qint64 kMaxRecordBytes = 16 * 1024 * 1024;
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
    // Only a record in a folder no other account can change, which nobody else may write.
    QString why;
    const platform::OwnFolder folder = platform::OwnFolder::reach(folder_, why);
    QByteArray bytes;
    if (!folder || !folder.readFile(QFileInfo(path).fileName(), kMaxRecordBytes, bytes, why)) return {};
    return bytes;
}

bool PreferenceStore::write(const QString& key, const QByteArray& record, QString& error) const {
    const QString path = fileFor(canonicalKey(key));
    if (path.isEmpty()) {
        error = QStringLiteral("unknown preference key");
        return false;
    }
    // Made private by the rule, whatever default access list the data folder has.
    const platform::OwnFolder folder = platform::OwnFolder::reach(folder_, error, 0700);
    return folder && folder.putFile(QFileInfo(path).fileName(), record, error);
}

} // namespace VControl
