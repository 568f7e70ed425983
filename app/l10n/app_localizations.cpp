/*
 * Provides the English and Arabic text sets and picks between paired texts. l10nFor gives the
 * shared set of a language, created through lookupAppLocalizations; tr and TextPair::pick then use
 * a set only for its type, to choose one text of a pair. The request texts are built by putting
 * the caller's name in front of a fixed tail.
 */
#include "app/l10n/app_localizations.h"

#include <stdexcept>

#include "app/l10n/text_pair.h"

namespace zorv {

namespace {

// The leading space separates the tail from the name, which is joined to it with nothing between;
// the body's tail starts with its full stop instead.
constexpr TextPair kAskTitleTail{" asks to see your screen", " يطلب رؤية شاشتك"};
constexpr TextPair kAskBodyOtherAccountTail{
    ". Choose what to share, then compare the security code with the helper before they can see "
    "your screen.",
    ". اختر ما تريد مشاركته، ثم قارن رمز الأمان مع المساعد قبل أن يتمكن من رؤية شاشتك."};

// The replacements for deprecated language codes that the platform applies before a lookup.
std::string_view currentLanguageCode(std::string_view code) {
    if (code == "iw") {
        return "he";
    }
    if (code == "in") {
        return "id";
    }
    if (code == "ji") {
        return "yi";
    }
    if (code == "jw") {
        return "jv";
    }
    if (code == "mo") {
        return "ro";
    }
    return code;
}

}  // namespace

QString AppLocalizationsEn::askTitle(const QString& name) const {
    return name + QString::fromUtf8(kAskTitleTail.english);
}

QString AppLocalizationsEn::askBodyOtherAccount(const QString& workspace) const {
    return workspace + QString::fromUtf8(kAskBodyOtherAccountTail.english);
}

QString AppLocalizationsAr::askTitle(const QString& name) const {
    return name + QString::fromUtf8(kAskTitleTail.arabic);
}

QString AppLocalizationsAr::askBodyOtherAccount(const QString& workspace) const {
    return workspace + QString::fromUtf8(kAskBodyOtherAccountTail.arabic);
}

std::unique_ptr<AppLocalizations> lookupAppLocalizations(std::string_view languageCode) {
    // The match is exact, so "en-US" throws like any unknown code. "iw" becomes "he" and throws
    // too, with the message naming "iw" as it was given.
    const std::string_view code = currentLanguageCode(languageCode);
    if (code == "ar") {
        return std::make_unique<AppLocalizationsAr>();
    }
    if (code == "en") {
        return std::make_unique<AppLocalizationsEn>();
    }
    throw std::invalid_argument("AppLocalizations has no text set for the locale \"" +
                                std::string(languageCode) +
                                "\"; the supported locales are \"ar\" and \"en\".");
}

const AppLocalizations& l10nFor(bool arabic) {
    // Each set is built on its first use and never destroyed, so references handed out stay
    // valid during exit too.
    if (arabic) {
        static const AppLocalizations* const arabicSet = lookupAppLocalizations("ar").release();
        return *arabicSet;
    }
    static const AppLocalizations* const englishSet = lookupAppLocalizations("en").release();
    return *englishSet;
}

QString TextPair::pick(const AppLocalizations& texts) const {
    return tr(texts, english, arabic);
}

QString tr(const AppLocalizations& texts, const char* english, const char* arabic) {
    // Any set that is not the English one gets the Arabic text, so a third set would need its own
    // case here.
    const bool englishSet = dynamic_cast<const AppLocalizationsEn*>(&texts) != nullptr;
    return QString::fromUtf8(englishSet ? english : arabic);
}

}  // namespace zorv
