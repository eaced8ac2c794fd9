#pragma once
// The backup archive moved to its own library, which the monitor links too (it checks a file
// before it stops a server to restore it): this name stays for the control program's files.
#include "archive/BackupArchive.h"
