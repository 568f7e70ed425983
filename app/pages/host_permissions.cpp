/*
 * Reports whether this computer can be shared and controlled, as a row with a status pill, and
 * supplies an empty banner slot. The first show of the pane starts a check, which waits for the
 * native host, stores an answer or an error text and calls refresh(). That method asks rows() what
 * should be on screen and brings the widgets into line, reusing those it built before.
 */
#include "app/pages/host_permissions.h"

#include <QVBoxLayout>

#include <exception>

#include "app/app_lifecycle.h"
#include "app/async.h"
#include "app/host_shell.h"
#include "app/l10n/text_pair.h"
#include "app/labels.h"
#include "app/native.h"
#include "app/pages/common.h"
#include "app/state.h"
#include "app/team_settings_panes.h"
#include "app/widgets.h"
#include <QFrame>
#include "common/json.h"

namespace zorv {

namespace {
// Below this width the pill goes under the reason.
constexpr int kNarrowRow = 460;
}  // namespace

// Makes no native call: the closing refresh() fills in the title and reason, and the check waits
// for the first show. The notice and the rows layout must exist before that refresh, which uses
// both.
HostPermissionsPane::HostPermissionsPane(bool ar, bool framed, QWidget* parent)
    : QWidget(parent), _arabic(ar), _framed(framed) {
    setObjectName(QStringLiteral("hostPermissions"));
    auto* inner = new QWidget;
    auto* column = new QVBoxLayout(inner);
    column->setContentsMargins(0, 0, 0, 0);
    if (framed) {
        column->addWidget(panes::heading(zorv::tr(ar, "This device", "هذا الجهاز")));
        _about = plainLabel();
        _about->setWordWrap(true);
        column->addWidget(_about);
    }
    _notice = new InlineNotice({}, true);
    _notice->hide();
    column->addWidget(_notice);
    _rowsLayout = new QVBoxLayout;
    _rowsLayout->setContentsMargins(0, 0, 0, 0);
    column->addLayout(_rowsLayout);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    if (framed)
        layout->addWidget(new Pane(inner, 20));
    else
        layout->addWidget(inner);
    refresh();
}

// Describes the rows without touching a widget, so refresh() can compare the wanted count with
// what is built. Until an answer is stored, granted stays empty; after that, an "input" that is
// not true counts as false and gives the "Not allowed yet" label.
std::vector<HostPermissionsPane::Permission> HostPermissionsPane::rows() const {
    const bool ar = _arabic;
    Permission row;
    row.title = zorv::tr(ar, "Share and control", "المشاركة والتحكم");
    row.reason = zorv::tr(ar,
        "Ready, with nothing to set up. Control can’t reach administrator prompts or the sign-in screen.",
        "جاهز دون أي إعداد. لا يصل التحكم إلى مطالبات المسؤول أو شاشة تسجيل الدخول.");
    if (_permissions)
        row.granted = json::boolean(*_permissions, "input") == true;
    row.grantedLabel = zorv::tr(ar, "Ready", "جاهز");
    row.missingLabel = zorv::tr(ar, "Not allowed yet", "غير مسموح بعد");
    return {row};
}

void HostPermissionsPane::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The sentence exists in the framed form alone. Choosing it here, not in the constructor, lets
    // a changed anytime access setting appear the next time the pane is shown.
    if (_about) {
        // With anytime access on, the people approved for it connect without asking: the line
        // must not promise otherwise.
        const bool ar = _arabic;
        _about->setText(
            HostShell::instance().unattendedEnabled()
                ? zorv::tr(ar,
                           "People you approved for anytime access connect without asking. "
                           "Anyone else needs your approval.",
                           "يتصل من وافقت لهم على الوصول في أي وقت دون أن يسألوك، ويحتاج غيرهم "
                           "إلى موافقتك.")
                : zorv::tr(ar,
                           "Nobody connects without your approval, and what they can do is up to you.",
                           "لا يتصل أحد دون موافقتك، وما يمكنه فعله متروك لك."));
    }
    // Later shows stop here. Without this flag each one would add another lifecycle connection,
    // and a single return to the foreground would start several checks.
    if (_observing)
        return;
    // First show: one check now, then one each time the app comes back to the foreground.
    _observing = true;
    connect(&AppLifecycle::instance(), &AppLifecycle::changed, this, [this](Lifecycle state) {
        if (state == Lifecycle::resumed)
            check();
    });
    check();
}

// Counts a check when it starts, so the counter also includes checks that fail or are still
// waiting.
void HostPermissionsPane::check() {
    ++_checks;
    QPointer<HostPermissionsPane> self = this;
    // The coroutine takes its values as parameters: a lambda's captures die with this call.
    auto run = [](QPointer<HostPermissionsPane> self) -> QCoro::Task<void> {
        try {
            QCoro::Task<codec::Value> pending = NativeHost::permissions();
            codec::Value answer = co_await std::move(pending);
            // The pane may have been destroyed during the wait, so this test must come before the
            // first use of a member. The failure branch needs the same test.
            if (!self)
                co_return;
            self->_permissions = std::move(answer);
            self->_error.reset();
        } catch (const std::exception& e) {
            if (!self)
                co_return;
            // The earlier answer is kept, so after a success followed by a failure the pill still
            // shows the last known state beneath the error notice.
            self->_error = errorText(e, self->_arabic);
        }
        self->refresh();
    };
    async::spawn(run(self), "host permissions");
}

void HostPermissionsPane::refresh() {
    _notice->setVisible(_error.has_value());
    if (_error)
        _notice->setMessage(*_error);
    const std::vector<Permission> wanted = rows();
    // Builds just the rows that are lacking; later refreshes reuse them. A divider precedes every
    // row but the first, so three rows would get two dividers. Both vectors grow together, which
    // keeps index i pointing at a row and its own pill.
    while (_rowViews.size() < wanted.size()) {
        if (!_rowViews.empty()) {
            auto* divider = new QFrame;
            divider->setFrameShape(QFrame::HLine);
            divider->setObjectName(QStringLiteral("divider"));
            _rowsLayout->addWidget(divider);
        }
        auto* row = new ListRow;
        row->setNarrowWidth(kNarrowRow);
        setTextStyle(row->titleLabel(), ZorvDesign::current().text.titleMedium);
        row->subtitleLabel()->setWordWrap(true);
        auto* pill = new StatusPill;
        row->setStatus(pill);
        _rowsLayout->addWidget(row);
        _rowViews.push_back(row);
        _pills.push_back(pill);
    }
    for (size_t i = 0; i < wanted.size(); ++i) {
        const Permission& p = wanted[i];
        _rowViews[i]->setTitle(p.title);
        _rowViews[i]->setSubtitle(p.reason);
        StatusPill* pill = _pills[i];
        // An unknown state hides the pill, so nobody reads "Not allowed yet" before the first
        // answer.
        pill->setVisible(p.granted.has_value());
        if (p.granted) {
            pill->setLabel(*p.granted ? p.grantedLabel : p.missingLabel);
            pill->setTone(*p.granted ? ZorvTone::success : ZorvTone::warning);
        }
    }
}

HostPermissionsBanner::HostPermissionsBanner(bool arabic, QWidget* parent)
    : QWidget(parent), _arabic(arabic) {
    setObjectName(QStringLiteral("hostPermissionsBanner"));
    setFixedSize(0, 0);
    // Hidden too, so the page's spacing does not count it either.
    hide();
}

}  // namespace zorv
