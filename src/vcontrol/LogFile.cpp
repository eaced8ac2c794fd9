#include "vcontrol/LogFile.h"

#include "platform/OwnFolder.h"

#include <QDateTime>
#include <QFile>

namespace VControl {

QString LogFile::append(const QString& text) const {
    QString line = QStringLiteral("[") +
                   QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) +
                   QStringLiteral("] ") + text;
    // One entry is one line: line breaks inside the text would split it.
    line.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    if (path_.isEmpty()) return line;
    // Private to its owner (a log can quote what users typed), reached by the rule.
    platform::AppendToFile(path_, line.toUtf8() + "\r\n");
    return line;
}

QString LogFile::lastLine() const {
    QFile f(path_);
    if (!f.open(QIODevice::ReadOnly)) return {};
    constexpr qint64 kTail = 64 * 1024;
    if (f.size() > kTail) f.seek(f.size() - kTail);
    const QList<QByteArray> lines = f.readAll().split('\n');
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        const QByteArray l = it->trimmed();
        if (!l.isEmpty()) return QString::fromUtf8(l);
    }
    return {};
}

} // namespace VControl
