/*
 * Reads the environment anew on each call and turns it into optional answers.
 */
#include "app/test_doors.h"

#include <QDir>
#include <QFileInfo>

namespace zorv::testDoors {

namespace {

std::optional<QString> setting(const char* name) {
    const QString value = qEnvironmentVariable(name);
    // A variable set to an empty text counts as unset.
    if (value.isEmpty()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::optional<QString> savePath(const QString& proposedName) {
    const std::optional<QString> dir = setting("ZORV_TEST_SAVE_DIR");
    if (!dir) {
        return std::nullopt;
    }
    QString leaf = QFileInfo(proposedName).fileName();
    // The last part of "a/.." is "..", which would lead out of the folder, so it becomes "file".
    if (leaf.isEmpty() || leaf == u"." || leaf == u"..") {
        leaf = QStringLiteral("file");
    }
    return QDir(*dir).filePath(leaf);
}

std::optional<QString> openFile() {
    return setting("ZORV_TEST_OPEN_FILE");
}

std::optional<QString> folder() {
    return setting("ZORV_TEST_FOLDER");
}

}  // namespace zorv::testDoors
