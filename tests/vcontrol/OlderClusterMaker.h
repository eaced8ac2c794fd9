#pragma once
// Clusters as servers made before had them: the initial account "vantorel" is the cluster's
// owner (the bootstrap superuser) with the installation's password "ruvik", and clients log in
// as it over TCP. Some had another owner, with that password too, and an initial account the
// steps make.
#include <QList>
#include <QString>
#include <QTemporaryDir>

namespace vctest {

// SQL run on the cluster before the program first starts it, as role (over the engine's socket:
// no password) on database. Several statements run as one implicit transaction.
struct OlderStep {
    QString database;
    QString sql;
    QString role = QStringLiteral("vantorel");
};

// Makes the cluster in "<dataFolder>/database" with the engine's own initdb (as the engine's
// account when run as root) and owner as its bootstrap superuser; with steps, the engine is
// started once on it (no TCP) to run them. false (with a test failure saying why) when it could
// not be made.
bool makeOlderCluster(const QString& dataFolder, const QList<OlderStep>& steps = {},
                      const QString& owner = QStringLiteral("vantorel"));

// What a role that could act as a superuser may have left, as SQL for a step run as such a role.
// The predefined role made a superuser (ALTER ROLE refuses predefined roles, the role catalog
// does not) and granted to member.
QString predefinedSuperuser(const QString& predefined, const QString& member);
// The predefined role made to log in with the password of the role like.
QString predefinedLogin(const QString& predefined, const QString& like);
// A lock held by a transaction prepared in database (the engine keeps it across restarts, and the
// cluster takes prepared transactions): a start waits for it where it needs it, which lets a
// test end the program at that very point. Steps after it must not need what it holds.
QList<OlderStep> heldLock(const QString& database, const QString& lock);
// A subscription whose publisher is nowhere (none is asked while it is made), enabled or not.
QString subscription(const QString& name, bool enabled);

// One of the engine's own libraries (auto_explain) copied under another name into a folder of
// its own, which the engine's account may read: a setting that loads it from there shows in the
// memory map of the session that loaded it.
class LibraryCopy {
public:
    LibraryCopy(); // a test failure when it could not be made
    bool ok() const { return ok_; }
    QString folder() const { return dir_.path(); }
    static QString name() { return QStringLiteral("vzcopy"); }
    // Its name as a path relative to the engine's library folder (for a setting that names a
    // file there).
    QString fromEngineFolder() const;
    // Whether the engine process pid has the copy loaded.
    bool loadedBy(qint64 pid) const;

private:
    QTemporaryDir dir_;
    bool ok_ = false;
};

} // namespace vctest
