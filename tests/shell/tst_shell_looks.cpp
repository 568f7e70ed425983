// What the real app window draws against the development server, read back from its pixels and
// its geometry: dialogs that fit what they show, rounded panels, the check box and menu edges
// seen on both themes, notices beside the rail and the scroll bars in the theme. Each window
// is reached the way a person reaches it, by clicking through the shell.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QScrollBar>
#include <QStyleOptionButton>
#include <QStyleOptionSlider>
#include <QTest>
#include <QToolButton>

#include <cmath>
#include <map>
#include <optional>

#include "app/auth_view.h"
#include "app/design.h"
#include "app/pages/devices_page.h"
#include "app/tool_panel.h"
#include "app/ui_driver.h"
#include "app/widgets.h"
#include "app/workspace_view.h"
#include "tests/shell/themed_window.h"
#include "tests/support/app_window.h"
#include "tests/support/dev_server_process.h"
#include "tests/support/wait.h"

using zorv::test::AppWindow;
using zorv::test::DevServerProcess;
using zorv::test::waitFor;

namespace {

using Window = zorv::test::ThemedWindow;
using zorv::test::contrast;
using zorv::test::distance;
using zorv::test::hex;
using zorv::test::near;

// Every shown label inside `content` that is cut: shorter than its text needs at its width,
// or reaching past the content's own rectangle.
QStringList cutLabels(QWidget* content) {
    QStringList cut;
    const QRect frame = content->rect();
    for (QLabel* label : content->findChildren<QLabel*>()) {
        if (!label->isVisibleTo(content) || label->text().isEmpty())
            continue;
        const int needs = label->wordWrap() ? label->heightForWidth(label->width())
                                            : label->sizeHint().height();
        const QRect at(label->mapTo(content, QPoint(0, 0)), label->size());
        if (label->height() < needs || label->height() < label->fontMetrics().height() ||
            !frame.contains(at))
            cut << QStringLiteral("\"%1\" is %2 high at %3,%4 (needs %5) in a %6x%7 dialog")
                       .arg(label->text().left(40))
                       .arg(label->height())
                       .arg(at.x())
                       .arg(at.y())
                       .arg(std::max(needs, label->fontMetrics().height()))
                       .arg(frame.width())
                       .arg(frame.height());
    }
    return cut;
}

// The dialog is as tall as what it shows: neither cut nor padded with an empty band.
QString fitFault(QWidget* content) {
    const int needs = content->hasHeightForWidth() ? content->heightForWidth(content->width())
                                                   : content->sizeHint().height();
    if (std::abs(content->height() - needs) > 2)
        return QStringLiteral("the dialog is %1 high for a face that needs %2")
            .arg(content->height())
            .arg(needs);
    return {};
}

// Waits for the dialog's new face to be laid out and fitted: its button reading `shows` is
// placed inside it, nothing is cut and the dialog's height is what the face needs. A dialog
// that is never fitted leaves this at its time-out, and the checks after it fail.
void settled(QWidget* dialog, const QString& shows) {
    waitFor([&] {
        QAbstractButton* button = nullptr;
        for (auto* b : dialog->findChildren<QAbstractButton*>())
            if (b->isVisible() && b->text() == shows)
                button = b;
        return button && button->height() > 0 &&
               dialog->rect().contains(QRect(button->mapTo(dialog, QPoint(0, 0)), button->size())) &&
               cutLabels(dialog).isEmpty() && fitFault(dialog).isEmpty();
    }, 5000);
}

}  // namespace

class TestShellLooks : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        // The program's own font, as it registers it at start.
        QVERIFY(ZorvDesign::registerFonts());
        _server = std::make_unique<DevServerProcess>(zorv::test::testFixture("shell/fixture.json"));
    }
    void init() { _server->reset(); }

    void themes_data();
    void toolPanelKeepsRoundCorners_data() { themes_data(); }
    void toolPanelKeepsRoundCorners();
    void tokenDialogFitsTheToken_data() { themes_data(); }
    void tokenDialogFitsTheToken();
    void inviteDialogFitsTheCode_data() { themes_data(); }
    void inviteDialogFitsTheCode();
    void checkBoxSeen_data() { themes_data(); }
    void checkBoxSeen();
    void accountMenuHasAnEdge_data() { themes_data(); }
    void accountMenuHasAnEdge();
    void noticeBesideTheRail_data() { themes_data(); }
    void noticeBesideTheRail();
    void signInScrollBarInTheTheme_data() { themes_data(); }
    void signInScrollBarInTheTheme();
    void moreButtonShowsOnlyItsDots_data() { themes_data(); }
    void moreButtonShowsOnlyItsDots();
    void deviceDetailsLineUpWithTheirTitles_data() { themes_data(); }
    void deviceDetailsLineUpWithTheirTitles();
    void devicesPageHoldsStillOnceShown_data();
    void devicesPageHoldsStillOnceShown();
    void peopleHeadingFitsItsText_data();
    void peopleHeadingFitsItsText();

private:
    std::unique_ptr<DevServerProcess> _server;
};

void TestShellLooks::themes_data() {
    QTest::addColumn<bool>("dark");
    QTest::addColumn<bool>("arabic");
    QTest::newRow("light") << false << false;
    QTest::newRow("dark") << true << false;
    QTest::newRow("dark, Arabic") << true << true;
}

// Plan and usage: below its last row the panel's rounded corners show the dimmed page around
// them, and its body is the panel's own surface.
void TestShellLooks::toolPanelKeepsRoundCorners() {
    QFETCH(bool, dark);
    QFETCH(bool, arabic);
    Window w(*_server, "acc-owner", dark, arabic);
    QVERIFY(w.ready(true));
    QVERIFY(w.click("Settings", "الإعدادات"));
    QVERIFY(w.click("Plan and usage", "الخطة والاستخدام"));
    QWidget* panel = w.dialogTitled("Plan and usage", "الخطة والاستخدام");
    QVERIFY(panel);
    QVERIFY(waitFor([&] { return zorv::ui::shows(w.root.get(), w.t("Linked device limit", "حد الأجهزة المرتبطة")); }));
    const QImage image = w.shot(QStringLiteral("plan-usage-%1").arg(QTest::currentDataTag()));
    const QRect r(panel->mapTo(w.root.get(), QPoint(0, 0)), panel->size());
    QVERIFY(r.left() > 4 && r.bottom() < image.height() - 4);
    const QRgb outside = image.pixel(r.left() - 3, r.bottom() - 1);
    const QRgb header = image.pixel(r.left() + 8, r.top() + 8);
    for (const QPoint corner : {QPoint(r.left() + 1, r.bottom() - 1), QPoint(r.right() - 1, r.bottom() - 1),
                                QPoint(r.left() + 1, r.top() + 1)}) {
        QVERIFY2(distance(image.pixel(corner), outside) < distance(image.pixel(corner), header),
                 qPrintable(QStringLiteral("corner %1,%2 is %3: nearer the panel's %4 than the dimmed page's %5")
                                .arg(corner.x()).arg(corner.y())
                                .arg(hex(image.pixel(corner)), hex(header), hex(outside))));
    }
    const QPoint body(r.center().x(), r.bottom() - 10);
    QVERIFY2(near(image.pixel(body), header),
             qPrintable(QStringLiteral("the body's foot is %1, the panel %2")
                            .arg(hex(image.pixel(body)), hex(header))));
}

// Access tokens: once the new token shows, the dialog shrinks to it, with no empty band
// above "Save your token", and nothing in it is cut.
void TestShellLooks::tokenDialogFitsTheToken() {
    QFETCH(bool, dark);
    QFETCH(bool, arabic);
    Window w(*_server, "acc-owner", dark, arabic);
    QVERIFY(w.ready(true));
    QVERIFY(w.click("Settings", "الإعدادات"));
    QVERIFY(w.click("Access tokens", "رموز الوصول"));
    QVERIFY(w.dialogTitled("Access tokens", "رموز الوصول"));
    QVERIFY(w.click("Create a token", "إنشاء رمز وصول"));
    QWidget* dialog = w.dialogTitled("Create a token", "إنشاء رمز وصول");
    QVERIFY(dialog);
    QVERIFY(zorv::ui::type(w.root.get(), w.t("What is it for?", "ما الغرض منه؟"), QStringLiteral("nightly report")));
    QVERIFY(w.click("Devices", "الأجهزة"));
    QVERIFY(w.click("Create", "إنشاء"));
    QVERIFY(w.dialogTitled("Save your token", "احفظ رمز الوصول"));
    // The new face shows and lays out over a few turns of the loop; the dialog is fitted
    // again after it.
    settled(dialog, w.t("Copy key", "نسخ المفتاح"));
    w.shot(QStringLiteral("save-token-%1").arg(QTest::currentDataTag()));
    const QString fault = fitFault(dialog);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
    QLabel* title = nullptr;
    for (QLabel* l : dialog->findChildren<QLabel*>())
        if (l->isVisible() && l->text() == w.t("Save your token", "احفظ رمز الوصول"))
            title = l;
    QVERIFY(title);
    const int above = title->mapTo(dialog, QPoint(0, 0)).y();
    QVERIFY2(above <= 40, qPrintable(QStringLiteral("%1 px above the title").arg(above)));
    const QStringList cut = cutLabels(dialog);
    QVERIFY2(cut.isEmpty(), qPrintable(cut.join(QLatin1Char('\n'))));
}

// Team's invitation: the dialog grows to the one-time code's face, the whole warning and the
// code with its descenders inside it.
void TestShellLooks::inviteDialogFitsTheCode() {
    QFETCH(bool, dark);
    QFETCH(bool, arabic);
    Window w(*_server, "acc-owner", dark, arabic);
    QVERIFY(w.ready(true));
    QVERIFY(w.click("Team", "الفريق"));
    QVERIFY(w.click("Invite someone", "دعوة شخص"));
    QWidget* dialog = w.dialogTitled("Invite someone", "دعوة شخص");
    QVERIFY(dialog);
    auto* email = dialog->findChild<QLineEdit*>();
    QVERIFY(email);
    QTest::keyClicks(email, QStringLiteral("pat@zorv.test"));
    QVERIFY(w.click("Create code", "إنشاء رمز"));
    QVERIFY(waitFor([&] { return zorv::ui::shows(w.root.get(), w.t("Copy code", "نسخ الرمز")); }));
    settled(dialog, w.t("Copy code", "نسخ الرمز"));
    w.shot(QStringLiteral("invite-code-%1").arg(QTest::currentDataTag()));
    // "Copy code" is sized to its text and icon and stands at the column's leading edge, as
    // the code above it.
    CopyButton* copy = dialog->findChild<CopyButton*>();
    QVERIFY(copy && copy->isVisible());
    QVERIFY2(copy->width() <= copy->sizeHint().width() + 2,
             qPrintable(QStringLiteral("\"Copy code\" is %1 wide for a face of %2")
                            .arg(copy->width()).arg(copy->sizeHint().width())));
    auto* code = dialog->findChild<CopyableText*>();
    QVERIFY(code);
    const QRect copyAt(copy->mapTo(dialog, QPoint(0, 0)), copy->size());
    const QRect codeAt(code->mapTo(dialog, QPoint(0, 0)), code->size());
    QVERIFY2(arabic ? std::abs(copyAt.right() - codeAt.right()) <= 2 : std::abs(copyAt.left() - codeAt.left()) <= 2,
             qPrintable(QStringLiteral("\"Copy code\" spans x %1 to %2, the code %3 to %4")
                            .arg(copyAt.left()).arg(copyAt.right()).arg(codeAt.left()).arg(codeAt.right())));
    const QString fault = fitFault(dialog);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
    const QStringList cut = cutLabels(dialog);
    QVERIFY2(cut.isEmpty(), qPrintable(cut.join(QLatin1Char('\n'))));
}

// Devices' "Allow connections": the empty box stands out from its card (3:1) all round.
void TestShellLooks::checkBoxSeen() {
    QFETCH(bool, dark);
    QFETCH(bool, arabic);
    Window w(*_server, "acc-owner", dark, arabic);
    QVERIFY(w.ready(true));
    QVERIFY(w.click("Devices", "الأجهزة"));
    QCheckBox* box = nullptr;
    QVERIFY(waitFor([&] {
        box = w.root->findChild<QCheckBox*>(QStringLiteral("allowConnections"));
        return box && box->isVisible();
    }, 15000));
    QVERIFY(!box->isChecked());
    box->clearFocus();
    QApplication::processEvents();
    const QImage image = box->grab().toImage().convertToFormat(QImage::Format_RGB32);
    w.shot(QStringLiteral("devices-%1").arg(QTest::currentDataTag()));
    QStyleOptionButton option;
    option.initFrom(box);
    option.rect = box->rect();
    const QRect indicator = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
    QVERIFY(!indicator.isEmpty() && box->rect().contains(indicator));
    // The card behind the box, past the end of its label.
    const QRgb card = image.pixel(arabic ? 1 : image.width() - 2, image.height() / 2);
    int seen = 0;
    for (int y = indicator.top(); y <= indicator.bottom(); ++y)
        for (int x = indicator.left(); x <= indicator.right(); ++x)
            seen += contrast(image.pixel(x, y), card) >= 3.0 ? 1 : 0;
    // An outline all round gives about twice this.
    const int needed = indicator.width() + indicator.height();
    QVERIFY2(seen >= needed, qPrintable(QStringLiteral("%1 of the box's pixels stand out from %2, %3 needed")
                                            .arg(seen).arg(hex(card)).arg(needed)));
}

// The account menu, over a page of nearly its colour, draws its edge.
void TestShellLooks::accountMenuHasAnEdge() {
    QFETCH(bool, dark);
    QFETCH(bool, arabic);
    Window w(*_server, "acc-owner", dark, arabic);
    QVERIFY(w.ready(true));
    auto* account = w.root->findChild<QAbstractButton*>(QStringLiteral("accountButton"));
    QVERIFY(account);
    QTest::mouseClick(account, Qt::LeftButton);
    QMenu* menu = nullptr;
    QVERIFY(waitFor([&] {
        menu = qobject_cast<QMenu*>(zorv::ui::topmostDialog(w.root.get()));
        return menu && menu->isVisible();
    }));
    QApplication::processEvents();
    const QImage image = menu->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const int mid = image.height() / 2;
    // Inside, between the edge and the items' text.
    const QRgb surface = image.pixel(image.width() / 2, image.height() - 4);
    for (const QPoint edge : {QPoint(0, mid), QPoint(image.width() - 1, mid),
                              QPoint(image.width() / 2, 0), QPoint(image.width() / 2, image.height() - 1)})
        QVERIFY2(contrast(image.pixel(edge), surface) >= 3.0,
                 qPrintable(QStringLiteral("the edge at %1,%2 is %3 on a %4 menu")
                                .arg(edge.x()).arg(edge.y()).arg(hex(image.pixel(edge)), hex(surface))));
    menu->hide();
}

// A wrong support code's notice floats over the page, beside the rail, not across it.
void TestShellLooks::noticeBesideTheRail() {
    QFETCH(bool, dark);
    QFETCH(bool, arabic);
    Window w(*_server, std::nullopt, dark, arabic);
    QVERIFY(w.ready(false));
    auto* code = w.root->findChild<QLineEdit*>(QStringLiteral("supportCode"));
    QVERIFY(code);
    QTest::mouseClick(code, Qt::LeftButton);
    QTest::keyClicks(code, QStringLiteral("987654321"));
    QVERIFY(w.click("Continue", "متابعة"));
    QLabel* notice = nullptr;
    QVERIFY(waitFor([&] {
        for (NoticeHost* host : w.root->findChildren<NoticeHost*>())
            if (const QString text = host->currentText(); !text.isEmpty())
                for (QLabel* l : w.root->findChildren<QLabel*>())
                    if (l->isVisible() && l->text() == text)
                        notice = l;
        return notice != nullptr;
    }, 15000));
    w.shot(QStringLiteral("wrong-code-%1").arg(QTest::currentDataTag()));
    auto* rail = w.root->findChild<QWidget*>(QStringLiteral("workspaceRail"));
    QVERIFY(rail && rail->isVisible());
    const QRect railAt(rail->mapTo(w.root.get(), QPoint(0, 0)), rail->size());
    const QRect noticeAt(notice->mapTo(w.root.get(), QPoint(0, 0)), notice->size());
    QVERIFY2(!railAt.intersects(noticeAt),
             qPrintable(QStringLiteral("the notice at x %1 to %2 lies over the rail at x %3 to %4")
                            .arg(noticeAt.left()).arg(noticeAt.right())
                            .arg(railAt.left()).arg(railAt.right())));
    QVERIFY(noticeAt.bottom() < w.root->height() && noticeAt.bottom() > w.root->height() - 80);
}

// The sign-in form scrolls at 1280x720: its scroll bar is a thumb on a clear track, the
// dialog's surface all round it, no framed groove or arrow buttons.
void TestShellLooks::signInScrollBarInTheTheme() {
    QFETCH(bool, dark);
    QFETCH(bool, arabic);
    Window w(*_server, std::nullopt, dark, arabic);
    QVERIFY(w.ready(false));
    QVERIFY(w.click("Sign in", "تسجيل الدخول"));
    zorv::AuthDialog* dialog = nullptr;
    QVERIFY(waitFor([&] { return (dialog = w.root->findChild<zorv::AuthDialog*>()) != nullptr; }));
    QScrollBar* bar = nullptr;
    QVERIFY(waitFor([&] {
        for (QScrollBar* b : dialog->findChildren<QScrollBar*>())
            if (b->isVisible() && b->orientation() == Qt::Vertical && b->maximum() > 0)
                bar = b;
        return bar != nullptr;
    }));
    bar->setValue(0);
    w.shot(QStringLiteral("sign-in-%1").arg(QTest::currentDataTag()));
    // From the dialog, so that what shows through the track is drawn too.
    const QImage image = dialog->grab(QRect(bar->mapTo(dialog, QPoint(0, 0)), bar->size()))
                             .toImage()
                             .convertToFormat(QImage::Format_RGB32);
    QStyleOptionSlider option;
    option.initFrom(bar);
    option.orientation = Qt::Vertical;
    option.minimum = bar->minimum();
    option.maximum = bar->maximum();
    option.sliderPosition = option.sliderValue = bar->value();
    option.pageStep = bar->pageStep();
    option.singleStep = bar->singleStep();
    option.rect = bar->rect();
    const QRect thumb =
        bar->style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, bar);
    QVERIFY(!thumb.isEmpty());
    // The dialog's surface just beside the bar.
    const QImage beside = dialog->grab(QRect(bar->mapTo(dialog, QPoint(-6, bar->height() - 6)), QSize(2, 2)))
                              .toImage()
                              .convertToFormat(QImage::Format_RGB32);
    const QRgb surface = beside.pixel(0, 0);
    int framed = 0;
    for (int y = thumb.bottom() + 3; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            framed += near(image.pixel(x, y), surface, 24) ? 0 : 1;
    QVERIFY2(framed == 0, qPrintable(QStringLiteral("%1 pixels of the track below the thumb are not the dialog's %2")
                                         .arg(framed).arg(hex(surface))));
}

// Devices' rows: the "more" button draws its dots and nothing else, no drop-down arrow in its
// corner.
void TestShellLooks::moreButtonShowsOnlyItsDots() {
    QFETCH(bool, dark);
    QFETCH(bool, arabic);
    Window w(*_server, "acc-owner", dark, arabic);
    QVERIFY(w.ready(true));
    QVERIFY(w.click("Devices", "الأجهزة"));
    QList<QToolButton*> more;
    QVERIFY(waitFor([&] {
        more.clear();
        for (QToolButton* b : w.root->findChildren<QToolButton*>())
            if (b->isVisible() && b->menu() && b->width() > 0)
                more << b;
        return !more.isEmpty();
    }, 15000));
    w.shot(QStringLiteral("device-rows-%1").arg(QTest::currentDataTag()));
    for (QToolButton* b : more) {
        b->clearFocus();
        QApplication::processEvents();
        const QImage image = b->grab().toImage().convertToFormat(QImage::Format_RGB32);
        // The button's own clear face, at the middle of its side, clear of the round corners.
        const QRgb row = image.pixel(1, image.height() / 2);
        const QRect icon(QPoint((image.width() - b->iconSize().width()) / 2,
                                (image.height() - b->iconSize().height()) / 2),
                         b->iconSize());
        int stray = 0;
        for (int y = icon.bottom() + 2; y < image.height() - 2; ++y)
            for (int x = 2; x < image.width() - 2; ++x)
                stray += near(image.pixel(x, y), row, 24) ? 0 : 1;
        QVERIFY2(stray == 0, qPrintable(QStringLiteral("%1 pixels below the dots of \"%2\" are not its clear face %3")
                                            .arg(stray).arg(b->accessibleName(), hex(row))));
    }
}

// A device's details line of Latin words ("Windows · …") starts where its title starts: on the
// right in Arabic, however its own letters run.
void TestShellLooks::deviceDetailsLineUpWithTheirTitles() {
    QFETCH(bool, dark);
    QFETCH(bool, arabic);
    Window w(*_server, "acc-owner", dark, arabic);
    QVERIFY(w.ready(true));
    QVERIFY(w.click("Devices", "الأجهزة"));
    QList<QLabel*> lines;
    QVERIFY(waitFor([&] {
        lines.clear();
        for (QLabel* l : w.root->findChildren<QLabel*>())
            if (l->isVisible() && l->text().startsWith(QLatin1String("Windows")) &&
                !l->text().contains(QLatin1Char('\n')))
                lines << l;
        return !lines.isEmpty();
    }, 15000));
    w.shot(QStringLiteral("device-details-%1").arg(QTest::currentDataTag()));
    for (QLabel* l : lines) {
        const QImage image = l->grab().toImage().convertToFormat(QImage::Format_RGB32);
        const QRgb ground = image.pixel(0, 0);
        int left = -1, right = -1;
        for (int x = 0; x < image.width(); ++x)
            for (int y = 0; y < image.height(); ++y)
                if (distance(image.pixel(x, y), ground) > 90) {
                    if (left < 0)
                        left = x;
                    right = x;
                }
        QVERIFY2(left >= 0, qPrintable(l->text()));
        const int roomLeft = left, roomRight = image.width() - 1 - right;
        QVERIFY2(arabic ? roomRight <= roomLeft : roomLeft <= roomRight,
                 qPrintable(QStringLiteral("\"%1\": %2 px of room on its left, %3 on its right")
                                .arg(l->text()).arg(roomLeft).arg(roomRight)));
    }
}

// Right after Devices opens, once its rows and the anytime pane show, every later paint shows
// the texts where the first one did: none is laid out for a stale width and moved after.
void TestShellLooks::devicesPageHoldsStillOnceShown_data() {
    themes_data();
}
void TestShellLooks::devicesPageHoldsStillOnceShown() {
    QFETCH(bool, dark);
    QFETCH(bool, arabic);
    Window w(*_server, "acc-owner", dark, arabic);
    QVERIFY(w.ready(true));
    // Each paint of the page, as the texts it shows: where each wrapped one is, and whether
    // all of them were at the height their width needs.
    struct Painted {
        std::map<QString, QRect> texts;
        bool settled = true;
    };
    struct Watch : QObject {
        QWidget* root = nullptr;
        std::vector<Painted> paints;
        bool eventFilter(QObject* o, QEvent* e) override {
            if (e->type() != QEvent::Paint)
                return false;
            auto* page = root->findChild<zorv::DevicesPage*>();
            auto* widget = qobject_cast<QWidget*>(o);
            if (!page || !page->isVisible() || !widget || (widget != page && !page->isAncestorOf(widget)))
                return false;
            auto* add = page->findChild<QWidget*>(QStringLiteral("addPerson"));
            if (!add || !add->isVisible())
                return false;  // still loading: the face it ends with is not there yet
            Painted p;
            for (QLabel* l : page->findChildren<QLabel*>()) {
                if (!l->isVisible() || !l->wordWrap() || l->text().isEmpty())
                    continue;
                p.texts[l->text()] = QRect(l->mapTo(page, QPoint(0, 0)), l->size());
                p.settled = p.settled && std::abs(l->height() - l->heightForWidth(l->width())) <= 1;
            }
            if (paints.empty() || paints.back().texts != p.texts || paints.back().settled != p.settled)
                paints.push_back(std::move(p));
            return false;
        }
    } watch;
    watch.root = w.root.get();
    qApp->installEventFilter(&watch);
    QVERIFY(w.click("Devices", "الأجهزة"));
    const bool settled = waitFor([&] {
        return w.root->findChild<zorv::DevicesPage*>() && !watch.paints.empty() && watch.paints.back().settled;
    }, 15000);
    qApp->removeEventFilter(&watch);
    w.shot(QStringLiteral("devices-opened-%1").arg(QTest::currentDataTag()));
    QVERIFY2(settled, "the page never showed its texts at the height they need");
    const Painted& last = watch.paints.back();
    for (const Painted& earlier : watch.paints)
        for (const auto& [text, at] : earlier.texts) {
            const auto final = last.texts.find(text);
            if (final == last.texts.end())
                continue;
            const QRect& to = final->second;
            // A pixel or two of rounding is no shift a click lands wrong on.
            const bool same = std::abs(at.x() - to.x()) <= 2 && std::abs(at.y() - to.y()) <= 2 &&
                              std::abs(at.width() - to.width()) <= 2 &&
                              std::abs(at.height() - to.height()) <= 2;
            QVERIFY2(same, qPrintable(QStringLiteral("\"%1\" was painted %2x%3 at %4,%5, then %6x%7 at %8,%9")
                                          .arg(text.left(40))
                                          .arg(at.width()).arg(at.height()).arg(at.x()).arg(at.y())
                                          .arg(to.width()).arg(to.height()).arg(to.x()).arg(to.y())));
        }
}

// The anytime pane's "People who can connect" is as tall as its text, beside its button.
void TestShellLooks::peopleHeadingFitsItsText_data() {
    themes_data();
}
void TestShellLooks::peopleHeadingFitsItsText() {
    QFETCH(bool, dark);
    QFETCH(bool, arabic);
    Window w(*_server, "acc-owner", dark, arabic);
    QVERIFY(w.ready(true));
    QVERIFY(w.click("Devices", "الأجهزة"));
    const QString title = w.t("People who can connect", "الأشخاص الذين يمكنهم الاتصال");
    QLabel* heading = nullptr;
    QWidget* add = nullptr;
    QVERIFY(waitFor([&] {
        heading = nullptr;
        for (QLabel* l : w.root->findChildren<QLabel*>())
            if (l->isVisible() && l->text() == title)
                heading = l;
        add = w.root->findChild<QWidget*>(QStringLiteral("addPerson"));
        return heading && add && add->isVisible();
    }, 15000));
    auto* page = w.root->findChild<zorv::DevicesPage*>();
    QVERIFY(page);
    const int needs = heading->heightForWidth(heading->width());
    QVERIFY2(std::abs(heading->height() - needs) <= 1,
             qPrintable(QStringLiteral("the heading is %1 high for a text that needs %2")
                            .arg(heading->height()).arg(needs)));
    // On the button's line: their middles meet.
    const int headingMiddle = heading->mapTo(page, QPoint(0, heading->height() / 2)).y();
    const int buttonMiddle = add->mapTo(page, QPoint(0, add->height() / 2)).y();
    QVERIFY2(std::abs(headingMiddle - buttonMiddle) <= 2,
             qPrintable(QStringLiteral("the heading's middle is at %1, its button's at %2")
                            .arg(headingMiddle).arg(buttonMiddle)));
}

QTEST_MAIN(TestShellLooks)

#include "tst_shell_looks.moc"
