// What the user types on the home page: the join form and the Get help form. The shell keeps
// one for its whole life so typed codes survive page changes, its session operations can
// validate, read and empty the fields, and a workspace switch can clear them. The page binds
// its fields to these values each time it is shown and never owns them.
#pragma once

#include <QObject>
#include <QString>

#include <functional>

namespace zorv {

class HomeForms : public QObject {
    Q_OBJECT

public:
    // A form handle: validates the visible form, showing its own field messages; true when
    // every field is valid. Empty while the form is not shown.
    using FormHandle = std::function<bool()>;

    explicit HomeForms(QObject* parent = nullptr) : QObject(parent) {}

    QString code;      // session code of the join form
    QString passcode;  // passcode of the join form
    QString guest;     // name given when joining with a session code
    QString helpCode;  // support code of the Get help card
    QString helpName;  // optional name given when getting help
    FormHandle connectForm;
    FormHandle helpForm;
    bool showPasscode = false;

    // The page now showing the forms binds its handles; a page going away drops them only while
    // they are still its own. A rebuilt page is bound before the one it replaces is deleted, so
    // the old page's unbinding must not take the new page's handles with it.
    void bind(const QObject* page, FormHandle help, FormHandle connect);
    void unbind(const QObject* page);

    // Sets one field and tells the bound page (which then moves its cursor to the start).
    void setField(QString HomeForms::*field, const QString& value);
    // Empties the five fields and hides the passcode again.
    void clear();
    // Empties the fields and drops the handles; the shell is going away.
    void dispose();
    bool disposed() const { return _disposed; }

Q_SIGNALS:
    // A field or the passcode flag was set from outside the page.
    void reset();

private:
    bool _disposed = false;
    const QObject* _boundPage = nullptr;
};

// The home page's input filters and validators; each validator returns its message, or an
// empty text when the value is valid.
namespace home_input {
// Arabic-Indic and Extended Arabic-Indic digits become ASCII digits, one for one.
QString mapDigits(const QString& text);
// The code fields: mapped digits, then only ASCII digits and spaces.
QString filterCode(const QString& text);
// The passcode field: mapped digits, then digits only.
QString filterPasscode(const QString& text);
bool isNineDigits(const QString& textWithoutSpaces);
bool isSixDigits(const QString& text);
QString supportCodeError(const QString& text, bool arabic);
QString sessionCodeError(const QString& text, bool arabic);
QString passcodeError(const QString& text, bool arabic);
QString joinNameError(const QString& text, const QString& accountName, bool arabic);
}  // namespace home_input

}  // namespace zorv
