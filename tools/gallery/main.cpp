// zorv-gallery: shows the shared views in one theme, language and window size, and saves a
// screenshot of the window.
//   zorv-gallery [--theme light|dark|hc-light|hc-dark] [--arabic] [--size WxH]
//                [--component NAME|all] [--out FILE.png] [--list]
//                [--text TEXT] [--edge N]   (the support-qr component)

#include "app/design.h"
#include "app/l10n/text_pair.h"
#include "app/qr_connect.h"
#include "app/tool_panel.h"
#include "app/widgets.h"
#include "tools/gallery/session_entries.h"

#include <QApplication>
#include <QBoxLayout>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <map>

namespace {

// Builds sample views from a table of named builder functions and shows them in one window. main
// checks the options, sets the language, applies the theme and only then builds widgets, because
// the builders read the current language, colours and text styles as they run. A view is either
// placed in the scrolling page or, for the names in overlays, opened over the window once it is
// shown. Without --out the window stays open; with it, a timer saves a picture and ends the
// program.
bool ar = false;
// --text and --edge of the support-qr component.
QString qrText = QStringLiteral("https://zorv.test/?help=482913557");
// main overwrites this from --edge before a view is built, so the option's own default is the one
// that counts.
int qrEdge = 188;


// Reads ar on each call, so a text follows the language set at the time its view is built, and
// views already built keep theirs.
QString t(const char* english, const char* arabic) {
    return zorv::tr(ar, english, arabic);
}

// The kind is stored as a dynamic property; the gallery uses "outlined", "text" and "destructive".
// A null kind leaves the property unset, which gives the default button. The button has no parent
// until a layout or view takes it.
QPushButton* button(const QString& text, const char* kind = nullptr) {
    auto* b = new QPushButton(text);
    if (kind) {
        b->setProperty("zorvButton", QString::fromLatin1(kind));
    }
    return b;
}

// Lays the items side by side at their own widths. Adding them to the layout makes the new widget
// their parent, so the caller has only the returned widget to place.
QWidget* row(const QList<QWidget*>& items) {
    auto* w = new QWidget;
    auto* l = new QHBoxLayout(w);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(8);
    for (QWidget* item : items) {
        l->addWidget(item);
    }
    // The stretch takes the spare width, which keeps the items together at the leading edge: left
    // in English, right in Arabic.
    l->addStretch(1);
    return w;
}

// The upright counterpart of row. It has no stretch at the end, and its margins are zero so that
// the container around it decides the outer space.
QWidget* column(const QList<QWidget*>& items) {
    auto* w = new QWidget;
    auto* l = new QVBoxLayout(w);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(12);
    for (QWidget* item : items) {
        l->addWidget(item);
    }
    return w;
}

// One pill for each of four tones, and a last one that names no tone and so shows the default.
QWidget* pills() {
    return row({new StatusPill(t("Online", "متصل"), false, ZorvTone::success),
                new StatusPill(t("Pending", "قيد الانتظار"), false, ZorvTone::warning),
                new StatusPill(t("Blocked", "محظور"), false, ZorvTone::danger),
                new StatusPill(t("Updating", "جارٍ التحديث"), false, ZorvTone::info),
                new StatusPill(t("Offline", "غير متصل"))});
}

// Builds the sample row shared by listRow and rowGroup, so a change here shows in the single row,
// the group and the pages behind overlays.
ListRow* deviceRow(const QString& title, const QString& subtitle, ZorvTone tone,
                   const QString& status) {
    auto* r = new ListRow(title);
    r->setSubtitle(subtitle);
    // The colour is passed as a function that looks up the current scheme when called, not as a
    // fixed value.
    r->setLeading(
        new IconView(ZorvIcon::inbox, 24, [] { return ZorvDesign::current().scheme.primary; }));
    r->setStatus(new StatusPill(status, false, tone));
    r->setTrailing(button(t("Connect", "اتصال"), "outlined"));
    // An empty handler: the row has a tap action, but tapping it changes nothing.
    r->setOnTap([] {});
    return r;
}

// Also used by openOverlay and as filler behind overlays, so it must return a new widget on each
// call; a widget can have only one parent.
QWidget* listRow() {
    return deviceRow(t("Office laptop", "حاسوب المكتب المحمول"),
                     t("Windows 11 · seen 5 minutes ago", "ويندوز 11 · آخر ظهور قبل 5 دقائق"),
                     ZorvTone::success, t("Online", "متصل"));
}

QWidget* rowGroup() {
    return new RowGroup(
        {deviceRow(t("Office laptop", "حاسوب المكتب المحمول"), t("Windows 11", "ويندوز 11"),
                   ZorvTone::success, t("Online", "متصل")),
         deviceRow(t("Reception desk", "مكتب الاستقبال"), t("Windows 10", "ويندوز 10"),
                   ZorvTone::warning, t("Needs update", "يحتاج إلى تحديث")),
         deviceRow(t("Warehouse PC", "حاسوب المستودع"), t("Windows 11", "ويندوز 11"),
                   ZorvTone::neutral, t("Offline", "غير متصل"))});
}

// Covers the tones side by side. The failed-connection notice passes std::nullopt instead of a
// tone and carries a button, while the recording notice leaves every optional argument out.
QWidget* notices() {
    return column(
        {new InlineNotice(
             t("The device was added to your workspace.", "أُضيف الجهاز إلى مساحة عملك."), false,
             ZorvTone::success),
         new InlineNotice(t("The connection is slow.", "الاتصال بطيء."), false, ZorvTone::warning),
         new InlineNotice(t("The server could not be reached.", "تعذّر الوصول إلى الخادم."), true,
                          std::nullopt, button(t("Try again", "أعد المحاولة"), "text")),
         new InlineNotice(
             t("Sessions are recorded in this workspace.", "تُسجَّل الجلسات في مساحة العمل هذه.")),
         new InlineNotice(t("No changes yet.", "لا تغييرات بعد."), false, ZorvTone::neutral)});
}

// Shows a long code, a short one in the small form, and an identifier to copy. The displays get
// the output of formatCode, but the copy button gets the plain digits.
QWidget* codes() {
    auto* code =
        new CodeDisplay(t("Security code", "رمز الأمان"), formatCode(QStringLiteral("482913557")));
    auto* small =
        new CodeDisplay(t("Session code", "رمز الجلسة"), formatCode(QStringLiteral("7301")), true);
    // Left to right is set explicitly so that the identifier keeps its order on an Arabic page.
    auto* text =
        new CopyableText(QStringLiteral("zorv-7f3a-19c2"), ZorvDesign::current().text.bodyLarge,
                         Qt::AlignLeading, Qt::LeftToRight, t("Device ID", "معرّف الجهاز"));
    return column(
        {code, small, text,
         row({new CopyButton(QStringLiteral("482913557"), t("Copy code", "انسخ الرمز"))})});
}

QWidget* brands() {
    auto* rail = new QWidget;
    // A plain child QWidget does not paint its palette's window colour unless this is set; without
    // it the rail colour would not appear behind the brand.
    rail->setAutoFillBackground(true);
    QPalette p = rail->palette();
    // The palette is a copy, so it has to be set back on the widget. The colour is read once here,
    // which is why the theme must be applied before this runs.
    p.setColor(QPalette::Window, ZorvColors::of().railBackground);
    rail->setPalette(p);
    auto* l = new QHBoxLayout(rail);
    l->addWidget(new Brand(false, true));
    return column({new Brand, new Brand(true), rail});
}

QWidget* field() {
    auto* edit = new QLineEdit;
    edit->setPlaceholderText(t("Device name", "اسم الجهاز"));
    return edit;
}

using Maker = std::function<QWidget*()>;

// Maps each name accepted by --component to a function that builds the view. The table is made
// once, on first use, but each call of an entry makes a new widget without a parent, which the
// caller must place. As a std::map it is sorted by name, so --list and the full page follow that
// order, not the order written here; the lower-case "support-qr" comes after the capitalised names
// of this list.
const std::map<QString, Maker>& makers() {
    static const std::map<QString, Maker> m = [] {
    std::map<QString, Maker> all = {
        {QStringLiteral("StatusPill"), pills},
        {QStringLiteral("ListRow"), listRow},
        {QStringLiteral("RowGroup"), rowGroup},
        {QStringLiteral("InlineNotice"), notices},
        {QStringLiteral("EmptyState"),
         [] {
             return new EmptyState(
                 ZorvIcon::inbox, t("No devices yet", "لا أجهزة بعد"),
                 t("Add this computer to see it here.", "أضف هذا الحاسوب ليظهر هنا."),
                 button(t("Add device", "أضف جهازًا")), true);
         }},
        {QStringLiteral("LoadingState"), [] { return new LoadingState(true); }},
        {QStringLiteral("ErrorState"),
         [] {
             return new ErrorState(
                 t("The server could not be reached.", "تعذّر الوصول إلى الخادم."), {}, [] {}, true);
         }},
        {QStringLiteral("CopyButton"),
         [] {
             return row(
                 {new CopyButton(QStringLiteral("482913557"), t("Copy code", "انسخ الرمز"))});
         }},
        {QStringLiteral("CopyableText"),
         [] {
             return new CopyableText(QStringLiteral("zorv-7f3a-19c2"),
                                     ZorvDesign::current().text.bodyLarge, Qt::AlignLeading,
                                     Qt::LeftToRight, t("Device ID", "معرّف الجهاز"));
         }},
        {QStringLiteral("CodeDisplay"), codes},
        {QStringLiteral("LanguageButton"), [] { return row({new LanguageButton(ar, [] {})}); }},
        {QStringLiteral("Brand"), brands},
        {QStringLiteral("Pane"),
         [] {
             auto* label = plainLabel(t("A card holds related settings together.",
                                        "تجمع البطاقة الإعدادات المترابطة معًا."));
             label->setWordWrap(true);
             return new Pane(column(
                 {label, field(),
                  row({button(t("Save", "حفظ")), button(t("Cancel", "إلغاء"), "outlined")})}));
         }},
        {QStringLiteral("BrenikSignature"),
         [] {
             auto* rail = new QWidget;
             rail->setAutoFillBackground(true);
             QPalette p = rail->palette();
             p.setColor(QPalette::Window, ZorvColors::of().railBackground);
             rail->setPalette(p);
             auto* l = new QHBoxLayout(rail);
             l->addWidget(new BrenikSignature);
             return rail;
         }},
        {QStringLiteral("TypedText"),
         [] {
             // One English and one Arabic sample whatever the page language, so text running
             // against the page direction is visible too.
             return column({new TypedText(QStringLiteral("Fixed the printer driver")),
                            new TypedText(QString::fromUtf8("أُصلح برنامج تشغيل الطابعة"))});
         }},
        {QStringLiteral("LtrText"),
         [] { return new LtrText(QStringLiteral("https://zorv.test/downloads")); }},
        {QStringLiteral("PageHeading"),
         [] {
             return new PageHeading(t("Devices", "الأجهزة"),
                                    t("Connect, wake or manage linked devices.",
                                      "اتصل بالأجهزة المرتبطة أو أيقظها أو أدِرها."),
                                    button(t("Add device", "أضف جهازًا")));
         }},
        {QStringLiteral("SectionHeading"),
         [] {
             return new SectionHeading(t("Recent connections", "الاتصالات الأخيرة"),
                                       t("Reconnect to a device you used.",
                                         "أعد الاتصال بجهاز استخدمته."),
                                       button(t("See all", "عرض الكل"), "text"));
         }},
        {QStringLiteral("IconTile"),
         [] {
             return row({new IconTile(ZorvIcon::devices), new IconTile(ZorvIcon::supportAgent),
                         new IconTile(ZorvIcon::vpnLock), new IconTile(ZorvIcon::download)});
         }},
        {QStringLiteral("Avatar"),
         [] {
             // Covers a Latin name, an Arabic name, an empty name and a larger size.
             return row({new Avatar(QStringLiteral("owner"), 18),
                         new Avatar(QString::fromUtf8("سارة"), 18), new Avatar({}, 18),
                         new Avatar(QStringLiteral("Lena"), 28)});
         }},
        {QStringLiteral("RowAction"),
         [] {
             return row({new RowAction(t("End session", "إنهاء الجلسة"),
                                       button(t("End", "إنهاء"), "outlined"))});
         }},
        {QStringLiteral("support-qr"),
         [] {
             // qrText and qrEdge are read when the entry is called, so the values main takes from
             // the options are the ones drawn.
             return row({new zorv::SupportQrCode(qrText, t("QR code to connect", "رمز QR للاتصال"),
                                                 qrEdge)});
         }},
        {QStringLiteral("Buttons"),
         [] {
             return row(
                 {button(t("Connect", "اتصال")), button(t("Details", "التفاصيل"), "outlined"),
                  button(t("Skip", "تخطَّ"), "text"), button(t("Remove", "إزالة"), "destructive")});
         }},
    };
    // merge does not replace: if a session view had a name already in the list above, the entry
    // above would stay.
    all.merge(zorv::gallery::sessionMakers(ar));
    return all;
    }();
    return m;
}

// Views opened over the window rather than placed in the page.
const QStringList overlays = {QStringLiteral("ToolPanel"), QStringLiteral("Confirm"),
                              QStringLiteral("ConfirmDestructive"), QStringLiteral("Notice")};

// Opens one of the names in overlays over the window; for another name it does nothing. main calls
// it after the window is shown, with page content already in place behind it. A new overlay needs
// both its name in the list and a branch here.
void openOverlay(const QString& name, QWidget* window) {
    if (name == QLatin1String("ToolPanel")) {
        auto* body =
            new PageBody({new InlineNotice(t("Files are sent over the session's encrypted channel.",
                                             "تُرسَل الملفات عبر قناة الجلسة المشفّرة.")),
                          listRow()},
                         720);
        auto* panel = new ToolPanel(
            t("Send files", "إرسال الملفات"), body,
            {button(t("Cancel", "إلغاء"), "text"), button(t("Send", "إرسال"))}, 720, 560);
        ToolPanel::open(window, panel);
    } else if (name.startsWith(QLatin1String("Confirm"))) {
        const bool destructive = name == QLatin1String("ConfirmDestructive");
        // The task runs on; the gallery only looks at the open dialog.
        (void)confirmAction(
            window,
            t("This device will be removed from the workspace. You can add it again later.",
              "سيُزال هذا الجهاز من مساحة العمل. يمكنك إضافته مرة أخرى لاحقًا."),
            destructive ? t("Remove", "إزالة") : t("Continue", "متابعة"),
            destructive ? t("Remove device?", "إزالة الجهاز؟") : t("Continue?", "متابعة؟"),
            destructive);
    } else if (name == QLatin1String("Notice")) {
        showNotice(window, t("Export saved.", "حُفظ التصدير."));
    }
}

}  // namespace

// Exits with 2 for a bad theme, size or component and 1 when the picture cannot be written. The
// checks come before any view is built.
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    QCommandLineOption themeOpt(QStringLiteral("theme"),
                                QStringLiteral("light, dark, hc-light or hc-dark"),
                                QStringLiteral("theme"), QStringLiteral("light"));
    QCommandLineOption arabicOpt(QStringLiteral("arabic"), QStringLiteral("Arabic, right to left"));
    QCommandLineOption sizeOpt(QStringLiteral("size"), QStringLiteral("window size WxH"),
                               QStringLiteral("size"), QStringLiteral("900x700"));
    QCommandLineOption componentOpt(QStringLiteral("component"),
                                    QStringLiteral("view to show, or all"), QStringLiteral("name"),
                                    QStringLiteral("all"));
    QCommandLineOption outOpt(QStringLiteral("out"), QStringLiteral("PNG file to write"),
                              QStringLiteral("file"));
    QCommandLineOption listOpt(QStringLiteral("list"), QStringLiteral("list the view names"));
    QCommandLineOption textOpt(QStringLiteral("text"), QStringLiteral("support-qr: the text"),
                               QStringLiteral("text"));
    QCommandLineOption edgeOpt(QStringLiteral("edge"), QStringLiteral("support-qr: the edge"),
                               QStringLiteral("pixels"), QStringLiteral("188"));
    parser.addOptions({themeOpt, arabicOpt, sizeOpt, componentOpt, outOpt, listOpt, textOpt,
                       edgeOpt});
    parser.process(app);

    // Answered before the other options are checked, so a wrong --theme does not stop the listing.
    // Both the page views and the overlays are printed, since --component accepts either.
    if (parser.isSet(listOpt)) {
        for (const auto& [name, maker] : makers()) {
            std::printf("%s\n", qPrintable(name));
        }
        for (const QString& name : overlays) {
            std::printf("%s\n", qPrintable(name));
        }
        return 0;
    }

    if (parser.isSet(textOpt))
        qrText = parser.value(textOpt);
    // toInt gives 0 for text that is not a number, so "--edge abc" becomes 21 instead of an error;
    // 5000 becomes 2000, and the default of 188 passes unchanged.
    qrEdge = std::clamp(parser.value(edgeOpt).toInt(), 21, 2000);
    const QString themeName = parser.value(themeOpt);
    // Each name stands for a brightness and whether high contrast is on. The check below makes the
    // later themes.at call certain to find its entry.
    static const std::map<QString, std::pair<Brightness, bool>> themes = {
        {QStringLiteral("light"), {Brightness::light, false}},
        {QStringLiteral("dark"), {Brightness::dark, false}},
        {QStringLiteral("hc-light"), {Brightness::light, true}},
        {QStringLiteral("hc-dark"), {Brightness::dark, true}}};
    if (!themes.count(themeName)) {
        std::fprintf(stderr, "zorv-gallery: unknown theme %s\n", qPrintable(themeName));
        return 2;
    }
    const QStringList wh = parser.value(sizeOpt).split(QLatin1Char('x'));
    bool okW = false, okH = false;
    // "900x700" splits into two parts and both flags turn true. "900" gives one part, so neither
    // number is read and both flags stay false; "900x" fails on its empty second part. The
    // separator is a lower-case x only.
    const int width = wh.size() == 2 ? wh[0].toInt(&okW) : 0;
    const int height = wh.size() == 2 ? wh[1].toInt(&okH) : 0;
    if (!okW || !okH || width < 100 || height < 100 || width > 8000 || height > 8000) {
        std::fprintf(stderr, "zorv-gallery: --size wants WxH, each 100 to 8000\n");
        return 2;
    }
    const QString component = parser.value(componentOpt);
    // "all" is not an entry in either table, so it is let through by name.
    if (component != QLatin1String("all") && !makers().count(component) &&
        !overlays.contains(component)) {
        std::fprintf(stderr, "zorv-gallery: unknown component %s (see --list)\n",
                     qPrintable(component));
        return 2;
    }

    ar = parser.isSet(arabicOpt);
    // Only a warning: the program goes on with whatever font Qt finds, and the exit status does
    // not show it.
    if (!ZorvDesign::registerFonts()) {
        std::fprintf(stderr, "zorv-gallery: the Arabic font was not found beside the program\n");
    }
    const auto [brightness, highContrast] = themes.at(themeName);
    // Must come before the first widget is made, since builders copy colours and text styles from
    // the current design as they run.
    ZorvDesign::apply(&app, ZorvDesign::theme(brightness, highContrast));
    // Set on the application so that widgets made later inherit it; this is what mirrors the rows
    // in Arabic.
    app.setLayoutDirection(ar ? Qt::RightToLeft : Qt::LeftToRight);

    // Declared after app, so it is destroyed first, together with the child widgets it owns.
    QWidget window;
    window.setWindowTitle(QStringLiteral("zorv-gallery"));
    window.setAutoFillBackground(true);
    window.resize(width, height);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* page = new PageBody({}, 960);
    layout->addWidget(page);
    // Kept in no variable because it is tied to the window passed in. It is made before
    // openOverlay, which may show a notice on the same window.
    new NoticeHost(&window);
    // Puts every view of the table under its name in one page. Overlays are left out, as they
    // would cover the page and each other; they have to be asked for by name.
    if (component == QLatin1String("all")) {
        for (const auto& [name, maker] : makers()) {
            auto* heading = plainLabel(name);
            setTextStyle(heading, ZorvDesign::current().text.titleSmall);
            setLabelRole(heading, QStringLiteral("muted"));
            page->addChild(heading);
            page->addChild(maker());
        }
    } else if (makers().count(component)) {
        page->addChild(makers().at(component)());
    } else {
        // Reached only for overlay names, because the check above refused unknown ones. The row
        // and pills give the overlay something to lie over.
        page->addChild(listRow());
        page->addChild(pills());
    }
    window.show();
    // Done after show, so the overlay opens over a visible window that has its size.
    if (overlays.contains(component)) {
        openOverlay(component, &window);
    }

    const QString out = parser.value(outOpt);
    // Without a file the gallery is interactive and runs until its window is closed.
    if (out.isEmpty()) {
        return app.exec();
    }
    // Let layouts, polish and the first paints settle before the shot.
    QTimer::singleShot(400, &app, [&] {
        // Takes the window with its child widgets, at the screen's pixel ratio: at a ratio of 2, a
        // 900x700 window gives an 1800x1400 picture.
        const QPixmap shot = window.grab();
        const bool saved = shot.save(out, "PNG");
        if (!saved) {
            std::fprintf(stderr, "zorv-gallery: could not write %s\n", qPrintable(out));
        }
        // Ends the event loop with the status that main returns, so a script can tell from it
        // whether the file was written.
        app.exit(saved ? 0 : 1);
    });
    return app.exec();
}
