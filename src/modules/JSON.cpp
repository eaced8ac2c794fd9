/*
 * Converts between JSON text, nlohmann node trees and Stack trees, in both directions. Reading
 * runs the library's event parser either into nodes (Load) or straight into Stack trees
 * (StackJson::read), with nesting limited while the text is parsed. Saving goes through
 * StackJson::build and a node dump, or, for trees that isPlain accepts, through a writer that
 * produces the same layout without nodes. Dotted names stand for nested objects in both
 * directions, so depth checks count name segments as well as braces. Stack texts carry no type:
 * one rule, applied by TypedValue, SetTypeless and FormattedWriter::scalar, decides what they
 * become in JSON.
 */
#include "modules/JSON.h"

#include "app/HandleModule.h"
#include "modules/StackJson.h"
#include "modules/TextNumber.h"
#include "platform/OwnFolder.h"

#include <algorithm>
#include <memory>
#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QIODevice>

using platform::NilObjectException;
using platform::StackOverflowException;

namespace JSON {

// Signed and unsigned integers share one code, so a caller that reads the number must ask
// is_number_unsigned() first; values above the qint64 range would otherwise come out wrong.
qint64 TypeCode(const Node& node) {
    switch (node.type()) {
    case Node::value_t::null:
        return TypeNull;
    case Node::value_t::number_integer:
    case Node::value_t::number_unsigned:
        return TypeInteger;
    case Node::value_t::number_float:
        return TypeDouble;
    case Node::value_t::boolean:
        return TypeBoolean;
    case Node::value_t::string:
        return TypeString;
    case Node::value_t::object:
        return TypeObject;
    case Node::value_t::array:
        return TypeArray;
    default:
        return TypeOther;
    }
}

// Levels count from 0 while DottedField counts from 1: level 1 of "a.b.c" asks for field 2, "b". A
// negative level gives an empty name.
QString Key(const QString& path, qint64 level) {
    return guarded("JSON.Key", [&]() -> QString {
        return level < 0 ? QString() : DottedField(path, level + 1).toString();
    });
}

// True only for the exact last segment: "a.b" has one dot, so level 1 answers true, while level 0
// and levels past the end answer false.
bool LastLevel(const QString& path, qint64 level) {
    return guarded("JSON.LastLevel", [&]() -> bool { return qint64(path.count(u'.')) + 1 == level + 1; });
}

namespace {

// The walk shared by the five setters; store(member) gives the member its value.
template <class Store>
void walk(const char* location, Node* node, const QString& path, quint16 level, const Store& store) {
    // Each call handles one segment of the path and recurses for the next. Intermediate members
    // that do not exist are created; an existing last member is overwritten in place and so keeps
    // its position among the members.
    guarded(location, [&] {
        if (!node) throw NilObjectException(QStringLiteral("no JSON node"));
        if (level >= MaxDepth)
            throw StackOverflowException(QStringLiteral("path deeper than %1").arg(MaxDepth));
        const std::string name = Key(path, level).toStdString();
        // Only an object can be searched by name. A fresh null node counts as having no members,
        // and the library turns it into an object when the first member is assigned through
        // operator[].
        auto found = node->is_object() ? node->find(name) : node->end();
        const bool present = node->is_object() && found != node->end();
        if (LastLevel(path, level)) {
            if (present) {
                store(found.value());
            } else {
                Node member;
                store(member);
                (*node)[name] = std::move(member);
            }
            return;
        }
        if (present) {
            // The existing value wins over the longer path: with "a" holding 5, setting "a.b"
            // changes nothing and reports nothing.
            if (found->is_object()) walk(location, &found.value(), path, quint16(level + 1), store);
            return; // a member on the way that is not an object ends the walk
        }
        // A new member is filled first and appended after.
        Node member;
        // The new member starts as null and becomes an object in the recursive call. For "a.b" in
        // an empty node, "b" is stored in the member first, and the member is then added as "a".
        walk(location, &member, path, quint16(level + 1), store);
        (*node)[name] = std::move(member);
    });
}

} // namespace

// level is the first segment used, and node is the object at that level: with path "a.b" and level
// 1, the value goes into node directly under "b".
void Set(Node* node, const QString& path, const QString& value, quint16 level) {
    walk("JSON.Set", node, path, level, [&](Node& m) { m = value.toStdString(); });
}

void SetInteger(Node* node, const QString& path, qint64 value, quint16 level) {
    walk("JSON.SetInteger", node, path, level, [&](Node& m) { m = value; });
}

void SetDouble(Node* node, const QString& path, double value, quint16 level) {
    walk("JSON.SetDouble", node, path, level, [&](Node& m) { m = value; });
}

void SetBoolean(Node* node, const QString& path, bool value, quint16 level) {
    walk("JSON.SetBoolean", node, path, level, [&](Node& m) { m = value; });
}

// Takes the content of given by swapping instead of copying. Afterwards given holds the member's
// former value, or null if the member is new; if the walk ends early at a member that is not an
// object, given keeps its content.
void SetNode(Node* node, const QString& path, Node* given, quint16 level) {
    walk("JSON.SetNode", node, path, level, [&](Node& m) {
        if (!given) throw NilObjectException(QStringLiteral("no node to store"));
        m.swap(*given);
    });
}

bool IsFalseText(QStringView text) {
    return text.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0;
}

// Decodes only texts whose length could match, since this runs for each text written: five letters
// need at least 5 bytes and, at three bytes each, at most 15.
bool IsFalseText(QByteArrayView utf8) {
    // Case folding maps only a few characters of at most three bytes onto the five letters.
    if (utf8.size() < 5 || utf8.size() > 15) return false;
    return IsFalseText(QString::fromUtf8(utf8));
}

// The typing rule for texts: "false" in any case becomes a boolean, a plain number becomes a
// number, and the rest stays a string. "true" has no case of its own here.
Node TypedValue(const QString& text) {
    if (IsFalseText(text)) return Node(false);
    const TextNumber::Plain n = TextNumber::plain(text, false);
    // Tested before the double case, so an integer flagged as unsigned is stored with all its
    // digits instead of being rounded to a double.
    if (n.isUnsigned) return Node(n.unsignedInteger);
    if (n.ok) return n.integral ? Node(n.integer) : Node(n.value);
    return Node(text.toStdString());
}

// Gives the same types as TypedValue, but stores through the path setters, so a dotted name
// creates its objects and a repeated name replaces the earlier value.
void SetTypeless(Node* node, const QString& path, const QString& text) {
    guarded("JSON.SetTypeless", [&] {
        if (!node) throw NilObjectException(QStringLiteral("no JSON node"));
        if (IsFalseText(text)) return SetBoolean(node, path, false, 0);
        const TextNumber::Plain n = TextNumber::plain(text, false);
        if (n.ok && n.integral) return SetInteger(node, path, n.integer, 0);
        if (n.isUnsigned) {
            // SetNode swaps the value out of this local node, which is then dropped; the setters
            // offer no unsigned variant.
            Node exact(n.unsignedInteger);
            return SetNode(node, path, &exact, 0);
        }
        if (n.ok) return SetDouble(node, path, n.value, 0);
        Set(node, path, text, 0);
    });
}

namespace {

// The library's node builder with a nesting limit; its parser itself does not recurse.
class LimitedDom : public nlohmann::detail::json_sax_dom_parser<Node> {
public:
    using Base = nlohmann::detail::json_sax_dom_parser<Node>;
    // With exceptions turned off in the base, a syntax error makes the parse return false, and its
    // text is picked up in parse_error below.
    explicit LimitedDom(Node& root) : Base(root, false) {}
    bool tooDeep = false;
    std::string failure;

    // These hide the base's methods, which are not virtual. It works because sax_parse is a
    // template on the handler's type, so the parser must be handed a LimitedDom pointer, not a
    // Base pointer.
    bool start_object(std::size_t n) { return enter() && Base::start_object(n); }
    bool start_array(std::size_t n) { return enter() && Base::start_array(n); }
    bool end_object() { return --depth_, Base::end_object(); }
    bool end_array() { return --depth_, Base::end_array(); }
    bool parse_error(std::size_t pos, const std::string& token, const nlohmann::detail::exception& ex) {
        failure = ex.what();
        return Base::parse_error(pos, token, ex);
    }

private:
    // Counts objects and arrays alike. MaxDepth open levels are accepted; the next one sets
    // tooDeep and ends the parse without a parse_error call, so failure stays empty in that case.
    bool enter() {
        if (++depth_ > MaxDepth) tooDeep = true;
        return !tooDeep;
    }
    int depth_ = 0;
};

} // namespace

// error is written only on failure, so the caller sets its starting value. A missing or unopenable
// file returns at once, while bad content throws inside the guard, with error set before the
// throw.
std::optional<Node> Load(const QString& filePath, qint64& error) {
    if (filePath.isEmpty() || !QFile::exists(filePath)) {
        error = LoadNoFile;
        return std::nullopt;
    }
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly)) {
        error = LoadCannotOpen;
        return std::nullopt;
    }
    return guarded("JSON.Load", [&]() -> std::optional<Node> {
        const QByteArray text = file.readAll();
        file.close();
        Node root;
        LimitedDom dom(root);
        // Passing both ends of the text makes its size count, not a terminating zero. An empty
        // file fails here as invalid JSON.
        const bool ok = Node::sax_parse(text.constData(), text.constData() + text.size(), &dom);
        if (!ok || dom.tooDeep || root.is_discarded()) {
            error = dom.tooDeep ? LoadTooDeep : LoadInvalidJSON;
            throw platform::UnsupportedFormatException(dom.tooDeep ? QStringLiteral("JSON nested too deep")
                                                                   : QString::fromStdString(dom.failure));
        }
        if (!root.is_object()) {
            error = LoadNotAnObject;
            throw platform::UnsupportedFormatException(QStringLiteral("the JSON root is not an object"));
        }
        return root;
    });
}

// Collects the whole text in memory before the file is touched. The callback returns nothing, so
// it must throw to report a failure; the throw skips PutFile and the previous file stays as it is.
bool SaveWith(const QString& filePath, const std::function<void(QIODevice&)>& write) {
    return guarded("JSON.Save", [&]() -> bool {
        if (filePath.isEmpty()) return false;
        QBuffer text;
        text.open(QIODevice::WriteOnly);
        write(text);
        // Only a complete text replaces the file (its folder reached by the rule); a failure
        // leaves the previous one whole.
        QString why;
        if (!platform::PutFile(QFileInfo(filePath).absoluteFilePath(), text.data(), why, 0600, true))
            throw platform::Failure(QStringLiteral("replacing %1 failed: %2").arg(filePath, why));
        return true;
    });
}

bool Save(const Node* node, const QString& filePath, bool formatted) {
    if (!node) return false;
    return SaveWith(filePath, [&](QIODevice& out) {
        // An indent of 4 gives the formatted layout, -1 a single line. The library throws on
        // strings that are not valid UTF-8, which also happens before the file is replaced.
        const std::string text = node->dump(formatted ? 4 : -1);
        if (out.write(text.data(), qint64(text.size())) != qint64(text.size()))
            throw platform::Failure(QStringLiteral("writing %1 failed: %2").arg(filePath, out.errorString()));
    });
}

} // namespace JSON

// ---------------------------------------------------------------------------------------------
// Tree <-> JSON

JSON::Node StackJson::build(const Stack& tree, int level) {
    // level is that of the object being built, the root being 1. The check limits this function's
    // own recursion as well as the depth of the output.
    if (level > JSON::MaxDepth)
        throw StackOverflowException(QStringLiteral("module nested too deep to save"));
    JSON::Node node = JSON::Node::object();
    auto& members = node.get_ref<JSON::Node::object_t&>();
    const qint64 n = tree.UpperBound();
    // The node type keeps its members in a vector in insertion order, so reserving avoids moving
    // them as it grows. It is also why a lookup by name is a linear search.
    members.reserve(size_t(n));
    // One dotted key rules out direct appending for the whole tree: "a.b" creates a member "a"
    // that a later plain key "a" has to find rather than duplicate.
    bool dotted = false;
    for (const QString& key : tree.keys_)
        dotted = dotted || key.contains(u'.');
    for (qint64 i = 1; i <= n; ++i) {
        const QString& key = tree.keys_[size_t(i - 1)];
        const StackValue& value = tree.values_[size_t(i - 1)];
        // The setters would look the name up among the members (a linear search). When no key
        // of this tree is dotted and this entry is the first of its key, the lookup cannot find
        // anything, so the member is appended directly: same result, linear time.
        const bool direct = !dotted && tree.VNum(key) == i;
        // A dotted key writes one object per extra segment: the file gets that much deeper.
        const int extra = direct ? 0 : int(std::min<qsizetype>(key.count(u'.'), JSON::MaxDepth + 1));
        // A key "a.b" in the root has extra 1: the object "a" is level 2, and a tree stored under
        // "b" is built at level 3. The cap on extra keeps the sum small however many dots a key
        // has.
        if (level + extra > JSON::MaxDepth)
            throw StackOverflowException(QStringLiteral("module nested too deep to save"));
        if (value.isStack()) {
            JSON::Node child = build(*value.stack(), level + extra + 1);
            if (direct)
                members.emplace_back(key.toStdString(), std::move(child));
            else
                JSON::SetNode(&node, key, &child, 0);
        } else if (direct) {
            members.emplace_back(key.toStdString(), JSON::TypedValue(value.text()));
        } else {
            JSON::SetTypeless(&node, key, value.text());
        }
    }
    return node;
}

std::optional<nlohmann::ordered_json> Stack::GetJSON() const {
    return guarded("Stack.GetJSON",
                   [&]() -> std::optional<nlohmann::ordered_json> { return StackJson::build(*this, 1); });
}

void StackJson::put(Stack& tree, const QString& path, const QString& text) {
    place(tree, path, StackValue(text));
}

// Number of levels a name spans: "a.b.c" gives 3. The count is capped before narrowing to int; a
// capped result is still above MaxDepth, so the callers' depth checks refuse it.
int StackJson::segments(QStringView path) {
    return int(std::min<qsizetype>(path.count(u'.'), JSON::MaxDepth + 1)) + 1;
}

// Steps down one child per segment and stores at the last one. An empty path stores nothing, and
// "a..b" goes into "a" and then stops without storing the value.
void StackJson::place(Stack& tree, const QString& path, const StackValue& value) {
    // The tree's own path write, with the path scanned once: a long dotted name stays linear.
    Stack* at = &tree;
    qsizetype start = 0;
    for (;;) {
        const qsizetype dot = path.indexOf(u'.', start);
        const QStringView seg =
            dot < 0 ? QStringView(path).mid(start) : QStringView(path).mid(start, dot - start);
        if (seg.isEmpty()) return; // as the path write: an empty segment ends the walk
        // The position found is handed on to putAt or childAt together with the segment, so
        // neither needs the lookup repeated here.
        const qint64 i = at->find(seg);
        if (dot < 0) {
            at->putAt(i, path, seg, value);
            return;
        }
        at = at->childAt(i, path, seg).get();
        start = dot + 1;
    }
}

namespace {

// Short texts repeat across a module (member names, "true", small numbers): one shared copy
// each, found through a small direct-mapped cache.
template <class T> class Interned {
public:
    // Returns the cached copy or makes and caches a new one. One cache must be used with one
    // conversion only, because a hit returns whatever an earlier make produced. Texts over 24
    // bytes bypass the cache.
    template <class Make> T get(const std::string& bytes, Make make) {
        if (bytes.size() > 24) return make(bytes);
        // kSlots is a power of two, so the mask picks a slot from 0 to 2047. Texts that hash to
        // the same slot replace each other; comparing the bytes keeps a collision from returning
        // the wrong value.
        Slot& slot = slots_[std::hash<std::string>{}(bytes) & (kSlots - 1)];
        if (!slot.used || slot.bytes != bytes) {
            slot.bytes = bytes;
            slot.value = make(bytes);
            slot.used = true;
        }
        return slot.value;
    }

private:
    static constexpr size_t kSlots = 2048;
    struct Slot {
        std::string bytes;
        T value;
        // An unfilled slot has empty bytes, which would match the empty text; this flag makes the
        // first empty text go through make too.
        bool used = false;
    };
    std::vector<Slot> slots_ = std::vector<Slot>(kSlots);
};

// Parser events straight into trees: no node tree is built for objects; an array (which module
// files do not hold) is kept as its compact JSON text.
class TreeSax {
public:
    using Dom = nlohmann::detail::json_sax_dom_parser<JSON::Node>;

    StackPtr root;
    qint64 error = 0;
    QString message;

    // While array_ is set, value events go to the node builder; otherwise they become texts in the
    // innermost open tree. Null becomes the empty text.
    bool null() { return array_ ? array_->null() : scalar(std::string()); }
    bool boolean(bool v) {
        return array_ ? array_->boolean(v) : scalar(v ? std::string("1") : std::string("0"));
    }
    bool number_integer(JSON::Node::number_integer_t v) {
        return array_ ? array_->number_integer(v) : scalar(std::to_string(v));
    }
    bool number_unsigned(JSON::Node::number_unsigned_t v) {
        return array_ ? array_->number_unsigned(v) : scalar(TextNumber::unsignedText(v).toStdString());
    }
    // Outside arrays the number's spelling in the file is dropped: the text is made anew from the
    // parsed double.
    bool number_float(JSON::Node::number_float_t v, const std::string& raw) {
        return array_ ? array_->number_float(v, raw) : scalar(TextNumber::shortest(v).toStdString());
    }
    bool string(std::string& v) { return array_ ? array_->string(v) : scalar(v); }
    bool binary(JSON::Node::binary_t&) { return false; } // not in JSON text
    // Holds the name until its value arrives. Names inside an array go to the node builder and
    // leave key_ untouched.
    bool key(std::string& k) {
        if (array_) return array_->key(k);
        key_ = keys_.get(k, [](const std::string& b) { return QString::fromStdString(b); });
        return true;
    }
    // Two limits apply: enter() counts the nesting of the text, within() the nesting of the
    // resulting tree. Under the root, a name "a.b" puts its object at level 1 + 2 = 3, although
    // the text is only two deep.
    bool start_object(std::size_t n) {
        if (!enter()) return false;
        if (array_) return ++arrayLevels_, array_->start_object(n);
        StackPtr tree = Stack::create();
        if (open_.empty()) {
            root = tree;
            levels_.push_back(1);
        } else {
            // A dotted name nests as deep as its segments: the tree, not the text, is counted.
            const int level = levels_.back() + StackJson::segments(key_);
            if (!within(level)) return false;
            // The tree is placed in its parent while still empty; its members are added afterwards
            // through open_.
            StackJson::place(*open_.back(), key_, StackValue(tree));
            levels_.push_back(level);
        }
        open_.push_back(std::move(tree)); // held here even when an empty name placed it nowhere
        return true;
    }
    bool end_object() {
        --depth_;
        // Inside an array no tree was opened for this object, so open_ and levels_ must stay as
        // they are.
        if (array_) return --arrayLevels_, array_->end_object();
        StackJson::squeeze(*open_.back());
        open_.pop_back();
        levels_.pop_back();
        return true;
    }
    // The first array switches to node building; arrays and objects inside it only raise
    // arrayLevels_. An array adds no tree level of its own, hence the - 1 in the check.
    bool start_array(std::size_t n) {
        if (!enter()) return false;
        if (array_) return ++arrayLevels_, array_->start_array(n);
        if (open_.empty()) return notAnObject();
        if (!within(levels_.back() + StackJson::segments(key_) - 1)) return false;
        arrayValue_ = std::make_unique<JSON::Node>();
        array_ = std::make_unique<Dom>(*arrayValue_, false);
        arrayKey_ = key_;
        arrayLevels_ = 1;
        return array_->start_array(n);
    }
    bool end_array() {
        --depth_;
        const bool ok = array_->end_array();
        // Zero means the outermost array has closed. The builder refers to arrayValue_, so it is
        // released first; clearing array_ also sends later events back to the trees.
        if (--arrayLevels_ == 0) {
            array_.reset();
            StackJson::put(*open_.back(), arrayKey_, QByteArray::fromStdString(arrayValue_->dump()));
            arrayValue_.reset();
        }
        return ok;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        error = JSON::LoadInvalidJSON;
        message = QString::fromUtf8(ex.what());
        return false;
    }

private:
    // Returning false makes the parser stop without calling parse_error, so the code and message
    // set here are what read() reports.
    bool enter() {
        if (++depth_ <= JSON::MaxDepth) return true;
        error = JSON::LoadTooDeep;
        message = QStringLiteral("JSON nested deeper than %1 levels").arg(JSON::MaxDepth);
        return false;
    }
    bool within(int level) {
        if (level <= JSON::MaxDepth) return true;
        error = JSON::LoadTooDeep;
        message = QStringLiteral("module nested deeper than %1 levels").arg(JSON::MaxDepth);
        return false;
    }
    bool notAnObject() {
        error = JSON::LoadNotAnObject;
        message = QStringLiteral("the JSON root is not an object");
        return false;
    }
    // Stores a text under the pending name. Without an open tree the value is the root itself,
    // which is refused.
    bool scalar(const std::string& utf8) {
        if (open_.empty()) return notAnObject();
        if (!within(levels_.back() + StackJson::segments(key_) - 1)) return false;
        StackJson::put(*open_.back(), key_,
                       values_.get(utf8, [](const std::string& b) { return QByteArray::fromStdString(b); }));
        return true;
    }

    // The chain of unfinished objects, root first. levels_ grows and shrinks with it, and its last
    // entry belongs to the last tree here.
    std::vector<StackPtr> open_;
    std::vector<int> levels_; // nesting level of each open tree, the root being 1
    QString key_;
    int depth_ = 0;
    std::unique_ptr<JSON::Node> arrayValue_;
    std::unique_ptr<Dom> array_;
    QString arrayKey_;
    int arrayLevels_ = 0;
    Interned<QString> keys_;
    Interned<QByteArray> values_;
};

} // namespace

StackJson::ReadResult StackJson::read(const QByteArray& text) {
    TreeSax sax;
    const bool ok = JSON::Node::sax_parse(text.constData(), text.constData() + text.size(), &sax);
    ReadResult r;
    // Both tests are needed: root is set as soon as the first brace opens, so after a later error
    // it holds only part of the module.
    if (ok && sax.root) {
        r.tree = sax.root;
        return r;
    }
    r.error = sax.error ? sax.error : JSON::LoadInvalidJSON;
    r.message = sax.message;
    return r;
}

void StackJson::put(Stack& tree, const QString& path, const QByteArray& utf8) {
    place(tree, path, StackValue::fromUtf8(utf8));
}

// Tells whether writeFormatted may be used: no dotted keys, no repeated keys and no excess depth.
// A second "a" at position 3 fails because VNum finds the first one. A tree that is too deep also
// answers false, which sends SaveModule to build, where the depth is refused with an error.
bool StackJson::isPlain(const Stack& tree, int level) {
    if (level > JSON::MaxDepth) return false;
    const qint64 n = tree.UpperBound();
    for (qint64 i = 1; i <= n; ++i) {
        const QString& key = tree.keys_[size_t(i - 1)];
        if (key.contains(u'.') || tree.VNum(key) != i) return false;
        const StackValue& v = tree.values_[size_t(i - 1)];
        if (v.isStack() && !isPlain(*v.stack(), level + 1)) return false;
    }
    return true;
}

namespace {

// The formatted layout of the JSON library's dump(4), written in pieces through a buffer.
class FormattedWriter {
public:
    explicit FormattedWriter(QIODevice& out) : out_(out) { buffer_.reserve(kChunk + 4096); }
    ~FormattedWriter() = default;

    void tree(const Stack& s, int depth) {
        const qint64 n = s.UpperBound();
        // An empty object is written as "{}" on one line, as the library does.
        if (n == 0) {
            buffer_ += "{}";
            return;
        }
        buffer_ += "{\n";
        for (qint64 i = 1; i <= n; ++i) {
            indent(depth + 1);
            string(s.Key(i).toUtf8());
            buffer_ += ": ";
            const StackValue v = s.Value(i);
            if (v.isStack())
                tree(*v.stack(), depth + 1);
            else
                scalar(v.utf8());
            buffer_ += i < n ? ",\n" : "\n";
            // Checked after each member, so the buffer can pass kChunk by the length of one
            // member's text.
            flushIfFull();
        }
        indent(depth);
        buffer_ += '}';
    }
    void finish() { flush(); }

private:
    static constexpr qsizetype kChunk = 1 << 16;

    void indent(int depth) { buffer_.append(qsizetype(depth) * 4, ' '); }
    void flushIfFull() {
        if (buffer_.size() >= kChunk) flush();
    }
    void flush() {
        if (buffer_.isEmpty()) return;
        // A short write counts as a failure. The exception leaves through the callback of
        // SaveWith, before the module file is replaced.
        if (out_.write(buffer_) != buffer_.size())
            throw platform::Failure(QStringLiteral("writing the module failed: %1").arg(out_.errorString()));
        buffer_.clear();
    }
    void scalar(const QByteArray& text) {
        // The typing rule of module texts, as JSON::TypedValue applies it.
        if (JSON::IsFalseText(QByteArrayView(text))) {
            buffer_ += "false";
            return;
        }
        const TextNumber::Plain n = TextNumber::plain(QByteArrayView(text), false);
        if (n.ok && n.integral) {
            buffer_ += QByteArray::number(n.integer);
        } else if (n.isUnsigned) {
            buffer_ += QByteArray::number(n.unsignedInteger);
        } else if (n.ok) {
            // Formatted by the library, so that a double reads the same as in a file saved through
            // build.
            buffer_ += QByteArray::fromStdString(JSON::Node(n.value).dump());
        } else {
            string(text);
        }
    }
    void string(const QByteArray& utf8) {
        static const char hex[] = "0123456789abcdef";
        buffer_ += '"';
        for (const char c : utf8) {
            // The unsigned copy matters where char is signed: bytes of multi-byte UTF-8 characters
            // would be negative, pass the test below 0x20 and be escaped.
            const unsigned char u = static_cast<unsigned char>(c);
            switch (c) {
            case '"':
                buffer_ += "\\\"";
                break;
            case '\\':
                buffer_ += "\\\\";
                break;
            case '\b':
                buffer_ += "\\b";
                break;
            case '\f':
                buffer_ += "\\f";
                break;
            case '\n':
                buffer_ += "\\n";
                break;
            case '\r':
                buffer_ += "\\r";
                break;
            case '\t':
                buffer_ += "\\t";
                break;
            default:
                if (u < 0x20) {
                    buffer_ += "\\u00";
                    buffer_ += hex[u >> 4];
                    buffer_ += hex[u & 15];
                } else {
                    buffer_ += c;
                }
            }
        }
        buffer_ += '"';
    }

    QIODevice& out_;
    QByteArray buffer_;
};

} // namespace

void StackJson::writeFormatted(const Stack& tree, QIODevice& out) {
    FormattedWriter w(out);
    w.tree(tree, 0);
    w.finish();
}
