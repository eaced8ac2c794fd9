/*
 * Answers whether a path exists; a link whose target is gone counts as missing.
 */
#include "app/DataModuleValid.h"

#include "app/HandleModule.h"

#include <QFileInfo>

namespace DataModule {

bool Valid(const QString& path) {
    return guarded("DataModule.Valid", [&] {
        if (path.isEmpty()) return false;
        return QFileInfo::exists(path);
    });
}

} // namespace DataModule
