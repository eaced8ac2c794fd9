#pragma once
// An append-only text log in the server's "Logs" folder: one line per entry, opened and closed
// for each entry so the monitor (and the user's editor) can read it at any time.
#include <QString>

namespace VControl {

class LogFile {
public:
    explicit LogFile(QString path = {}) : path_(std::move(path)) {}
    const QString& path() const { return path_; }

    // Appends "[YYYY-MM-DD HH:MM:SS] text" and answers that line (without its line end).
    // A log that cannot be written loses the entry; the program carries on.
    QString append(const QString& text) const;
    // The last non-empty line of the file ("" when none), read from its tail only.
    QString lastLine() const;

private:
    QString path_;
};

inline constexpr const char* kServerLogName = "Vantorel_Server_Log.txt";
inline constexpr const char* kBackupLogName = "Vantorel_Backup_Log.txt";

} // namespace VControl
