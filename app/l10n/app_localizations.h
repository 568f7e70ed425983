// The two text sets of the interface. A text set is mostly a token saying which language is in
// force: every other text is written as an English/Arabic pair where it is used (text_pair.h)
// and picked with the set that `l10nFor` returns.
#pragma once

#include <QString>
#include <memory>
#include <string>
#include <string_view>

namespace zorv {

class AppLocalizations {
public:
    virtual ~AppLocalizations() = default;
    AppLocalizations(const AppLocalizations&) = delete;
    AppLocalizations& operator=(const AppLocalizations&) = delete;

    // "en" or "ar".
    const std::string& localeName() const { return _localeName; }

    // The title of a request to see this screen: the asker's name, then the rest of the sentence.
    virtual QString askTitle(const QString& name) const = 0;
    // The body of such a request from another account: the asker's workspace name first.
    virtual QString askBodyOtherAccount(const QString& workspace) const = 0;

protected:
    explicit AppLocalizations(std::string localeName) : _localeName(std::move(localeName)) {}

private:
    std::string _localeName;
};

class AppLocalizationsEn final : public AppLocalizations {
public:
    AppLocalizationsEn() : AppLocalizations("en") {}
    QString askTitle(const QString& name) const override;
    QString askBodyOtherAccount(const QString& workspace) const override;
};

class AppLocalizationsAr final : public AppLocalizations {
public:
    AppLocalizationsAr() : AppLocalizations("ar") {}
    QString askTitle(const QString& name) const override;
    QString askBodyOtherAccount(const QString& workspace) const override;
};

// The process-wide Arabic set when `arabic` is true, else the English one. Each is built on
// first use and lives until the process ends, so the same object comes back every time.
const AppLocalizations& l10nFor(bool arabic);

// A new text set for a language code ("en" or "ar"; deprecated codes such as "iw" are mapped
// to their current ones first, none of which is supported). Any other code is a programming
// error: throws std::invalid_argument naming it.
std::unique_ptr<AppLocalizations> lookupAppLocalizations(std::string_view languageCode);

}  // namespace zorv
