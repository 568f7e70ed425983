// The host's steps around what it shares: the screen before the first capture, the choice of
// one display, the confirmation before the viewer may switch displays, and the live preview.
#include "app/session_host.h"
#include "app/grant_guard.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/async.h"
#include "app/flow_layout.h"
#include "app/l10n/text_pair.h"
#include "app/session_model.h"
#include "app/session_notices.h"
#include "app/session_view.h"
#include "app/test_doors.h"
#include "app/widgets.h"

namespace zorv {

// ---- HostScreens ----

HostScreens::HostScreens(SessionView* view) : QObject(view), _view(view) {}

// Builds the controller as a child of `view`, so it goes when the view does, and hands it to each
// page builder as their shared state. A page name the view does not know returns null and is
// skipped. A page that exists must already have its layout, because the widgets are added to
// `page->layout()` without a check.
HostScreens* HostScreens::install(SessionView* view) {
    auto* screens = new HostScreens(view);
    if (QWidget* page = view->page(QStringLiteral("screenChoice"))) {
        // Scrolls on a short window rather than holding the whole session screen taller.
        auto* scroll = new QScrollArea(page);
        // The page has to grow to the viewport: ChoicePage places its column with stretches, and
        // these have nothing to share out if the page keeps its own height.
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidget(makeHostChoicePage(screens));
        page->layout()->addWidget(scroll);
    }
    if (QWidget* page = view->page(QStringLiteral("sharing"))) {
        page->layout()->addWidget(makeHostSharingPage(screens));
    }
    if (QWidget* page = view->page(QStringLiteral("consent"))) {
        page->layout()->addWidget(makeHostConsentPage(screens));
    }
    if (QWidget* page = view->page(QStringLiteral("invitation"))) {
        page->layout()->addWidget(makeHostInvitationPage(screens));
    }
    if (QWidget* page = view->page(QStringLiteral("viewerWaiting"))) {
        page->layout()->addWidget(makeViewerWaitingPage(screens));
    }
    if (QWidget* page = view->page(QStringLiteral("endSummary"))) {
        page->layout()->addWidget(makeEndSummaryPage(screens));
    }
    if (QWidget* page = view->page(QStringLiteral("hostPreview"))) {
        page->layout()->addWidget(makeHostPreviewPage(screens));
    }
    return screens;
}

// Null once the view has been deleted, since `_view` is a QPointer. Coroutines that hold on to
// this object ask again after a wait instead of keeping the raw pointer.
SessionModel* HostScreens::session() const {
    return _view ? _view->state()->session() : nullptr;
}

SessionViewState* HostScreens::state() const {
    return _view ? _view->state() : nullptr;
}

// False when the view is gone, so late callers fall back to English and left to right.
bool HostScreens::arabic() const {
    return _view && _view->state()->inputs().arabic;
}

// The key goes into `_running` before the action starts, so a second press is refused even while
// the first has not got anywhere yet. `changed` goes out twice, after the insert and after the
// erase, for pages to disable and re-enable their buttons. The keys share one set with share() and
// shareFolder(), so "share" and "folder" are taken.
void HostScreens::once(const std::string& key, std::function<QCoro::Task<void>()> action) {
    if (_running.count(key) || !state()) {
        return;
    }
    _running.insert(key);
    Q_EMIT changed();
    // The lambda captures nothing on purpose. `once` returns while the coroutine may still be
    // suspended, and the closure dies with it; captures would dangle then, whereas parameters are
    // copied into the coroutine's own frame.
    auto run = [](QPointer<HostScreens> self, std::string key,
                  std::function<QCoro::Task<void>()> action) -> QCoro::Task<void> {
        if (SessionViewState* st = self ? self->state() : nullptr) {
            co_await st->act(action);
        }
        // The view, and this object with it, may have been deleted during the action. The key is
        // also cleared when there was no state to run the action with, or the button would stay
        // locked.
        if (self) {
            self->_running.erase(key);
            Q_EMIT self->changed();
        }
    };
    async::spawn(run(this, key, std::move(action)), "host action");
}

// The pair U+2068 and U+2069 lets the text take its direction from its own first strong character.
// A Latin name inside an Arabic sentence then cannot pull the neighbouring punctuation to its
// side.
QString isolated(const std::string& text) {
    return QChar(0x2068) + QString::fromStdString(text) + QChar(0x2069);
}

// `page` must not have a layout yet, because this installs one. Ownership needs no further care:
// the scroll area belongs to the page, and setWidget() takes over the parentless canvas with the
// child in it.
void centered(QWidget* page, QWidget* child, int width, int margin) {
    auto* outer = new QVBoxLayout(page);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(page);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll);
    auto* canvas = new QWidget;
    auto* row = new QHBoxLayout(canvas);
    row->setContentsMargins(margin, margin, margin, margin);
    row->addStretch(1);
    child->setMaximumWidth(width);
    // The stretch of 100 against 1 and 1 gives the child nearly all the width until its maximum
    // stops it; the side stretches then halve the rest. With the defaults and a 1000 px viewport,
    // 952 px remain inside the margins, the child takes 560 and about 196 go to each side.
    // AlignTop keeps its natural height instead of stretching it down a tall viewport.
    row->addWidget(child, 100, Qt::AlignTop);
    row->addStretch(1);
    scroll->setWidget(canvas);
}

// Call this right after open(), before control returns to the event loop, or the answer could come
// before anything listens for it. Callers should not touch the dialog afterwards without a guard,
// since it may already be deleted.
QCoro::Task<int> dialogResult(QDialog* dialog) {
    // Settled by the answer, caught as the dialog gives it before it deletes itself on close, or
    // by the dialog going without one; resumed from the event loop, never from inside the
    // dialog's own close or teardown.
    async::Completer<int> done;
    // The copy of `done` in the closure must share its state with the one awaited below. The
    // receiver is qApp, not the dialog, so a queued answer is still delivered after the dialog has
    // been destroyed.
    auto settle = [done](int result) {
        QMetaObject::invokeMethod(
            qApp, [d = done, result]() mutable { d.complete(result); }, Qt::QueuedConnection);
    };
    QObject::connect(dialog, &QDialog::finished, qApp, settle);
    // Covers a dialog deleted while open, for example together with its parent view. After a
    // normal close both signals fire, but `finished` queues its answer first, so the real result
    // reaches the completer ahead of this Rejected.
    QObject::connect(dialog, &QObject::destroyed, qApp, [settle] { settle(QDialog::Rejected); });
    const int result = co_await done.future();
    co_return result;
}

namespace {

// One tile of the picker: the thumbnail fitted into 16:9 (a dark slate without one), the
// screen's name under it.
class ScreenTile : public QToolButton {
public:
    // Keeps its own copy of the screen, thumbnail included, so painting does not depend on the
    // list the picker was given.
    ScreenTile(const HostScreen& screen, QWidget* parent) : QToolButton(parent), _screen(screen) {
        setObjectName(QStringLiteral("screenTile"));
        setProperty("screenId", QString::fromStdString(screen.id));
        setText(screen.name);
        setAccessibleName(screen.name);
        setFixedSize(kSize);
        setCursor(Qt::PointingHandCursor);
    }
    // The style sheet's smaller minimum for tool buttons must not shrink the tile.
    QSize sizeHint() const override { return kSize; }
    QSize minimumSizeHint() const override { return kSize; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // Worked through for the fixed size of 245 by 177: the frame is 245 by 137 (integer
        // division), its bottom row is 136, and the name gets the 30 px from 142 on, which ends
        // inside the tile.
        const QRect frame(0, 0, width(), width() * 9 / 16);
        QPainterPath clip;
        clip.addRoundedRect(frame, 12, 12);
        p.fillPath(clip, QColor(0x33, 0x3d, 0x4a));
        if (!_screen.thumbnail.isNull()) {
            // A 1600 by 1200 thumbnail in the 245 by 137 frame becomes 182 by 137, starting at x =
            // 31. The slate filled in before shows as bars on both sides.
            const QSize fitted = _screen.thumbnail.size().scaled(frame.size(), Qt::KeepAspectRatio);
            const QRect target(frame.center() - QPoint(fitted.width() / 2, fitted.height() / 2),
                               fitted);
            p.setClipPath(clip);
            p.drawImage(target, _screen.thumbnail);
            // Clipping has to end here, or the name, which lies below the frame, would be cut
            // away.
            p.setClipping(false);
        }
        if (hasFocus() || underMouse()) {
            p.setPen(QPen(palette().color(QPalette::Highlight), 2));
            p.drawPath(clip);
        }
        p.setPen(palette().color(QPalette::WindowText));
        p.drawText(QRect(0, frame.bottom() + 6, width(), 30), Qt::AlignHCenter | Qt::AlignTop,
                   fontMetrics().elidedText(_screen.name, Qt::ElideRight, width()));
    }

private:
    // 137 px of picture and 40 px for the name. pickScreen repeats the 245 in its own sizes, so
    // change them together.
    static constexpr QSize kSize{245, 245 * 9 / 16 + 40};
    HostScreen _screen;
};

// "Choose a screen": the tiles, and "Cancel". Answers the chosen index, none when closed.
QCoro::Task<std::optional<std::size_t>> pickScreen(QWidget* parent, bool ar,
                                                   std::vector<HostScreen> screens) {
    // `screens` is taken by value because this coroutine outlives the caller's expression. The
    // dialog deletes itself on close, so nothing is read from it after the wait.
    auto* dialog = new QDialog(parent);
    dialog->setObjectName(QStringLiteral("chooseScreenDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(zorv::tr(ar, "Choose a screen", "اختر شاشة"));
    dialog->setLayoutDirection(ar ? Qt::RightToLeft : Qt::LeftToRight);
    auto* column = new QVBoxLayout(dialog);
    auto* title = plainLabel(zorv::tr(ar, "Choose a screen", "اختر شاشة"), dialog);
    setTextStyle(title, ZorvDesign::current().text.titleLarge);
    column->addWidget(title);
    auto* scroll = new QScrollArea(dialog);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* tiles = new QWidget;
    auto* flow = new FlowLayout(tiles, 12);
    // Shared between the tiles' handlers and this coroutine, so the choice survives the dialog
    // that made it.
    auto chosen = std::make_shared<std::optional<std::size_t>>();
    for (std::size_t i = 0; i < screens.size(); ++i) {
        auto* tile = new ScreenTile(screens[i], tiles);
        flow->addWidget(tile);
        // The index is stored before accept(), since accepting is what sets off the answer that
        // leads to reading it.
        QObject::connect(tile, &QToolButton::clicked, dialog, [dialog, chosen, i] {
            *chosen = i;
            dialog->accept();
        });
    }
    scroll->setWidget(tiles);
    // 530 by 197 px: room for two tiles side by side (490) and one full row (177), with some to
    // spare. Further rows scroll.
    scroll->setMinimumSize(245 * 2 + 40, 245 * 9 / 16 + 60);
    column->addWidget(scroll, 1);
    auto* buttons = new QDialogButtonBox(dialog);
    auto* cancel = buttons->addButton(zorv::tr(ar, "Cancel", "إلغاء"), QDialogButtonBox::RejectRole);
    cancel->setProperty("zorvButton", QStringLiteral("text"));
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    column->addWidget(buttons);
    dialog->resize(245 * 2 + 80, 360);
    dialog->open();
    const int result = co_await dialogResult(dialog);
    // Cancel, Escape, the window's close button and a dialog destroyed with its parent all end as
    // Rejected, and so as no choice.
    co_return result == QDialog::Accepted ? *chosen : std::nullopt;
}

}  // namespace

// Holds the key "share" for the whole run, from reading the list through the picker to starting
// the capture. The steps sit in `body` so that `act` covers a failure in any of them, while the
// key is handled outside it.
QCoro::Task<void> HostScreens::share() {
    if (_running.count("share")) {
        co_return;
    }
    QPointer<HostScreens> self = this;
    _running.insert("share");
    Q_EMIT changed();
    // `self` is captured by a coroutine lambda, which works here because `body` is a local of
    // share() and stays in its frame until `act` has finished.
    auto body = [self]() -> QCoro::Task<void> {
        SessionModel* model = self ? self->session() : nullptr;
        if (!model) {
            co_return;
        }
        // Remembers which model was asked, so that its deletion during the wait is noticed.
        QPointer<SessionModel> asked = model;
        std::vector<HostScreen> screens = co_await model->hostScreens();
        // The screen went away while the list was read: nothing is started.
        if (!self || !asked || !self->view() || !self->view()->isVisible()) {
            co_return;
        }
        std::optional<std::string> id;
        // A single display needs no question. Any other count opens the picker, and with an empty
        // list that offers no tile, only a way out.
        if (screens.size() == 1) {
            id = screens.front().id;
        } else {
            // The picker gets a copy, and the index it returns is looked up in `screens`, so both
            // must keep the same order.
            std::vector<HostScreen> offered = screens;
            const auto picked = co_await pickScreen(self->view(), self->arabic(), offered);
            // Cancelling leaves before the model is called, so a capture already running goes on
            // unchanged.
            if (!self || !picked) {
                co_return;
            }
            id = screens[*picked].id;
        }
        // The screen went away while the list was open: nothing is started.
        QPointer<SessionModel> live = self ? self->session() : nullptr;
        if (!live) {
            co_return;
        }
        // Read only now, so ticking "Include sound" while the list was being read still counts for
        // this capture.
        const bool audio = self->shareAudio;
        const std::optional<std::string> source = id;
        co_await live->share(source, audio);
    };
    if (SessionViewState* st = state()) {
        co_await st->act(body);
    }
    // Reached after every early return in `body` too, which is why those returns need not release
    // the key.
    if (self) {
        self->_running.erase("share");
        Q_EMIT self->changed();
    }
}

// Answers true only for an explicit Allow; closing the dialog in another way, or having no view to
// show it on, counts as a refusal.
QCoro::Task<bool> HostScreens::confirmDisplaySharing() {
    if (!_view) {
        co_return false;
    }
    // Read once, so a dialog already open keeps its language and direction even if the setting
    // changes.
    const bool ar = arabic();
    auto* dialog = new QDialog(_view);
    dialog->setObjectName(QStringLiteral("confirmDisplaySharing"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setLayoutDirection(ar ? Qt::RightToLeft : Qt::LeftToRight);
    const QString title = zorv::tr(ar, "Let them switch screens?", "هل تسمح له بالتبديل بين الشاشات؟");
    dialog->setWindowTitle(title);
    auto* column = new QVBoxLayout(dialog);
    auto* heading = plainLabel(title, dialog);
    setTextStyle(heading, ZorvDesign::current().text.titleLarge);
    column->addWidget(heading);
    auto* body = plainLabel(zorv::tr(ar,
                                     "They can see any display connected to this device. Close "
                                     "private windows first.",
                                     "سيتمكن من رؤية أي شاشة موصولة بهذا الجهاز. أغلق النوافذ "
                                     "الخاصة أولًا."),
                            dialog);
    body->setWordWrap(true);
    column->addWidget(body);
    auto* buttons = new QDialogButtonBox(dialog);
    auto* cancel = buttons->addButton(zorv::tr(ar, "Cancel", "إلغاء"), QDialogButtonBox::RejectRole);
    cancel->setProperty("zorvButton", QStringLiteral("text"));
    markGrants(buttons->addButton(zorv::tr(ar, "Allow", "السماح"), QDialogButtonBox::AcceptRole));
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    column->addWidget(buttons);
    dialog->open();
    // Only the result is used after the wait, never `this`, because the view may have been deleted
    // while the question was open.
    co_return co_await dialogResult(dialog) == QDialog::Accepted;
}

// A toggle: the model's current facts decide whether a press stops the shared folder or asks for
// one. Its key "folder" differs from share()'s, so the two can run at the same time.
QCoro::Task<void> HostScreens::shareFolder() {
    if (_running.count("folder")) {
        co_return;
    }
    QPointer<HostScreens> self = this;
    _running.insert("folder");
    Q_EMIT changed();
    auto body = [self]() -> QCoro::Task<void> {
        QPointer<SessionModel> model = self ? self->session() : nullptr;
        if (!model) {
            co_return;
        }
        // A shared folder stops at the first press, without a question.
        if (model->hostFacts().sharedFolder) {
            // No path means stop sharing; the calls below use the same operation with a path to
            // start.
            co_await model->publishFolder(std::nullopt);
            co_return;
        }
        // A folder supplied by the test door takes the chooser's place, and the publishing step
        // stays the same.
        if (const std::optional<QString> test = testDoors::folder()) {
            const std::optional<std::string> path = test->toStdString();
            co_await model->publishFolder(path);
            co_return;
        }
        auto* chooser = new QFileDialog(self->view(),
                                        zorv::tr(self->arabic(),
                                                 "Choose a folder to share with this helper",
                                                 "اختر مجلدًا لمشاركته مع هذا المساعد"));
        chooser->setObjectName(QStringLiteral("shareFolderChooser"));
        chooser->setAttribute(Qt::WA_DeleteOnClose);
        chooser->setFileMode(QFileDialog::Directory);
        chooser->setOption(QFileDialog::ShowDirsOnly);
        QPointer<QFileDialog> guard = chooser;
        chooser->open();
        const int answer = co_await dialogResult(chooser);
        // A chooser that is already gone counts as nothing chosen, the same as a cancelled one.
        const QStringList chosen = answer == QDialog::Accepted && guard ? guard->selectedFiles()
                                                                        : QStringList();
        // The screen went away, or nothing was chosen: nothing is shared.
        if (!self || !model || chosen.isEmpty()) {
            co_return;
        }
        const std::optional<std::string> path = chosen.front().toStdString();
        co_await model->publishFolder(path);
    };
    if (SessionViewState* st = state()) {
        co_await st->act(body);
    }
    if (self) {
        self->_running.erase("folder");
        Q_EMIT self->changed();
    }
}

// ---- the host's screen during a view-only preview ----

namespace {

// Labels start empty and refresh() fills them, at the end of construction and on each `rebuild` of
// the view state, so the texts follow the language and the session from one place.
class PreviewPage : public QWidget {
public:
    explicit PreviewPage(HostScreens* screens) : _screens(screens) {
        setObjectName(QStringLiteral("hostPreviewScreen"));
        auto* outer = new QVBoxLayout(this);
        outer->setContentsMargins(0, 0, 0, 0);
        SessionViewState* st = screens->state();
        _header = new SessionHeader(st, this);
        outer->addWidget(_header);
        auto* body = new QWidget(this);
        auto* c = new QVBoxLayout(body);
        c->setSpacing(8);
        _title = plainLabel({}, body);
        _title->setObjectName(QStringLiteral("previewTitle"));
        _title->setAlignment(Qt::AlignHCenter);
        setTextStyle(_title, ZorvDesign::current().text.headlineSmall);
        _line = plainLabel({}, body);
        _line->setObjectName(QStringLiteral("previewLine"));
        _line->setAlignment(Qt::AlignHCenter);
        _line->setWordWrap(true);
        c->addWidget(_title);
        c->addWidget(_line);
        // The whole width, the texts centred in it: a wrapped line has room for all its lines.
        c->setContentsMargins(24, 0, 24, 0);
        // One part above and two below puts the text at a third of the free height: of 300 spare
        // pixels, 100 lie above it.
        outer->addStretch(1);
        outer->addWidget(body);
        outer->addStretch(2);
        if (st) {
            connect(st, &SessionViewState::rebuild, this, [this] { refresh(); });
        }
        refresh();
    }

private:
    // Without a session the last texts stay as they are. When the session is terminal only the
    // line below the title changes.
    void refresh() {
        SessionModel* m = _screens ? _screens->session() : nullptr;
        if (!m) {
            return;
        }
        const bool ar = _screens->arabic();
        _header->refresh();
        _title->setText(zorv::tr(ar, "Live screen preview · View only", "معاينة مباشرة للشاشة · عرض فقط"));
        _line->setText(m->terminal()
                           ? zorv::tr(ar, "Screen preview ended.", "انتهت معاينة الشاشة.")
                           : zorv::tr(ar, "An approved workspace member is viewing your screen.",
                                      "يشاهد عضو معتمد في مساحة العمل شاشتك."));
    }

    QPointer<HostScreens> _screens;
    SessionHeader* _header;
    QLabel *_title, *_line;
};

}  // namespace

QWidget* makeHostPreviewPage(HostScreens* screens) {
    return new PreviewPage(screens);
}

// ---- the screen before the first capture ----

namespace {

// Keeps no state of its own. The button mirrors the "share" key and the box mirrors `shareAudio`,
// both held by HostScreens, and refresh() copies them in whenever `changed` or `rebuild` is
// emitted.
class ChoicePage : public QWidget {
public:
    explicit ChoicePage(HostScreens* screens) : _screens(screens) {
        setObjectName(QStringLiteral("hostChoice"));
        auto* outer = new QVBoxLayout(this);
        outer->addStretch(1);
        auto* row = new QHBoxLayout;
        row->addStretch(1);
        auto* column = new QWidget(this);
        // The column and the two side stretches each get a third of the row, within these limits.
        // Leaving margins aside, a 900 px row gives it 300, a 600 px row the minimum of 280 and a
        // 1500 px row the maximum of 420.
        column->setMaximumWidth(420);
        column->setMinimumWidth(280);
        auto* c = new QVBoxLayout(column);
        c->setSpacing(12);
        auto* icon = new IconView(ZorvIcon::devices, 56,
                                  [this] { return palette().color(QPalette::Highlight); }, column);
        c->addWidget(icon, 0, Qt::AlignHCenter);
        _heading = plainLabel({}, column);
        _heading->setObjectName(QStringLiteral("choiceHeading"));
        _heading->setAlignment(Qt::AlignHCenter);
        setTextStyle(_heading, ZorvDesign::current().text.headlineSmall);
        c->addWidget(_heading);
        _body = plainLabel({}, column);
        _body->setAlignment(Qt::AlignHCenter);
        _body->setWordWrap(true);
        setLabelRole(_body, QStringLiteral("muted"));
        c->addWidget(_body);
        _share = new QPushButton(column);
        _share->setObjectName(QStringLiteral("shareMyScreen"));
        markGrants(_share);
        c->addWidget(_share);
        _sound = new QCheckBox(column);
        _sound->setObjectName(QStringLiteral("includeSound"));
        c->addWidget(_sound);
        row->addWidget(column, 1);
        row->addStretch(1);
        outer->addLayout(row);
        outer->addStretch(2);

        // A click handler cannot wait, so the task is spawned. Disabling the button is only the
        // visible part of the guard; share() itself refuses a second run.
        connect(_share, &QPushButton::clicked, this, [this] {
            if (_screens) {
                async::spawn(_screens->share(), "share screen");
            }
        });
        connect(_sound, &QCheckBox::toggled, this, [this](bool on) {
            if (_screens) {
                _screens->shareAudio = on;
            }
        });
        connect(screens, &HostScreens::changed, this, &ChoicePage::refresh);
        if (SessionViewState* st = screens->state()) {
            connect(st, &SessionViewState::rebuild, this, &ChoicePage::refresh);
        }
        refresh();
    }

private:
    void refresh() {
        if (!_screens) {
            return;
        }
        const bool ar = _screens->arabic();
        _heading->setText(zorv::tr(ar, "Choose what to share", "اختر ما تريد مشاركته"));
        _body->setText(zorv::tr(ar, "Nothing is visible to the other person yet.",
                                "لا يظهر أي شيء للطرف الآخر بعد."));
        _share->setText(zorv::tr(ar, "Share my screen", "مشاركة شاشتي"));
        _share->setEnabled(!_screens->running("share"));
        _sound->setText(zorv::tr(ar, "Include sound", "تضمين الصوت"));
        // Without the blocker, setChecked() would emit `toggled` and send the value back through
        // the handler that writes `shareAudio`.
        const QSignalBlocker quiet(_sound);
        _sound->setChecked(_screens->shareAudio);
    }

    QPointer<HostScreens> _screens;
    QLabel* _heading;
    QLabel* _body;
    QPushButton* _share;
    QCheckBox* _sound;
};

}  // namespace

QWidget* makeHostChoicePage(HostScreens* screens) {
    return new ChoicePage(screens);
}

// ---- the live preview ----

SharedPreview::SharedPreview(HostScreens* screens, QWidget* parent)
    : QWidget(parent), _screens(screens) {
    setObjectName(QStringLiteral("sharedPreview"));
    setMinimumHeight(120);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The model is taken once, at construction. Without a session at that moment the preview stays
    // an empty dark frame.
    if (SessionModel* m = screens->session()) {
        _model = m;
        // A frame's arrival only asks for a repaint. The picture is fetched in paintEvent, so
        // several frames between two paints cost a single drawing of the latest.
        connect(m, &SessionModel::frameArrived, this, qOverload<>(&QWidget::update));
    }
}

// Needed besides hideEvent: if the widget is destroyed while visible, the base class hides it when
// this class's override no longer applies. After an ordinary hide the model is told false a second
// time, so it has to accept repeats.
SharedPreview::~SharedPreview() {
    if (_model) {
        _model->watchLocalPreview(false);
    }
}

int SharedPreview::heightForWidth(int width) const {
    return width * 9 / 16;
}

void SharedPreview::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // A fixed 16:9 height for the width given: scroll areas do not ask heightForWidth.
    const int wanted = width() * 9 / 16;
    // Setting the minimum can trigger another resize. The wanted height depends on the width
    // alone, so the next pass finds it equal and stops: 800 px wide gives 450 once.
    if (minimumHeight() != wanted) {
        setMinimumHeight(wanted);
    }
}

QSize SharedPreview::sizeHint() const {
    return QSize(640, 360);
}

void SharedPreview::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (_model) {
        _model->watchLocalPreview(true);
    }
}

void SharedPreview::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (_model) {
        _model->watchLocalPreview(false);
    }
}

void SharedPreview::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The largest 16:9 frame that fits, centred sideways and set at the top. A widget of 800 by
    // 400 gives h = 400, a frame 711 wide and x = 44.
    const int h = std::min(height(), width() * 9 / 16);
    const QRect frame((width() - h * 16 / 9) / 2, 0, h * 16 / 9, h);
    QPainterPath clip;
    clip.addRoundedRect(frame, 18, 18);
    p.fillPath(clip, QColor(0x0b, 0x0d, 0x10));
    p.setClipPath(clip);
    // Null until there is a frame to show, and also without a model; then just the dark background
    // is painted.
    const QImage image = _model ? _model->currentFrame() : QImage();
    if (!image.isNull()) {
        // Fitted inside, never cropped, never mirrored.
        const QSize fitted = image.size().scaled(frame.size(), Qt::KeepAspectRatio);
        // QRect::center() rounds up and left for even sizes, which the added point makes good. A
        // 640 by 360 frame at 0,0 has its centre at 319,179; taking off 320,180 gives -1,-1, and
        // the added 1,1 brings it back to 0,0.
        const QRect target(frame.center() - QPoint(fitted.width() / 2, fitted.height() / 2) +
                               QPoint(1, 1),
                           fitted);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(target, image);
    }
    // The viewer's marks, as fractions of the whole frame.
    if (_model && !_model->annotations().empty()) {
        // With a round cap, drawPoint() makes a dot as wide as the pen, 3 px. The rounded clip is
        // still set, so marks in the corners are cut like the picture.
        p.setPen(QPen(QColor(0xff, 0x3b, 0x30), 3, Qt::SolidLine, Qt::RoundCap));
        for (const QPointF& point : _model->annotations()) {
            // A mark at 0.5, 0.25 in a 640 by 360 frame at x = 0 lands on 320, 90, so marks keep
            // their relative place when the preview is resized.
            p.drawPoint(QPointF(frame.x() + point.x() * frame.width(),
                                frame.y() + point.y() * frame.height()));
        }
    }
}

}  // namespace zorv
