/*
 * Keeps a tree of ordered entries, where an entry is a key with either a text or a child tree, and
 * reads and edits it by dotted paths such as "a.b.c". The path walks take one segment per level,
 * look it up with find and hand the same path with level + 1 to the child tree. Keys and values
 * lie in two parallel vectors numbered from 1, with 0 meaning no entry, so an edit must keep both
 * in step. A hash index over the keys is built when a lookup needs it; code that renames, removes
 * or reorders entries has to invalidate it. Keys compare ignoring case, and among equal keys the
 * first answers.
 */
#include "modules/Stack.h"

#include "app/HandleModule.h"
#include "app/Loc.h"
#include "modules/TextNumber.h"

#include <cmath>
#include <QHash>
#include <QLocale>
#include <QSet>

using platform::IllegalCastException;
using platform::InvalidParentException;
using platform::OutOfBoundsException;
using platform::StackOverflowException;

// Field n (counted from 1) of the path split at "."; empty beyond the last field.
QStringView DottedField(QStringView path, qint64 n) {
    if (n < 1) return {};
    // Skips n - 1 points, then cuts at the next one. For "a.b.c" and n = 2 the loop leaves start
    // at 2, the next point is at 3, and "b" comes back. The result is a view into the path's text,
    // so it must not outlive it.
    qsizetype start = 0;
    for (qint64 k = 1; k < n; ++k) {
        const qsizetype dot = path.indexOf(u'.', start);
        if (dot < 0) return {};
        start = dot + 1;
    }
    const qsizetype dot = path.indexOf(u'.', start);
    return dot < 0 ? path.mid(start) : path.mid(start, dot - start);
}

namespace {

// Number of fields: one more than the points (the empty path counts as one empty field).
qint64 fieldCount(QStringView path) {
    return qint64(path.count(u'.')) + 1;
}

bool isLast(QStringView path, qint64 level) {
    // Levels count from 0 and fields from 1: in "a.b" level 1 is the last, as 1 + 1 equals the two
    // fields.
    return level + 1 == fieldCount(path);
}

// The segment as a key; a one-segment path is used as it is, sharing its text.
QString keyOf(const QString& path, QStringView seg) {
    // Equal lengths mean that the path has no point, so the segment is the whole path and no new
    // string has to be allocated.
    return seg.size() == path.size() ? path : seg.toString();
}

void checkDepth(qint64 level) {
    // The path walks call this on entry at every level, which bounds their recursion however many
    // points a path has.
    if (level > Stack::MaxDepth)
        throw StackOverflowException(QStringLiteral("path deeper than %1").arg(Stack::MaxDepth));
}

// Hash consistent with QString::compare(..., Qt::CaseInsensitive): simple case folding per
// code point.
size_t foldHash(QStringView s) {
    size_t h = 1469598103934665603ULL;
    const qsizetype n = s.size();
    for (qsizetype i = 0; i < n; ++i) {
        char32_t c = s[i].unicode();
        // A surrogate pair is folded as one code point; folding its halves separately would change
        // nothing, and two spellings of one key could land in different slots.
        if (QChar::isHighSurrogate(c) && i + 1 < n && s[i + 1].isLowSurrogate()) {
            c = QChar::surrogateToUcs4(s[i].unicode(), s[i + 1].unicode());
            ++i;
        }
        c = QChar::toCaseFolded(c);
        h = (h ^ size_t(c)) * 1099511628211ULL;
    }
    // Slots are taken from the low bits alone, so the high bits are mixed into them here.
    return h ^ (h >> 29);
}

// Keys equal ignoring case have the same length (the folding goes unit by unit), and most keys
// looked up are spelt as they were stored: both are answered before the folding compare.
bool sameKey(QStringView a, QStringView b) {
    if (a.size() != b.size()) return false;
    return a == b || a.compare(b, Qt::CaseInsensitive) == 0;
}

// Up to this many entries find compares the keys one after another and leaves the index alone.
constexpr qint64 kLinearLimit = 8;

// Number-to-text of the writers: the patterns "-###########0" and "-###########0.############".
QString patternText(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::Int:
        return QString::number(value.toInt());
    case QMetaType::Double: {
        const double d = value.toDouble();
        // Infinities and NaN have no digits to trim, so they leave before the fixed-point steps.
        if (!std::isfinite(d)) return QString::number(d);
        // Twelve decimals are written, then trailing zeros and a bare point go: 2.5 becomes
        // "2.500000000000" and then "2.5"; 3.0 ends as "3".
        QString s = QString::number(d, 'f', 12);
        if (s.contains(u'.')) {
            while (s.endsWith(u'0'))
                s.chop(1);
            if (s.endsWith(u'.')) s.chop(1);
        }
        // Small negative values round to zero but keep their sign: -1e-13 gives "-0.000000000000",
        // trimmed to "-0", and is stored as "0".
        if (s == QLatin1String("-0")) s = QStringLiteral("0");
        return s.replace(u',', u'.');
    }
    case QMetaType::QString:
        return value.toString();
    case QMetaType::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    default:
        // No value, 64-bit integers, floats, objects: the empty text, by design of the format.
        return {};
    }
}

// The plain number-to-text conversion of the assignment member.
QString plainText(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::Int:
        return QString::number(value.toInt());
    case QMetaType::Double:
        // The shortest digits that read back as the same double, with an exponent where that is
        // shorter: 1e20 gives "1e+20" here, while patternText writes all 21 digits.
        return QString::number(value.toDouble(), 'g', QLocale::FloatingPointShortest);
    case QMetaType::QString:
        return value.toString();
    case QMetaType::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    default:
        return {};
    }
}

QString userLanguage() {
    // Read afresh at each call, so a change of language shows in the next GetL.
    return Loc::Language;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Entries and index

Stack::Stack(const QString& definition) {
    guarded("Stack.Constructor", [&] { Parse(definition, 0); });
}

QString Stack::Key(qint64 i) const {
    // Number 0 is what a failed lookup returns, so it answers with an empty key instead of
    // throwing; other numbers outside the entries throw.
    if (i == 0) return {};
    if (i < 0 || i > UpperBound()) throw OutOfBoundsException(QStringLiteral("Stack.Key(%1)").arg(i));
    return keys_[size_t(i - 1)];
}

StackValue Stack::Value(qint64 i) const {
    if (i == 0) return {};
    if (i < 0 || i > UpperBound()) throw OutOfBoundsException(QStringLiteral("Stack.Value(%1)").arg(i));
    return values_[size_t(i - 1)];
}

// Appends without looking for an equal key; callers that want keys unique run find first. A valid
// index is kept current here, so that filling a large tree does not rebuild it for each entry.
void Stack::append(const QString& key, StackValue value) {
    keys_.push_back(key);
    values_.push_back(std::move(value));
    if (indexValid_) {
        // The index stays at most half full. With 32 slots the 16th entry still goes in (32 > 32
        // fails), and the 17th (34 > 32) marks the index for rebuilding.
        if (keys_.size() * 2 > index_.size())
            indexValid_ = false; // grown past the load limit: rebuilt on the next lookup
        else
            indexInsert(qint64(keys_.size()));
    }
}

void Stack::squeeze() {
    keys_.shrink_to_fit();
    values_.shrink_to_fit();
}

// Probes from the key's hash slot to the next free one, wrapping at the end. The mask needs a
// power-of-two table size, and the loop ends only because free slots remain. Slots hold entry
// numbers, 0 meaning free.
void Stack::indexInsert(qint64 number) const {
    const size_t mask = index_.size() - 1;
    const QString& key = keys_[size_t(number - 1)];
    for (size_t slot = foldHash(key) & mask;; slot = (slot + 1) & mask) {
        const qint32 there = index_[slot];
        if (there == 0) {
            index_[slot] = qint32(number);
            return;
        }
        if (sameKey(keys_[size_t(there - 1)], key)) return; // the first entry of a key answers
    }
}

void Stack::rebuildIndex() const {
    size_t capacity = 16;
    // Doubling keeps the size a power of two with over half the slots free: 9 entries need 20
    // slots and get 32.
    while (capacity < keys_.size() * 2 + 2)
        capacity *= 2;
    index_.assign(capacity, 0);
    // Ascending order matters: indexInsert keeps the entry already there, so the first of several
    // equal keys wins, just as in the linear scan of find.
    for (qint64 i = 1; i <= UpperBound(); ++i)
        indexInsert(i);
    indexValid_ = true;
}

// Looks the key up whole, without splitting it at points, among this tree's own entries; 0 when
// there is none.
qint64 Stack::VNum(const QString& key) const {
    return guarded("Stack.VNum", [&]() -> qint64 { return find(key); });
}

qint64 Stack::find(QStringView key) const {
    const qint64 n = UpperBound();
    if (n <= kLinearLimit) {
        for (qint64 i = 1; i <= n; ++i)
            if (sameKey(keys_[size_t(i - 1)], key)) return i;
        return 0;
    }
    // The index is built here at the first lookup after an invalidation, so even a const lookup
    // can write to this object.
    if (!indexValid_) rebuildIndex();
    const size_t mask = index_.size() - 1;
    for (size_t slot = foldHash(key) & mask;; slot = (slot + 1) & mask) {
        const qint32 there = index_[slot];
        // A free slot proves the key absent, because single entries are not taken out of the
        // index; removals discard it as a whole.
        if (there == 0) return 0;
        if (sameKey(keys_[size_t(there - 1)], key)) return there;
    }
}

void Stack::Clear() {
    guarded("Stack.Clear", [&] {
        keys_.clear();
        values_.clear();
        index_.clear();
        indexValid_ = false;
    });
}

// ---------------------------------------------------------------------------------------------
// Reading by path

QString Stack::Get(const QString& path, qint64 level) const {
    return guarded("Stack.Get", [&]() -> QString {
        checkDepth(level);
        const qint64 i = find(DottedField(path, level + 1));
        // A missing segment ends the walk with an empty text, which a caller can't tell from a
        // stored empty text; Has can.
        if (i == 0) return {};
        const StackValue& v = values_[size_t(i - 1)];
        // A text met early answers for the rest of the path: with "a" holding "x", "a.b" also
        // gives "x". When the path ends on a tree, the walk goes one level on with an empty
        // segment and so finds an entry only under an empty key.
        if (v.isStack()) return v.stack()->Get(path, level + 1);
        return v.text();
    });
}

// Hands out the tree held in the entry, not a copy, so changes made through the result show in
// this tree. Null when a segment is missing or holds a text.
StackPtr Stack::GetStack(const QString& path, qint64 level) const {
    return guarded("Stack.GetStack", [&]() -> StackPtr {
        checkDepth(level);
        const qint64 i = find(DottedField(path, level + 1));
        if (i == 0 || !values_[size_t(i - 1)].isStack()) return {};
        const StackPtr& child = values_[size_t(i - 1)].stack();
        if (isLast(path, level)) return child;
        return child->GetStack(path, level + 1);
    });
}

// Unlike Has, this accepts a tree at the end of the path. A text on the way counts as a hit too,
// matching how Get reads such paths.
bool Stack::HasKey(const QString& path, qint64 level) const {
    return guarded("Stack.HasKey", [&]() -> bool {
        checkDepth(level);
        const qint64 i = find(DottedField(path, level + 1));
        if (i == 0) return false;
        if (isLast(path, level)) return true;
        const StackValue& v = values_[size_t(i - 1)];
        if (!v.isStack()) return true;
        return v.stack()->HasKey(path, level + 1);
    });
}

qint64 Stack::Count(const QString& path) const {
    return guarded("Stack.Count", [&]() -> qint64 {
        // An empty path ends the recursion: the child found below is asked with one and counts its
        // direct entries. A missing path or a text counts 0.
        if (path.isEmpty()) return UpperBound();
        const StackPtr c = GetStack(path, 0);
        return c ? c->Count(QString()) : 0;
    });
}

qint64 Stack::GetN(const QString& path) const {
    return guarded("Stack.GetN",
                   [&]() -> qint64 { return TextNumber::truncated(TextNumber::leading(Get(path, 0))); });
}

bool Stack::Accepts(const QString& path) const {
    return guarded("Stack.Accepts", [&]() -> bool {
        // Only the word "true" in any case accepts; "1", an empty text and a missing path do not.
        return Get(path, 0).compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
    });
}

QString Stack::GetL(const QString& path) const {
    return guarded("Stack.GetL", [&]() -> QString {
        const QString prefix = path.isEmpty() ? QString() : path + u'.';
        // Keys x and v serve as probes. If the path itself holds a text, HasKey also says true for
        // them, since a text on the way is a hit, and that text is then returned below.
        if (HasKey(prefix + u'x', 0) || HasKey(prefix + u'v', 0)) {
            // A name kept as one text (not per language) is the name in every language.
            if (!path.isEmpty() && Has(path, 0)) return Get(path, 0);
        }
        // For path "Title" and language "de" this reads "Title.de", then "Title.en" if that is
        // empty. An empty path reads the language keys of this tree directly.
        QString t = Get(prefix + userLanguage(), 0);
        if (t.isEmpty()) t = Get(prefix + QStringLiteral("en"), 0);
        if (t.left(7).compare(QLatin1String("LOCERR:"), Qt::CaseInsensitive) == 0) t = Get(path, 0);
        return t;
    });
}

// ---------------------------------------------------------------------------------------------
// Writing by path

void Stack::Set(const QString& path, const QVariant& value) {
    // A value that patternText has no text for still writes: the entry is made, or overwritten,
    // with an empty text.
    guarded("Stack.Set", [&] { Set(path, 0, patternText(value)); });
}

void Stack::Set(const QString& path, qint64 level, const QString& text) {
    setAt(path, level, StackValue(text));
}

// An existing entry keeps its place and the spelling of its key; only the value changes. The
// number i must come from find on this tree with no edit in between.
void Stack::putAt(qint64 i, const QString& path, QStringView seg, const StackValue& value) {
    if (i > 0)
        values_[size_t(i - 1)] = value;
    else
        append(keyOf(path, seg), value);
}

// A text standing where the path needs a tree is replaced by a new empty tree, so writing "a.b"
// drops a text held by "a".
StackPtr Stack::childAt(qint64 i, const QString& path, QStringView seg) {
    if (i > 0 && values_[size_t(i - 1)].isStack()) return values_[size_t(i - 1)].stack();
    StackPtr child = create();
    putAt(i, path, seg, StackValue(child));
    return child;
}

void Stack::setAt(const QString& path, qint64 level, const StackValue& text) {
    guarded("Stack.Set", [&] {
        checkDepth(level);
        const QStringView seg = DottedField(path, level + 1);
        // An empty segment ends the write silently, but trees made on the way stay: "a..b" on an
        // empty tree leaves "a" as an empty tree.
        if (seg.isEmpty()) return;
        const qint64 i = find(seg);
        if (isLast(path, level)) {
            putAt(i, path, seg, text);
            return;
        }
        childAt(i, path, seg)->setAt(path, level + 1, text);
    });
}

void Stack::Remove(const QString& path, qint64 level) {
    guarded("Stack.Remove", [&] {
        checkDepth(level);
        const QStringView seg = DottedField(path, level + 1);
        if (seg.isEmpty()) return;
        const qint64 i = find(seg);
        if (i == 0) return;
        if (isLast(path, level)) {
            keys_.erase(keys_.begin() + (i - 1));
            values_.erase(values_.begin() + (i - 1));
            invalidateIndex();
            return;
        }
        const StackValue& v = values_[size_t(i - 1)];
        // A text in the middle of the path throws here, whereas Move and ChangeKey leave the tree
        // as it is.
        if (!v.isStack()) throw IllegalCastException(QStringLiteral("the entry holds a text, not a tree"));
        v.stack()->Remove(path, level + 1);
    });
}

void Stack::Move(const QString& path, qint64 direction) {
    guarded("Stack.Move", [&] { Move(path, 0, direction); });
}

// Shifts an entry by one place among its siblings, up for -1 and down for 1. Other directions, a
// missing entry and a step past either end change nothing.
void Stack::Move(const QString& path, qint64 level, qint64 direction) {
    guarded("Stack.Move", [&] {
        checkDepth(level);
        const QStringView seg = DottedField(path, level + 1);
        if (seg.isEmpty()) return;
        const qint64 i = find(seg);
        if (i == 0) return;
        if (!isLast(path, level)) {
            const StackValue& v = values_[size_t(i - 1)];
            if (v.isStack()) v.stack()->Move(path, level + 1, direction);
            return;
        }
        const qint64 n = UpperBound();
        qint64 target = 0;
        if (direction == -1 && i > 1) target = i - 1;
        if (direction == 1 && i < n) target = i + 1;
        if (target == 0) return;
        StackValue value = values_[size_t(i - 1)];
        keys_.erase(keys_.begin() + (i - 1));
        values_.erase(values_.begin() + (i - 1));
        // The moved entry takes the key as the caller wrote it.
        keys_.insert(keys_.begin() + (target - 1), seg.toString());
        values_.insert(values_.begin() + (target - 1), std::move(value));
        invalidateIndex();
    });
}

// Starts with this tree itself, so a tree reaches itself. The explicit list of pending trees keeps
// deep nesting off the call stack.
bool Stack::reaches(const Stack* target) const {
    // Iterative walk over this tree and everything below it; shared children visited once.
    QSet<const Stack*> seen;
    std::vector<const Stack*> todo{this};
    while (!todo.empty()) {
        const Stack* s = todo.back();
        todo.pop_back();
        if (s == target) return true;
        if (seen.contains(s)) continue;
        seen.insert(s);
        for (const StackValue& v : s->values_)
            if (v.isStack()) todo.push_back(v.stack().get());
    }
    return false;
}

void Stack::placeChild(const QString& path, qint64 level, const StackPtr& child, const char* location) {
    guarded(location, [&] {
        if (!child) return;
        checkDepth(level);
        const QStringView seg = DottedField(path, level + 1);
        if (seg.isEmpty()) return;
        const qint64 i = find(seg);
        if (isLast(path, level)) {
            // Checked at the receiving tree, before storing, because a cycle would let walks such
            // as path lookups go round in the tree. Trees made on the way are already linked by
            // then: placing a tree at "a.b" of itself finds the new "a" below it and throws.
            if (child->reaches(this))
                throw InvalidParentException(QStringLiteral("a tree cannot be placed inside itself"));
            putAt(i, path, seg, StackValue(child));
            return;
        }
        childAt(i, path, seg)->placeChild(path, level + 1, child, location);
    });
}

void Stack::AddStack(const QString& path, qint64 level, const StackPtr& child) {
    placeChild(path, level, child, "Stack.AddStack");
}

void Stack::AddStack(const QString& path, qint64 level, const QString& definition) {
    // The definition becomes a tree before the walk starts, so if that throws, this tree is still
    // unchanged.
    guarded("Stack.AddStack", [&] { placeChild(path, level, create(definition), "Stack.AddStack"); });
}

// ---------------------------------------------------------------------------------------------
// Further queries and edits

void Stack::ChangeKey(const QString& path, qint64 level, const QString& newKey) {
    guarded("Stack.ChangeKey", [&] {
        checkDepth(level);
        const QStringView seg = DottedField(path, level + 1);
        if (seg.isEmpty()) return;
        const qint64 p = find(seg);
        if (p == 0) return;
        if (isLast(path, level)) {
            // The new key is stored whole, without a check for points or duplicates. A key with a
            // point can't be reached by a dotted path, and if an earlier entry has an equal key,
            // that one answers lookups.
            keys_[size_t(p - 1)] = newKey;
            invalidateIndex();
            return;
        }
        const StackValue& v = values_[size_t(p - 1)];
        if (v.isStack()) v.stack()->ChangeKey(path, level + 1, newKey);
    });
}

QString Stack::GetDef(const QString& path) const {
    return guarded("Stack.GetDef", [&]() -> QString {
        const StackPtr c = GetStack(path, 0);
        return c ? c->GetDef() : QString();
    });
}

QString Stack::Get(qint64 entry, const QString& subPath) const {
    return guarded("Stack.Get", [&]() -> QString {
        if (entry < 0 || entry > UpperBound())
            throw OutOfBoundsException(QStringLiteral("entry %1 outside 0..%2").arg(entry).arg(UpperBound()));
        // The number is turned back into a key and read by path, so with equal keys the first
        // entry answers. Entry 0 has an empty key and gives a path starting with a point.
        return Get(Key(entry) + u'.' + subPath, 0);
    });
}

void Stack::Val(const QString& key, const QVariant& value) {
    // Differs from the QVariant form of Set only in the number format; the key is still walked as
    // a dotted path.
    guarded("Stack.Val", [&] { Set(key, 0, plainText(value)); });
}

QString Stack::GetH(const QString& path, qint64 level) const {
    return guarded("Stack.GetH", [&]() -> QString {
        checkDepth(level);
        const qint64 i = find(DottedField(path, level + 1));
        if (i == 0) return {};
        const StackValue& v = values_[size_t(i - 1)];
        if (v.isStack()) return v.stack()->GetH(path, level + 1);
        return v.text(); // texts are Unicode throughout: already UTF-8 when written out
    });
}

// True only when the walk meets a text. A path ending on a tree goes on with an empty segment, so
// it is false unless that tree has a text under an empty key.
bool Stack::Has(const QString& path, qint64 level) const {
    return guarded("Stack.Has", [&]() -> bool {
        checkDepth(level);
        const qint64 i = find(DottedField(path, level + 1));
        if (i == 0) return false;
        const StackValue& v = values_[size_t(i - 1)];
        if (!v.isStack()) return true;
        return v.stack()->Has(path, level + 1);
    });
}

bool Stack::IsStack(const QString& path, qint64 level) const {
    return guarded("Stack.IsStack", [&]() -> bool {
        checkDepth(level);
        const QStringView seg = DottedField(path, level + 1);
        if (seg.isEmpty()) return false;
        const qint64 p = find(seg);
        if (p == 0) return false;
        const StackValue& v = values_[size_t(p - 1)];
        if (isLast(path, level)) return v.isStack();
        // More segments follow, but a text has nothing below it, so the answer is no rather than
        // the early hit that HasKey gives.
        if (!v.isStack()) return false;
        return v.stack()->IsStack(path, level + 1);
    });
}

double Stack::GetD(const QString& path) const {
    return guarded("Stack.GetD", [&]() -> double { return TextNumber::leading(Get(path, 0)); });
}

// ---------------------------------------------------------------------------------------------
// Lists, searches and escapes

QString Stack::Mask(const QString& text) {
    return guarded("Stack.Mask", [&]() -> QString {
        QString r = text;
        r.replace(u'{', QLatin1String("&lcub;"));
        r.replace(u'}', QLatin1String("&rcub;"));
        return r;
    });
}

QString Stack::DeMask(const QString& text) {
    return guarded("Stack.DeMask", [&]() -> QString {
        QString r = text;
        r.replace(QLatin1String("&lcub;"), QLatin1String("{"));
        r.replace(QLatin1String("&rcub;"), QLatin1String("}"));
        return r;
    });
}

qint64 Stack::CountValid() const {
    return guarded("Stack.CountValid", [&]() -> qint64 {
        qint64 c = 0;
        for (const StackValue& v : values_)
            if (!v.isEmptyText()) ++c;
        return c;
    });
}

qint64 Stack::MaxKey() const {
    return guarded("Stack.MaxKey", [&]() -> qint64 {
        // Starting from 0 makes 0 the answer for an empty tree or for negative keys alone.
        // Truncating at each step keeps the maximum whole: leading numbers 2, 7.9 and 7.5 give 2,
        // 7 and 7.
        double m = 0;
        const qint64 n = Count(QString());
        for (qint64 i = 1; i <= n; ++i)
            m = std::trunc(std::max(m, TextNumber::leading(keys_[size_t(i - 1)])));
        return TextNumber::truncated(m);
    });
}

void Stack::Renumber() {
    guarded("Stack.Renumber", [&] {
        const qint64 n = Count(QString());
        // Keys are rewritten by position while values and order stay: "5", "a", "9" become "1",
        // "2", "3". The index refers to the old keys, so it is dropped once after the loop.
        for (qint64 i = 1; i <= n; ++i)
            keys_[size_t(i - 1)] = QString::number(i);
        invalidateIndex();
    });
}

void Stack::SetList(const QString& path, const QString& text, const QString& delimiter) {
    guarded("Stack.SetList", [&] {
        QStringList parts =
            delimiter.isEmpty() ? QStringList{text} : text.split(delimiter, Qt::KeepEmptyParts);
        // A closing delimiter adds no entry: "a,b," split at "," writes only 1 and 2. Empty parts
        // inside stay and keep their number, an empty text writes nothing, and entries of a longer
        // earlier list are not removed.
        if (!parts.isEmpty() && parts.last().isEmpty()) parts.removeLast();
        for (qsizetype j = 0; j < parts.size(); ++j)
            Set(path + u'.' + QString::number(j + 1), QVariant(parts[j]));
    });
}

QString Stack::GetList(const QString& path, const QString& delimiter) const {
    return guarded("Stack.GetList", [&]() -> QString {
        const StackPtr c = GetStack(path, 0);
        if (!c) return {};
        QString out;
        for (qint64 i = 1; i <= c->UpperBound(); ++i) {
            if (i > 1) out += delimiter;
            // Reads by key, not by position, so an entry whose key repeats an earlier one
            // contributes the earlier value.
            out += c->Get(c->keys_[size_t(i - 1)], 0);
        }
        return out;
    });
}

StackPtr Stack::FindStack(const QString& path, const QString& subPath, const QString& value) const {
    return guarded("Stack.FindStack", [&]() -> StackPtr {
        const StackPtr c = GetStack(path, 0);
        if (!c) return {};
        for (qint64 i = 1; i <= c->UpperBound(); ++i) {
            const QString& key = c->keys_[size_t(i - 1)];
            // An entry without the sub-path reads as an empty text and so matches an empty value.
            // The first match ends the search, and if it is a text rather than a tree, GetStack
            // makes the answer null.
            if (c->Get(key + u'.' + subPath, 0).compare(value, Qt::CaseInsensitive) == 0)
                return c->GetStack(key, 0);
        }
        return {};
    });
}

QString Stack::FindValue(const QVariant& value) const {
    return guarded("Stack.FindValue", [&]() -> QString {
        // The type of the value decides what is compared: a StackPtr matches by identity, anything
        // else by its text with case counting, so the number 5 finds "5". Only direct entries are
        // searched, and an invalid value finds none.
        const bool wantsTree = value.metaType() == QMetaType::fromType<StackPtr>();
        const StackPtr tree = wantsTree ? value.value<StackPtr>() : StackPtr();
        const QString text = wantsTree ? QString() : value.toString();
        const qint64 n = Count(QString());
        for (qint64 i = 1; i <= n; ++i) {
            const StackValue& v = values_[size_t(i - 1)];
            // A tree equals only itself; a text equals a value of the same characters.
            const bool equal = v.isStack() ? (wantsTree && v.stack() == tree)
                                           : (!wantsTree && value.isValid() && v.text() == text);
            if (equal) return keys_[size_t(i - 1)];
        }
        return {};
    });
}
