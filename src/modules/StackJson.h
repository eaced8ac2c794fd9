#pragma once
// Between trees and JSON: the tree's JSON form, and reading JSON text straight into a tree
// (events from the parser feed the tree, so no node tree is held beside it).
#include "modules/JSON.h"
#include "modules/Stack.h"

#include <QByteArray>
#include <QIODevice>

struct StackJson {
    struct ReadResult {
        StackPtr tree;    // nullptr on failure
        qint64 error = 0; // a JSON::LoadError when no tree
        QString message;  // the parser's explanation
    };
    // Parses UTF-8 JSON text whose root is an object into a new tree.
    static ReadResult read(const QByteArray& text);
    // Nesting is counted in levels, the root object being level 1; reading and writing share
    // the limit JSON::MaxDepth, so every file written opens again and every file read can be
    // written. A dotted name counts one level per segment.
    //
    // The JSON form of a tree at the given level (1 for a whole module); throws when the file
    // would nest deeper than JSON::MaxDepth.
    static JSON::Node build(const Stack& tree, int level);
    // Places a text at a dotted path of the tree (the tree's own path write).
    static void put(Stack& tree, const QString& path, const QString& text);
    static void put(Stack& tree, const QString& path, const QByteArray& utf8);
    // The same for any value (a child tree too), walking the path once.
    static void place(Stack& tree, const QString& path, const StackValue& value);
    // Segments of a dotted name (the empty name counts as one), capped just past the limit.
    static int segments(QStringView path);
    static void squeeze(Stack& tree) { tree.squeeze(); }

    // Whether build() would only append members: no key is dotted or repeated at any level and
    // the nesting stays within JSON::MaxDepth. Such a tree can be written without nodes.
    static bool isPlain(const Stack& tree, int level);
    // Writes exactly the text build(tree, 0).dump(4) gives, straight from the tree.
    static void writeFormatted(const Stack& tree, QIODevice& out);
};
