#include "app/BuilderModule.h"

#include "app/HandleModule.h"
#include "app/Keyword.h"
#include "platform/Prompt.h"

#include <algorithm>
#include <QApplication>
#include <QFontMetricsF>
#include <QPainter>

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

QString CutStringMeasured(const QString& text, double maxWidth,
                          const std::function<double(const QString&)>& measure, double slack) {
    if (text.isEmpty()) return text;
    if (measure(text) <= maxWidth) return text;
    const QString dots = QStringLiteral("..");
    // Cut points fall between characters, never inside a surrogate pair.
    QList<qsizetype> cuts; // lengths of the proper beginnings, shortest first
    for (qsizetype i = 0; i < text.size(); ++i)
        if (i == 0 || !text.at(i).isLowSurrogate()) cuts.append(i);
    auto width = [&](qsizetype k) { return measure(text.left(cuts[k]) + dots); };
    // Shaping can make a longer beginning slightly narrower (an Arabic lam-alef ligature), so
    // width is only roughly monotonic in length. Halving finds where beginnings get wider than
    // the limit by more than slack: no longer one can fit. From there the characters are
    // dropped one at a time as the rule says, which keeps the result exact without measuring
    // a long text once per character.
    qsizetype lo = 0, hi = cuts.size() - 1;
    if (width(hi) > maxWidth + slack) {
        while (lo < hi) { // first k whose width is beyond the limit plus slack
            const qsizetype mid = lo + (hi - lo) / 2;
            if (width(mid) > maxWidth + slack)
                hi = mid;
            else
                lo = mid + 1;
        }
    }
    for (qsizetype k = hi; k > 0; --k)
        if (width(k) <= maxWidth) return text.left(cuts[k]) + dots;
    return dots;
}

QString CutString(const QString& text, qint64 maxWidth, qint64 textSize, bool bold) {
    return guarded("BuilderModule.CutString", [&]() -> QString {
        const QFontMetricsF metrics(SystemFont(textSize, bold));
        return CutStringMeasured(
            text, static_cast<double>(maxWidth),
            [&](const QString& t) { return metrics.horizontalAdvance(t); }, 2.0 * metrics.height());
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
