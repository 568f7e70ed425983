#include "app/pages/home_forms.h"

#include "app/l10n/text_pair.h"

namespace zorv {

void HomeForms::setField(QString HomeForms::*field, const QString& value) {
    if (this->*field == value)
        return;
    this->*field = value;
    Q_EMIT reset();
}

void HomeForms::clear() {
    code.clear();
    passcode.clear();
    guest.clear();
    helpCode.clear();
    helpName.clear();
    showPasscode = false;
    Q_EMIT reset();
}

void HomeForms::dispose() {
    _disposed = true;
    clear();
    connectForm = nullptr;
    helpForm = nullptr;
}

}  // namespace zorv
