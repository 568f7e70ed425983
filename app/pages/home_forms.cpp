/*
 * Holds the typed values and the page's validation handles, and announces changes made from
 * outside through reset(), which the page answers by reloading its fields.
 */
#include "app/pages/home_forms.h"

#include "app/l10n/text_pair.h"

namespace zorv {

void HomeForms::setField(QString HomeForms::*field, const QString& value) {
    if (this->*field == value)
        return;
    this->*field = value;
    Q_EMIT reset();
}

void HomeForms::bind(const QObject* page, FormHandle help, FormHandle connect) {
    if (_disposed)
        return;
    _boundPage = page;
    helpForm = std::move(help);
    connectForm = std::move(connect);
}

void HomeForms::unbind(const QObject* page) {
    if (page != _boundPage)
        return;
    _boundPage = nullptr;
    helpForm = nullptr;
    connectForm = nullptr;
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
    // Set before clear(), so slots run by its reset() already see disposed() as true and a later
    // bind() is refused.
    _disposed = true;
    clear();
    connectForm = nullptr;
    helpForm = nullptr;
    _boundPage = nullptr;
}

}  // namespace zorv
