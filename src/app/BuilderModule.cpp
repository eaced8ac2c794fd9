#include "app/BuilderModule.h"

#include "app/HandleModule.h"
#include "app/Keyword.h"
#include "platform/Prompt.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QPainter>
#include <algorithm>

namespace BuilderModule {

QString ComponentsFolder;

QString AskUser(const QString& title, const QString& message, const QString& actionCaption,
                const QString& cancelCaption, const QString& alternateCaption, bool warning) {
    return guarded("BuilderModule.AskUser", [&]() -> QString {
        platform::Question q;
        q.title = title;
        q.message = message;
        q.actionCaption = actionCaption.isEmpty() ? QStringLiteral("genl.cont") : actionCaption;
        q.cancelCaption = cancelCaption;
        q.alternateCaption = alternateCaption;
        q.icon = warning ? platform::Icon::Caution : platform::Icon::Question;
        switch (platform::prompt().ask(q)) {
        case platform::Answer::Action:
            return Keyword::Action;
        case platform::Answer::Alternate:
            return Keyword::Alternative;
        case platform::Answer::Cancel:
        case platform::Answer::Dismissed:
            // Closing the dialog without a button must never confirm anything.
            return Keyword::Cancel;
        }
        return {};
    });
}

QFont SystemFont(qint64 pixelSize, bool bold) {
    QFont font = QApplication::font();
    font.setPixelSize(static_cast<int>(std::clamp<qint64>(pixelSize, 1, 4096)));
    font.setBold(bold);
    return font;
}

QString CutString(const QString& text, qint64 maxWidth, qint64 textSize, bool bold) {
    return guarded("BuilderModule.CutString", [&]() -> QString {
        if (text.isEmpty()) return text;
        const QFontMetricsF metrics(SystemFont(textSize, bold));
        const double limit = static_cast<double>(maxWidth);
        if (metrics.horizontalAdvance(text) <= limit) return text;
        const QString dots = QStringLiteral("..");
        // Cut points fall between characters, never inside a surrogate pair.
        QList<qsizetype> cuts; // proper beginnings, shortest first
        for (qsizetype i = 0; i < text.size(); ++i)
            if (i == 0 || !text.at(i).isLowSurrogate()) cuts.append(i);
        auto fits = [&](qsizetype k) {
            return metrics.horizontalAdvance(text.left(cuts[k]) + dots) <= limit;
        };
        // The width of a beginning plus ".." grows with its length, so halving finds the same
        // longest fitting beginning as dropping one character at a time, without re-measuring
        // a long text once per character.
        qsizetype lo = 0, hi = cuts.size() - 1;
        while (lo < hi) {
            const qsizetype mid = lo + (hi - lo + 1) / 2;
            if (fits(mid))
                lo = mid;
            else
                hi = mid - 1;
        }
        const qsizetype n = cuts[lo];
        return text.left(n) + dots;
    });
}

QPixmap GetIcon(qint64 glyph, qint64 size, bool masked) {
    Q_UNUSED(glyph);
    return guarded("BuilderModule.GetIcon", [&]() -> QPixmap {
        const int side = static_cast<int>(std::clamp<qint64>(size, 0, 4096));
        QPixmap picture(side, side);
        picture.fill(Qt::transparent);
        Q_UNUSED(masked); // the grey mask picture is drawn where white counts as transparent
        return picture;
    });
}

QString ConvertBool(bool value) {
    return value ? QStringLiteral("1") : QStringLiteral("0");
}

bool ConvertString(const QString& text) {
    return text == QLatin1String("1") || text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
}

QString Conv(const QString& text) {
    return text;
}
QString DecodeHTML(const QString& text, bool flag) {
    Q_UNUSED(flag);
    return text;
}
QString EncodeHTML(const QString& text) {
    return text;
}

} // namespace BuilderModule
