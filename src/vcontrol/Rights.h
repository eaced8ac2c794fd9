#pragma once
// What reaches the engine's superuser in a cluster: the rights of roles, their memberships and
// the event triggers of each database. In a cluster this program made only the owner (the
// bootstrap superuser, reached over the private socket) has any of them, and no client can give
// itself one without a superuser; an earlier version let clients act as a superuser with the
// published password, and what they made that way is taken back here.
#include "vcontrol/Engine.h"

#include <functional>
#include <QList>
#include <QString>
#include <QStringList>

typedef struct pg_conn PGconn;

namespace VControl {

// The sweep's note in the Logs folder (Roles.h: kRightsNote), the program's own file: what a
// start is doing that the next one must settle when this one is cut short. It is written whole
// and synced (under another name, then put in place) before what it stands for:
//  - the pass over every database is due (a start cut short after the roles changed leaves
//    nothing else to recognise);
//  - a database that takes no connections is opened for a moment: named with its id before it is
//    opened, taken out once it is closed again;
//  - what a transaction changes: its log lines, with the transaction's id, before its commit. The
//    engine says at the next start whether that transaction committed; the start that made the
//    change logs them once it has started, so the next start reads the server's log from where it
//    stood and tells those that no line told yet (a start cut short before its log).
// The note is gone once a start left nothing to settle.
class SweepNote {
public:
    // Reads what an earlier start left in the note of info's data folder.
    explicit SweepNote(const EngineInfo& info);

    // Settles what the earlier start left, as the owner: a database it opened is closed again
    // when its name still holds the noted id; the lines of its committed changes that the log
    // lacks are added to notes (after a line saying why). Then this start's note begins with
    // those lines (told regardless, until the next start finds them in the log) and whether the
    // pass is due. false with error when the engine could not be asked or the note not written.
    bool settleEarlier(PGconn* owner, QStringList& notes, QString& error);
    // Whether the earlier start's pass over every database was left undone.
    bool passDue() const { return pass_; }
    bool setPass(bool due, QString& error);
    // A database about to be opened for a moment, and once it is closed again.
    bool opening(quint32 oid, const QString& name, QString& error);
    bool closed(quint32 oid, QString& error);
    // Lines to tell once the transaction xid commits ("" for a change made already).
    bool tell(const QString& xid, const QStringList& lines, QString& error);

    struct Opened {
        quint32 oid = 0;
        QString name;
    };
    struct Line {
        QString xid; // "" when told regardless
        QString text;
    };

private:
    bool write(QString& error);
    QString path_;
    QString log_;         // the server's log
    qint64 toldFrom_ = 0; // its size when this start began
    bool pass_ = false;
    QList<Opened> open_;
    QList<Line> lines_;
};

// Commits c's open transaction; its lines go into the note first, with the transaction's id.
// On failure the transaction is rolled back.
bool CommitTold(PGconn* c, SweepNote& note, const QStringList& lines, QString& error);

// The predefined roles whose members act as the engine's account (its programs and files), on
// other clients' sessions (signals, locks, the statements they run) or on every client's data.
// The others (settings, table statistics, checkpoints, reserved connections) are left as granted.
extern const char* const kFarReachingRoles[];

// The settings that have a session load a library or run code as the engine's account, which
// only a superuser may set: stored for a role or a database they rank above the engine's command
// line, so a role given one loads it at every login. local_preload_libraries is not among them:
// anyone may set it, and the engine loads it only from its own "plugins" folder, whatever
// dynamic_library_path says.
extern const char* const kLoadingSettings[];

// Whether the sweep has anything to take, read as the owner (the settling role, the program's
// own while it exists, is left alone): any role but the bootstrap superuser holds SUPERUSER,
// CREATEROLE (before PostgreSQL 16: a role creator could grant itself the far-reaching roles),
// REPLICATION or BYPASSRLS, a predefined role can log in or has a password, any role is a member
// of a superuser or of a far-reaching role, the bootstrap superuser has a password (so it is
// reached over the network), a role or database has a loading setting stored or any role may
// set one, or a subscription belongs to another role than the bootstrap superuser.
bool RightsToTake(PGconn* owner, const QString& settler, bool& any, QString& error);

// Ends every session that came over the network (the clients'; the program's own come over the
// private socket): a session keeps a role it took with SET ROLE or SET SESSION AUTHORIZATION
// after the right that let it is gone. Adds how many ended to ended.
bool EndNetworkSessions(PGconn* owner, int& ended, QString& error);

// Takes the rights away in one transaction that holds the role catalogs, with the network
// sessions ended before and after it (at a start they are those of the last moments):
// attributes; memberships that reach a superuser or a far-reaching role (also those granted
// with the admin option, and the last step of a chain through other roles; memberships among
// clients' roles stay); the password of a role that was a superuser, other than the initial
// account (which gets the rights of a new cluster's initial account and keeps its password),
// and of the bootstrap superuser. A predefined role (which the engine does not let ALTER ROLE
// change) is changed in the role catalog itself: it loses those attributes, LOGIN and its
// password, and its members are cut from it when it was a superuser. Also the loading settings
// stored for roles and databases, and the right to set them. One note per role changed, naming
// it and what it had, per setting removed and per right to set one. The sessions ended are added
// to ended. The notes go into the sweep's note before the transaction commits.
bool TakeRights(const EngineInfo& info, PGconn* owner, const QString& settler, SweepNote& note, int& ended,
                QStringList& notes, QString& error);

// Removes the loading settings stored for roles and databases (pg_db_role_setting), in the
// owner's transaction if one is open, with one note per setting removed naming the role and the
// database as they are named now.
bool RemoveLoadingSettings(PGconn* owner, QStringList& notes, QString& error);

// Disables the enabled event triggers of every database that takes connections, or of every one
// that does not (template0, one its owner closed: it may take connections again later, and a new
// database copies its template's triggers), each opened for that moment. A trigger runs for
// every change of a schema in its database, the program's own included, so this comes before
// any such change. One note per trigger (those of a database in one transaction, told in the
// sweep's note before its commit). unchecked lists the databases that could not be looked at
// (noted too).
enum class Databases { TakingConnections, Closed };
bool DisableEventTriggers(const EngineInfo& info, PGconn* owner, SweepNote& note, Databases which,
                          QStringList& notes, QStringList& unchecked, QString& error);

// Disables every subscription that belongs to another role than the bootstrap superuser and
// gives it to that superuser (so that no other role changes where the engine connects, as its
// own account, which reaches every server's private socket), in each database, opened for that
// moment when it takes no connections; with ownersToo (a cluster whose clients were that
// superuser) also disables the enabled ones the bootstrap superuser owns. Subscriptions change
// a schema: this comes after the event triggers are disabled, and the databases in skip (whose
// event triggers could not be looked at) are left for the next start. One note per subscription;
// unchecked lists the databases that could not be looked at (noted too).
bool HandOverSubscriptions(const EngineInfo& info, PGconn* owner, SweepNote& note, bool ownersToo,
                           const QStringList& skip, QStringList& notes, QStringList& unchecked,
                           QString& error);

// Runs work in a session of the database name as the owner. One that takes no connections
// (closed) is opened for that moment under the sweep's note and closed again, and the network
// sessions that came in meanwhile end. looked: work ran through; else why says what kept it, and
// gone whether the database was dropped meanwhile (so there is nothing left to look at). false
// with error only when the engine could not be asked, the note not written, or a database opened
// here could not be closed again.
bool InDatabase(const EngineInfo& info, PGconn* owner, SweepNote& note, const QString& name, bool closed,
                const std::function<bool(PGconn*, QString&)>& work, bool& looked, bool& gone, QString& why,
                QString& error);

// A name from the engine as the server's log shows it: no line breaks or other control characters.
QString PrintableName(const QString& text);

} // namespace VControl
