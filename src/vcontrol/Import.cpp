#include "vcontrol/BackupArchive.h"
#include "vcontrol/DatabaseProperties.h"
#include "vcontrol/DataWork.h"
#include "vcontrol/ImportLeftovers.h"
#include "vcontrol/Roles.h"
#include "vcontrol/Sessions.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QUrl>

namespace VControl {
namespace {

constexpr int kToolTimeoutMs = 30 * 60 * 1000;

QString randomHex() {
    return QString::number(QRandomGenerator::system()->generate64(), 16);
}

// A role that logs in to load databases and may act as nothing but their owners: made for one
// import and dropped after it (a later start drops one an interrupted import left).
class Loader {
public:
    explicit Loader(Work& work) : work_(work) {}
    ~Loader() {
        if (name.isEmpty()) return;
        QString ignored;
        const Pg::Conn c(work_.session(QStringLiteral("template1"), ignored));
        if (c) Pg::exec(c.get(), "DROP ROLE IF EXISTS " + Pg::identifier(c.get(), name), {}, ignored);
    }
    bool make(const QString& owner, QString& error) {
        const Pg::Conn c(work_.session(QStringLiteral("template1"), error));
        if (!c) return false;
        if (name.isEmpty()) {
            const QString wanted = QLatin1String(kLoaderPrefix) + randomHex();
            if (!Pg::exec(c.get(),
                          "CREATE ROLE " + Pg::identifier(c.get(), wanted) +
                              " LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE NOINHERIT NOREPLICATION",
                          {}, error))
                return false;
            name = wanted;
        }
        return bool(Pg::exec(
            c.get(), "GRANT " + Pg::identifier(c.get(), owner) + " TO " + Pg::identifier(c.get(), name), {},
            error));
    }
    QString name;

private:
    Work& work_;
};

struct Entry {
    QString file, name, loaded, replaced;
    DatabaseProperties properties;
    bool described = false;   // the dump carries its properties (dumps of earlier versions do not)
    bool bySuperuser = false; // loaded by the cluster's owner (nothing of a client's in it)
    bool existed = false;
};

// Who loads a database's contents: its owner, so that the data's own code (a constraint's
// function, a generated column, a domain's check) runs with no more rights than that role has.
// A database of a superuser's is loaded by the cluster's owner only when no other role owns
// anything in it.
bool chooseLoader(PGconn* c, const EngineInfo& info, Entry& e, QString& error) {
    if (!e.described) {
        // An earlier version's dump says nothing of its database: it goes to the owner of the
        // database it replaces, or to the initial account.
        const Pg::Result r =
            Pg::exec(c,
                     "SELECT pg_catalog.pg_get_userbyid(d.datdba), r.rolsuper "
                     "FROM pg_catalog.pg_database d JOIN pg_catalog.pg_roles r ON r.oid = d.datdba "
                     "WHERE d.datname = $1",
                     {e.name.toUtf8()}, error);
        if (!r) return false;
        const bool ownedByClient = PQntuples(r.get()) == 1 && Pg::cell(r, 0, 1) != QLatin1String("t");
        e.properties.owner = ownedByClient ? Pg::cell(r, 0, 0) : info.initialAccount;
    }
    RoleFacts owner;
    if (!RoleOf(c, e.properties.owner, owner, error)) return false;
    if (!owner.exists) {
        error = QStringLiteral("its owner \"%1\" is no role of this server").arg(e.properties.owner);
        return false;
    }
    if (owner.superuser) {
        for (const QString& other : e.properties.objectOwners) {
            RoleFacts r;
            if (!RoleOf(c, other, r, error)) return false;
            if (!r.superuser) {
                error = QStringLiteral(
                            "it belongs to the superuser \"%1\" but holds objects of \"%2\"; it is not "
                            "loaded with a superuser's rights")
                            .arg(e.properties.owner, other);
                return false;
            }
        }
    }
    e.bySuperuser = owner.superuser;
    return true;
}

} // namespace

bool Import(Work& work, QString& error) {
    const EngineInfo& info = work.info();
    const QString path = info.dumpPath();
    auto unchanged = [&](const QString& why) {
        error = QStringLiteral("the data is as it was: ") + why;
        return false;
    };
    if (!QFileInfo(path).isFile())
        return unchanged(QStringLiteral("there is no dump in the folder \"Export\""));
    QTemporaryDir folder(info.exportFolder() + QStringLiteral("/.database.load-XXXXXX"));
    if (!folder.isValid())
        return unchanged(QStringLiteral("no room to read the dump in the folder \"Export\""));
    QString why;
    // The whole file is checked before anything is changed.
    BackupArchive::Options options;
    options.stop = work.cancelFlag();
    if (!BackupArchive::extract(path, folder.path(), why, {}, options)) return unchanged(why);
    QFile indexFile(folder.filePath(QStringLiteral("index")));
    if (!indexFile.open(QIODevice::ReadOnly)) return unchanged(QStringLiteral("the dump has no index"));
    QList<Entry> entries;
    for (const QByteArray& line : indexFile.readAll().split('\n')) {
        if (line.isEmpty()) continue;
        const qsizetype blank = line.indexOf(' ');
        const QString file = QString::fromUtf8(line.left(blank));
        if (blank <= 0 || !BackupArchive::pathIsSafe(file) || file.contains(QLatin1Char('/')) ||
            !file.endsWith(QLatin1String(".dump")))
            return unchanged(QStringLiteral("the dump's index is damaged"));
        Entry e;
        e.file = folder.filePath(file);
        e.name = QString::fromUtf8(QByteArray::fromPercentEncoding(line.mid(blank + 1)));
        const QString hex = randomHex();
        e.loaded = QLatin1String(kLoadPrefix) + hex;
        e.replaced = QLatin1String(kReplacedPrefix) + hex;
        QFile described(folder.filePath(file.chopped(5) + QStringLiteral(".json")));
        if (described.open(QIODevice::ReadOnly)) {
            if (!DatabaseProperties::fromJson(described.readAll(), e.properties, why))
                return unchanged(QStringLiteral("database \"%1\": %2").arg(e.name, why));
            e.described = true;
        }
        e.properties.name = e.name;
        entries.append(e);
    }

    // Each step holds a session in "template1" only while it runs: clients create their
    // databases from it.
    auto admin = [&](QString& err) { return Pg::Conn(work.session(QStringLiteral("template1"), err)); };
    auto dropLoaded = [&] {
        // A stop does not wait for this (each drop writes a checkpoint): the next start drops
        // these databases by their names.
        if (work.cancelled()) return;
        QString ignored;
        const Pg::Conn c = admin(ignored);
        if (!c) return;
        for (const Entry& e : entries)
            Pg::exec(c.get(),
                     "DROP DATABASE IF EXISTS " + Pg::identifier(c.get(), e.loaded) + " WITH (FORCE)", {},
                     ignored);
    };

    // 1. Each database is loaded into a new one of its own, by its owner, in one transaction;
    //    nothing a user sees changes.
    Loader loader(work);
    for (Entry& e : entries) {
        {
            const Pg::Conn c = admin(why);
            if (!c) {
                dropLoaded();
                return unchanged(why);
            }
            if (!chooseLoader(c.get(), info, e, why) ||
                !work.run(c.get(),
                          CreateDatabaseStatement(c.get(), e.loaded, e.properties, PQserverVersion(c.get())),
                          {}, why)) {
                dropLoaded();
                return unchanged(QStringLiteral("database \"%1\": %2").arg(e.name, why));
            }
        }
        QStringList args =
            QStringList{QStringLiteral("--single-transaction"), QStringLiteral("--exit-on-error"),
                        QStringLiteral("--dbname=dbname=") + ConninfoValue(e.loaded), e.file};
        QProcess restore;
        if (e.bySuperuser) {
            SetUpTool(restore, info, info.tool("pg_restore"), OwnerToolArgs(info) + args,
                      OwnerToolEnvironment());
        } else {
            // The loader logs in as a role of its own that may be nothing but the owner: what
            // the data's code does runs as the owner, and even a reset of the role gives no more.
            if (!loader.make(e.properties.owner, why)) {
                dropLoaded();
                return unchanged(QStringLiteral("database \"%1\": %2").arg(e.name, why));
            }
            SetUpTool(restore, info, info.tool("pg_restore"),
                      RoleToolArgs(info, loader.name) +
                          QStringList{QStringLiteral("--role=") + e.properties.owner} + args,
                      RoleToolEnvironment());
        }
        if (!RunToolProcess(info, restore, kToolTimeoutMs, why, &work)) {
            dropLoaded();
            return unchanged(QStringLiteral("database \"%1\": %2").arg(e.name, why));
        }
    }

    const Pg::Conn session = admin(why);
    if (!session) {
        dropLoaded();
        return unchanged(why);
    }
    PGconn* c = session.get();

    // 2. The databases to replace take no new connections and lose the ones they have, so that
    //    they can be renamed. What was locked is written down first: an interrupted import is
    //    undone at the next start.
    QStringList targets;
    for (Entry& e : entries) {
        const Pg::Result r =
            work.run(c, "SELECT 1 FROM pg_catalog.pg_database WHERE datname = $1", {e.name.toUtf8()}, why);
        if (!r) {
            dropLoaded();
            return unchanged(why);
        }
        e.existed = PQntuples(r.get()) > 0;
        if (e.existed) targets << e.name;
    }
    const QString journal = info.exportFolder() + QLatin1Char('/') + QLatin1String(kImportJournal);
    {
        QByteArray names;
        for (const QString& t : targets)
            names += QUrl::toPercentEncoding(t) + '\n';
        QFile f(journal);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(names) != names.size() ||
            !f.flush()) {
            dropLoaded();
            return unchanged(QStringLiteral("the import's journal could not be written"));
        }
    }
    QStringList stillLocked;
    auto reopen = [&] {
        for (const QString& t : targets) {
            QString e2;
            if (!Pg::exec(c, "ALTER DATABASE " + Pg::identifier(c, t) + " ALLOW_CONNECTIONS true", {}, e2))
                stillLocked << QStringLiteral("\"%1\" (%2)").arg(t, e2);
        }
    };
    auto giveUp = [&](const QString& reason) {
        reopen();
        dropLoaded();
        if (stillLocked.isEmpty()) QFile::remove(journal);
        QString text = reason;
        if (!stillLocked.isEmpty())
            text += QStringLiteral("; these databases still refuse connections until the next start: ") +
                    stillLocked.join(QStringLiteral(", "));
        return unchanged(text);
    };
    for (const QString& t : targets) {
        if (!work.run(c, "ALTER DATABASE " + Pg::identifier(c, t) + " ALLOW_CONNECTIONS false", {}, why))
            return giveUp(QStringLiteral("database \"%1\": %2").arg(t, why));
    }
    QByteArray targetArray = "{";
    for (qsizetype i = 0; i < targets.size(); ++i) {
        QByteArray n = targets.at(i).toUtf8();
        n.replace("\\", "\\\\").replace("\"", "\\\"");
        targetArray += (i ? ",\"" : "\"") + n + '"';
    }
    targetArray += '}';

    // 3. All of them change places in one transaction, each taking its properties: every
    //    database is replaced, or none.
    bool swapped = false;
    for (int attempt = 0; attempt < 3 && !swapped; ++attempt) {
        if (!targets.isEmpty() &&
            !work.run(c,
                      "SELECT pg_catalog.pg_terminate_backend(pid, 5000) FROM pg_catalog.pg_stat_activity "
                      "WHERE datname = ANY ($1::text[]) AND pid <> pg_catalog.pg_backend_pid()",
                      {targetArray}, why))
            return giveUp(why);
        QString state;
        QString failed; // the database the failing step was about
        if (!work.run(c, "BEGIN", {}, why)) return giveUp(why);
        bool ok = true;
        for (const Entry& e : entries) {
            failed = e.name;
            const QByteArray target = Pg::identifier(c, e.name);
            if ((e.existed &&
                 !work.run(c, "ALTER DATABASE " + target + " RENAME TO " + Pg::identifier(c, e.replaced), {},
                           why, &state)) ||
                !work.run(c, "ALTER DATABASE " + Pg::identifier(c, e.loaded) + " RENAME TO " + target, {},
                          why, &state)) {
                ok = false;
                break;
            }
            if (!e.described) continue;
            for (const QByteArray& statement : PropertyStatements(c, e.name, e.properties)) {
                if (!work.run(c, statement, {}, why, &state)) {
                    ok = false;
                    break;
                }
            }
            if (!ok) break;
        }
        if (ok && work.run(c, "COMMIT", {}, why, &state)) {
            swapped = true;
            break;
        }
        QString ignored;
        Pg::exec(c, "ROLLBACK", {}, ignored);
        why = QStringLiteral("database \"%1\": %2").arg(failed, why);
        // A session that slipped in before connections were refused: end it and try again.
        if (state != QLatin1String("55006") || work.cancelled()) return giveUp(why);
    }
    if (!swapped) return giveUp(why);

    // 4. The replaced databases go.
    QStringList notDropped;
    for (const Entry& e : entries) {
        if (!e.existed) continue;
        QString e2;
        if (!Pg::exec(c, "DROP DATABASE " + Pg::identifier(c, e.replaced) + " WITH (FORCE)", {}, e2))
            notDropped << e.replaced;
    }
    if (notDropped.isEmpty()) QFile::remove(journal); // else the next start removes them
    return true;
}

} // namespace VControl
