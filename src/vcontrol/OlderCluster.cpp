#include "vcontrol/Roles.h"

namespace VControl {

bool SettleOlderCluster(EngineInfo& info, QStringList& notes, QString& error) {
    Q_UNUSED(info);
    Q_UNUSED(notes);
    Q_UNUSED(error);
    return true;
}

} // namespace VControl
