#pragma once
// The approved-addresses record "%ipfilter": a flag ("1" when the list has rows, else "0"), the
// field separator 0x1C, then every address followed by 0x1C. Pure text work, no window.
#include <QString>
#include <QStringList>

namespace ipfilter {

inline const QString RecordKey = QStringLiteral("%ipfilter");
inline constexpr QChar Separator = QChar(0x1C);

// The rows a record holds: the fields after the first that are followed by a separator, in
// order (empty fields give empty rows). The flag is not read; text after the last separator
// is no address and is dropped.
QStringList ReadRecord(const QString& record);

// The record for rows, exactly as typed: "0" 0x1C for no rows, else "1" 0x1C and each row
// followed by 0x1C.
QString BuildRecord(const QStringList& rows);

} // namespace ipfilter
