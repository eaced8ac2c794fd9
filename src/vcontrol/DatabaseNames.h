#pragma once
// The databases as the engine's catalog holds them, and their names as what they are: bytes. A
// client may name a database with bytes that are not valid in the program's encoding (from a
// session in a LATIN1 database, CREATE DATABASE "café" gives the UTF8 catalog the name "caf\xe9"),
// so the program
//
// - reads names raw: its session's client encoding is then SQL_ASCII, which the engine converts
//   nothing to (what the session sends is still checked against its database's encoding);
// - carries them as bytes, and looks databases up by id, never by a name sent as a parameter;
// - connects by them: libpq sends a database's name as it is; the engine's tools take it
//   percent-encoded in a connection URI, so that their arguments are plain ASCII (a process's
//   arguments pass through UTF-8 in Qt, which would change such bytes; a connection service file
//   cannot hold a name that ends in a blank or holds a line break);
// - states them in SQL only in a session whose database's encoding takes them (NamesSession).
#include "vcontrol/ImportLeftovers.h"
#include "vcontrol/Work.h"

#include <QByteArray>
#include <QList>
#include <QString>

namespace VControl {

struct CatalogDatabase {
    quint32 oid = 0;
    QByteArray name;
    bool allowConnections = true;
    bool isTemplate = false;
    int connectionLimit = -1; // -2: left invalid by an interrupted DROP DATABASE
    bool ownedByCurrentUser = false;
};

// From now on, c reads the catalog's names as their bytes (client encoding SQL_ASCII).
bool ReadNamesRaw(PGconn* c, QString& error);
// Every database of the cluster in the order of their names' bytes, read through c (which
// ReadNamesRaw has set); with work, the statement can be cancelled.
bool ListDatabases(PGconn* c, QList<CatalogDatabase>& out, QString& error, Work* work = nullptr);
// The databases of the engine's own, which an export leaves out: "template0" and "template1".
bool IsEnginesTemplate(const QByteArray& name);
// Whether the import's note names d as what the program made (a database being loaded, a names
// session's) or replaced (on its way out: dropped once the import has answered). note is read
// before the catalog is: a line is taken out only once its database is gone.
bool NotedAsOwn(const QList<ImportNote::Line>& note, const CatalogDatabase& d);

// A name as messages and the log show it: UTF-8 where it is, every other byte and every control
// character as \xNN, a backslash as \\.
QString ShownName(const QByteArray& name);
// Whether name's bytes can be stated in SQL in a database whose encoding is serverEncoding (as
// the engine's "server_encoding" says it).
bool Stateable(const QByteArray& name, const QString& serverEncoding);

// A session as the cluster's owner in the database named name, connected by its bytes (null
// with a reason); the caller finishes it.
PGconn* OpenDatabaseSession(const EngineInfo& info, const QByteArray& name, QString& error);
// The argument that names database name to the engine's tools ("--dbname=postgresql:///<name,
// percent-encoded>"), whatever its bytes; the tools' other connection options stand.
QString ToolDatabaseArgument(const QByteArray& name);

// A database that takes no connections, opened for the program's work in it (an export's dump, a
// re-index) and closed again. While it is open, its connection limit is 0, which holds for every
// role but a superuser: only the cluster's owner (no client is a superuser) gets in. Its owner,
// who may open it itself at any moment, could raise that limit; nobody else can. It is noted
// (kind Opened, with the limit it had) before it is opened, so that the next start closes it
// again after a kill; closing it takes the note's line out.
class OpenedDatabase {
public:
    OpenedDatabase(Work& work, const CatalogDatabase& d) : work_(work), d_(d) {}
    ~OpenedDatabase();
    OpenedDatabase(const OpenedDatabase&) = delete;
    OpenedDatabase& operator=(const OpenedDatabase&) = delete;

    // Opens it; false with why (it is left closed).
    bool open(QString& error);
    // Closes it again with the limit it had; false with why (its line stays in the note for the
    // next start).
    bool close(QString& error);

private:
    Work& work_;
    const CatalogDatabase d_;
    bool open_ = false;
};

// A session as the cluster's owner in which every one of some names can be stated in SQL, and in
// which names are read as their bytes: in the program's own database (ProgramDatabase.h, with the
// encoding of "template1") when its encoding takes them all (the usual case), else in another
// database of the program's own whose encoding (SQL_ASCII) takes any bytes, made for the moment:
// noted before it is made, open to no other role, and dropped after end() (or at the next start,
// as the note says).
class NamesSession {
public:
    NamesSession(Work& work, ImportNote& note) : work_(work), note_(note) {}
    ~NamesSession() { end(); }
    NamesSession(const NamesSession&) = delete;
    NamesSession& operator=(const NamesSession&) = delete;

    bool open(const QList<QByteArray>& names, QString& error);
    PGconn* get() const { return conn_.get(); }
    // A new session in the same database, for one that was lost; false with why.
    bool reopen(QString& error);
    // Ends the session; the program's own database, when one was made for it, is dropped on a
    // thread of its own (not when the work is cancelled: the next start does it).
    void end();

private:
    bool connect(QString& error);

    Work& work_;
    ImportNote& note_;
    Pg::Conn conn_;
    QString own_; // the program's own database, when one was made
    quint32 ownOid_ = 0;
};

} // namespace VControl
