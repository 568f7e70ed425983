#include "app/session_tools_view.h"

#include "app/async.h"
#include "app/l10n/text_pair.h"
#include "app/session_clipboard.h"
#include "app/session_model.h"
#include "app/widgets.h"

#include "app/api.h"
#include "app/labels.h"
#include "app/session_files_view.h"
#include "app/session_tools.h"
#include "common/json.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QToolButton>
#include <QTransform>

namespace zorv {

QString controlClipboardTitle(bool offersControlCopy, bool arabic) {
    return offersControlCopy
               ? zorv::tr(arabic, "Allow the helper to copy selected content and paste during control",
                          "السماح للمساعد بنسخ المحتوى المحدد واللصق أثناء التحكم")
               : zorv::tr(arabic, "Allow the helper to paste during control",
                          "السماح للمساعد باللصق أثناء التحكم");
}

ClipboardTools::ClipboardTools(SessionModel* session, bool arabic, std::function<void()> sendFile,
                               QWidget* parent)
    : QWidget(parent), _session(session), _arabic(arabic), _sendFile(std::move(sendFile)) {
    setObjectName(QStringLiteral("clipboardTools"));
    setMaximumWidth(400);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 12, 20, 12);
    column->setSpacing(8);
    // The host's switch for the helper's copy and paste during control.
    _controlRow = new QWidget(this);
    auto* controlColumn = new QVBoxLayout(_controlRow);
    controlColumn->setContentsMargins(0, 0, 0, 0);
    controlColumn->setSpacing(2);
    _controlSwitch = new QCheckBox(_controlRow);
    _controlSwitch->setObjectName(QStringLiteral("controlClipboardSwitch"));
    controlColumn->addWidget(_controlSwitch);
    _controlHint = plainLabel(
        zorv::tr(arabic,
                 "The helper can paste what they copied on their device while you allow control.",
                 "يمكن للمساعد لصق ما نسخه على جهازه ما دمت تسمح بالتحكم."),
        _controlRow);
    _controlHint->setWordWrap(true);
    setTextStyle(_controlHint, ZorvDesign::current().text.bodySmall);
    controlColumn->addWidget(_controlHint);
    column->addWidget(_controlRow);
    connect(_controlSwitch, &QCheckBox::toggled, this, [this](bool on) {
        if (_session && _session->hostFacts().controlClipboardAllowed != on) {
            _session->allowControlClipboard(on);
        }
    });
    _unavailable = plainLabel(zorv::tr(arabic, "Clipboard sharing is unavailable in this session.",
                                       "مشاركة الحافظة غير متاحة في هذه الجلسة."),
                              this);
    _unavailable->setWordWrap(true);
    column->addWidget(_unavailable);
    _received = new QPushButton(zorv::tr(arabic, "Copy received item", "نسخ العنصر المستلم"), this);
    _received->setObjectName(QStringLiteral("copyReceived"));
    column->addWidget(_received);
    _choose =
        new QPushButton(zorv::tr(arabic, "Choose a file or media", "اختيار ملف أو وسائط"), this);
    _choose->setObjectName(QStringLiteral("chooseFile"));
    _choose->setProperty("zorvButton", QStringLiteral("outlined"));
    column->addWidget(_choose);
    _copy = new QPushButton(zorv::tr(arabic, "Copy to this device", "نسخ إلى هذا الجهاز"), this);
    _copy->setObjectName(QStringLiteral("copyToDevice"));
    _copy->setProperty("zorvButton", QStringLiteral("outlined"));
    column->addWidget(_copy);
    _paste = new QPushButton(zorv::tr(arabic, "Paste to computer", "لصق في الحاسوب"), this);
    _paste->setObjectName(QStringLiteral("pasteToHost"));
    _paste->setProperty("zorvButton", QStringLiteral("outlined"));
    column->addWidget(_paste);
    _pasteShortcut =
        new QPushButton(zorv::tr(arabic, "Paste computer clipboard", "لصق حافظة الحاسوب"), this);
    _pasteShortcut->setObjectName(QStringLiteral("pasteOnHost"));
    _pasteShortcut->setProperty("zorvButton", QStringLiteral("outlined"));
    column->addWidget(_pasteShortcut);
    _status = plainLabel({}, this);
    _status->setObjectName(QStringLiteral("clipboardStatus"));
    _status->setWordWrap(true);
    column->addWidget(_status);
    column->addStretch(1);

    // Each action button runs one of the session's clipboard actions through `run`.
    const auto action = [this](QPushButton* b, QCoro::Task<std::string> (SessionModel::*op)()) {
        connect(b, &QPushButton::clicked, this, [this, op] {
            QPointer<SessionModel> s = _session;
            run([s, op]() -> QCoro::Task<std::string> {
                if (!s) {
                    co_return "unavailable";
                }
                co_return co_await (s.data()->*op)();
            });
        });
    };
    action(_received, &SessionModel::applyReceivedClipboardItem);
    action(_copy, &SessionModel::copyToDevice);
    action(_paste, &SessionModel::pasteToHost);
    action(_pasteShortcut, &SessionModel::pasteOnHost);
    connect(_choose, &QPushButton::clicked, this, [this] {
        if (_sendFile) {
            _sendFile();
        }
    });
    if (session) {
        connect(session, &SessionModel::changed, this, &ClipboardTools::refresh);
    }
    refresh();
}

void ClipboardTools::refresh() {
    SessionModel* s = _session;
    const bool available = s && s->clipboardAvailable();
    const HostFacts facts = s ? s->hostFacts() : HostFacts{};
    _controlRow->setVisible(facts.canConfigureControlClipboard);
    _controlSwitch->setText(controlClipboardTitle(facts.offersControlCopy, _arabic));
    _controlHint->setVisible(!facts.offersControlCopy);
    {
        const QSignalBlocker quiet(_controlSwitch);
        _controlSwitch->setChecked(facts.controlClipboardAllowed);
    }
    _unavailable->setVisible(!available);
    _received->setVisible(s && s->hasReceived());
    _received->setEnabled(!_busy);
    _choose->setVisible(available);
    _choose->setEnabled(!_busy && s && s->ready());
    _copy->setVisible(s && s->canStart("copy"));
    _copy->setEnabled(!_busy);
    _paste->setVisible(s && s->canStart("paste"));
    _paste->setEnabled(!_busy);
    _pasteShortcut->setVisible(s && s->canPasteOnHost() && !s->canStart("paste"));
    _pasteShortcut->setEnabled(!_busy);
    _status->setVisible(_busy || _message.has_value());
    _status->setText(_busy ? zorv::tr(_arabic, "Working with clipboard…", "جارٍ العمل على الحافظة…")
                           : _message.value_or(QString()));
}

void ClipboardTools::run(std::function<QCoro::Task<std::string>()> action) {
    if (_busy) {
        return;
    }
    _busy = true;
    _message.reset();
    refresh();
    auto go = [](QPointer<ClipboardTools> self, std::function<QCoro::Task<std::string>()> action,
                 bool arabic) -> QCoro::Task<void> {
        std::optional<std::string> outcome;
        try {
            outcome = co_await action();
        } catch (const std::exception&) {
            outcome.reset();
        }
        // A result after the dialog closed is dropped.
        if (!self) {
            co_return;
        }
        self->_message =
            outcome ? clipboardActionMessage(l10nFor(arabic), *outcome)
                    : zorv::tr(arabic, "Clipboard action unavailable.", "إجراء الحافظة غير متاح.");
        self->_busy = false;
        self->refresh();
    };
    async::spawn(go(this, std::move(action), _arabic), "clipboard tools");
}

// ---- SharedFolderBrowser ----

namespace {

constexpr std::int64_t kMaxSendBytes = 10'737'418'240LL;

QIcon mirroredIcon(const QIcon& icon, bool mirror) {
    if (!mirror) {
        return icon;
    }
    const QPixmap pixmap = icon.pixmap(20, 20);
    return QIcon(pixmap.transformed(QTransform().scale(-1, 1)));
}

// The host's entries; a page whose "entries" is not a list shows as empty.
std::vector<nlohmann::ordered_json> entriesOf(const nlohmann::ordered_json& listing) {
    try {
        return Api::rows(listing, "entries");
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace

bool SharedFolderBrowser::sendable(std::int64_t size, std::int64_t sessionLimit) {
    return size >= 0 && size <= std::min(sessionLimit, kMaxSendBytes);
}

SharedFolderBrowser::SharedFolderBrowser(SessionModel* session, bool arabic, QWidget* parent)
    : QWidget(parent), _session(session), _arabic(arabic) {
    setObjectName(QStringLiteral("folderBrowser"));
    _path.emplace_back("root", zorv::tr(arabic, "Shared folder", "المجلد المشترك"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 4, 12, 8);
    column->setSpacing(6);

    auto* header = new QHBoxLayout;
    header->setSpacing(6);
    _back = new QToolButton(this);
    _back->setObjectName(QStringLiteral("parentFolder"));
    _back->setToolTip(zorv::tr(arabic, "Parent folder", "المجلد الأعلى"));
    _back->setAccessibleName(_back->toolTip());
    _back->setAutoRaise(true);
    // The chevron points forward; back is its mirror in a left-to-right layout.
    _back->setIcon(mirroredIcon(
        zorvIcon(ZorvIcon::chevronForward, ZorvDesign::current().scheme.onSurface, 20), !arabic));
    header->addWidget(_back);
    _folder = plainLabel({}, this);
    _folder->setObjectName(QStringLiteral("folderName"));
    _folder->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    header->addWidget(_folder, 1);
    column->addLayout(header);
    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    column->addWidget(divider);

    _body = new QStackedWidget(this);
    _ended = plainLabel(zorv::tr(arabic, "Folder sharing has ended.", "انتهت مشاركة المجلد."), this);
    _ended->setObjectName(QStringLiteral("folderEnded"));
    _ended->setAlignment(Qt::AlignCenter);
    _body->addWidget(_ended);
    auto* spinner = new QProgressBar(this);
    spinner->setObjectName(QStringLiteral("folderLoading"));
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setMaximumWidth(120);
    _spinner = new QWidget(this);
    auto* spinnerBox = new QVBoxLayout(_spinner);
    spinnerBox->addWidget(spinner, 0, Qt::AlignCenter);
    _body->addWidget(_spinner);
    auto* retryBox = new QWidget(this);
    auto* retryColumn = new QVBoxLayout(retryBox);
    _retry = new QPushButton(
        zorv::tr(arabic, "Could not load the item. Retry", "تعذّر تحميل العنصر. إعادة المحاولة"),
        retryBox);
    _retry->setObjectName(QStringLiteral("folderRetry"));
    _retry->setFlat(true);
    _retry->setIcon(zorvIcon(ZorvIcon::refresh, ZorvDesign::current().scheme.primary, 18));
    retryColumn->addWidget(_retry, 0, Qt::AlignCenter);
    _body->addWidget(retryBox);
    _empty = plainLabel(zorv::tr(arabic, "This folder is empty.", "هذا المجلد فارغ."), this);
    _empty->setObjectName(QStringLiteral("folderEmpty"));
    _empty->setAlignment(Qt::AlignCenter);
    _body->addWidget(_empty);
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("folderEntries"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _rows = new QWidget(scroll);
    auto* rows = new QVBoxLayout(_rows);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    rows->addStretch(1);
    scroll->setWidget(_rows);
    _body->addWidget(scroll);
    column->addWidget(_body, 1);

    _pager = new QWidget(this);
    auto* pager = new QHBoxLayout(_pager);
    pager->setContentsMargins(0, 0, 0, 0);
    _previous = new QPushButton(zorv::tr(arabic, "Previous", "السابق"), _pager);
    _previous->setObjectName(QStringLiteral("folderPrevious"));
    _previous->setFlat(true);
    _pageLabel = plainLabel({}, _pager);
    _pageLabel->setObjectName(QStringLiteral("folderPage"));
    _pageLabel->setAlignment(Qt::AlignCenter);
    _next = new QPushButton(zorv::tr(arabic, "Next", "التالي"), _pager);
    _next->setObjectName(QStringLiteral("folderNext"));
    _next->setFlat(true);
    pager->addWidget(_previous);
    pager->addWidget(_pageLabel, 1);
    pager->addWidget(_next);
    column->addWidget(_pager);

    connect(_back, &QToolButton::clicked, this, &SharedFolderBrowser::up);
    connect(_retry, &QPushButton::clicked, this, [this] { load(); });
    connect(_previous, &QPushButton::clicked, this, [this] {
        if (_page > 0 && !_loading) {
            --_page;
            load();
        }
    });
    connect(_next, &QPushButton::clicked, this, [this] {
        if (!_loading && json::boolean(_listing, "more") == true) {
            ++_page;
            load();
        }
    });
    if (session) {
        connect(session, &SessionModel::changed, this, &SharedFolderBrowser::refresh);
    }
    load();
}

QStringList SharedFolderBrowser::pathNames() const {
    QStringList out;
    for (const auto& [id, name] : _path) {
        out << name;
    }
    return out;
}

void SharedFolderBrowser::enter(const std::string& id, const QString& name) {
    if (_loading) {
        return;
    }
    _path.emplace_back(id, name);
    _page = 0;
    load();
}

void SharedFolderBrowser::up() {
    if (_loading || _path.size() <= 1) {
        return;
    }
    _path.pop_back();
    _page = 0;
    load();
}

void SharedFolderBrowser::load(std::optional<std::string> download) {
    _loading = true;
    _failed = false;
    refresh();
    const int serial = ++_requestSerial;
    QPointer<SharedFolderBrowser> self = this;
    QPointer<SessionModel> session = _session;
    const std::string token = download ? *download : _path.back().first;
    const bool isDownload = download.has_value();
    const int page = _page;
    // Arguments, not captures: the frame outlives this call, a lambda's captures do not.
    auto run = [](QPointer<SharedFolderBrowser> self, QPointer<SessionModel> session,
                  std::string token, bool isDownload, int page, int serial) -> QCoro::Task<void> {
        std::optional<Json> result;
        try {
            if (!session) {
                throw std::runtime_error("The session has ended.");
            }
            result = co_await session->requestFolder(token, isDownload, page);
        } catch (const std::exception&) {
            result.reset();
        }
        // The dialog went, or a newer request replaced this one: change nothing.
        if (!self || serial != self->_requestSerial) {
            co_return;
        }
        if (result && isDownload) {
            self->_loading = false;
            Q_EMIT self->downloadStarted();
            co_return;
        }
        if (result) {
            self->_listing = *result;
        } else {
            self->_failed = true;
        }
        self->_loading = false;
        self->showListing();
        self->refresh();
    };
    async::spawn(run(self, session, token, isDownload, page, serial), "folder request");
}

void SharedFolderBrowser::showListing() {
    auto* rows = static_cast<QVBoxLayout*>(_rows->layout());
    while (rows->count() > 1) {
        QLayoutItem* item = rows->takeAt(0);
        if (QWidget* w = item->widget()) {
            retireWidget(w);
        }
        delete item;
    }
    const std::int64_t limit = _session ? _session->maxFileBytes() : kMaxSendBytes;
    const QColor ink = ZorvDesign::current().scheme.onSurface;
    int position = 0;
    for (const Json& entry : entriesOf(_listing)) {
        auto* row = new QPushButton(_rows);
        row->setObjectName(QStringLiteral("folderEntry"));
        row->setFlat(true);
        row->setMinimumHeight(40);
        rows->insertWidget(position++, row);
        const auto id = json::string(entry, "id");
        const auto name = json::string(entry, "name");
        const auto size = json::integer(entry, "size");
        // A malformed entry shows as an empty row that does nothing.
        if (!id || !name || !size) {
            row->setEnabled(false);
            continue;
        }
        const bool folder = json::boolean(entry, "folder") == true;
        const bool fits = folder || sendable(*size, limit);
        row->setProperty("entryId", QString::fromStdString(*id));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(8, 4, 8, 4);
        auto* icon = new QLabel(row);
        icon->setPixmap((folder ? toolIcon(ToolGlyph::folder, ink, 20)
                                : zorvIcon(ZorvIcon::receipt, ink, 20))
                            .pixmap(20, 20));
        line->addWidget(icon);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(0);
        auto* title = new ElidedLabel(1, row);
        title->setObjectName(QStringLiteral("entryName"));
        title->setFullText(QString::fromStdString(*name));
        texts->addWidget(title);
        if (!fits) {
            QLabel* note = plainLabel(zorv::tr(_arabic, "Too large to send", "أكبر من أن يُرسَل"), row);
            note->setObjectName(QStringLiteral("entryTooLarge"));
            setTextStyle(note, ZorvDesign::current().text.bodySmall);
            texts->addWidget(note);
        }
        line->addLayout(texts, 1);
        auto* trailing = new QLabel(row);
        trailing->setPixmap(
            (folder ? mirroredIcon(zorvIcon(ZorvIcon::chevronForward, ink, 20), _arabic)
                    : zorvIcon(ZorvIcon::download, ink, 20))
                .pixmap(20, 20));
        line->addWidget(trailing);
        row->setAccessibleName(QString::fromStdString(*name));
        row->setEnabled(fits);
        const std::string entryId = *id;
        const QString entryName = QString::fromStdString(*name);
        connect(row, &QPushButton::clicked, this, [this, folder, entryId, entryName] {
            if (_loading) {
                return;
            }
            if (folder) {
                enter(entryId, entryName);
            } else {
                load(entryId);
            }
        });
    }
}

void SharedFolderBrowser::refresh() {
    const bool browsing = _session && _session->canBrowseFolders();
    _back->setVisible(_path.size() > 1);
    _back->setEnabled(!_loading && browsing);
    const QString name = _path.back().second;
    _folder->setText(_folder->fontMetrics().elidedText(name, Qt::ElideRight,
                                                       std::max(40, _folder->width())));
    _folder->setToolTip(name);
    if (!browsing) {
        _body->setCurrentWidget(_ended);
    } else if (_loading) {
        _body->setCurrentWidget(_spinner);
    } else if (_failed) {
        _body->setCurrentWidget(_retry->parentWidget());
    } else if (entriesOf(_listing).empty()) {
        _body->setCurrentWidget(_empty);
    } else {
        _body->setCurrentWidget(_rows->parentWidget()->parentWidget());
    }
    const bool more = json::boolean(_listing, "more") == true;
    _pager->setVisible(browsing && !_failed && !_loading && (_page > 0 || more));
    _previous->setEnabled(_page > 0);
    _next->setEnabled(more);
    _pageLabel->setText(zorv::tr(_arabic, "Page ", "الصفحة ") + QString::number(_page + 1));
}

}  // namespace zorv
