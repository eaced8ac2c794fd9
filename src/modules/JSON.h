#pragma once
// JSON nodes of module files: path setters that fill a node tree by dotted paths, the typing rule
// of module texts, and loading and saving files.
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <QIODevice>
#include <QString>

namespace JSON {

using Node = nlohmann::ordered_json;

// Type codes of a node: the kinds module files tell apart.
enum TypeCodes : qint64 {
    TypeNull = 0,
    TypeInteger = 1,
    TypeDouble = 2,
    TypeBoolean = 3,
    TypeString = 4,
    TypeObject = 5,
    TypeArray = 6,
    TypeOther = 7,
};
qint64 TypeCode(const Node& node);

// Deepest nesting read or written; deeper input is a read error, not a stack overflow.
inline constexpr int MaxDepth = 512;

// Segment number level+1 of the path split at "." ("" beyond the last).
QString Key(const QString& path, qint64 level);
// Whether the path has exactly level+1 segments.
bool LastLevel(const QString& path, qint64 level);

// The walking setters: missing object members on the way are made and appended; the member the
// last segment names receives the value (keeping its place when it exists). A member on the
// way that is not an object stops the walk. No node: a nil-object failure, reported.
void Set(Node* node, const QString& path, const QString& value, quint16 level = 0);
void SetInteger(Node* node, const QString& path, qint64 value, quint16 level = 0);
void SetDouble(Node* node, const QString& path, double value, quint16 level = 0);
void SetBoolean(Node* node, const QString& path, bool value, quint16 level = 0);
// Stores the given node itself (moved from) at the path.
void SetNode(Node* node, const QString& path, Node* given, quint16 level = 0);
// Stores a text by the typing rule: "false" (any case) the Boolean false; a plain decimal number
// without redundant leading zeros an integer (exact, also above the signed range up to 2^64 - 1)
// or a double; anything else a string.
void SetTypeless(Node* node, const QString& path, const QString& text);
// The node the typing rule makes of a text.
Node TypedValue(const QString& text);
// Whether the typing rule takes a text for the Boolean false: "false" compared ignoring case as
// Qt compares texts (so "falſe" counts, as it does wherever the tree compares keys and words).
bool IsFalseText(QStringView text);
bool IsFalseText(QByteArrayView utf8);

// Load error codes (only written when no node comes back).
enum LoadError : qint64 {
    LoadNoFile = 1,
    LoadCannotOpen = 2,
    LoadInvalidJSON = 3, // not JSON, invalid UTF-8, empty
    LoadNotAnObject = 4,
    LoadTooDeep = 5,
};
// Parses the file into a node tree; the root must be an object.
std::optional<Node> Load(const QString& filePath, qint64& error);
// Writes the node's text (formatted: four-space indents) atomically: either the whole new text
// replaces the file, or the file stays as it was. Answers whether it was written.
bool Save(const Node* node, const QString& filePath, bool formatted);
// The same atomic replacement, with the text written by write (which throws on failure).
bool SaveWith(const QString& filePath, const std::function<void(QIODevice&)>& write);

} // namespace JSON
