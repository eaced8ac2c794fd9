// The text forms of a tree: the Stack definition (lengths in characters), the older form with
// byte lengths, and the byte form (tree source).
#include "app/HandleModule.h"
#include "modules/Stack.h"
#include "modules/TextNumber.h"
#include "modules/VDataMemoryBlock.h"

#include <cmath>
#include <QHash>

using platform::OutOfBoundsException;
using platform::StackOverflowException;

namespace {

// Characters of a text as the definition counts them: code points, a lone surrogate as one.
qint64 codePoints(QStringView s) {
    qint64 n = 0;
    const qsizetype size = s.size();
    for (qsizetype i = 0; i < size; ++i) {
        // A surrogate pair is stepped over as one character, in keeping with the UCS-4 array that
        // Parse indexes. If the two counts differed, every entry after such a character would be
        // cut at the wrong place.
        if (s[i].isHighSurrogate() && i + 1 < size && s[i + 1].isLowSurrogate()) ++i;
        ++n;
    }
    return n;
}

// Expects a value that is not negative: 0 gives 1 and 120 gives 3, the width QString::number
// writes for the same length.
qint64 decimalDigits(qint64 v) {
    qint64 d = 1;
    while (v >= 10)
        v /= 10, ++d;
    return d;
}

// Works in one pass from left to right and never looks at its own output again, so "&amp;lt;"
// becomes "&lt;" and not "<". Names are matched with letter case, which keeps "auml" and "Auml"
// apart.
QString decodeEntities(const QString& text) {
    static const QHash<QString, char32_t> named = {
        {QStringLiteral("amp"), U'&'},     {QStringLiteral("lt"), U'<'},
        {QStringLiteral("gt"), U'>'},      {QStringLiteral("quot"), U'"'},
        {QStringLiteral("apos"), U'\''},   {QStringLiteral("nbsp"), 0xA0},
        {QStringLiteral("lcub"), U'{'},    {QStringLiteral("rcub"), U'}'},
        {QStringLiteral("copy"), 0xA9},    {QStringLiteral("reg"), 0xAE},
        {QStringLiteral("euro"), 0x20AC},  {QStringLiteral("auml"), 0xE4},
        {QStringLiteral("ouml"), 0xF6},    {QStringLiteral("uuml"), 0xFC},
        {QStringLiteral("Auml"), 0xC4},    {QStringLiteral("Ouml"), 0xD6},
        {QStringLiteral("Uuml"), 0xDC},    {QStringLiteral("szlig"), 0xDF},
        {QStringLiteral("eacute"), 0xE9},  {QStringLiteral("egrave"), 0xE8},
        {QStringLiteral("ndash"), 0x2013}, {QStringLiteral("mdash"), 0x2014},
        {QStringLiteral("hellip"), 0x2026}};
    QString out;
    out.reserve(text.size());
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n) {
        const QChar c = text[i];
        if (c == u'&') {
            const qsizetype semi = text.indexOf(u';', i + 1);
            // There must be at least one and at most 11 characters between "&" and ";". Otherwise
            // the "&" is copied as plain text and scanning goes on right after it.
            if (semi > i + 1 && semi - i <= 12) {
                const QStringView name = QStringView(text).mid(i + 1, semi - i - 1);
                char32_t cp = 0;
                bool ok = false;
                if (name.startsWith(u'#')) {
                    const bool hex = name.size() > 1 && (name[1] == u'x' || name[1] == u'X');
                    const uint v = name.mid(hex ? 2 : 1).toUInt(&ok, hex ? 16 : 10);
                    // Zero, surrogates and values above the Unicode range are refused, so such a
                    // reference stays in the text unchanged. "&#65;" and "&#x41;" both give "A".
                    ok = ok && v > 0 && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF);
                    cp = v;
                } else if (auto it = named.constFind(name.toString()); it != named.cend()) {
                    cp = *it;
                    ok = true;
                }
                if (ok) {
                    out += QString::fromUcs4(&cp, 1);
                    i = semi + 1;
                    continue;
                }
            }
        }
        out += c; // an unknown entity stays as written
        ++i;
    }
    return out;
}

// The length in a head: the number the second part (between the first and second ".") begins
// with, truncated; 0 when there is none or it is negative.
template <class Ch, class ToString> qint64 headLength(const Ch* head, const Ch* sep, ToString toString) {
    // For the head "a.12.x" the second part is "12", so the length is 12. A head without a dot,
    // such as "a", gives 0 and its entry gets empty content.
    const Ch* dot = head;
    while (dot < sep && *dot != Ch('.'))
        ++dot;
    if (dot == sep) return 0;
    const Ch* second = dot + 1;
    const Ch* secondEnd = second;
    while (secondEnd < sep && *secondEnd != Ch('.'))
        ++secondEnd;
    const qint64 len = TextNumber::truncated(TextNumber::leading(toString(second, secondEnd)));
    return len < 0 ? 0 : len;
}

// The key stops at the first dot, or takes the whole head when there is none; a key that itself
// holds a dot therefore comes back shortened.
template <class Ch> const Ch* keyEnd(const Ch* head, const Ch* sep) {
    const Ch* dot = head;
    while (dot < sep && *dot != Ch('.'))
        ++dot;
    return dot;
}

} // namespace

// Reads entries of one level; shared by the character and the byte form.
struct DefinitionReader {
    template <class Ch, class ToString, class ContentText, class ReadChild>
    static void read(Stack& s, const Ch* b, const Ch* e, ToString toString, ContentText contentText,
                     ReadChild readChild) {
        // In "a.3=xyz,b.1=q" the first separator is at index 3 and the length is 3, so the content
        // is "xyz" and the next head starts at 3 + 3 + 2 = 8, the "b". Content is skipped by its
        // length and never searched, so it may hold commas, "=" or brackets.
        const Ch* pos = b;
        while (pos < e) {
            // The first "=" or "(" from here ends the head: one scan over the head only, so the
            // whole reading stays linear in the text.
            const Ch* sep = pos;
            while (sep < e && *sep != Ch('=') && *sep != Ch('('))
                ++sep;
            // A rest without any separator is no entry; it is dropped and the entries read so far
            // stay.
            if (sep == e) return;
            const bool child = *sep == Ch('(');
            const QString key = toString(pos, keyEnd(pos, sep));
            const qint64 length = headLength(pos, sep, toString);
            const qint64 left = qint64(e - (sep + 1));
            const Ch* content = sep + 1;
            // A length larger than what is left is cut down to the end of the range, so a wrong
            // number in a head cannot move the pointer past e.
            const Ch* contentEnd = content + std::min(length, left);
            if (child) {
                StackPtr c = Stack::create();
                readChild(*c, content, contentEnd);
                // Appended without looking for the key, so repeated keys become separate entries
                // in the order of the text.
                s.append(key, StackValue(c));
            } else {
                s.append(key, StackValue(contentText(content, contentEnd)));
            }
            if (length >= left) return; // the content ran to the end of the text
            // Counted from the separator: itself and the comma for a text, plus the closing
            // bracket for a child. These characters are skipped without being compared. The return
            // above leaves length below left, so the sum cannot overflow.
            const qint64 next = length + (child ? 3 : 2);
            if (next >= qint64(e - sep)) return;
            pos = sep + next;
        }
    }

    static void parse(Stack& s, const char32_t* b, const char32_t* e, qint64 mode, int depth) {
        if (depth > Stack::MaxDepth)
            throw StackOverflowException(QStringLiteral("definition nested too deep"));
        auto toString = [](const char32_t* x, const char32_t* y) { return QString::fromUcs4(x, y - x); };
        // Texts are Unicode throughout, so the encoding marks of the three modes change nothing.
        read(s, b, e, toString, toString, [&](Stack& c, const char32_t* x, const char32_t* y) {
            // The child is read from a part of the same buffer, bounded by the content range, so a
            // faulty length inside it cannot reach its parent's later entries.
            guarded("Stack.Parse", [&] { parse(c, x, y, mode, depth + 1); });
        });
    }

    static void parseOld(Stack& s, const char* b, const char* e, qint32 mode, int depth) {
        if (depth > Stack::MaxDepth)
            throw StackOverflowException(QStringLiteral("definition nested too deep"));
        auto toString = [](const char* x, const char* y) { return QString::fromUtf8(x, y - x); };
        // Entities are decoded only after the content has been cut out, because the lengths count
        // the bytes as written. Keys go through toString and are not decoded.
        auto content = [&](const char* x, const char* y) {
            const QString t = QString::fromUtf8(x, y - x);
            return mode == 1 ? decodeEntities(t) : t;
        };
        read(s, b, e, toString, content, [&](Stack& c, const char* x, const char* y) {
            guarded("Stack.ParseOld", [&] { parseOld(c, x, y, mode, depth + 1); });
        });
    }
};

// ---------------------------------------------------------------------------------------------
// Writing: lengths first (memoised per tree, so shared children cost once), then one pass that
// appends into a single text: linear in the size of the result.

namespace {

struct DefWriter {
    // Keyed by the address of the tree, so the numbers hold only while the trees live unchanged.
    // Each definition call uses a new writer.
    QHash<const Stack*, qint64> lengths;

    // Must count exactly what write() puts out, since the result becomes the length in the
    // parent's head. A child "b.1=x" has length 5; under the key "a" it is written as
    // "a.5(b.1=x)", which is 1 + 1 + 1 + 1 + 5 + 1 = 10.
    qint64 length(const Stack& s, int depth) {
        if (depth > Stack::MaxDepth) throw StackOverflowException(QStringLiteral("tree nested too deep"));
        if (auto it = lengths.constFind(&s); it != lengths.cend()) return *it;
        qint64 total = 0;
        const qint64 n = s.UpperBound();
        for (qint64 i = 1; i <= n; ++i) {
            const StackValue v = s.Value(i);
            bool wrote = false;
            if (v.isStack()) {
                const qint64 l = length(*v.stack(), depth + 1);
                // A child whose own definition is empty is left out, so a branch without text
                // vanishes together with its parents.
                if (l > 0) {
                    total += codePoints(s.Key(i)) + 1 + decimalDigits(l) + 1 + l + 1;
                    wrote = true;
                }
            } else if (!v.isEmptyText()) {
                const qint64 l = codePoints(v.text());
                total += codePoints(s.Key(i)) + 1 + decimalDigits(l) + 1 + l;
                wrote = true;
            }
            // The comma depends on the entry number, not on whether a later entry is written: "x"
            // under "a" followed by an empty last entry gives "a.1=x,". The reader stops cleanly
            // at such an ending, but write() has to use the same condition.
            if (wrote && i < n) total += 1;
        }
        lengths.insert(&s, total);
        return total;
    }

    void write(const Stack& s, QString& out) {
        const qint64 n = s.UpperBound();
        for (qint64 i = 1; i <= n; ++i) {
            const StackValue v = s.Value(i);
            bool wrote = false;
            if (v.isStack()) {
                // Relies on length() having visited this child; for an unknown tree the lookup
                // gives 0 and the child would silently be missing.
                const qint64 l = lengths.value(v.stack().get());
                if (l > 0) {
                    out += s.Key(i);
                    out += u'.';
                    out += QString::number(l);
                    out += u'(';
                    write(*v.stack(), out);
                    out += u')';
                    wrote = true;
                }
            } else if (!v.isEmptyText()) {
                const QString text = v.text();
                out += s.Key(i);
                out += u'.';
                out += QString::number(codePoints(text));
                out += u'=';
                out += text;
                wrote = true;
            }
            if (wrote && i < n) out += u',';
        }
    }

    QString definition(const Stack& s) {
        // Has to run before write(), as it fills the lengths, and it is also the only depth check
        // of the two passes.
        length(s, 0);
        QString out;
        write(s, out);
        return out;
    }
};

} // namespace

QString Stack::GetDef() const {
    return guarded("Stack.GetDef", [&]() -> QString { return DefWriter().definition(*this); });
}

QString Stack::GetHDef() const {
    return guarded("Stack.GetHDef", [&]() -> QString { return DefWriter().definition(*this); });
}

QString Stack::GetUDef() const {
    return guarded("Stack.GetUDef", [&]() -> QString { return DefWriter().definition(*this); });
}

void Stack::Parse(const QString& definition, qint64 mode) {
    guarded("Stack.Parse", [&] {
        Clear();
        // Converted to one array element per code point, so that the lengths in the heads work
        // directly as pointer offsets. The list must outlive the parse call, which holds pointers
        // into it.
        const QList<uint> ucs4 = definition.toUcs4();
        const auto* b = reinterpret_cast<const char32_t*>(ucs4.constData());
        DefinitionReader::parse(*this, b, b + ucs4.size(), mode, 0);
    });
}

void Stack::ParseH(const QString& definition) {
    guarded("Stack.ParseH", [&] { Parse(definition, 1); });
}

void Stack::ParseU(const QString& definition) {
    guarded("Stack.ParseU", [&] { Parse(definition, 2); });
}

void Stack::ParseOld(const QByteArray& definition, qint32 mode) {
    guarded("Stack.ParseOld", [&] {
        Clear();
        DefinitionReader::parseOld(*this, definition.constData(), definition.constData() + definition.size(),
                                   mode, 0);
    });
}

void Stack::ParseOld(const QString& definition, qint32 mode) {
    ParseOld(definition.toUtf8(), mode);
}

// ---------------------------------------------------------------------------------------------
// Tree source

QByteArray Stack::GetTreeSource() const {
    return guarded("Stack.GetTreeSource", [&]() -> QByteArray {
        VDataMemoryBlock index(0);
        VDataMemoryBlock data(0);
        // Running end of the data block. Each index record stores the end after its own entry, so
        // an entry's data begins where the previous one ended; additions of 5 and 0 give the ends
        // 5 and 5.
        quint32 end = 0;
        const qint64 n = UpperBound();
        for (qint64 i = 1; i <= n; ++i) {
            const StackValue& v = values_[size_t(i - 1)];
            const QByteArray key = keys_[size_t(i - 1)].toUtf8();
            // One length byte carries the key: a longer key would corrupt every record after it.
            if (key.size() > 255)
                throw OutOfBoundsException(
                    QStringLiteral("key of %1 bytes in the tree source").arg(key.size()));
            quint8 mark = 0x00;
            qint64 written = 0;
            if (v.isStack()) {
                mark = 0x40;
                // A child is stored as its own complete tree source, index and data together,
                // inside the parent's data block.
                const QByteArray source = v.stack()->GetTreeSource();
                if (!source.isEmpty()) written = data.AddString(source);
            } else {
                const QString t = v.text();
                const TextNumber::Plain num = TextNumber::plain(t, true);
                // The Boolean words, in any letter case, are carried by the mark alone and add no
                // data, so their end equals that of the entry before.
                if (t.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0) {
                    mark = 0x10;
                } else if (t.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0) {
                    mark = 0x11;
                } else if (num.ok && !num.integral && num.value != std::floor(num.value)) {
                    mark = 0x28;
                    written = data.AddInteger(TextNumber::truncated(num.value));
                } else if (num.ok && !num.integral) {
                    // A whole number beyond the 64-bit range (a double such as 1e+19).
                    mark = 0x20;
                    written = data.AddInteger(TextNumber::truncated(num.value));
                } else if (num.ok && num.integer >= 0 && num.integer <= 255) {
                    // Both non-integral cases are handled above, so num.integer applies here. 0 to
                    // 255 fit one byte; 256 or -1 go on to the next branch.
                    mark = 0x14;
                    written = data.AddByte(num.integer);
                } else if (num.ok) {
                    mark = 0x20;
                    written = data.AddInteger(num.integer);
                } else {
                    written = data.AddString(v.utf8());
                }
            }
            end += quint32(written);
            index.AddUInt32(end);
            index.AddByte(mark);
            index.AddPString(key);
        }
        // The length of the index comes first, because index records vary in size with their keys
        // and a reader needs it to find where the data begins.
        VDataMemoryBlock all(0);
        all.AddUInt32(quint32(index.DataLen));
        all.AddString(index.Get());
        all.AddString(data.Get());
        return all.Get();
    });
}
