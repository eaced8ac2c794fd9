#pragma once
// The gate of an import: who may reach a database while it loads.
//
// A database being loaded belongs to the cluster's owner from the moment it is made until the swap
// gives it its real owner. The engine lets a role other than a superuser into a database only with
// CONNECT on it, and only the database's owner (or a member of it) may give that right, rename the
// database, store a setting for it, change its owner, its connection limit or whether it takes
// connections: no client owns it, none is a member of the cluster's owner, so no client can do
// any of that, from any database, at any moment. The program gives CONNECT to the loading roles
// only (no password of theirs can work; they reach the engine over the private socket), so no
// session but the program's own is ever in it.
//
// The loading roles need what the database's owner would have had: CREATE on the database (its
// schemas, publications and extensions; for its owner all along, for another owner only around
// the steps that make its own, which run no code of theirs) and, on engines where the role
// "pg_database_owner" owns the "public" schema (15 on), that schema, whose rights would be its
// owner's: it is lent to the database's owner for the load and goes back to "pg_database_owner"
// before the last stage (whose event triggers every later statement there would fire).
#include "vcontrol/Work.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace VControl {

struct ImportEntry;
class ImportNote;

class Gate {
public:
    Gate(Work& work, ImportEntry& e, ImportNote& note);

    // Makes e.loaded (setting e.loadedOid): created by the cluster's owner taking no connection,
    // noted with its id before and after, PUBLIC's rights taken away, and only then opened; a
    // session of the program's stays in it. false with why (what was made stays noted).
    bool make(QString& error);
    // Before a step: the rights on it are these and no others (the cluster's owner's aside), and
    // no session but the program's is in it.
    bool close(const QStringList& loaders, const QList<quint32>& loaderIds, const QStringList& creators,
               QString& error);
    // Before the last stage (or once loaded): the "public" schema goes back to "pg_database_owner",
    // unless the dump gives it an owner of its own.
    bool returnPublicSchema(QString& error);
    // Once loaded, until it takes its place: no right on it for anyone but the cluster's owner.
    bool seal(QString& error);

private:
    bool setRights(const QStringList& loaders, const QList<quint32>& loaderIds, const QStringList& creators,
                   bool loading, QString& error);
    bool endOthers(QString& error);

    Work& work_;
    ImportEntry& e_;
    ImportNote& note_;
    QByteArray oid_;
    quint32 self_ = 0;
    bool publicLent_ = false;
    Pg::Conn conn_;
    QByteArray ours_ = "{}";
};

} // namespace VControl
