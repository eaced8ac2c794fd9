#pragma once
// The long work the monitor asks for, each run on a worker thread from a Work (its own sessions
// and tools, cancellable). Nothing a client wrote (functions, constraints, defaults, triggers,
// index expressions) runs with the cluster owner's rights while this work handles the data.
#include "vcontrol/Work.h"

#include <QString>
#include <QStringList>

namespace VControl {

struct ReindexResult {
    QStringList done;       // databases re-indexed
    QStringList failures;   // "<database>: <why>", or why the list could not be read
    bool listed = false;    // the databases were listed at all
    qsizetype listSize = 0; // how many were listed
    bool cancelled = false; // a stop ended it; the databases not in done were left as they were
};
// REINDEX DATABASE on every database that accepts connections. The list is read in "template1"
// and that session ends at once; each database is then re-indexed in a session of its own. A
// cancel ends it at once: the database under way and those after it are not counted as failed.
void Reindex(Work& work, ReindexResult& result);

// Dumps every database (not the templates) into "<data>/Export/database.dump": the engine's own
// dump of its contents, with its owner, rights, settings, comment, connection limit, encoding and
// locale kept beside it as data (not as statements). Written under a temporary name.
bool Export(Work& work, QString& error);

// Loads that dump: each database is rebuilt in a new database by a session of its owner's (so
// the data's own code runs with no more rights than that role has), then all of them take the
// places of the old ones in one transaction, where each gets its properties, quoted by libpq: so
// either every database is replaced or none. A damaged or missing dump changes nothing. error
// says what happened when it answers false.
bool Import(Work& work, QString& error);

// An online physical backup streamed into a compressed, checksummed archive at archivePath.
bool MakeBackup(Work& work, const QString& archivePath, QString& error);

} // namespace VControl
