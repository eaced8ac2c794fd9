#pragma once
// Existence test for files and folders, shared by start-up and the server code.
#include <QString>

namespace DataModule {

// Whether path names an existing file or folder. "" gives false; a failure is reported as
// "DataModule.Valid" and gives false.
bool Valid(const QString& path);

} // namespace DataModule
