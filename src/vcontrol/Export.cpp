#include "vcontrol/BackupArchive.h"
#include "vcontrol/DatabaseProperties.h"
#include "vcontrol/DataWork.h"
#include "vcontrol/DumpContents.h"
#include "vcontrol/Sessions.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QUrl>

#include <sys/stat.h>

namespace VControl {
namespace {

constexpr int kToolTimeoutMs = 30 * 60 * 1000;

bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

} // namespace

bool Export(Work& work, QString& error) {
    const EngineInfo& info = work.info();
    QStringList names;
    {
        // Held only while the list is read ("template1" is copied by every client's CREATE
        // DATABASE).
        const Pg::Conn admin(work.session(QStringLiteral("template1"), error));
        if (!admin) return false;
        const Pg::Result dbs = work.run(admin.get(),
                                        "SELECT datname FROM pg_catalog.pg_database "
                                        "WHERE datallowconn AND NOT datistemplate ORDER BY datname",
                                        {}, error);
        if (!dbs) return false;
        for (int row = 0; row < PQntuples(dbs.get()); ++row)
            names << Pg::cell(dbs, row, 0);
    }
    const QString folder = info.exportFolder();
    if (!QDir().mkpath(folder) || ::chmod(QFile::encodeName(folder).constData(), 0700) != 0) {
        error = QStringLiteral("the folder \"Export\" could not be created");
        return false;
    }
    QTemporaryDir staging(folder + QStringLiteral("/.database.dump-XXXXXX"));
    if (!staging.isValid()) {
        error = QStringLiteral("no room for the dump in the folder \"Export\"");
        return false;
    }
    QByteArray index;
    for (qsizetype i = 0; i < names.size(); ++i) {
        const QString& name = names.at(i);
        const QString base = staging.filePath(QString::number(i));
        const QString dump = base + QStringLiteral(".dump");
        QStringList args = OwnerToolArgs(info);
        args << QStringLiteral("-Fc") << QStringLiteral("--lock-wait-timeout=%1").arg(info.lockTimeoutMs)
             << QStringLiteral("-f") << dump << QStringLiteral("--dbname=dbname=") + ConninfoValue(name);
        if (!work.tool(info.tool("pg_dump"), args, kToolTimeoutMs, error)) {
            error = QStringLiteral("database \"%1\": %2").arg(name, error);
            return false;
        }
        // The properties beside it, read once the dump is made; the owners it lists are the
        // dump's own, so that an import can tell this file from one changed since.
        DatabaseProperties p;
        DumpContents contents;
        {
            const Pg::Conn c(work.session(name, error));
            if (!c || !ReadDatabaseProperties(c.get(), name, p, error) ||
                !ReadDumpContents(dump, contents, error)) {
                error = QStringLiteral("database \"%1\": %2").arg(name, error);
                return false;
            }
        }
        if (contents.databaseOwner() != p.owner) {
            error = QStringLiteral("database \"%1\": its owner changed while it was exported").arg(name);
            return false;
        }
        p.objectOwners = contents.owners();
        if (!writeFile(base + QStringLiteral(".json"), p.toJson())) {
            error = QStringLiteral("the properties of database \"%1\" could not be written").arg(name);
            return false;
        }
        index += QByteArray::number(i) + ".dump " + QUrl::toPercentEncoding(name) + '\n';
    }
    if (!writeFile(staging.filePath(QStringLiteral("index")), index)) {
        error = QStringLiteral("the dump's index could not be written");
        return false;
    }
    if (work.cancelled()) {
        error = QLatin1String(kCancelledText);
        return false;
    }
    // Written under a temporary name and renamed when complete.
    BackupArchive::Options options;
    options.stop = work.cancelFlag();
    return BackupArchive::write(staging.path(), info.dumpPath(), {}, error, BackupArchive::Form::Compressed,
                                options);
}

} // namespace VControl
