/*
 * Builds the two views that inform the host's decision about a request. signalNoticeText() turns
 * the server's signal into text and tone without touching a widget, and SignalNotice shows the
 * result or hides itself. AgentModeChoice keeps the chosen mode and minutes as its only state:
 * clicks go through choose() or chooseMinutes(), which store the value, redraw with refresh() and
 * then call the callback. The agent's requested mode is displayed but does not preselect anything.
 */
#include "app/session_approval.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/design.h"
#include "app/flow_layout.h"
#include "app/l10n/text_pair.h"
#include "common/json.h"

namespace zorv {

// A "caution" with the reason "new_account" gives two lines, the heading and one sentence, in the
// warning tone. A "high" without reasons still gives its heading, in the danger tone.
std::optional<SignalNoticeText> signalNoticeText(const nlohmann::ordered_json& signal, bool arabic) {
    // A signal that is not an object gets an empty level and so produces no notice, without any
    // field being read.
    const std::string level = signal.is_object() ? json::string(signal, "level").value_or("") : "";
    if (level != "caution" && level != "high") {
        return std::nullopt;
    }
    QStringList sentences;
    // Only a list names reasons; anything else counts as none.
    if (const nlohmann::ordered_json* reasons = json::array(signal, "reasons")) {
        for (const auto& reason : *reasons) {
            // Entries that are not text, and codes not listed here, add no sentence. A code that
            // occurs twice adds its sentence twice.
            const std::string code = reason.is_string() ? reason.get<std::string>() : "";
            if (code == "new_account") {
                sentences << zorv::tr(arabic, "This account was created in the last day.",
                                      "أُنشئ هذا الحساب خلال اليوم الماضي.");
            } else if (code == "many_recent_hosts") {
                sentences << zorv::tr(arabic,
                                      "This account has connected to many different computers "
                                      "today.",
                                      "اتصل هذا الحساب اليوم بحواسيب مختلفة كثيرة.");
            } else if (code == "reported") {
                sentences << zorv::tr(arabic, "Someone has reported this account recently.",
                                      "أبلغ أحدهم عن هذا الحساب مؤخرًا.");
            }
        }
    }
    // A caution whose reasons are all unknown would be a heading that announces nothing, so it is
    // dropped. This has to be tested before the heading is added, while an empty list still means
    // no known reason.
    if (sentences.isEmpty() && level == "caution") {
        return std::nullopt;
    }
    const bool high = level == "high";
    const QString heading =
        high ? zorv::tr(arabic,
                        "People have reported this account. Agree only if you are certain who "
                        "this is.",
                        "أبلغ أشخاص عن هذا الحساب. وافق فقط إذا كنت متأكدًا من هويته.")
             : zorv::tr(arabic, "Take a moment before you agree:", "تمهّل قبل أن توافق:");
    sentences.prepend(heading);
    return SignalNoticeText{sentences.join(QLatin1Char('\n')),
                            high ? ZorvTone::danger : ZorvTone::warning};
}

SignalNotice::SignalNotice(QWidget* parent) : InlineNotice({}, false, ZorvTone::warning, nullptr, parent) {
    setObjectName(QStringLiteral("signalNotice"));
    hide();
}

void SignalNotice::setSignal(const nlohmann::ordered_json& signal, bool arabic) {
    const auto shown = signalNoticeText(signal, arabic);
    // Without a notice, the old text and tone stay in the hidden widget; the next signal worth
    // showing replaces both before it becomes visible.
    if (shown) {
        setTone(shown->tone);
        setMessage(shown->text);
    }
    setVisible(shown.has_value());
}

AgentModeChoice::AgentModeChoice(const std::string& requestedMode, bool arabic, Changed onChanged,
                                 QWidget* parent)
    : QWidget(parent), _requested(requestedMode), _arabic(arabic), _onChanged(std::move(onChanged)) {
    setObjectName(QStringLiteral("agentModeChoice"));
    auto* c = new QVBoxLayout(this);
    c->setContentsMargins(0, 0, 0, 0);
    c->setSpacing(8);
    _asks = plainLabel({}, this);
    _asks->setObjectName(QStringLiteral("agentAsksFor"));
    _asks->setWordWrap(true);
    c->addWidget(_asks);
    _title = plainLabel({}, this);
    setTextStyle(_title, ZorvDesign::current().text.titleSmall);
    c->addWidget(_title);
    auto* segments = new QHBoxLayout;
    segments->setSpacing(0);
    auto* group = new QButtonGroup(this);
    // Exclusive, so a click on the segment already chosen does not uncheck it.
    group->setExclusive(true);
    _supervised = new QPushButton(this);
    _supervised->setObjectName(QStringLiteral("agentModeSupervised"));
    _full = new QPushButton(this);
    _full->setObjectName(QStringLiteral("agentModeFull"));
    for (QPushButton* segment : {_supervised, _full}) {
        segment->setCheckable(true);
        segment->setProperty("zorvButton", QStringLiteral("outlined"));
        group->addButton(segment);
        segments->addWidget(segment, 1);
    }
    c->addLayout(segments);
    _description = plainLabel({}, this);
    _description->setObjectName(QStringLiteral("agentModeDescription"));
    _description->setWordWrap(true);
    setTextStyle(_description, ZorvDesign::current().text.bodySmall);
    c->addWidget(_description);
    _duration = new QWidget(this);
    auto* d = new QVBoxLayout(_duration);
    d->setContentsMargins(0, 0, 0, 0);
    _durationTitle = plainLabel({}, _duration);
    d->addWidget(_durationTitle);
    auto* chips = new FlowLayout(nullptr, 8);
    // The same three values appear in chooseMinutes() and refresh(), in the same order here and
    // there. A change has to be made in all three places, or a chip would be refused or
    // mislabelled.
    const int values[3] = {15, 30, 60};
    for (int i = 0; i < 3; ++i) {
        const int value = values[i];
        _chips[i] = new QPushButton(_duration);
        _chips[i]->setObjectName(QStringLiteral("agentMinutes%1").arg(value));
        // The chips are in no button group. A click on the selected chip unchecks it for a moment,
        // and refresh() checks it again from _minutes.
        _chips[i]->setCheckable(true);
        _chips[i]->setProperty("zorvButton", QStringLiteral("outlined"));
        chips->addWidget(_chips[i]);
        connect(_chips[i], &QPushButton::clicked, this, [this, value] { chooseMinutes(value); });
    }
    d->addLayout(chips);
    c->addWidget(_duration);
    // The signal is clicked, not toggled, because refresh() calls setChecked(): that would emit
    // toggled and run the choice again.
    connect(_supervised, &QPushButton::clicked, this, [this] { choose("supervised"); });
    connect(_full, &QPushButton::clicked, this, [this] { choose("full"); });
    refresh();
}

void AgentModeChoice::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A widget can be shown many times, but the report is made once. It comes on showing and not
    // in the constructor, so the callback does not run while the owner is still building the view.
    // A choice made earlier in code is the one reported.
    if (!_reported) {
        _reported = true;
        if (_onChanged) {
            _onChanged(_mode, _minutes);
        }
    }
}

void AgentModeChoice::choose(const std::string& mode) {
    // Anything other than "full" becomes "supervised", so an unknown mode falls to the narrower
    // one.
    _mode = mode == "full" ? "full" : "supervised";
    refresh();
    if (_onChanged) {
        _onChanged(_mode, _minutes);
    }
}

void AgentModeChoice::chooseMinutes(int minutes) {
    // Other values are not rounded: 45 leaves the earlier choice in place. The callback still
    // runs, with the minutes that remain in force.
    if (minutes == 15 || minutes == 30 || minutes == 60) {
        _minutes = minutes;
    }
    // Redrawn before the callback, so the view already matches the values that the callback
    // receives.
    refresh();
    if (_onChanged) {
        _onChanged(_mode, _minutes);
    }
}

// Rewrites the texts and checked states from _mode, _minutes and _requested, so it can be called
// at any time and needs no knowledge of what changed.
void AgentModeChoice::refresh() {
    const bool ar = _arabic;
    const bool full = _mode == "full";
    // A requested mode other than "full" is worded as supervised, the same fallback that choose()
    // uses.
    _asks->setText(zorv::tr(ar, "It asks for: ", "يطلب: ") +
                   (_requested == "full" ? zorv::tr(ar, "Full control", "تحكم كامل")
                                         : zorv::tr(ar, "Supervised", "تحت الإشراف")));
    _title->setText(zorv::tr(ar, "What it may do", "ما المسموح له به"));
    _supervised->setText(zorv::tr(ar, "Supervised", "تحت الإشراف"));
    _full->setText(zorv::tr(ar, "Full control", "تحكم كامل"));
    _supervised->setChecked(!full);
    _full->setChecked(full);
    _description->setText(
        full ? zorv::tr(ar,
                        "Everything a helper can do, including the clipboard, files and choosing "
                        "the display, for the time you choose. You can switch back or stop at any "
                        "time.",
                        "كل ما يستطيعه المساعد، بما في ذلك الحافظة والملفات واختيار الشاشة، للمدة "
                        "التي تختارها. يمكنك العودة أو الإيقاف في أي وقت.")
             : zorv::tr(ar,
                        "Pointer, scrolling, typing and keys, only while you allow control. No "
                        "clipboard, files or display switching.",
                        "المؤشر والتمرير والكتابة والمفاتيح، فقط أثناء سماحك بالتحكم. دون الحافظة "
                        "أو الملفات أو تبديل الشاشة."));
    // Only hidden for supervised; _minutes is kept, so 30 minutes is still selected when full
    // control is chosen again.
    _duration->setVisible(full);
    _durationTitle->setText(zorv::tr(ar, "Full control for", "تحكم كامل لمدة"));
    const int values[3] = {15, 30, 60};
    for (int i = 0; i < 3; ++i) {
        _chips[i]->setText(zorv::tr(ar, "%1 min", "%1 دقيقة").arg(values[i]));
        _chips[i]->setChecked(values[i] == _minutes);
    }
}

}  // namespace zorv
