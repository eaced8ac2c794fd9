/*
 * Defines the tags as inline strings, so the source files that include them share one object per
 * tag. Because is() ignores letter case, a new tag must differ from the others in more than case.
 */
#pragma once
// The shared four-character tags: control keywords, question answers and list-entry kinds.
// Compare with them ignoring case (Keyword::is).
#include <QString>

namespace Keyword {

inline const QString Action = QStringLiteral("kACT");
inline const QString Alternative = QStringLiteral("kALT");
inline const QString BackupCompleted = QStringLiteral("kBAC");
inline const QString BackupFailed = QStringLiteral("kBAF");
inline const QString Cancel = QStringLiteral("kCAN");
inline const QString CreateBackup = QStringLiteral("kCRB");
inline const QString Dump = QStringLiteral("kDMP");
inline const QString Head = QStringLiteral("kHED");
inline const QString Load = QStringLiteral("kLOA");
inline const QString Navigator = QStringLiteral("kNAV");
inline const QString Quit_ = QStringLiteral("kQIT");
inline const QString ReadPref = QStringLiteral("kRPR");
inline const QString ReIndex = QStringLiteral("kRIX");
inline const QString RemoveUser = QStringLiteral("kRMU");
inline const QString RestoreBackup = QStringLiteral("kREB");
inline const QString WritePref = QStringLiteral("kWPR");

// Compares the whole text: "KCAN" matches Cancel, "kCAN " does not. The "" that AskUser() gives
// after a failure matches none of the tags.
inline bool is(const QString& text, const QString& tag) {
    return text.compare(tag, Qt::CaseInsensitive) == 0;
}

} // namespace Keyword
