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
    // The JSON form of a tree; throws on a tree nested deeper than JSON::MaxDepth.
    static JSON::Node build(const Stack& tree, int depth);
    // Places a text at a dotted path of the tree (the tree's own path write).
    static void put(Stack& tree, const QString& path, const QString& text);
    static void put(Stack& tree, const QString& path, const QByteArray& utf8);
    static void squeeze(Stack& tree) { tree.squeeze(); }

    // Whether build() would only append members: no key is dotted or repeated at any level and
    // the nesting stays within JSON::MaxDepth. Such a tree can be written without nodes.
    static bool isPlain(const Stack& tree, int depth);
    // Writes exactly the text build(tree, 0).dump(4) gives, straight from the tree.
    static void writeFormatted(const Stack& tree, QIODevice& out);
};
