#pragma once
// One backup is one archive file holding every file of a folder tree. The control program writes,
// checks and extracts them; the monitor checks a file before it asks for a restore. Two forms, both read:
//
// Version 1 (plain, as written by earlier releases):
//   "VZBACKUP", version 1 (u32), entry count (u32), entries, SHA-256 (32 bytes).
// Version 2 (compressed, written by default):
//   "VZBACKUP", version 2 (u32), one zstd stream, SHA-256 (32 bytes). The stream holds the
//   entries, then an end record: path length 0 (u32) and the entry count (u64). Putting the count
//   at the end lets the archive be written in one pass while its files arrive (a stream from the
//   engine), hashing as it goes.
// An entry is: path length (u32), relative path (UTF-8, '/'-separated; a folder's ends in '/'
// and has no bytes), size (u64), bytes. Integers are big-endian. The SHA-256 covers every byte of
// the file before it; readers check it over the whole file before they trust any byte of it.
// A path appears once; a file's path is never also a folder of another entry.
//
// While written, an archive is a hidden file ".<name>.partial-XXXXXXXX" beside its final name,
// mode 0600, locked (flock) by the writer; it is renamed to the final name once complete, so a
// reader never sees a partial archive under the final name and a failed write leaves the final
// name as it was. A partial file nobody holds locked is a leftover of an interrupted run.
#include <atomic>
#include <cerrno>
#include <memory>
#include <QString>
#include <QStringList>

namespace VControl {

namespace BackupArchive {

// The system's text for an error number.
QString SystemError(int code = errno);

enum class Form { Plain, Compressed };

// What reading an archive may produce, against archives built to exhaust the disk or the time
// of the reader. expanded bytes are the entries' bytes plus their names.
struct Limits {
    quint64 maxEntries = 10'000'000;
    // A compressed archive may expand to at most this many times its size plus slack.
    quint64 maxRatio = 4096;
    quint64 slackBytes = quint64(1) << 30;
    // Caps the whole whatever the ratio; 0 = none.
    quint64 maxExpandedBytes = 0;
};

// What a long step (writing, checking or extracting an archive) is told besides its files.
struct Options {
    // Set from another thread to end the step within a moment (it checks every few hundred
    // kilobytes): it then fails with the reason "cancelled" and leaves no archive behind.
    const std::atomic<bool>* stop = nullptr;
    // Extraction: bytes of the destination's file system that stay free for others (a running
    // database beside it). An archive whose files do not fit beside them is refused before
    // anything is written, and the extraction stops when others take the room meanwhile.
    qint64 keepFree = 0;
    // Extraction: the extracted files are on disk before it answers (a restore replaces data with
    // them). A folder read once and removed (an import's dumps) does without the flush, which
    // writes out everything else waiting on that file system too.
    bool sync = true;
    // Writing: how messages name the archive ("the dump"), when not "the backup file".
    QString describedAs;
};

// Writes an archive as its files arrive. Nothing appears under archivePath until commit().
class Writer {
public:
    explicit Writer(Form form = Form::Compressed);
    ~Writer(); // discards an uncommitted archive
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // How messages name the archive ("the backup file" unless told).
    void describeAs(const QString& what);
    bool open(const QString& archivePath, QString& error);
    bool addFolder(const QString& relativePath, QString& error);
    // A file of exactly size bytes, given by write() calls before the next entry.
    bool beginFile(const QString& relativePath, quint64 size, QString& error);
    bool write(const char* data, qint64 size, QString& error);
    // Completes the archive and gives it its final name.
    bool commit(QString& error);
    // Removes the partial file.
    void discard();
    qint64 bytesWritten() const;

    struct State;

private:
    std::unique_ptr<State> d;
};

// Writes every regular file and folder below sourceFolder (recursively, symbolic links skipped), except the
// top-level names in exclude, to archivePath atomically. Answers false with a reason on failure;
// then archivePath is left as it was.
bool write(const QString& sourceFolder, const QString& archivePath, const QStringList& exclude,
           QString& error, Form form = Form::Compressed, const Options& options = {});

// Checks the checksum and the structure; extracts nothing.
bool verify(const QString& archivePath, QString& error, const Limits& limits = Limits(),
            const Options& options = {});

// Whether a restore can use the file, before anything is stopped for it: a backup of this
// program, whole and intact: the checks verify makes with the limits a restore's extraction
// uses, a file of another kind told as such first ("the file is not a backup of this program"
// rather than a checksum that does not match). false with the reason.
bool checkBackupFile(const QString& archivePath, QString& error, const Options& options = {});

// Checks the archive whole (checksum, structure, and the room its files take), then extracts it
// into destFolder (which must exist and should be empty). On failure destFolder may hold part of
// the files; the caller discards it. An archive whose files need more than the free space of
// destFolder's file system (less options.keepFree) is refused, with the sizes, before anything
// is written.
bool extract(const QString& archivePath, const QString& destFolder, QString& error,
             const Limits& limits = Limits(), const Options& options = {});

// The bytes data takes in the compressed form when compressed alone (to measure a sample).
qint64 CompressedSize(const char* data, qint64 size);

// True for a stored relative path that stays inside the folder it is extracted into.
bool pathIsSafe(const QString& relativePath);

// Whether name (a file name, no folder) has the form of an archive being written.
bool isPartialName(const QString& name);

// Removes from folder what an interrupted backup left: partial archives that no running writer
// holds, and the staging folders (".backup-XXXXXX") and temporary files ("<name>.vbk.XXXXXX")
// of earlier releases. Only names of those forms; symbolic links are neither followed nor
// removed. false with a reason (naming the file and the system's error) when one could not be
// removed; the others are still removed.
bool RemoveLeftovers(const QString& folder, QString& error);

// Free bytes for this process on the file system holding path (-1 with a reason when unknown).
qint64 FreeBytes(const QString& path, QString& error);

// "1.5 MB" style sizes for messages.
QString ShowSize(qint64 bytes);

// Creates folder and its missing parents with mode 0700 (an existing one is left as it is).
bool MakePrivateFolder(const QString& folder, QString& error);

} // namespace BackupArchive

// Replaces the contents of folder with the archive's files: verifies and extracts into a new
// sibling folder, then swaps the two by renaming, so a bad archive or a failed extraction
// leaves folder as it was. Names in keep (top level, e.g. a lock file) are carried over.
bool RestoreFolderFromArchive(const QString& archivePath, const QString& folder, const QStringList& keep,
                              QString& error);

} // namespace VControl
