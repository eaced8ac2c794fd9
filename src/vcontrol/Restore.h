#pragma once
// A restore: the backup is extracted into a staging folder beside the cluster and tried there
// (the engine is started on it once, apart, and queried) before anything of the running database
// is touched; then the cluster is set aside, the staging folder takes its place, and only once
// the engine has started on it and answered is the old one discarded. Work in progress is known
// by its names beside the cluster and settled at the next start:
// "<cluster>.restore-*" (a backup being extracted and tried), "<cluster>.old-*" (the cluster set
// aside while a restored one is proven) and "<cluster>.discard-*" (to be removed). Run as root,
// the cluster's folder is root's (see EngineAccount.h), so the engine's account can neither
// rename nor replace these; the staging folder is root's and private until it is tried.
#include "vcontrol/Engine.h"

#include <QString>

namespace VControl {

class Work;

// The room the running database keeps for itself on the disk that holds folder while other work
// (a restore's extraction, an import's load) fills that disk: its log and its tables grow
// meanwhile, and a checkpoint needs room too. A twentieth of the disk, at least 64 MB and at most
// 1 GB.
qint64 RunningDatabaseReserve(const QString& folder);
// Bytes as "12.3 MB".
QString Megabytes(qint64 bytes);
// Whether the existing paths a and b are on one file system (false when either cannot be looked at).
bool OnOneDisk(const QString& a, const QString& b);

// A unique new name beside the cluster for kind ("restore", "old", "discard"), not created.
QString LeftoverName(const EngineInfo& info, const char* kind);
// A new empty private folder beside the cluster to extract a backup into ("" with a reason).
QString MakeStagingFolder(const EngineInfo& info, QString& error);
// Whether the extracted tree is a database cluster at all.
bool LooksLikeCluster(const QString& folder, QString& error);
// Whether the cluster in folder is of the engine's major version: the engine does not start on
// another's files, and the reason is told with both versions rather than by a failed start.
bool MadeByThisEngine(const EngineInfo& info, const QString& folder, QString& error);
// Extracts the archive into staging, checks it is a cluster, gives it the program's own
// configuration and tries it apart. Worker thread; removes nothing (the caller does).
bool PrepareRestoredCopy(Work& work, const QString& archivePath, const QString& staging, QString& error);
// Starts the engine on folder apart from the running one (no network, its own socket folder),
// queries it and stops it again. Worker thread.
bool TryCluster(Work& work, const QString& folder, QString& error);
// Sets the cluster aside and moves staging into its place; the engine must be stopped.
// Answers the set-aside folder ("" with a reason; then the cluster is as it was).
QString SwapIn(const EngineInfo& info, const QString& staging, QString& error);
// Undoes SwapIn: the restored files leave (renamed to be discarded) and the old cluster comes
// back. Answers the folder to discard ("" when nothing is left to remove).
bool PutBack(const EngineInfo& info, const QString& aside, QString& discard, QString& error);
// The proven restore keeps the new cluster: the old one is renamed to be discarded; answers
// that name.
QString DiscardAside(const EngineInfo& info, const QString& aside);
// Removes a folder named to be discarded (any thread); what the engine's account owns in it is
// removed with that account's rights.
void RemoveDiscarded(const EngineInfo& info, const QString& folder);
// A query on the running engine through a new session: that it answers.
bool EngineAnswers(const EngineInfo& info, QString& error);

} // namespace VControl
