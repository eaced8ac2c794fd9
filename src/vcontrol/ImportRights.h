#pragma once
// load: the rights of a database being loaded, given by the program's own sessions as the cluster's
// owner.
//
// DumpRights gives a dump's rights entries statement by statement, as the dump wrote them
// (RightsStatements.h): before the load is done only what they give others on what acts with its
// owner's rights or holds data (LoadPlan.h says why), the rest once it is done. The engine's
// warnings are read as what they are, notices with their codes through the session's notice
// receiver: a grant or revocation the engine only warned about ("no privileges were granted")
// fails the import, whatever any name in the database says.
//
// LentRights lends a loading role what it needs of others' objects to make and fill its own
// (LoadNeed), only where it lacks it, and takes back exactly what it lent before the dump's own
// rights are given.
#include "vcontrol/DumpContents.h"
#include "vcontrol/LoadPlan.h"
#include "vcontrol/Work.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

namespace VControl {

class DumpRights {
public:
    // Gives rights in database with the statements' own encoding (the dump's).
    DumpRights(Work& work, const DumpContents& contents, const QString& database);
    ~DumpRights();
    DumpRights(const DumpRights&) = delete;
    DumpRights& operator=(const DumpRights&) = delete;

    // The rights entries ids, in one transaction. early: only what they give others now, the rest
    // kept for giveTheRest().
    bool give(const QList<int>& ids, bool early, QString& why);
    // What give() kept, in the order it came.
    bool giveTheRest(QString& why);

private:
    bool open(QString& why);
    bool run(const QByteArray& statement, QString& why);

    Work& work_;
    const DumpContents& contents_;
    const QString database_;
    QHash<int, const DumpEntry*> byId_;
    Pg::Conn conn_;
    QList<QByteArray> rest_;
    QStringList warnings_;
    static void notice(void* self, const PGresult* r);
};

class LentRights {
public:
    LentRights(Work& work, PGconn* c) : work_(work), c_(c) {}

    // Lends role what it lacks of needs.
    bool lend(const QString& role, const QList<LoadNeed>& needs, QString& why);
    // Takes back all it lent.
    bool takeBack(QString& why);

private:
    Work& work_;
    PGconn* c_;
    QList<QByteArray> revokes_;
};

} // namespace VControl
