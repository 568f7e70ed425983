#include "app/workspace_view.h"

#include <QLabel>
#include <QStackedLayout>
#include <QVBoxLayout>

#include "app/l10n/text_pair.h"
#include "app/state.h"
#include "app/widgets.h"

namespace zorv {

namespace {

// The user's name, else their email, from the profile row; empty when it has neither.
QString displayName(const nlohmann::ordered_json& user) {
    for (const char* key : {"name", "email"}) {
        const auto it = user.find(key);
        if (it != user.end() && it->is_string() && !it->get<std::string>().empty())
            return QString::fromStdString(it->get<std::string>());
    }
    return {};
}

}  // namespace

WorkspaceView::WorkspaceView(Workspace& workspace, QWidget* parent)
    : QWidget(parent), _workspace(&workspace) {
    setObjectName(QStringLiteral("workspaceView"));
    _stack = new QStackedLayout(this);
    _loadingView = new LoadingState(false, this);
    _stack->addWidget(_loadingView);

    _ready = new QWidget(this);
    auto* column = new QVBoxLayout(_ready);
    column->setContentsMargins(32, 32, 32, 32);
    column->setSpacing(16);
    column->addWidget(new Brand(false, false, _ready), 0, Qt::AlignLeading | Qt::AlignTop);
    _status = plainLabel({}, _ready);
    _status->setObjectName(QStringLiteral("workspaceStatus"));
    setTextStyle(_status, ZorvDesign::current().text.titleMedium);
    _detail = plainLabel({}, _ready);
    _detail->setObjectName(QStringLiteral("workspaceDetail"));
    _detail->setWordWrap(true);
    setLabelRole(_detail, QStringLiteral("muted"));
    column->addWidget(_status);
    column->addWidget(_detail);
    column->addStretch(1);
    _stack->addWidget(_ready);

    connect(&workspace, &Workspace::changed, this, &WorkspaceView::update);
    update();
}

bool WorkspaceView::loading() const {
    return _stack->currentWidget() == _loadingView;
}

void WorkspaceView::update() {
    if (!_workspace)
        return;
    const Workspace& w = *_workspace;
    if (!w.initialized) {
        _stack->setCurrentWidget(_loadingView);
        return;
    }
    const bool arabic = w.arabic;
    // A label aligns by its text's own direction; a Latin name or address in the Arabic
    // interface still starts at the right.
    const Qt::Alignment start = (arabic ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignAbsolute;
    _status->setAlignment(start | Qt::AlignVCenter);
    _detail->setAlignment(start | Qt::AlignTop);
    if (w.user) {
        const QString name = displayName(*w.user);
        _status->setText(
            name.isEmpty()
                ? zorv::tr(arabic, "Signed in", "تم تسجيل الدخول")
                : zorv::tr(arabic, "Signed in as %1", "تم تسجيل الدخول باسم %1").arg(name));
        _detail->setText(QString::fromStdString(w.workspaceName));
    } else {
        _status->setText(zorv::tr(arabic, "You're not signed in", "لم تسجّل الدخول بعد"));
        _detail->setText(QString::fromStdString(w.api.baseAddress));
    }
    _stack->setCurrentWidget(_ready);
}

}  // namespace zorv
