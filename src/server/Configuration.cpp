#include "server/Configuration.h"

namespace VVuzevav {

QString DataFolderFor(const QString& id, const QString& dataPathValue, const QString& baseFolder) {
    if (!dataPathValue.isEmpty()) return dataPathValue;
    return baseFolder + QLatin1Char('/') + id + QStringLiteral("/Data");
}

QString ConfigurationProblem(const QString& id, qint64 basePort) {
    if (id.isEmpty()) return QStringLiteral("the ID is empty");
    if (id.contains(QLatin1Char('/')) || id.contains(QLatin1Char('\\')))
        return QStringLiteral("the ID holds a path separator");
    if (id.contains(QStringLiteral(".."))) return QStringLiteral("the ID holds \"..\"");
    for (const QChar c : id)
        if (c.isSpace() || c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
            return QStringLiteral("the ID holds a blank or control character");
    if (basePort < 1 || basePort > 65532)
        return QStringLiteral("BasePort %1 is outside 1..65532").arg(basePort);
    return {};
}

} // namespace VVuzevav
