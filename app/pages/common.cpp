#include "app/pages/common.h"

#include <QPushButton>
#include <QVBoxLayout>

#include "app/l10n/text_pair.h"
#include "app/state.h"
#include "app/widgets.h"

namespace zorv {

SignInRequired::SignInRequired(Workspace& workspace, std::function<void(bool signUp)> authDialog,
                               QWidget* parent)
    : QWidget(parent), _workspace(&workspace) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    _button = new QPushButton;
    _button->setProperty("zorvButton", QStringLiteral("filled"));
    connect(_button, &QPushButton::clicked, this, [authDialog] {
        if (authDialog)
            authDialog(false);
    });
    _state = new EmptyState(ZorvIcon::key, {}, {}, _button, true);
    layout->addWidget(_state);
    retranslate();
    connect(&workspace, &Workspace::changed, this, &SignInRequired::retranslate);
}

void SignInRequired::retranslate() {
    const bool ar = _workspace && _workspace->arabic;
    _state->setTitle(zorv::tr(ar, "Sign in to see this", "سجّل الدخول لعرض هذا"));
    _state->setMessage(zorv::tr(ar, "Your devices, sessions and team are in your account.",
                                "أجهزتك وجلساتك وفريقك موجودة في حسابك."));
    _button->setText(zorv::tr(ar, "Sign in", "تسجيل الدخول"));
}

}  // namespace zorv
