#pragma once
// What the monitor and the control program both need to know about a configuration, without
// any window or socket: whether it can be used, and where its data folder is.
#include <QString>

namespace VVuzevav {

// The data folder of a configuration, resolved as GetDataPath does but without looking at the
// disk: dataPathValue when it is not empty, else "<baseFolder>/<id>/Data".
QString DataFolderFor(const QString& id, const QString& dataPathValue, const QString& baseFolder);

// Why a configuration cannot be used ("" when it can): an ID that is empty or holds a path
// separator, "..", a blank or a control character, or a BasePort outside 1..65532.
QString ConfigurationProblem(const QString& id, qint64 basePort);

} // namespace VVuzevav
