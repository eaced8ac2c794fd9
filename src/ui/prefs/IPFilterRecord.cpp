#include "ui/prefs/IPFilterRecord.h"

namespace ipfilter {

QStringList ReadRecord(const QString& record) {
    QStringList rows;
    qsizetype start = record.indexOf(Separator); // the flag ends at the first separator
    if (start < 0) return rows;
    ++start;
    for (;;) {
        const qsizetype end = record.indexOf(Separator, start);
        if (end < 0) break; // the text after the last separator is not taken
        rows << record.mid(start, end - start);
        start = end + 1;
    }
    return rows;
}

QString BuildRecord(const QStringList& rows) {
    QString record = rows.isEmpty() ? QStringLiteral("0") : QStringLiteral("1");
    record += Separator;
    for (const QString& row : rows) {
        record += row;
        record += Separator;
    }
    return record;
}

} // namespace ipfilter
