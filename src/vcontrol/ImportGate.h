#pragma once
// The gate of an import: who may be in a database while it loads.
#include "vcontrol/Work.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace VControl {

// The rights on a database being loaded, and who may be in it: nobody but the program's own
// sessions. The engine's defaults let everyone connect, and a routine one step makes is open to
// all until a later step gives its rights; a client's session there could also hold a lock that
// a step then waits for without end (pg_restore's own "SET lock_timeout = 0" outranks whatever
// its session is given). So no right on it for PUBLIC, CONNECT for the loading roles only, CREATE
// for its owner (its structure needs it) and, only around the steps that make their schemas,
// publications or extensions, for the owners the plan names. An owner may always give itself
// rights again: before each step the rights are set back and every session that is not the
// program's is ended, and while a step runs such a session is ended within a moment.
class Gate {
public:
    Gate(Work& work, const QString& database, quint32 oid, const QString& owner);
    ~Gate();

    // Opens its sessions in the database, before anything of the dump's is there, and shuts it.
    bool open(QString& error);
    // Before a step: the rights are these and no others, and no one else's session is in it.
    bool close(const QStringList& loaders, const QList<quint32>& loaderIds, const QStringList& creators,
               QString& error);
    // Once loaded, until it takes its place: the cluster's owner owns it (so that its real owner
    // can give itself no right on it any more, and what it gave goes), and no one else is in it.
    // Its owner comes back with its properties.
    bool seal(const QString& clusterOwner, QString& error);
    // From now until it is destroyed, a session not the program's is ended within a moment.
    void sweep();

private:
    bool endOthers(PGconn* c, int waitMs, QString& error);

    Work& work_;
    const QString database_;
    const QByteArray oid_;
    QString owner_;
    quint32 self_ = 0;
    Pg::Conn conn_, sweeping_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    QByteArray ours_ = "{}";
    std::thread sweeper_;
};

} // namespace VControl
