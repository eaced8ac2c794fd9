#include "modules/DataModule.h"

#include "app/HandleModule.h"
#include "modules/StackJson.h"
#include "modules/TextNumber.h"
#include "platform/Prompt.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace DataModule {

QString ClipboardDesignerKey;
QString ClipBoardDesigner;
StackPtr ClipboardDesignerTree;

namespace {

std::function<QString()>& folderProvider() {
    static std::function<QString()> provider;
    return provider;
}

// A name that names an item inside the folder itself: no separators, no "." or "..". Anything
// else would read or write outside the Modules folder.
bool isItemName(const QString& name) {
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(u'/') && !name.contains(u'\\') && !name.contains(QChar(0));
}

// level: the node's nesting level, the root being 1 (as when reading a file).
StackPtr convert(const JSON::Node& node, int level) {
    return guarded("DataModule.convertJSONtoStack", [&]() -> StackPtr {
        if (level > JSON::MaxDepth)
            throw platform::StackOverflowException(
                QStringLiteral("JSON nested deeper than %1").arg(JSON::MaxDepth));
        if (!node.is_object())
            throw platform::UnsupportedFormatException(QStringLiteral("the JSON node is not an object"));
        StackPtr tree = Stack::create();
        for (const auto& member : node.items()) {
            const QString name = QString::fromStdString(member.key());
            const JSON::Node& value = member.value();
            const int segments = StackJson::segments(name);
            if (!value.is_object() && level + segments - 1 > JSON::MaxDepth)
                throw platform::StackOverflowException(
                    QStringLiteral("JSON nested deeper than %1").arg(JSON::MaxDepth));
            switch (JSON::TypeCode(value)) {
            case JSON::TypeObject:
                tree->AddStack(name, 0, convert(value, level + segments));
                break;
            case JSON::TypeNull:
                StackJson::put(*tree, name, QString());
                break;
            case JSON::TypeDouble:
                StackJson::put(*tree, name, TextNumber::shortest(value.get<double>()));
                break;
            case JSON::TypeBoolean:
                StackJson::put(*tree, name, value.get<bool>() ? QStringLiteral("1") : QStringLiteral("0"));
                break;
            case JSON::TypeString:
                StackJson::put(*tree, name, QString::fromStdString(value.get_ref<const std::string&>()));
                break;
            case JSON::TypeInteger:
                StackJson::put(*tree, name,
                               value.is_number_unsigned() ? TextNumber::unsignedText(value.get<quint64>())
                                                          : QString::number(value.get<qint64>()));
                break;
            default: // arrays (never written by the program): their compact text
                StackJson::put(*tree, name, QString::fromStdString(value.dump()));
                break;
            }
        }
        return tree;
    });
}

} // namespace

QString ConvU(const QString& text, bool) {
    return text;
}

void SetModulesFolderProvider(std::function<QString()> provider) {
    folderProvider() = std::move(provider);
}

QString ModulesFolder() {
    const auto& provider = folderProvider();
    return provider ? provider() : QString();
}

StackPtr ReadJSONModule(const QString& name, qint32& error) {
    return ReadJSONModule(name, error, QString());
}

StackPtr ReadJSONModule(const QString& name, qint32& error, const QString& fromFolder) {
    qint32 code = ErrorCodes::ModuleReadFailed;
    StackPtr tree = guarded("DataModule.ReadJSONModule", [&]() -> StackPtr {
        code = ErrorCodes::ModuleReadFileNotFound;
        const QString folder = fromFolder.isEmpty() ? ModulesFolder() : fromFolder;
        if (folder.isEmpty() || !QFileInfo(folder).isDir() || !isItemName(name)) return {};
        const QString path = QDir(folder).filePath(name);
        if (!QFileInfo(path).isFile()) return {};
        QFile file(path);
        code = ErrorCodes::ModuleReadCannotOpen;
        if (!file.open(QIODevice::ReadOnly)) return {};
        code = ErrorCodes::ModuleReadFailed;
        StackJson::ReadResult read;
        {
            const QByteArray text = file.readAll();
            file.close();
            read = StackJson::read(text);
        }
        if (!read.tree) {
            code = qint32(read.error); // the JSON load codes 3..5 match ErrorCodes
            // Reported like any failed load, so that the debug log tells why.
            HandleModule::HandleException(std::make_exception_ptr(platform::UnsupportedFormatException(
                                              path + QStringLiteral(": ") + read.message)),
                                          QStringLiteral("JSON.Load"));
            return {};
        }
        read.tree->SetOriginFolder(folder);
        return read.tree;
    });
    if (!tree) error = code;
    return tree;
}

StackPtr convertJSONtoStack(const JSON::Node& node) {
    return convert(node, 1);
}

QString ModuleFileName(const QString& name) {
    for (const QLatin1String old : {QLatin1String(".vmod"), QLatin1String(".vex")}) {
        if (name.endsWith(old, Qt::CaseInsensitive))
            return name.left(name.size() - old.size()) + QStringLiteral(".json");
    }
    return name;
}

namespace {

// Chooses the file (the named module in its folder, or the user's choice for the empty name)
// and writes it with write(path). Every failure shows the save message; a cancelled dialog
// shows nothing.
bool saveTo(const QString& name, const QString& folder, const std::function<bool(const QString&)>& write) {
    bool failed = true;
    const bool written = guarded("DataModule.SaveJSONModule", [&]() -> bool {
        QString path;
        if (!name.isEmpty()) {
            const QString file = ModuleFileName(name);
            const QString dir = folder.isEmpty() ? ModulesFolder() : folder;
            if (dir.isEmpty() || !QFileInfo(dir).isDir())
                throw platform::NilObjectException(
                    QStringLiteral("no Modules folder to save \"%1\" in").arg(file));
            if (!isItemName(file)) return false;
            path = QDir(dir).filePath(file);
        } else {
            path = platform::prompt().chooseSaveFile(QString(), QStringLiteral("Untitled.json"),
                                                     QStringLiteral("vantorel/module (*.json)"));
            if (path.isEmpty()) {
                failed = false;
                return false;
            }
        }
        return write(path);
    });
    if (!written && failed)
        platform::prompt().message(QString::fromUtf8(SaveFailedMessage), platform::Icon::Caution);
    return written;
}

} // namespace

bool SaveModule(const QString& name, const StackPtr& tree) {
    if (!tree) return false;
    if (StackJson::isPlain(*tree, 1)) {
        // The JSON form would only append members: the same text is written straight from the
        // tree, without holding a node tree and its whole text beside it.
        return saveTo(name, tree->OriginFolder(), [&](const QString& path) {
            return JSON::SaveWith(path, [&](QIODevice& out) { StackJson::writeFormatted(*tree, out); });
        });
    }
    const std::optional<JSON::Node> root = tree->GetJSON();
    if (!root) {
        // The tree could not be turned into JSON (reported there): nothing is written.
        platform::prompt().message(QString::fromUtf8(SaveFailedMessage), platform::Icon::Caution);
        return false;
    }
    return SaveJSONModule(name, &*root, tree->OriginFolder());
}

bool SaveJSONModule(const QString& name, const JSON::Node* root, const QString& folder) {
    if (!root) return false; // nothing to save is no failure
    return saveTo(name, folder, [&](const QString& path) { return JSON::Save(root, path, true); });
}

} // namespace DataModule
