#pragma once

// The development settings that answer the system's file dialogs in place of a person, for
// tests (README.md, "Development settings"). Every such door of the app is here; each is none
// unless its variable is set.
#include <optional>

#include <QString>

namespace zorv::testDoors {

// `ZORV_TEST_SAVE_DIR=FOLDER`: save dialogs answer with the proposed name (its last path part
// only) in that folder.
std::optional<QString> savePath(const QString& proposedName);
// `ZORV_TEST_OPEN_FILE=PATH`: the open-file dialog answers with that path.
std::optional<QString> openFile();
// `ZORV_TEST_FOLDER=FOLDER`: the folder chooser answers with that folder.
std::optional<QString> folder();

}  // namespace zorv::testDoors
