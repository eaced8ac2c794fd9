#pragma once
#include <QString>

namespace platform {

// ISO 639 language code of the user's default locale, as the system reports it ("" when none).
// Throws a platform::Failure when the locale cannot be read.
QString userLanguageCode();

} // namespace platform
