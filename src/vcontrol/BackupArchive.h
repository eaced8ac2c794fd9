#pragma once
// One backup is one archive file holding every file of a folder tree:
//   "VZBACKUP", version (u32), entry count (u32),
//   per entry: path length (u32), relative path (UTF-8, '/'-separated; a folder's ends in '/'
//   and has no bytes), size (u64), bytes,
//   then the SHA-256 of everything before it (32 bytes). Integers are big-endian.
// Readers check the checksum over the whole file before they trust any byte of it.
#include <QString>
#include <QStringList>

namespace VControl {

namespace BackupArchive {

// Writes every regular file and folder below sourceFolder (recursively, symbolic links skipped), except the
// top-level names in exclude, to archivePath atomically. Answers false with a reason on failure;
// then archivePath is left as it was.
bool write(const QString& sourceFolder, const QString& archivePath, const QStringList& exclude,
           QString& error);

// Checks the checksum and the structure; extracts nothing.
bool verify(const QString& archivePath, QString& error);

// Checks the archive, then extracts it into destFolder (which must exist and should be empty).
// On failure destFolder may hold part of the files; the caller discards it.
bool extract(const QString& archivePath, const QString& destFolder, QString& error);

// True for a stored relative path that stays inside the folder it is extracted into.
bool pathIsSafe(const QString& relativePath);

} // namespace BackupArchive

// Replaces the contents of folder with the archive's files: verifies and extracts into a new
// sibling folder, then swaps the two by renaming, so a bad archive or a failed extraction
// leaves folder as it was. Names in keep (top level, e.g. a lock file) are carried over.
bool RestoreFolderFromArchive(const QString& archivePath, const QString& folder, const QStringList& keep,
                              QString& error);

} // namespace VControl
