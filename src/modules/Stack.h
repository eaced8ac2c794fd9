#pragma once
// The ordered key–value tree that holds a server module: entries numbered from 1 in the order
// they were added, each a key with a text or a child tree, addressed by dotted paths whose keys
// compare without regard to letter case.
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <QByteArray>
#include <QString>
#include <QVariant>
#include <vector>

// Field n (counted from 1) of a dotted path; empty beyond the last field.
QStringView DottedField(QStringView path, qint64 n);

class Stack;
using StackPtr = std::shared_ptr<Stack>;

// One value of a tree: a text, or a child tree held by reference (shared, never copied).
// Texts are kept as UTF-8, which module files hold: half the memory of UTF-16 for most texts.
class StackValue {
public:
    StackValue() = default;
    StackValue(const QString& text) : utf8_(text.toUtf8()) {}
    StackValue(StackPtr child) : child_(std::move(child)) {}
    static StackValue fromUtf8(QByteArray utf8) {
        StackValue v;
        v.utf8_ = std::move(utf8);
        return v;
    }

    bool isStack() const { return child_ != nullptr; }
    // The child tree, or nullptr for a text.
    const StackPtr& stack() const { return child_; }
    // The text; the empty text for a child tree and for the empty value.
    QString text() const { return QString::fromUtf8(utf8_); }
    const QByteArray& utf8() const { return utf8_; }
    bool isEmptyText() const { return !child_ && utf8_.isEmpty(); }

private:
    QByteArray utf8_;
    StackPtr child_;
};

class Stack {
public:
    Stack() = default;
    // A tree read from a Stack definition.
    explicit Stack(const QString& definition);
    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;

    static StackPtr create() { return std::make_shared<Stack>(); }
    static StackPtr create(const QString& definition) { return std::make_shared<Stack>(definition); }

    // The two parallel arrays, read-only: entries 1..UpperBound(); number 0 is no entry and
    // gives the empty key and the empty value. Other numbers raise an out-of-bounds failure.
    qint64 UpperBound() const { return qint64(keys_.size()); }
    QString Key(qint64 i) const;
    StackValue Value(qint64 i) const;

    // --- entries and reading by path ---
    void Clear();
    qint64 VNum(const QString& key) const;
    QString Get(const QString& path, qint64 level = 0) const;
    StackPtr GetStack(const QString& path, qint64 level = 0) const;
    bool HasKey(const QString& path, qint64 level = 0) const;
    qint64 Count(const QString& path) const;
    qint64 GetN(const QString& path) const;
    bool Accepts(const QString& path) const;
    QString GetL(const QString& path) const;

    // --- writing by path ---
    // Stores the value turned into a text: a 32-bit int and a double by their number patterns,
    // a text as it is (a string literal is a text), a Boolean as "true"/"false", anything else
    // (a 64-bit integer among them) as the empty text.
    void Set(const QString& path, const QVariant& value);
    void Remove(const QString& path, qint64 level = 0);
    void Move(const QString& path, qint64 direction);
    // Places the child itself (shared). Refuses a child that is, or holds, the receiving tree.
    void AddStack(const QString& path, qint64 level, const StackPtr& child);
    // Places a new tree read from a Stack definition.
    void AddStack(const QString& path, qint64 level, const QString& definition);

    // --- Stack definition ---
    QString GetDef() const;
    QString GetHDef() const;
    QString GetUDef() const;
    void Parse(const QString& definition, qint64 mode);
    void ParseH(const QString& definition);
    void ParseU(const QString& definition);
    // Reads the older form whose positions and lengths count UTF-8 bytes.
    void ParseOld(const QByteArray& definition, qint32 mode);
    void ParseOld(const QString& definition, qint32 mode);

    // --- further queries and edits ---
    void ChangeKey(const QString& path, qint64 level, const QString& newKey);
    QString GetDef(const QString& path) const;
    QString Get(qint64 entry, const QString& subPath) const;
    // Assignment member: stores the value by the plain number-to-text conversion.
    void Val(const QString& key, const QVariant& value);
    QString GetH(const QString& path, qint64 level = 0) const;
    bool Has(const QString& path, qint64 level = 0) const;
    bool IsStack(const QString& path, qint64 level = 0) const;
    double GetD(const QString& path) const;

    // --- lists, searches and escapes ---
    static QString Mask(const QString& text);
    static QString DeMask(const QString& text);
    qint64 CountValid() const;
    qint64 MaxKey() const;
    void Renumber();
    void SetList(const QString& path, const QString& text, const QString& delimiter);
    QString GetList(const QString& path, const QString& delimiter) const;
    StackPtr FindStack(const QString& path, const QString& subPath, const QString& value) const;
    QString FindValue(const QVariant& value) const;

    // A deep copy without what the Stack definition leaves out: entries whose value is an empty
    // text and child trees that hold no text at any depth. Keys are kept exactly as they are
    // (also those the definition text cannot carry). Empty when nothing is left.
    StackPtr CopyWithoutEmpty() const;
    // A deep copy that equals the tree entry by entry: keys as they are, empty texts and empty
    // child trees kept, no child shared with the tree. No tree when it nests deeper than MaxDepth.
    StackPtr Copy() const;

    // --- byte form ---
    QByteArray GetTreeSource() const;

    // --- JSON form (no value when the tree cannot be written) ---
    std::optional<nlohmann::ordered_json> GetJSON() const;

    // The Modules folder the tree was read from ("" when it was not read from a file); a save
    // under a name goes back there.
    const QString& OriginFolder() const { return originFolder_; }
    void SetOriginFolder(const QString& folder) { originFolder_ = folder; }

    // Deepest walk or nesting handled: the root and MaxDepth levels of child trees below it, for
    // every walk, copy, writer and reader alike. Anything deeper is a stack-overflow failure, not
    // a crash.
    static constexpr qint64 MaxDepth = 1000;

private:
    void Set(const QString& path, qint64 level, const QString& text);
    void setAt(const QString& path, qint64 level, const StackValue& value);
    // Stores value in entry i (1-based) when it exists, else as a new last entry named by seg.
    void putAt(qint64 i, const QString& path, QStringView seg, const StackValue& value);
    // The sub-tree in entry i, or a new one stored there (or appended) when it holds none.
    StackPtr childAt(qint64 i, const QString& path, QStringView seg);
    void Move(const QString& path, qint64 level, qint64 direction);

    // Appends one entry (key and value together) and keeps the index current.
    void append(const QString& key, StackValue value);
    // Gives back the spare room of the arrays once a tree is complete.
    void squeeze();
    void invalidateIndex() { indexValid_ = false; }
    qint64 find(QStringView key) const;
    void rebuildIndex() const;
    void indexInsert(qint64 number) const;
    void parseRange(const char32_t* begin, const char32_t* end, qint64 mode, int depth);
    void parseOldRange(const char* begin, const char* end, qint32 mode, int depth);
    bool reaches(const Stack* target) const;
    void placeChild(const QString& path, qint64 level, const StackPtr& child, const char* location);
    static StackPtr copyWithoutEmpty(const Stack& tree, qint64 depth);
    static StackPtr copyExact(const Stack& tree, qint64 depth);

    std::vector<QString> keys_;
    std::vector<StackValue> values_;
    // Case-insensitive open-addressing index key -> entry number, built for larger trees only
    // and rebuilt lazily after removals, moves and renames.
    mutable std::vector<qint32> index_;
    mutable bool indexValid_ = false;
    QString originFolder_;

    friend struct DefinitionReader;
    friend struct StackJson;
};
