#include "platform/Locale.h"

#include <QLocale>

namespace platform {

QString userLanguageCode() {
    const QLocale locale = QLocale::system();
    // The C locale reports no language of its own.
    if (locale.language() == QLocale::C || locale.language() == QLocale::AnyLanguage) return {};
    // Two letters where the language has them ("de"), else its three-letter code.
    return QLocale::languageToCode(locale.language());
}

} // namespace platform
