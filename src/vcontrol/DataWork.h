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
    QStringList skipped;    // "<database>: <why>": those that cannot be re-indexed at all
    bool listed = false;    // the databases were listed at all
    qsizetype listSize = 0; // how many were listed
    bool cancelled = false; // a stop ended it; the databases not in done were left as they were
};
// REINDEX DATABASE on every database but "template0" (and the program's own databases). The list
// is read in the program's own database and that session ends at once; each database is then
// re-indexed in a session of its own, connected by its name's bytes; one that takes no connections is opened
// for that alone (OpenedDatabase) and closed again. A database whose name cannot be stated in its
// own encoding is re-indexed schema by schema. A cancel ends it at once: the database under way
// and those after it are not counted as failed.
void Reindex(Work& work, ReindexResult& result);

// Dumps every database but the engine's own "template0" and "template1" into
// "<data>/Export/database.dump": the engine's own dump of its contents, with its owner, rights,
// settings, comment, connection limit, template mark, whether it takes connections, encoding and
// locale kept beside it as data (not as statements), the owners its dump names, and the owner and
// version of each extension it makes (ExtensionRecord.h, read in the dump's own snapshot); the index
// names each database by its name's bytes. One that takes no connections is opened for its dump
// alone (OpenedDatabase) and closed again. Written under a temporary name. leftOut names each
// database that could not be exported at all, and why (one that an interrupted DROP DATABASE
// left invalid).
bool Export(Work& work, QString& error, QStringList& leftOut);

// Loads that dump. Who owns what comes from each dump's own table of contents (the file beside it
// must agree, or nothing is loaded). Each database is rebuilt in a new database of its own
// ("vantorel_load_*"), owner by owner: a client's data, and whatever runs a client's code while
// it is made, is loaded by a role made for that owner alone, so the code acts as that owner and
// can reach no other; the rest of the structure by a role of the database's owners, or by the
// cluster's owner where a superuser owns something (LoadPlan says who runs what). Then all of them
// take the places of the old ones in one transaction, where each gets its properties, quoted by
// libpq: either every database is replaced or none. The replaced ones are dropped once it has
// answered. What it makes is noted first (ImportNote), so that the next start removes what an
// interruption left. A damaged, changed or missing dump changes nothing. error says what happened
// when it answers false; notes, when it answers true, what the log line adds (each extension that
// came back at another version than exported).
bool Import(Work& work, QString& error, QStringList& notes);

// An online physical backup streamed into a compressed, checksummed archive at archivePath.
bool MakeBackup(Work& work, const QString& archivePath, QString& error);

} // namespace VControl
