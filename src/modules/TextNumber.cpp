#include "modules/TextNumber.h"

#include <cmath>
#include <limits>
#include <QLocale>

namespace TextNumber {

namespace {
bool isDigit(QChar c) {
    return c >= u'0' && c <= u'9';
}
} // namespace

double leading(QStringView text) {
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n && (text[i] == u' ' || text[i] == u'\t'))
        ++i;
    const qsizetype start = i;
    if (i < n && (text[i] == u'-' || text[i] == u'+')) ++i;
    qsizetype digits = 0;
    while (i < n && isDigit(text[i]))
        ++i, ++digits;
    if (i < n && text[i] == u'.') {
        qsizetype j = i + 1;
        qsizetype fraction = 0;
        while (j < n && isDigit(text[j]))
            ++j, ++fraction;
        if (digits + fraction > 0) {
            digits += fraction;
            i = j;
        }
    }
    if (digits == 0) return 0;
    if (i < n && (text[i] == u'e' || text[i] == u'E')) {
        qsizetype j = i + 1;
        if (j < n && (text[j] == u'-' || text[j] == u'+')) ++j;
        qsizetype expDigits = 0;
        while (j < n && isDigit(text[j]))
            ++j, ++expDigits;
        if (expDigits > 0) i = j;
    }
    QString number = text.mid(start, i - start).toString();
    if (number.startsWith(u'+')) number.remove(0, 1);
    if (number.endsWith(u'.')) number.chop(1);
    if (number.startsWith(u'.') || number.startsWith(QLatin1String("-.")))
        number.insert(number.indexOf(u'.'), u'0');
    bool ok = false;
    const double v = QLocale::c().toDouble(number, &ok);
    if (ok) return v;
    // Out of the double range: QLocale refuses; keep the sign and the magnitude's direction.
    const bool negative = number.startsWith(u'-');
    const qsizetype e = number.indexOf(u'e', 0, Qt::CaseInsensitive);
    const bool tiny = e >= 0 && number.mid(e + 1).startsWith(u'-');
    if (tiny) return negative ? -0.0 : 0.0;
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
}

qint64 truncated(double value) {
    if (std::isnan(value)) return 0;
    const double t = std::trunc(value);
    if (t >= 9223372036854775807.0) return std::numeric_limits<qint64>::max();
    if (t <= -9223372036854775808.0) return std::numeric_limits<qint64>::min();
    return qint64(t);
}

namespace {
bool isDigitAt(QStringView t, qsizetype i) {
    return t[i] >= u'0' && t[i] <= u'9';
}
bool isDigitAt(QByteArrayView t, qsizetype i) {
    return t[i] >= '0' && t[i] <= '9';
}
int digitAt(QStringView t, qsizetype i) {
    return t[i].unicode() - u'0';
}
int digitAt(QByteArrayView t, qsizetype i) {
    return t[i] - '0';
}
QString asString(QStringView t) {
    return t.toString();
}
QString asString(QByteArrayView t) {
    return QString::fromLatin1(t);
}
} // namespace

namespace {
template <class View> Plain plainOf(View text, bool allowLeadingZeros) {
    Plain r;
    const qsizetype n = text.size();
    qsizetype i = 0;
    const bool negative = n > 0 && text[0] == '-';
    if (negative) ++i;
    const qsizetype intStart = i;
    while (i < n && isDigitAt(text, i))
        ++i;
    const qsizetype intEnd = i;
    if (intEnd == intStart) return r;
    if (!allowLeadingZeros && intEnd - intStart > 1 && text[intStart] == '0') return r;
    bool fractionZero = true;
    bool beyond = false; // a whole number outside the 64-bit ranges, signed and unsigned
    if (i < n && text[i] == '.') {
        ++i;
        const qsizetype fracStart = i;
        while (i < n && isDigitAt(text, i)) {
            if (text[i] != '0') fractionZero = false;
            ++i;
        }
        if (i == fracStart) return r;
    }
    if (i != n) return r;

    if (fractionZero) {
        // Exact integer reading: no detour through a double.
        quint64 magnitude = 0;
        const quint64 limit =
            negative ? quint64(9223372036854775807ULL) + 1 : quint64(9223372036854775807ULL);
        bool inRange = true;
        for (qsizetype k = intStart; k < intEnd && inRange; ++k) {
            const quint64 d = quint64(digitAt(text, k));
            if (magnitude > (limit - d) / 10)
                inRange = false;
            else
                magnitude = magnitude * 10 + d;
        }
        if (!inRange && !negative) {
            // Above the signed range: exact as an unsigned number while it fits 64 bits.
            quint64 u = 0;
            bool fits = true;
            for (qsizetype k = intStart; k < intEnd && fits; ++k) {
                const quint64 d = quint64(digitAt(text, k));
                if (u > (std::numeric_limits<quint64>::max() - d) / 10)
                    fits = false;
                else
                    u = u * 10 + d;
            }
            if (fits) {
                r.isUnsigned = true;
                r.unsignedInteger = u;
                r.value = double(u);
                r.ok = true;
                return r;
            }
        }
        // Its double may still compare as within the range ("-9223372036854775809" rounds to
        // -2^63): the rule for numbers beyond the range decides, not that comparison.
        beyond = !inRange;
        if (inRange) {
            r.integral = true;
            r.integer = negative ? (magnitude == limit ? std::numeric_limits<qint64>::min() : -qint64(magnitude))
                                 : qint64(magnitude);
            r.value = double(r.integer);
            r.ok = true;
            return r;
        }
    }
    const QString asText = asString(text);
    bool ok = false;
    const double v = QLocale::c().toDouble(asText, &ok);
    if (!ok || !std::isfinite(v)) return r;
    // Beyond the 64-bit range only a text that is the shortest spelling of its double is a number:
    // it reads back as the same text after every save, while any other (e.g. more digits than a
    // double holds) stays a text rather than change on its way through a file.
    if (beyond || v >= 9223372036854775808.0 || v < -9223372036854775808.0) {
        if (shortest(v) != asText) return r;
        r.value = v;
        r.ok = true;
        return r;
    }
    // The value decides, not the spelling: a fraction too small for a double is a whole number.
    r.value = v;
    r.ok = true;
    if (v == std::floor(v)) {
        r.integral = true;
        r.integer = qint64(v);
        r.value = double(r.integer);
    }
    return r;
}

} // namespace

Plain plain(QStringView text, bool allowLeadingZeros) {
    return plainOf(text, allowLeadingZeros);
}
Plain plain(QByteArrayView utf8, bool allowLeadingZeros) {
    return plainOf(utf8, allowLeadingZeros);
}

QString shortest(double value) {
    if (!std::isfinite(value)) return QString::number(value);
    QString s = QString::number(value, 'f', QLocale::FloatingPointShortest);
    if (s == QLatin1String("-0")) s = QStringLiteral("0");
    return s;
}

QString unsignedText(quint64 value) {
    return QString::number(value);
}

} // namespace TextNumber
