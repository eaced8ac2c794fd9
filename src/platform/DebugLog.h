#pragma once
#include <QString>

namespace platform {

// One entry of the system debug log: a line on stderr, and appended to the file named by
// $VUZEVAV_DEBUG_LOG when that is set (created readable and writable by its owner only).
void writeDebugLog(const QString& line);

} // namespace platform
