#include "vcontrol/DatabaseNames.h"

#include "platform/OwnFolder.h"
#include "vcontrol/ImportStages.h"
#include "vcontrol/Sessions.h"

#include <QDir>
#include <QFile>
#include <QSet>

#include <sys/stat.h>
#include <thread>
#include <vector>

namespace VControl {
namespace {

// The length of the valid UTF-8 sequence at the start of s (as the engine's UTF8 check takes it:
// no overlong forms, no surrogates, nothing past U+10FFFF), 0 when there is none.
int utf8Length(const unsigned char* s, qsizetype left) {
    const unsigned char b = s[0];
    if (b < 0x80) return 1;
    int n = 0;
    unsigned char low = 0x80, high = 0xbf; // the range of the second byte
    if (b >= 0xc2 && b <= 0xdf) {
        n = 2;
    } else if (b >= 0xe0 && b <= 0xef) {
        n = 3;
        if (b == 0xe0) low = 0xa0;
        if (b == 0xed) high = 0x9f;
    } else if (b >= 0xf0 && b <= 0xf4) {
        n = 4;
        if (b == 0xf0) low = 0x90;
        if (b == 0xf4) high = 0x8f;
    } else {
        return 0;
    }
    if (left < n || s[1] < low || s[1] > high) return 0;
    for (int i = 2; i < n; ++i)
        if (s[i] < 0x80 || s[i] > 0xbf) return 0;
    return n;
}

bool validUtf8(const QByteArray& bytes) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.constData());
    for (qsizetype i = 0; i < bytes.size();) {
        const int n = utf8Length(s + i, bytes.size() - i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

bool singleByteEncoding(const QString& encoding) {
    // The engine takes any byte but zero in these.
    static const QSet<QString> single = {
        QStringLiteral("LATIN1"),     QStringLiteral("LATIN2"),     QStringLiteral("LATIN3"),
        QStringLiteral("LATIN4"),     QStringLiteral("LATIN5"),     QStringLiteral("LATIN6"),
        QStringLiteral("LATIN7"),     QStringLiteral("LATIN8"),     QStringLiteral("LATIN9"),
        QStringLiteral("LATIN10"),    QStringLiteral("WIN1250"),    QStringLiteral("WIN1251"),
        QStringLiteral("WIN1252"),    QStringLiteral("WIN1253"),    QStringLiteral("WIN1254"),
        QStringLiteral("WIN1255"),    QStringLiteral("WIN1256"),    QStringLiteral("WIN1257"),
        QStringLiteral("WIN1258"),    QStringLiteral("WIN866"),     QStringLiteral("WIN874"),
        QStringLiteral("KOI8R"),      QStringLiteral("KOI8U"),      QStringLiteral("ISO_8859_5"),
        QStringLiteral("ISO_8859_6"), QStringLiteral("ISO_8859_7"), QStringLiteral("ISO_8859_8")};
    return single.contains(encoding);
}

QByteArray oidText(quint32 oid) {
    return QByteArray::number(oid);
}

} // namespace

bool ReadNamesRaw(PGconn* c, QString& error) {
    return bool(Pg::exec(c, "SET client_encoding = 'SQL_ASCII'", {}, error));
}

bool ListDatabases(PGconn* c, QList<CatalogDatabase>& out, QString& error, Work* work) {
    out.clear();
    const QByteArray sql = "SELECT d.oid, d.datname, d.datallowconn, d.datistemplate, d.datconnlimit, "
                           "pg_catalog.pg_get_userbyid(d.datdba) = CURRENT_USER "
                           "FROM pg_catalog.pg_database d ORDER BY d.datname";
    const Pg::Result r = work ? work->run(c, sql, {}, error) : Pg::exec(c, sql, {}, error);
    if (!r) return false;
    for (int row = 0; row < PQntuples(r.get()); ++row) {
        CatalogDatabase d;
        d.oid = QByteArray(PQgetvalue(r.get(), row, 0)).toUInt();
        d.name = QByteArray(PQgetvalue(r.get(), row, 1), PQgetlength(r.get(), row, 1));
        d.allowConnections = Pg::cell(r, row, 2) == QLatin1String("t");
        d.isTemplate = Pg::cell(r, row, 3) == QLatin1String("t");
        d.connectionLimit = Pg::cell(r, row, 4).toInt();
        d.ownedByCurrentUser = Pg::cell(r, row, 5) == QLatin1String("t");
        out.append(d);
    }
    return true;
}

bool IsEnginesTemplate(const QByteArray& name) {
    return name == "template0" || name == "template1";
}

bool NotedAsOwn(const QList<ImportNote::Line>& note, const CatalogDatabase& d) {
    for (const ImportNote::Line& l : note) {
        if (l.name != d.name) continue;
        if (l.kind == ImportNote::Kind::Database && (l.oid == d.oid || (l.oid == 0 && d.ownedByCurrentUser)))
            return true;
        if (l.kind == ImportNote::Kind::Replaced && l.oid == d.oid) return true;
    }
    return false;
}

QString ShownName(const QByteArray& name) {
    QString out;
    const auto* s = reinterpret_cast<const unsigned char*>(name.constData());
    for (qsizetype i = 0; i < name.size();) {
        const int n = utf8Length(s + i, name.size() - i);
        if (n == 1 && s[i] == '\\') {
            out += QStringLiteral("\\\\");
        } else if (n == 0 || (n == 1 && (s[i] < 0x20 || s[i] == 0x7f))) {
            out += QStringLiteral("\\x%1").arg(uint(s[i]), 2, 16, QLatin1Char('0'));
            i += 1;
            continue;
        } else {
            out += QString::fromUtf8(name.constData() + i, n);
        }
        i += n;
    }
    return out;
}

bool Stateable(const QByteArray& name, const QString& serverEncoding) {
    if (name.isEmpty() || name.contains('\0')) return false;
    if (serverEncoding == QLatin1String("SQL_ASCII") || singleByteEncoding(serverEncoding)) return true;
    if (serverEncoding == QLatin1String("UTF8")) return validUtf8(name);
    // Other encodings: only plain ASCII is sure to be read as it is.
    for (const char ch : name)
        if (static_cast<unsigned char>(ch) >= 0x80) return false;
    return true;
}

PGconn* OpenDatabaseSession(const EngineInfo& info, const QByteArray& name, QString& error) {
    // The owner's connection as the program makes it everywhere, with the name given apart as it
    // is (not read as a connection string).
    char* parseError = nullptr;
    PQconninfoOption* options = PQconninfoParse(OwnerConninfo(info, {}).constData(), &parseError);
    if (!options) {
        error = parseError ? QString::fromUtf8(parseError).trimmed() : QStringLiteral("out of memory");
        PQfreemem(parseError);
        return nullptr;
    }
    std::vector<const char*> keywords, values;
    for (PQconninfoOption* o = options; o->keyword; ++o) {
        if (!o->val || qstrcmp(o->keyword, "dbname") == 0) continue;
        keywords.push_back(o->keyword);
        values.push_back(o->val);
    }
    keywords.push_back("dbname");
    values.push_back(name.constData());
    keywords.push_back(nullptr);
    values.push_back(nullptr);
    PGconn* c = PQconnectdbParams(keywords.data(), values.data(), 0);
    PQconninfoFree(options);
    if (!c || PQstatus(c) != CONNECTION_OK) {
        error = Pg::lastError(c);
        if (c) PQfinish(c);
        return nullptr;
    }
    // As every session of the program's: a wait for a lock held by a client is bounded.
    if (!Pg::exec(c, "SET lock_timeout = " + QByteArray::number(info.lockTimeoutMs), {}, error)) {
        PQfinish(c);
        return nullptr;
    }
    return c;
}

QString ToolDatabaseArgument(const QByteArray& name) {
    return QStringLiteral("--dbname=postgresql:///") + QString::fromLatin1(name.toPercentEncoding());
}

OpenedDatabase::~OpenedDatabase() {
    QString ignored;
    close(ignored);
}

bool OpenedDatabase::open(QString& error) {
    // The note lives in the folder "Export" (private), which no export may have made yet.
    const QString folder = work_.info().exportFolder();
    if (QString why; !platform::OwnFolder::reach(folder, why, 0700).setMode(0700)) {
        error = QStringLiteral("the folder \"Export\" could not be created: %1").arg(why);
        return false;
    }
    ImportNote note(work_.info());
    if (!note.add({ImportNote::Kind::Opened, d_.name, d_.oid, d_.connectionLimit}, error)) return false;
    const Pg::Conn c(work_.programSession(error));
    // One statement: there is no moment at which it takes connections with its own limit.
    const Pg::Result r =
        c ? work_.run(c.get(),
                      "UPDATE pg_catalog.pg_database SET datallowconn = true, datconnlimit = 0 "
                      "WHERE oid = $1::oid AND NOT datallowconn AND datconnlimit = $2::int",
                      {oidText(d_.oid), QByteArray::number(d_.connectionLimit)}, error)
          : nullptr;
    if (!r) {
        // An answer tells that nothing changed; without one, the next start looks.
        if (!c || PQstatus(c.get()) == CONNECTION_OK) note.remove(ImportNote::Kind::Opened, d_.name);
        return false;
    }
    if (QByteArray(PQcmdTuples(r.get())) != "1") {
        note.remove(ImportNote::Kind::Opened, d_.name);
        error = QStringLiteral("it was changed or dropped meanwhile");
        return false;
    }
    open_ = true;
    return true;
}

bool OpenedDatabase::close(QString& error) {
    if (!open_) return true;
    // Not cancellable: it closes again when the work is cancelled too.
    const Pg::Conn c(OpenProgramSession(work_.info(), error));
    if (!c || !Pg::exec(c.get(),
                        "UPDATE pg_catalog.pg_database SET datallowconn = false, datconnlimit = $2::int "
                        "WHERE oid = $1::oid",
                        {oidText(d_.oid), QByteArray::number(d_.connectionLimit)}, error))
        return false;
    open_ = false;
    ImportNote(work_.info()).remove(ImportNote::Kind::Opened, d_.name);
    return true;
}

bool NamesSession::connect(QString& error) {
    conn_.reset(own_.isEmpty() ? work_.programSession(error) : OpenOwnerSession(work_.info(), own_, error));
    if (conn_ && ReadNamesRaw(conn_.get(), error)) return true;
    conn_.reset();
    return false;
}

bool NamesSession::reopen(QString& error) {
    return connect(error);
}

bool NamesSession::open(const QList<QByteArray>& names, QString& error) {
    if (!connect(error)) return false;
    const QString encoding = QString::fromLatin1(PQparameterStatus(conn_.get(), "server_encoding"));
    bool all = true;
    for (const QByteArray& name : names)
        all = all && Stateable(name, encoding);
    if (all) return true;

    // A database of the program's own, in which any bytes can be stated: made by the cluster's
    // owner, noted before it is made and with its id once made, open to no other role.
    PGconn* c = conn_.get();
    QList<CatalogDatabase> catalog;
    if (!ListDatabases(c, catalog, error, &work_)) return false;
    QSet<QByteArray> taken;
    for (const CatalogDatabase& d : catalog)
        taken.insert(d.name);
    QString name;
    do {
        name = QLatin1String(kNamesPrefix) + RandomHex();
    } while (taken.contains(name.toUtf8()));
    if (!note_.add(ImportNote::Kind::Database, name, error)) return false;
    QByteArray create = "CREATE DATABASE " + Pg::identifier(c, name) +
                        " TEMPLATE template0 ENCODING 'SQL_ASCII' LC_COLLATE 'C' LC_CTYPE 'C'";
    if (PQserverVersion(c) >= 150000) create += " LOCALE_PROVIDER libc";
    if (!work_.run(c, create + " ALLOW_CONNECTIONS false", {}, error)) {
        if (PQstatus(c) == CONNECTION_OK) note_.remove(ImportNote::Kind::Database, name);
        return false;
    }
    own_ = name;
    const Pg::Result r =
        work_.run(c, "SELECT oid FROM pg_catalog.pg_database WHERE datname = $1", {name.toUtf8()}, error);
    ownOid_ = r && PQntuples(r.get()) == 1 ? QByteArray(PQgetvalue(r.get(), 0, 0)).toUInt() : 0;
    if (!ownOid_) {
        if (r) error = QStringLiteral("the new database \"%1\" is gone").arg(name);
        return false;
    }
    const QByteArray quoted = Pg::identifier(c, name);
    if (!note_.add(ImportNote::Kind::Database, name, ownOid_, error) ||
        !work_.run(c, "REVOKE ALL ON DATABASE " + quoted + " FROM PUBLIC", {}, error) ||
        !work_.run(c, "ALTER DATABASE " + quoted + " ALLOW_CONNECTIONS true", {}, error))
        return false;
    return connect(error);
}

void NamesSession::end() {
    conn_.reset();
    if (own_.isEmpty() || work_.cancelled()) return;
    // One whose id is not known is left to the next start, which knows it by its note. The drop
    // makes the engine write a checkpoint (everything just loaded goes to disk), which the work's
    // answer need not wait for: it runs on a thread of its own, and the note names the database
    // until it is gone, so that a stop meanwhile leaves it to the next start.
    if (ownOid_) {
        std::thread([info = work_.info(), name = own_, oid = ownOid_] {
            QString error;
            const Pg::Conn admin(OpenProgramSession(info, error));
            if (admin && DropNotedDatabase(admin.get(), name, oid, error))
                ImportNote(info).remove(ImportNote::Kind::Database, name);
        }).detach();
    }
    own_.clear();
    ownOid_ = 0;
}

} // namespace VControl
