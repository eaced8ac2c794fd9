#include "app/CharacterReferences.h"

#include <algorithm>
#include <optional>
#include <QHash>
#include <QStringList>
#include <unordered_map>
#include <utility>
#include <vector>

namespace CharacterReferences {
namespace {

// FNV-1a over the characters: the names are a few letters long.
struct ViewHash {
    size_t operator()(QStringView text) const noexcept {
        size_t h = 14695981039346656037ull;
        for (const QChar c : text)
            h = (h ^ c.unicode()) * 1099511628211ull;
        return h;
    }
};
using EntityTable = std::unordered_map<QStringView, char32_t, ViewHash>;

// Looked up by the reference's own characters, without building a key. The names live in
// entries; the table's keys view them.
const EntityTable& namedEntities() {
    static const std::vector<std::pair<QString, char32_t>> entries = [] {
        std::vector<std::pair<QString, char32_t>> t{
            {"amp", U'&'},      {"lt", U'<'},       {"gt", U'>'},       {"quot", U'"'},
            {"apos", U'\''},    {"euro", 0x20AC},   {"ndash", 0x2013},  {"mdash", 0x2014},
            {"lsquo", 0x2018},  {"rsquo", 0x2019},  {"sbquo", 0x201A},  {"ldquo", 0x201C},
            {"rdquo", 0x201D},  {"bdquo", 0x201E},  {"hellip", 0x2026}, {"bull", 0x2022},
            {"trade", 0x2122},  {"OElig", 0x0152},  {"oelig", 0x0153},  {"Scaron", 0x0160},
            {"scaron", 0x0161}, {"Yuml", 0x0178},   {"circ", 0x02C6},   {"tilde", 0x02DC},
            {"dagger", 0x2020}, {"Dagger", 0x2021}, {"permil", 0x2030}, {"lsaquo", 0x2039},
            {"rsaquo", 0x203A}, {"ensp", 0x2002},   {"emsp", 0x2003},   {"thinsp", 0x2009}};
        // The Latin-1 names, U+00A0 to U+00FF in order.
        const QStringList latin1 =
            QStringLiteral(
                "nbsp iexcl cent pound curren yen brvbar sect uml copy ordf laquo not shy reg macr deg "
                "plusmn sup2 "
                "sup3 acute micro para middot cedil sup1 ordm raquo frac14 frac12 frac34 iquest Agrave "
                "Aacute Acirc "
                "Atilde Auml Aring AElig Ccedil Egrave Eacute Ecirc Euml Igrave Iacute Icirc Iuml ETH Ntilde "
                "Ograve "
                "Oacute Ocirc Otilde Ouml times Oslash Ugrave Uacute Ucirc Uuml Yacute THORN szlig agrave "
                "aacute "
                "acirc atilde auml aring aelig ccedil egrave eacute ecirc euml igrave iacute icirc iuml eth "
                "ntilde "
                "ograve oacute ocirc otilde ouml divide oslash ugrave uacute ucirc uuml yacute thorn yuml")
                .split(QLatin1Char(' '));
        for (int i = 0; i < latin1.size(); ++i)
            t.emplace_back(latin1[i], char32_t(0xA0 + i));
        return t;
    }();
    static const EntityTable table = [] {
        EntityTable t;
        for (const auto& [name, value] : entries)
            t.emplace(QStringView(name), value);
        return t;
    }();
    return table;
}

// The number of a numeric reference body: digits of the base only (no sign, blank or NUL, which
// the library's number reading would skip or stop at); none when there are no digits or another
// character stands among them. Numbers past the last code point give 0x110000.
std::optional<uint> referenceNumber(QStringView digits, int base) {
    if (digits.isEmpty()) return std::nullopt;
    uint value = 0;
    for (const QChar c : digits) {
        const char16_t u = c.unicode();
        uint d = 0;
        if (u >= u'0' && u <= u'9')
            d = u - u'0';
        else if (base == 16 && u >= u'a' && u <= u'f')
            d = u - u'a' + 10;
        else if (base == 16 && u >= u'A' && u <= u'F')
            d = u - u'A' + 10;
        else
            return std::nullopt;
        value = std::min<uint>(value * uint(base) + d, 0x110000);
    }
    return value;
}

// The code point of one reference body ("amp", "#65", "#x41"); 0 when it is none.
char32_t referenceValue(QStringView body) {
    if (body.startsWith(u'#')) {
        const bool hex = body.size() > 2 && (body[1] == u'x' || body[1] == u'X');
        const QStringView digits = body.mid(hex ? 2 : 1);
        const std::optional<uint> number = referenceNumber(digits, hex ? 16 : 10);
        if (!number) return 0;
        const uint value = *number;
        // A number that names no character shows as the replacement character.
        if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0xFFFD;
        return char32_t(value);
    }
    const auto found = namedEntities().find(body);
    return found == namedEntities().end() ? 0 : found->second;
}

} // namespace

// Length of the character reference starting at text[i] ("&amp;" gives 5); 0 when none starts
// there. References are short: the ";" is looked for only a little way ahead, so a long text with
// many stray "&" stays linear.
qsizetype ReferenceAt(QStringView text, qsizetype i, char32_t* value) {
    const qsizetype n = text.size();
    for (qsizetype j = i + 1; j < n && j <= i + 12; ++j) {
        if (text[j] == u';') {
            if (j == i + 1) return 0;
            const char32_t v = referenceValue(text.mid(i + 1, j - i - 1));
            if (v == 0) return 0;
            if (value) *value = v;
            return j - i + 1;
        }
        if (text[j] == u'&') return 0;
    }
    return 0;
}

qsizetype ReferenceAt(QByteArrayView text, qsizetype i) {
    const qsizetype n = text.size();
    if (i >= n || text[i] != '&') return 0;
    for (qsizetype j = i + 1; j < n && j <= i + 12; ++j) {
        if (text[j] == ';') {
            if (j == i + 1) return 0;
            // At most eleven bytes, widened on the stack.
            char16_t body[12];
            const qsizetype length = j - i - 1;
            for (qsizetype k = 0; k < length; ++k) {
                const uchar c = uchar(text[i + 1 + k]);
                if (c >= 0x80) return 0;
                body[k] = c;
            }
            return referenceValue(QStringView(body, length)) == 0 ? 0 : j - i + 1;
        }
        if (text[j] == '&') return 0;
    }
    return 0;
}

QString Decode(const QString& text) {
    if (!text.contains(u'&')) return text;
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size();) {
        char32_t value = 0;
        const qsizetype length = text[i] == u'&' ? ReferenceAt(text, i, &value) : 0;
        if (length == 0) {
            out += text[i];
            ++i;
            continue;
        }
        out += QString::fromUcs4(&value, 1);
        i += length;
    }
    return out;
}

} // namespace CharacterReferences
