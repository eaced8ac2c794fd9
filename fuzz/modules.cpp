// Module files: whatever opens can be saved, whatever is saved opens again, and a second round
// through a file changes nothing more; the writer that works straight from the tree writes the
// same text as the one that builds JSON nodes.
#include "FuzzInput.h"
#include "modules/StackJson.h"

#include <QBuffer>

namespace {
QByteArray save(const Stack& tree) {
    if (StackJson::isPlain(tree, 1)) {
        QBuffer direct;
        direct.open(QIODevice::WriteOnly);
        StackJson::writeFormatted(tree, direct);
        const std::optional<JSON::Node> node = tree.GetJSON();
        FUZZ_CHECK(node.has_value());
        FUZZ_CHECK(direct.data() == QByteArray::fromStdString(node->dump(4)));
        return direct.data();
    }
    const std::optional<JSON::Node> node = tree.GetJSON();
    FUZZ_CHECK(node.has_value()); // every tree read from a file can be written
    return QByteArray::fromStdString(node->dump(4));
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray text(reinterpret_cast<const char*>(data), qsizetype(size));
    const StackJson::ReadResult first = StackJson::read(text);
    if (!first.tree) {
        FUZZ_CHECK(first.error >= 1);
        return 0;
    }
    const QByteArray once = save(*first.tree);
    const StackJson::ReadResult second = StackJson::read(once);
    FUZZ_CHECK(second.tree != nullptr); // every saved file opens
    const QByteArray twice = save(*second.tree);
    const StackJson::ReadResult third = StackJson::read(twice);
    FUZZ_CHECK(third.tree != nullptr);
    FUZZ_CHECK(save(*third.tree) == twice);
    FUZZ_CHECK(third.tree->GetDef() == second.tree->GetDef());
    return 0;
}
