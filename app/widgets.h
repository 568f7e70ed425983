#pragma once
// The shared views every page, dialog and panel is built from. Each view keeps its child
// widgets and updates them in place through its setters, so focus, selection and scroll
// survive a change. Text handed to these views is shown as plain text, never as markup.

#include "app/design.h"

#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>

#include <functional>
#include <string_view>
#include <optional>

class QHBoxLayout;
class QVBoxLayout;
class QBoxLayout;

// The window is narrower than 600 logical pixels.
bool isCompact(const QWidget* context);
bool isCompact(QSize window);

// Runs the layout passes the last changes asked for, now: Qt lays nested layouts out one
// level per turn of the event loop, and a page painted between those turns shows its texts
// wrapped for a stale width and then moves by itself.
void layOutNow();
// Compact, or the window is lower than 480 logical pixels: tool panels fill the window.
bool fillsScreen(const QWidget* context);
bool fillsScreen(QSize window);
// The context is laid out right to left; views without a workspace pick texts by it.
bool isArabic(const QWidget* context);

// The text without spaces, in groups of three from the start joined by single spaces.
QString formatCode(const QString& text);

// The icons the shared views draw, in any colour.
enum class ZorvIcon {
    copy,
    check,
    errorOutline,
    warning,
    checkCircle,
    infoOutline,
    cloudOff,
    refresh,
    close,
    inbox,
    // Navigation, tools and the shell's bars.
    home,
    devices,
    history,
    people,
    sliders,
    search,
    chevronForward,
    arrowDropDown,
    pin,
    supportAgent,
    workspaces,
    receipt,
    robot,
    key,
    vpnLock,
    monitorHeart,
    power,
    download,
    verifiedUser,
    lightMode,
    darkMode,
    eye,
    eyeOff,
    openInNew,
    // Device platforms.
    phone,
    globe,
    laptop,
    desktop
};
// A device's mark by its "platform": a phone for "android" and "ios", a globe for "web", a
// laptop for "macos", a desktop computer for any other.
ZorvIcon platformIcon(std::string_view platform);
void paintZorvIcon(QPainter& painter, ZorvIcon icon, const QRectF& box, const QColor& color);
QIcon zorvIcon(ZorvIcon icon, const QColor& color, int size = 20);

// Applies a text style of the theme's scale to a widget's font.
void setTextStyle(QWidget* widget, const TextStyle& style);
// Tells assistive technology about a text that has just appeared, as a live region would (Qt
// Widgets has none): the widget's accessible name becomes the text, then it is announced.
void announceText(QWidget* widget, const QString& text);
// A live region over a widget refreshed in place: `text` is announced when it appears while
// `shown`, or changes, and never again at a mere refresh; hiding it forgets what was said.
void announceLive(QWidget* widget, const QString& text, bool shown);

// Runs `changed` whenever the system's text scale may have changed: the application font or the
// platform's theme changed, seen once for the whole app; nothing runs once the widget is gone.
void onTextScaleChange(QWidget* widget, std::function<void()> changed);

// Style-sheet rules for thin scroll bars (6 pixels, a rounded handle in `handle`, no arrows),
// for the scroll areas under a widget.
QString thinScrollBars(const QColor& handle);

// `text` wrapped at word boundaries into at most `maxLines` lines of `width` pixels in `font`,
// the last line cut with an ellipsis when the text goes on; the lines joined by "\n".
QString wrappedLines(const QFont& font, const QString& text, int width, int maxLines);
// A text for a button that shows it as it is: "&" is not taken as a mnemonic.
QString literalMnemonic(QString text);

// A label that shows its text literally (Qt labels take markup by default).
QLabel* plainLabel(const QString& text = {}, QWidget* parent = nullptr);
// Aligns the label at the start of the interface around it, whatever direction its content
// gives its lines (a Latin name in Arabic sits on the right), and keeps it so.
void alignWithInterface(QLabel* label);
// Tells assistive technology that `label` heads what follows, in the screen's language.
void markHeading(QLabel* label, bool arabic);
// Colours a label by a role of the style sheet: "muted", or a tone's foreground.
void setLabelRole(QLabel* label, const QString& role);
void setLabelTone(QLabel* label, ZorvTone tone);

// An icon painted in a colour taken from the theme in force at paint time.
class IconView : public QWidget {
    Q_OBJECT
public:
    IconView(ZorvIcon icon, int size, std::function<QColor()> color, QWidget* parent = nullptr);
    void setIcon(ZorvIcon icon);
    ZorvIcon icon() const { return _icon; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    ZorvIcon _icon;
    std::function<QColor()> _color;
};

// A one-pixel line in the theme's line colour.
class Divider : public QWidget {
    Q_OBJECT
public:
    explicit Divider(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;
};

// A card with the inner spacing around its child.
class Pane : public QFrame {
    Q_OBJECT
public:
    explicit Pane(QWidget* child = nullptr, int padding = 20, QWidget* parent = nullptr);
    void setChild(QWidget* child);
    QWidget* child() const { return _child; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QVBoxLayout* _layout;
    QPointer<QWidget> _child;
};

// A vertically scrolling column, centred and at most maxWidth wide, with an outer margin
// of 16 on compact windows and 32 elsewhere. With onRefresh, pulling past the top (the
// wheel or a drag while at the top) asks for a refresh.
class PageBody : public QScrollArea {
    Q_OBJECT
public:
    explicit PageBody(const QList<QWidget*>& children = {}, int maxWidth = 960,
                      std::function<void()> onRefresh = {}, QWidget* parent = nullptr);
    void addChild(QWidget* child);
    QWidget* column() const { return _column; }
    int maxWidth() const { return _maxWidth; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    void updateMargins();
    QWidget* _content;
    QWidget* _column;
    QVBoxLayout* _columnLayout;
    int _maxWidth;
    std::function<void()> _onRefresh;
    int _pull = 0;
};

// A row of a list: leading view, a text column (title, subtitle, details), a status view
// and a trailing view. Below narrowWidth the status (and, unless keepTrailing, the trailing
// view) moves to a second line.
class ListRow : public QWidget {
    Q_OBJECT
public:
    explicit ListRow(const QString& title = {}, QWidget* parent = nullptr);

    void setLeading(QWidget* view);
    void setTitle(const QString& title);
    void setSubtitle(const QString& text);
    void setSubtitleView(QWidget* view);
    void setDetails(QWidget* view);
    void setStatus(QWidget* view);
    void setTrailing(QWidget* view);
    void setNarrowWidth(int width);
    void setKeepTrailing(bool keep);
    void setOnTap(std::function<void()> onTap);

    QLabel* titleLabel() const { return _title; }
    QLabel* subtitleLabel() const { return _subtitle; }
    QWidget* leading() const { return _leading; }
    QWidget* status() const { return _status; }
    QWidget* trailing() const { return _trailing; }
    bool isNarrow() const { return _narrow; }
    bool isTappable() const { return bool(_onTap); }
    // The status or trailing view sits on the second line.
    bool onSecondLine(const QWidget* view) const;

    // Set by RowGroup so the hover tint follows the card's rounded corners.
    void setGroupEdges(bool first, bool last);

Q_SIGNALS:
    void tapped();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void replace(QPointer<QWidget>& slot, QWidget* view, QBoxLayout* home);
    void arrange();
    bool narrowAt(int width) const { return width < _narrowWidth; }

    QVBoxLayout* _outer;
    QHBoxLayout* _first;
    QHBoxLayout* _leadingBox;
    QHBoxLayout* _second;
    QVBoxLayout* _text;
    QLabel* _title;
    QLabel* _subtitle;
    QPointer<QWidget> _leading, _subtitleView, _details, _status, _trailing;
    int _narrowWidth = 560;
    bool _keepTrailing = false;
    bool _narrow = false;
    bool _hover = false;
    bool _detailsSpaced = false;
    bool _firstInGroup = false, _lastInGroup = false;
    std::function<void()> _onTap;
};

// Rows in one card with rounded corners and a one-pixel divider between rows.
class RowGroup : public QFrame {
    Q_OBJECT
public:
    explicit RowGroup(const QList<QWidget*>& rows = {}, QWidget* parent = nullptr);
    // Shows `rows`; a row shown before and not handed in again is deleted later.
    void setRows(const QList<QWidget*>& rows);
    QList<QWidget*> rows() const;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QVBoxLayout* _layout;
    QList<QPointer<QWidget>> _rows;
};

// A rounded pill: a dot and a label in a tone's colours.
class StatusPill : public QWidget {
    Q_OBJECT
public:
    explicit StatusPill(const QString& label = {}, bool positive = false,
                        std::optional<ZorvTone> tone = {}, QWidget* parent = nullptr);
    void setLabel(const QString& label);
    void setPositive(bool positive);
    void setTone(std::optional<ZorvTone> tone);
    ZorvTone effectiveTone() const;
    QLabel* label() const { return _label; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void refresh();
    QLabel* _label;
    bool _positive;
    std::optional<ZorvTone> _tone;
};

// A bordered box in a tone's colours with an icon, a message and an optional action.
class InlineNotice : public QWidget {
    Q_OBJECT
public:
    explicit InlineNotice(const QString& message = {}, bool error = false,
                          std::optional<ZorvTone> tone = {}, QWidget* action = nullptr,
                          QWidget* parent = nullptr);
    void setMessage(const QString& message);
    void setError(bool error);
    void setTone(std::optional<ZorvTone> tone);
    void setAction(QWidget* action);
    ZorvTone effectiveTone() const;
    QLabel* messageLabel() const { return _message; }
    IconView* iconView() const { return _icon; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void refresh(bool announce);
    IconView* _icon;
    QLabel* _message;
    QVBoxLayout* _column;
    QPointer<QWidget> _action;
    bool _error;
    std::optional<ZorvTone> _tone;
};

// The layout shared by the empty, loading and error states: a mark, a title, an optional
// message and an optional button, centred in a column at most 440 wide (inside a Pane when
// inPane).
class StateView : public QWidget {
    Q_OBJECT
public:
    void setTitle(const QString& title);
    void setMessage(const QString& message);
    QLabel* titleLabel() const { return _title; }
    QLabel* messageLabel() const { return _message; }
    bool inPane() const { return _pane != nullptr; }

protected:
    StateView(ZorvTone tone, bool inPane, QWidget* parent);
    void setMarkIcon(ZorvIcon icon);
    void setMarkWidget(QWidget* widget);
    void setButton(QWidget* button);
    void announce();

    ZorvTone _tone;
    QWidget* _mark;
    QVBoxLayout* _markLayout;
    IconView* _markIcon = nullptr;
    QLabel* _title;
    QLabel* _message;
    QVBoxLayout* _column;
    QPointer<QWidget> _button;
    Pane* _pane = nullptr;
};

class EmptyState : public StateView {
    Q_OBJECT
public:
    EmptyState(ZorvIcon icon, const QString& title, const QString& message = {},
               QWidget* action = nullptr, bool inPane = false, QWidget* parent = nullptr);
    void setIcon(ZorvIcon icon);
    void setAction(QWidget* action) { setButton(action); }
};

// A spinning arc in the primary colour, or in one colour of its own (over dark cards).
class Spinner : public QWidget {
    Q_OBJECT
public:
    explicit Spinner(int size = 26, QWidget* parent = nullptr);
    void setColor(const QColor& color);

protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

private:
    QTimer _timer;
    int _angle = 0;
    QColor _color;  // invalid: the theme's primary colours
};

class LoadingState : public StateView {
    Q_OBJECT
public:
    explicit LoadingState(bool inPane = false, QWidget* parent = nullptr);

protected:
    void changeEvent(QEvent* event) override;
};

class ErrorState : public StateView {
    Q_OBJECT
public:
    explicit ErrorState(const QString& message, const QString& title = {},
                        std::function<void()> onRetry = {}, bool inPane = false,
                        QWidget* parent = nullptr);
    // An empty title shows the default "Couldn't load this".
    void setErrorTitle(const QString& title);
    QPushButton* retryButton() const { return _retry; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void retranslate();
    QPushButton* _retry;
    QString _givenTitle;
    std::function<void()> _onRetry;
};

// A button that copies a text to the clipboard and says for 3 s whether that worked.
class CopyButton : public QPushButton {
    Q_OBJECT
public:
    enum class Shown { label, copied, failed };

    CopyButton(const QString& textToCopy, const QString& label, QWidget* parent = nullptr);
    void setTextToCopy(const QString& text) { _textToCopy = text; }
    void setLabel(const QString& label);
    Shown shown() const { return _shown; }

    // Replaces the system clipboard; answers whether the text was taken.
    void setClipboardWriterForTests(std::function<bool(const QString&)> writer);
    static constexpr int resultMs = 3000;

protected:
    void changeEvent(QEvent* event) override;

private:
    void copy();
    void showResult(Shown shown);
    QString _textToCopy;
    QString _label;
    Shown _shown = Shown::label;
    QTimer _back;
    std::function<bool(const QString&)> _writer;
};

// Selectable text read out by its spoken label.
class CopyableText : public QLabel {
    Q_OBJECT
public:
    CopyableText(const QString& text, const TextStyle& style,
                 Qt::Alignment alignment = Qt::AlignLeading,
                 std::optional<Qt::LayoutDirection> direction = {}, const QString& spokenLabel = {},
                 QWidget* parent = nullptr);
    void setSpokenLabel(const QString& label);
};

// A label over a large, centred, left-to-right code that shrinks to fit the width.
class CodeDisplay : public QWidget {
    Q_OBJECT
public:
    CodeDisplay(const QString& label, const QString& code, bool compact = false,
                QWidget* parent = nullptr);
    void setLabel(const QString& label);
    void setCode(const QString& code);
    CopyableText* codeText() const { return _code; }
    QLabel* labelText() const { return _label; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void fit();
    QLabel* _label;
    CopyableText* _code;
    bool _compact;
};

// Names the other language; pressing it calls onPressed (the caller switches).
class LanguageButton : public QPushButton {
    Q_OBJECT
public:
    LanguageButton(bool arabic, std::function<void()> onPressed, QWidget* parent = nullptr);
    void setArabic(bool arabic);
};

// The maker's mark in a tile, and the product name unless markOnly.
class Brand : public QWidget {
    Q_OBJECT
public:
    explicit Brand(bool markOnly = false, bool onDark = false, QWidget* parent = nullptr);
    QString productName() const;

protected:
    void paintEvent(QPaintEvent*) override;
    void changeEvent(QEvent* event) override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

private:
    QFont nameFont() const;
    bool _markOnly;
    bool _onDark;
};

// The maker's mark and company name in the rail's foreground colour, always left to right.
class BrenikSignature : public QWidget {
    Q_OBJECT
public:
    explicit BrenikSignature(bool unused = false, QWidget* parent = nullptr);
    QLabel* nameLabel() const { return _name; }

private:
    QLabel* _name;
};

// Text typed by people (names, notes): right to left when its own content reads so.
class TypedText : public QLabel {
    Q_OBJECT
public:
    explicit TypedText(const QString& text = {}, const TextStyle* style = nullptr,
                       QWidget* parent = nullptr);
    void setTypedText(const QString& text);
    // The direction the text's own content gives.
    static Qt::LayoutDirection directionOf(const QString& text);

protected:
    bool event(QEvent* event) override;
};

// Text always laid out left to right (codes, addresses, paths).
class LtrText : public QLabel {
    Q_OBJECT
public:
    explicit LtrText(const QString& text = {}, const TextStyle* style = nullptr,
                     QWidget* parent = nullptr);

protected:
    bool event(QEvent* event) override;
};

// A page title (a heading for assistive technology), an optional muted subtitle and an
// optional trailing view beside the title from 680 wide, below it when narrower; 24 below.
class PageHeading : public QWidget {
    Q_OBJECT
public:
    explicit PageHeading(const QString& title = {}, const QString& subtitle = {},
                         QWidget* trailing = nullptr, QWidget* parent = nullptr);
    void setTitle(const QString& title);
    void setSubtitle(const QString& subtitle);
    void setTrailing(QWidget* view);
    QLabel* titleLabel() const { return _title; }
    QLabel* subtitleLabel() const { return _subtitle; }
    QWidget* trailing() const { return _trailing; }
    // The trailing view sits below the title.
    bool trailingBelow() const { return _below; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void arrange();
    QLabel* _title;
    QLabel* _subtitle;
    QBoxLayout* _row;
    QVBoxLayout* _outer;
    QPointer<QWidget> _trailing;
    bool _below = false;
};

// A section title in the large title style, an optional subtitle and trailing actions; the
// row is top-aligned with a subtitle and centred without.
class SectionHeading : public QWidget {
    Q_OBJECT
public:
    explicit SectionHeading(const QString& title = {}, const QString& subtitle = {},
                            QWidget* trailing = nullptr, QWidget* parent = nullptr);
    void setTitle(const QString& title);
    void setSubtitle(const QString& subtitle);
    QLabel* titleLabel() const { return _title; }
    QLabel* subtitleLabel() const { return _subtitle; }

private:
    void align();
    QHBoxLayout* _row;
    QLabel* _title;
    QLabel* _subtitle;
    QPointer<QWidget> _trailing;
};

// An icon (20, primary colour) in a 44 by 44 tile of the primary container colour.
class IconTile : public QWidget {
    Q_OBJECT
public:
    explicit IconTile(ZorvIcon icon, QWidget* parent = nullptr);
    void setIcon(ZorvIcon icon);
    ZorvIcon icon() const { return _icon; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    ZorvIcon _icon;
};

// A circle holding the first character of a name in upper case ("?" for an empty name);
// not read out.
class Avatar : public QWidget {
    Q_OBJECT
public:
    explicit Avatar(const QString& name = {}, int radius = 18, QWidget* parent = nullptr);
    void setName(const QString& name);
    // The first user-perceived character of the name in upper case, or "?".
    static QString initialOf(const QString& name);
    QString initial() const { return _initial; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString _initial;
    int _radius;
};

// A control read out with a label as one element.
class RowAction : public QWidget {
    Q_OBJECT
public:
    RowAction(const QString& label, QWidget* child, QWidget* parent = nullptr);
    void setLabel(const QString& label);
    QWidget* child() const { return _child; }

private:
    QPointer<QWidget> _child;
};
