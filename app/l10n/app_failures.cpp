/*
 * Turns the English text of a failure into the table row that also holds its Arabic. Two lookups
 * do this without calling each other: appFailure finds fixed texts through a hash map filled from
 * the first table, and builtAppFailure finds texts with one varying part by trying the patterns of
 * the second. Both hand back pointers into these constant tables, which stay valid for the life of
 * the process. The English words are the key, so the text where a failure is raised and the text
 * here must change together.
 */
#include "app/l10n/app_failures.h"

#include <unordered_map>

namespace zorv {

namespace {

// Matched exactly, as the server's messages are: a failure raised with these very words shows
// its twin. One group per area; a new failure text joins its area's group.
constexpr TextPair kAppFailures[] = {
    // Server client and workspace state.
    {"Unable to complete the request.", "تعذّر إكمال الطلب."},
    {"Folders are not available in this session.", "المجلدات غير متاحة في هذه الجلسة."},
    {"Files are not available in this session.", "الملفات غير متاحة في هذه الجلسة."},
    {"Zorv could not save the screen setting.", "تعذّر على Zorv حفظ إعداد الشاشة."},
    {"The session ticket could not be renewed.", "تعذّر تجديد تذكرة الجلسة."},
    // Sign-in through the browser.
    {"Your browser could not open this page.", "تعذّر على متصفحك فتح هذه الصفحة."},
    {"Your browser didn’t open. Try again or sign in with email.",
     "لم يُفتح متصفحك. حاول مرة أخرى أو سجّل الدخول بالبريد الإلكتروني."},
    {"Zorv couldn't get ready for your browser to return. Try again.",
     "تعذّر على Zorv الاستعداد لعودة متصفحك. حاول مرة أخرى."},
    {"The server's answer is too large.", "رد الخادم أكبر من الحد المسموح به."},
    {"This server does not support switching workspaces.",
     "لا يدعم هذا الخادم التبديل بين مساحات العمل."},
    {"You’re signed out here, but the server couldn’t confirm it. Sign out of your other "
     "devices when you’re back online.",
     "تم تسجيل خروجك هنا، لكن الخادم لم يتمكن من تأكيد ذلك. سجّل الخروج من أجهزتك الأخرى عند "
     "عودة الاتصال."},
    {"This computer could not be added to your workspace yet. It will try again shortly.",
     "تعذّرت إضافة هذا الحاسوب إلى مساحة عملك حتى الآن. سيحاول مرة أخرى بعد قليل."},

    // Remote sessions and signalling.
    {"The shared screen came with keys the other device did not announce.",
     "وصلت الشاشة المشارَكة بمفاتيح لم يُعلن عنها الجهاز الآخر."},
    {"The session has no id.", "لا معرّف لهذه الجلسة."},
    {"The session has no ticket.", "لا تذكرة لهذه الجلسة."},
    {"The server's answer is missing \"expires\".", "رد الخادم يخلو من الحقل \"expires\"."},
    {"The grant is missing \"previewSeconds\".", "الإذن يخلو من الحقل \"previewSeconds\"."},
    {"Connection lost while setting up the remote session.",
     "انقطع الاتصال أثناء إعداد الجلسة البعيدة."},
    {"Could not reach the server.", "تعذّر الوصول إلى الخادم."},
    {"The server sent a message that could not be read.", "أرسل الخادم رسالة تعذّرت قراءتها."},
    {"The other device sent an offer that could not be read.",
     "أرسل الجهاز الآخر عرض اتصال تعذّرت قراءته."},
    {"The other device sent an answer that could not be read.",
     "أرسل الجهاز الآخر ردًا تعذّرت قراءته."},
    {"The other device sent a connection candidate that could not be read.",
     "أرسل الجهاز الآخر مسار اتصال مقترحًا تعذّرت قراءته."},
    {"The secure random source failed.", "تعطّل مصدر الأرقام العشوائية الآمن."},
    {"The message was not sent.", "لم تُرسَل الرسالة."},
    {"The helper changed during the session.", "تغيّر المساعد أثناء الجلسة."},
    {"The other device sent a message that could not be handled.",
     "أرسل الجهاز الآخر رسالة تعذّرت معالجتها."},

    // Workspace VPN.
    {"VPN access is no longer available.", "لم يعد الوصول إلى شبكة VPN متاحًا."},
    {"Invalid VPN lease.", "التصريح المؤقت لشبكة VPN غير صالح."},
    {"Invalid VPN key response.", "رد مفاتيح VPN غير صالح."},
    {"VPN key generation failed.", "تعذّر إنشاء مفاتيح VPN."},
    {"Invalid VPN helper output.", "مخرجات برنامج VPN المساعد غير صالحة."},
    {"VPN helper did not confirm shutdown.", "لم يؤكد برنامج VPN المساعد إيقاف التشغيل."},
    {"Couldn't hand the lease to the VPN helper.",
     "تعذّر تسليم التصريح المؤقت إلى برنامج VPN المساعد."},

    // Native services of the program.
    {"The host service gave no session challenge.", "لم تقدّم خدمة المضيف تحدّي الجلسة."},
    {"Native input is not available in this build.", "الإدخال المحلي غير متاح في هذا الإصدار."},
    {"The host has not enabled remote input.", "لم يفعّل المضيف الإدخال عن بُعد."},

    // File transfer.
    {"The file channel closed.", "أُغلقت قناة الملفات."},
    {"The transfer stopped.", "توقفت عملية النقل."},
    {"The file changed while it was being sent.", "تغيّر الملف أثناء إرساله."},
    {"The copied file changed. Copy it again to send it.",
     "تغيّر الملف المنسوخ. انسخه مرة أخرى لإرساله."},
    {"SHA-256 is not available.", "خوارزمية SHA-256 غير متاحة."},

    // Shared folders.
    {"Choose a local folder.", "اختر مجلدًا محليًا."},
    {"Choose a specific local folder without links.", "اختر مجلدًا محليًا محددًا لا يحوي روابط."},
    {"The shared folder is unavailable.", "المجلد المشارَك غير متاح."},
    {"Choose a smaller folder to share.", "اختر مجلدًا أصغر لمشاركته."},
    {"The shared item has changed.", "تغيّر العنصر المشارَك."},
    {"Links cannot be shared.", "لا يمكن مشاركة الروابط."},
    {"The shared file is unavailable.", "الملف المشارَك غير متاح."},
    {"The shared file exceeds 10 GB.", "يتجاوز الملف المشارَك 10 غيغابايت."},
    {"The shared file has changed.", "تغيّر الملف المشارَك."},

    // Clipboard.
    {"The clipboard is not available.", "الحافظة غير متاحة."},
    {"Copy plain text of up to 16,000 characters first.",
     "انسخ أولًا نصًا عاديًا لا يتجاوز 16,000 حرف."},

    // Workspace VPN: malformed answers of the server and the helper.
    {"VPN gateway is not an object.", "بيانات بوابة VPN غير صالحة."},
    {"VPN gateway without \"routes\".", "بوابة VPN تخلو من الحقل \"routes\"."},
    {"VPN gateway route is not text.", "أحد مسارات بوابة VPN ليس نصًا."},
    {"An approved device id is not text.", "معرّف أحد الأجهزة المعتمدة ليس نصًا."},
    {"Discovery without \"gateways\".", "رد الاكتشاف يخلو من الحقل \"gateways\"."},
    {"An eligible device without id or name.", "أحد الأجهزة المؤهلة بلا معرّف أو اسم."},
    {"VPN helper states are already listened to.", "حالات برنامج VPN المساعد مراقَبة بالفعل."},

    // Local recording.
    {"Recording is not active.", "التسجيل غير نشط."},
    {"The device did not produce a video clip. Try a longer recording.",
     "لم يُنتج الجهاز مقطع فيديو. جرّب تسجيلًا أطول."},
    {"Recording exceeded its size limit.", "تجاوز التسجيل الحد الأقصى لحجمه."},
    {"This device could not start a recording.", "تعذّر على هذا الجهاز بدء التسجيل."},

    // The workspace shell.
    {"The host declined the request.", "رفض المضيف الطلب."},
    {"The host did not reply within two minutes.", "لم يرد المضيف خلال دقيقتين."},
    {"End the current session first.", "أنهِ الجلسة الحالية أولًا."},

    // This computer's anytime-access agent.
    {"Restore Screen Recording permission on this host.",
     "أعد منح إذن تسجيل الشاشة على هذا المضيف."},
    {"There are no available displays on this host.", "لا توجد شاشات متاحة على هذا المضيف."},
    {"The approved display is unavailable. Choose it again on this host.",
     "الشاشة المعتمدة غير متاحة. اخترها مرة أخرى على هذا المضيف."},
    {"The approved screen changed. Choose it again on this host.",
     "تغيّرت الشاشة المعتمدة. اخترها مرة أخرى على هذا المضيف."},
    {"The host is busy.", "المضيف مشغول."},
    {"Zorv could not save the screen setting.", "تعذّر على Zorv حفظ إعداد الشاشة."},
    {"The anytime-access settings could not be read.",
     "تعذّرت قراءة إعدادات الوصول في أي وقت."},
    {"The server sent a request without its id.", "أرسل الخادم طلبًا بلا معرّف."},
    {"The server did not confirm the restart request.", "لم يؤكد الخادم طلب إعادة التشغيل."},
    {"The session has no id to renew its ticket with.",
     "لا معرّف للجلسة لتجديد تذكرتها به."},
    {"The server sent no session ticket.", "لم يرسل الخادم تذكرة الجلسة."},
    {"The request could not be served.", "تعذّرت تلبية الطلب."},
    // Anytime access requests.
    {"This device already has an active session.", "لدى هذا الجهاز جلسة نشطة بالفعل."},
    {"The host service on this computer refused the session.",
     "رفضت خدمة المضيف على هذا الحاسوب الجلسة."},
    {"The connection could not be restored. Try connecting again.",
     "تعذّرت استعادة الاتصال. حاول الاتصال مرة أخرى."},
    {"The unattended request expired or was revoked.",
     "انتهت صلاحية طلب الوصول في أي وقت أو أُلغي."},
    {"The host did not answer. Check that Zorv is open on the approved desktop.",
     "لم يستجب المضيف. تحقّق من أن Zorv مفتوح على سطح المكتب المعتمد."},
    {"The preview expired or the host could not share.",
     "انتهت المعاينة أو تعذّر على المضيف مشاركة شاشته."},
    {"The host did not answer the preview request.", "لم يرد المضيف على طلب المعاينة."},
    {"Windows did not schedule this restart. Check the host before trying again.",
     "لم يجدول Windows إعادة التشغيل هذه. تحقق من المضيف قبل المحاولة مرة أخرى."},
    {"The host did not confirm the restart. Check its status before trying again.",
     "لم يؤكد المضيف إعادة التشغيل. تحقق من حالته قبل المحاولة مرة أخرى."},
    {"The server's answer could not be read.", "تعذّرت قراءة رد الخادم."},
    {"This computer cannot sign anytime-access proofs.",
     "لا يستطيع هذا الحاسوب توقيع إثباتات الوصول في أي وقت."},
    {"The host service gave no session challenge.", "لم تقدّم خدمة المضيف تحدّي الجلسة."},
    {"The session ticket could not be read.", "تعذّرت قراءة تذكرة الجلسة."},
    {"Connecting to this device anytime is not available yet.",
     "الوصول في أي وقت إلى هذا الجهاز غير متاح بعد."},
    {"This code has expired or was issued to a different email.",
     "انتهت صلاحية هذا الرمز أو صدر لبريد إلكتروني مختلف."},
    {"Ask a workspace administrator to restore your access.",
     "اطلب من مسؤول مساحة العمل استعادة وصولك."},
    {"This workspace requires different sign-in or two-step verification settings.",
     "تتطلب مساحة العمل هذه إعدادات مختلفة لتسجيل الدخول أو للتحقق بخطوتين."},
    {"No window.", "لا توجد نافذة."},
    {"The session was closed.", "تم إغلاق الجلسة."},
    // This computer's host settings.
    {"Missing startup setup code", "رمز إعداد بدء التشغيل مفقود"},
    {"Allow screen sharing for Zorv in your system settings first.",
     "اسمح أولًا لـ Zorv بمشاركة الشاشة من إعدادات النظام."},
    {"Allow control for Zorv in your system settings first.",
     "اسمح أولًا لـ Zorv بالتحكم من إعدادات النظام."},
    {"Choose which screen to share first.", "اختر أولًا الشاشة التي تريد مشاركتها."},
    {"Windows could not create the device key.", "تعذّر على Windows إنشاء مفتاح الجهاز."},
    {"The code was not in the answer.", "لم يكن الرمز ضمن الرد."},
    // The anytime-access agent's failures that the pane shows.
    {"Zorv could not save the screen setting.", "تعذّر على Zorv حفظ إعداد الشاشة."},
    {"The session ticket could not be renewed.", "تعذّر تجديد تذكرة الجلسة."},

    // The session screen's tools where the session does not carry them.
    {"Reporting is not available in this session.", "الإبلاغ غير متاح في هذه الجلسة."},
    {"Blocking is not available in this session.", "الحظر غير متاح في هذه الجلسة."},
    {"Notes are not available in this session.", "الملاحظات غير متاحة في هذه الجلسة."},
    {"Files are not available in this session.", "الملفات غير متاحة في هذه الجلسة."},
    {"Folders are not available in this session.", "المجلدات غير متاحة في هذه الجلسة."},
    {"The session has ended.", "انتهت الجلسة."},
};

// Failures whose words hold a value known only when they are raised: a size, a field's name, a
// method, a file system's reason. Their Arabic keeps that value as it came.
constexpr TextPair kBuiltAppFailures[] = {
    {"Files are limited to %1 per transfer.", "الحد الأقصى للملفات %1 في كل عملية نقل."},
    {"The server's answer is missing \"%1\".", "رد الخادم يخلو من الحقل \"%1\"."},
    {"The program does not offer \"%1\".", "لا يوفّر البرنامج \"%1\"."},
    {"timed out after %1 ms", "انتهت المهلة بعد %1 ملّي ثانية"},
    {"Couldn't save the file: %1", "تعذّر حفظ الملف: %1"},
};

}  // namespace

// Cuts each pattern at "%1" and compares the two fixed pieces with the start and end of the
// message. For "timed out after 5000 ms" the pieces are "timed out after " (16 characters) and "
// ms" (3), which leaves "5000". The result owns no text: `text` points into the table, but `part`
// is a view into the caller's message, so the characters of that message must outlive the result.
std::optional<BuiltFailure> builtAppFailure(std::string_view message) {
    // The first row that fits wins. The order makes no difference with these rows, since none of
    // their opening words begins with another row's, so a message can fit one at most. A new row
    // whose opening words extend an existing row's may have to stand before it.
    for (const TextPair& row : kBuiltAppFailures) {
        const std::string_view english = row.english;
        // Every row must hold "%1" once. Without it `at` would be npos, `before` the whole text,
        // and `at + 2` would wrap round to 1, so the message would be compared with the wrong
        // pieces. A second "%1" would stay in `after` and be looked for literally.
        const auto at = english.find("%1");
        const std::string_view before = english.substr(0, at), after = english.substr(at + 2);
        // Strictly greater means the varying part has at least one character: "Couldn't save the
        // file: " alone, 24 characters against 24 + 0, is not a match. The test also keeps the two
        // pieces from sharing characters of a short message, so the subtraction below cannot go
        // under zero, which for an unsigned size would give a huge count.
        if (message.size() > before.size() + after.size() && message.starts_with(before) &&
            message.ends_with(after)) {
            // The end is anchored to the end of the message, not to the first place `after`
            // occurs, so the part may itself contain those characters. The message for a missing
            // "expires" has 41 characters; with pieces of 32 and 2 the part is the 7 characters
            // from offset 32. That text also has a fixed row in the first table with the same
            // Arabic, so either lookup leads to the same words.
            const auto part =
                message.substr(before.size(), message.size() - before.size() - after.size());
            // A part that spans lines is refused, so a text that merely opens with the same words
            // and runs on over several lines is not taken for one of these failures. It matters
            // most for the row with nothing after "%1", where `after` is empty and ends_with
            // always holds. The search then goes on with the next row.
            if (part.find('\n') == std::string_view::npos)
                return BuiltFailure{&row, part};
        }
    }
    return std::nullopt;
}

// Compares bytes, with no trimming or change of case: "No window." is found, "No window" without
// its full stop is not. Apostrophes count as well, as some rows use the curly ’ and others the
// plain one, so a new text has to be written here exactly as it is raised. `english` is only read
// during the call; the result points to the table, not to it.
const TextPair* appFailure(std::string_view english) {
    // Built once, by the first call; the language makes other threads that arrive meanwhile wait
    // for it. After that the map is only read, so lookups from several threads need no lock. It is
    // never deleted, so a lookup during exit still finds it.
    static const auto* const table = [] {
        auto* map = new std::unordered_map<std::string_view, const TextPair*>;
        // emplace keeps the first row of a repeated text and ignores later ones. Some texts stand
        // in more than one group, such as "Zorv could not save the screen setting." with three
        // rows, each with the same Arabic. If only a later row were reworded, the change would not
        // show, so repeated rows must be changed together. The keys are views of the literals, so
        // no text is copied.
        for (const TextPair& row : kAppFailures)
            map->emplace(row.english, &row);
        return map;
    }();
    const auto found = table->find(english);
    return found == table->end() ? nullptr : found->second;
}

}  // namespace zorv
