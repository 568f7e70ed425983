/*
 * Turns raw values from the server and the app (error messages, timestamps, byte counts, role,
 * platform, status and audit keys) into the text a user reads, in English or Arabic. The lookups
 * share one shape: find an exact key in a constant table, pick the language, and otherwise fall
 * back to the received text or a generic phrase. Errors go through messageText, which tries its
 * sources in a fixed order, and the errorText overloads only prepare its input. An Arabic size
 * inside an error relies on the unit texts that fileSize writes. The only state is constant tables
 * and a message index built on first use, so no function needs another to be called before it.
 */
#include "app/labels.h"

#include <QChar>
#include <array>
#include <unordered_map>

#include "app/api_exception.h"
#include "app/l10n/app_failures.h"
#include "app/l10n/text_pair.h"

namespace zorv {

namespace {

// Failures as the server and the app itself word them. Matching is exact (case, blanks, and
// the typographic apostrophe U+2019 of "workspace’s" included), so the app raises its own
// failures with these very words. Rows whose English text is the message itself:
constexpr TextPair kServerMessages[] = {
    {"Only the workspace owner can do this.", "لا يستطيع القيام بهذا إلا مالك مساحة العمل."},
    {"This deletion is already scheduled.", "هذا الحذف مجدول بالفعل."},
    {"Type the workspace name exactly to confirm.", "اكتب اسم مساحة العمل كما هو تمامًا للتأكيد."},
    {"Transfer ownership to another member first.", "انقل الملكية إلى عضو آخر أولًا."},
    {"You are the only member. Delete the workspace instead.",
     "أنت العضو الوحيد. احذف مساحة العمل بدلًا من ذلك."},
    {"This deletion request was not found.", "لم يُعثر على طلب الحذف هذا."},
    {"This member's role comes from a directory group.",
     "دور هذا العضو مستمد من مجموعة في الدليل."},
    {"This role was not found.", "لم يُعثر على هذا الدور."},
    {"A role with this name already exists.", "يوجد دور بهذا الاسم بالفعل."},
    {"This directory group was not found.", "لم يُعثر على مجموعة الدليل هذه."},
    {"You are already the owner.", "أنت المالك بالفعل."},
    {"Choose an active member.", "اختر عضوًا نشطًا."},
    {"A member managed by your directory cannot become the owner.",
     "لا يمكن لعضو يديره دليل مؤسستك أن يصبح المالك."},
    {"This certificate could not be read. Paste it in PEM form.",
     "تعذّرت قراءة هذه الشهادة. الصقها بصيغة PEM."},
    {"Turn SAML sign-in on before requiring it.", "فعّل تسجيل الدخول عبر SAML قبل جعله إلزاميًا."},
    {"The service is busy. Try again shortly.", "الخدمة مشغولة. حاول مرة أخرى بعد قليل."},
    {"Too many connections from this network.", "عدد الاتصالات من هذه الشبكة كبير جدًا."},
    {"This request was blocked.", "حُظر هذا الطلب."},
    {"This block was not found.", "لم يُعثر على هذا الحظر."},
    {"This session had no guest to block.", "لم يكن في هذه الجلسة ضيف لحظره."},
    {"This session had no technician to block.", "لم يكن في هذه الجلسة فنيّ لحظره."},
    {"This invitation was not found.", "لم يُعثر على هذه الدعوة."},
    {"Confirm it is you before changing security settings.", "أكّد هويتك قبل تغيير إعدادات الأمان."},
    {"Only the owner can reset an administrator, and nobody here can reset the owner.",
     "لا يستطيع إعادة تعيين مسؤول إلا المالك، ولا يستطيع أحد هنا إعادة تعيين المالك."},
    {"Only the owner can change administrator access.",
     "لا يستطيع تغيير صلاحيات المسؤولين إلا المالك."},
    {"Choose a role.", "اختر دورًا."},
    {"Delete a token before creating another.", "احذف رمز وصول قبل إنشاء رمز آخر."},
    {"This token was not found.", "لم يُعثر على رمز الوصول هذا."},
    {"Viewers cannot create access tokens.", "لا يمكن للمشاهدين إنشاء رموز وصول."},
    {"This workspace's sign-in rules do not allow access tokens.",
     "لا تسمح قواعد تسجيل الدخول في مساحة العمل هذه برموز الوصول."},
    {"This device is already online.", "هذا الجهاز متصل بالفعل."},
    {"This device is not set up to be woken.", "هذا الجهاز غير مُعدّ للإيقاظ عن بُعد."},
    {"This workspace only accepts helpers who are signed in as its members.",
     "لا تقبل مساحة العمل هذه إلا المساعدين الذين سجّلوا الدخول بصفتهم أعضاء فيها."},
    {"This session has ended.", "انتهت هذه الجلسة."},
    {"The security codes did not match.", "رمزا الأمان غير متطابقين."},
    {"The security check has not finished yet.", "لم يكتمل التحقق الأمني بعد."},
    {"Connection lost. End this session and request a fresh invitation.",
     "انقطع الاتصال. أنهِ هذه الجلسة واطلب دعوة جديدة."},
    {"The other device did not start the security check.", "لم يبدأ الجهاز الآخر التحقق الأمني."},
    {"Session request failed.", "فشل طلب الجلسة."},
    {"Connect another supported display before allowing switching.",
     "اربط شاشة أخرى مدعومة قبل السماح بالتبديل بين الشاشات."},
    {"Display change is taking longer than expected.", "يستغرق تغيير الشاشة وقتًا أطول من المتوقع."},
    {"Display switching is unavailable.", "التبديل بين الشاشات غير متاح."},
    {"The approved display layout changed.", "تغيّر ترتيب الشاشات المعتمد."},
    {"The display layout changed. Allow display switching again to continue.",
     "تغيّر ترتيب الشاشات. اسمح بالتبديل بين الشاشات مرة أخرى للمتابعة."},
    {"The host folder is unavailable.", "مجلد المضيف غير متاح."},
    {"The host could not open the shared item.", "تعذّر على المضيف فتح العنصر المشارَك."},
    {"The folder share ended.", "انتهت مشاركة المجلد."},
    {"Full control ended during the folder listing.", "انتهى التحكم الكامل أثناء عرض محتوى المجلد."},
    {"Stop the recording before changing displays.", "أوقف التسجيل قبل تغيير الشاشة."},
    {"Display permission or layout changed.", "تغيّر إذن الشاشة أو ترتيبها."},
    {"Screen sharing was not granted.", "لم يُمنح إذن مشاركة الشاشة."},
    {"Control permission was removed. Enable it in system settings to continue.",
     "أُزيل إذن التحكم. فعّله في إعدادات النظام للمتابعة."},
    {"The host could not change displays.", "تعذّر على المضيف تغيير الشاشة."},
    {"This display can be seen but not controlled.",
     "يمكن رؤية هذه الشاشة ولكن لا يمكن التحكم فيها."},
    {"Windows could not request Ctrl + Alt + Del.", "تعذّر على Windows طلب Ctrl + Alt + Del."},
    {"Ctrl + Alt + Del requested.", "تم طلب Ctrl + Alt + Del."},
    {"This unattended grant is view-only.", "إذن الوصول في أي وقت هذا للمشاهدة فقط."},
    {"Compare the security code before allowing control.", "قارن رمز الأمان قبل السماح بالتحكم."},
    {"Choose a display that supports control and connect first.",
     "اختر شاشة تدعم التحكم واتصل أولًا."},
    {"Enable accessibility access for Zorv in your device settings first.",
     "فعّل إذن تسهيلات الاستخدام لـ Zorv في إعدادات جهازك أولًا."},
    {"This device could not change video quality.", "تعذّر على هذا الجهاز تغيير جودة الفيديو."},
    {"The media connection did not recover. Try reconnecting or start a new session.",
     "تعذّرت استعادة اتصال الوسائط. حاول إعادة الاتصال أو ابدأ جلسة جديدة."},
    {"Invalid or unauthorized session message.", "رسالة جلسة غير صالحة أو غير مصرّح بها."},
    {"Wait for the host to approve.", "انتظر موافقة المضيف."},
    {"File tools are not available on this host.", "أدوات الملفات غير متاحة على هذا المضيف."},
    {"Wait for the secure channel to connect.", "انتظر حتى تتصل القناة الآمنة."},
    {"Files are limited to 10 GB per transfer.",
     "الحد الأقصى للملفات 10 غيغابايت في كل عملية نقل."},
    {"In a browser, files are limited to 2 GB per transfer. The Zorv app handles up to 10 GB.",
     "في المتصفح، الحد الأقصى للملفات 2 غيغابايت في كل عملية نقل. أما تطبيق Zorv فيتعامل مع ما يصل "
     "إلى 10 غيغابايت."},
    {"This file could not be saved here. Choose another place with enough free space.",
     "تعذّر حفظ هذا الملف هنا. اختر مكانًا آخر فيه مساحة فارغة كافية."},
    {"This file could not be read.", "تعذّرت قراءة هذا الملف."},
    {"Finish or cancel your current transfer first.", "أكمل عملية النقل الحالية أو ألغِها أولًا."},
    {"Finish a download first.", "أكمل أحد التنزيلات أولًا."},
    {"Sending files is not available in this session.", "إرسال الملفات غير متاح في هذه الجلسة."},
    {"This session has reached its transfer limit.", "بلغت هذه الجلسة الحد الأقصى لعمليات النقل."},
    {"The connection could not be identified.", "تعذّر التعرّف على الاتصال."},
    {"The connection keys changed during the session.", "تغيّرت مفاتيح الاتصال أثناء الجلسة."},
    {"The connection could not be verified.", "تعذّر التحقق من الاتصال."},
    {"The other device could not prove its identity.", "لم يتمكن الجهاز الآخر من إثبات هويته."},
    {"This code is not valid or has expired. Ask your technician for a new one.",
     "هذا الرمز غير صالح أو انتهت صلاحيته. اطلب رمزًا جديدًا من الفني."},
    {"This invitation is unavailable or expired. Ask the host for a new code.",
     "هذه الدعوة غير متاحة أو انتهت صلاحيتها. اطلب رمزًا جديدًا من المضيف."},
    {"The host is not connected. Ask them to keep Zorv open.",
     "المضيف غير متصل. اطلب منه إبقاء Zorv مفتوحًا."},
    {"The session has ended.", "انتهت الجلسة."},
    {"This device already has an active session.", "لدى هذا الجهاز جلسة نشطة بالفعل."},
    {"A connection is still being set up on this device. Try again shortly.",
     "لا يزال إعداد اتصال جاريًا على هذا الجهاز. حاول مرة أخرى بعد قليل."},
    {"The connection could not be restored. Try connecting again.",
     "تعذّرت استعادة الاتصال. حاول الاتصال مرة أخرى."},
    {"Start support from your own enrolled device.", "ابدأ الدعم من جهازك المسجّل."},
    {"Start sharing from your own enrolled device.", "ابدأ المشاركة من جهازك المسجّل."},
    {"A current support invitation is required.", "تلزم دعوة دعم سارية."},
    {"The host did not answer. Check that Zorv is open on the approved desktop.",
     "لم يستجب المضيف. تحقّق من أن Zorv مفتوح على سطح المكتب المعتمد."},
    {"Use your workspace’s corporate Microsoft sign-in.",
     "استخدم تسجيل الدخول المؤسسي عبر Microsoft الخاص بمساحة عملك."},
    {"Use your workspace’s corporate Microsoft sign-in, or contact its owner to restore your "
     "account.",
     "استخدم تسجيل الدخول المؤسسي عبر Microsoft الخاص بمساحة عملك، أو تواصل مع مالكها لاستعادة "
     "حسابك."},
    {"Your workspace requires its corporate Microsoft sign-in, or this account has been "
     "deactivated.",
     "إما أن مساحة عملك تشترط تسجيل الدخول المؤسسي عبر Microsoft، وإما أن هذا الحساب قد عُطِّل."},
    {"Your provider did not share an email address. Use email sign-up or choose an account with an "
     "email address.",
     "لم يشارك مزوّد الخدمة عنوان بريد إلكتروني. أنشئ حسابًا بالبريد الإلكتروني أو اختر حسابًا له "
     "عنوان بريد إلكتروني."},
    {"Sign-in was cancelled or could not be completed. Try again.",
     "أُلغي تسجيل الدخول أو تعذّر إكماله. حاول مرة أخرى."},
    {"Invitation is invalid or has expired.", "الدعوة غير صالحة أو انتهت صلاحيتها."},
    {"This code is invalid or expired. Request a new code.",
     "هذا الرمز غير صالح أو انتهت صلاحيته. اطلب رمزًا جديدًا."},
    {"This request has expired. Start again.", "انتهت صلاحية هذا الطلب. ابدأ من جديد."},
    {"This request is unavailable. Start again.", "هذا الطلب غير متاح. ابدأ من جديد."},
    {"This sign-in request expired. Try again.",
     "انتهت صلاحية طلب تسجيل الدخول هذا. حاول مرة أخرى."},
    {"This sign-in request is unavailable. Start again.",
     "طلب تسجيل الدخول هذا غير متاح. ابدأ من جديد."},
    {"Sign-in was cancelled or could not finish. Please try again.",
     "أُلغي تسجيل الدخول أو تعذّر إكماله. حاول مرة أخرى."},
    {"Please sign in again.", "يُرجى تسجيل الدخول مرة أخرى."},
    {"Please sign in.", "يُرجى تسجيل الدخول."},
    {"Please verify your email before signing in.",
     "يُرجى تأكيد بريدك الإلكتروني قبل تسجيل الدخول."},
    {"The authenticator or recovery code is invalid, expired or already used.",
     "رمز المصادقة أو رمز الاسترداد غير صالح أو منتهي الصلاحية أو مستخدَم من قبل."},
    {"The email or password is incorrect.", "البريد الإلكتروني أو كلمة المرور غير صحيحة."},
    {"Only the owner can change roles.", "لا يستطيع تغيير الأدوار إلا المالك."},
    {"Only the owner can invite administrators.", "لا يستطيع دعوة المسؤولين إلا المالك."},
    {"Sign in again before changing your authenticator.",
     "سجّل الدخول مرة أخرى قبل تغيير تطبيق المصادقة."},
    {"Sign in again before changing security settings.",
     "سجّل الدخول مرة أخرى قبل تغيير إعدادات الأمان."},
    {"Sign in again before requesting unattended access.",
     "سجّل الدخول مرة أخرى قبل طلب الوصول في أي وقت."},
    {"This account has been deactivated.", "عُطِّل هذا الحساب."},
    {"This device does not belong to your account.", "لا ينتمي هذا الجهاز إلى حسابك."},
    {"Viewers cannot enroll hosts.", "لا يمكن للمشاهدين تسجيل أجهزة مضيفة."},
    {"Workspace administrator access is required.", "تلزم صلاحية مسؤول مساحة العمل."},
    {"You do not manage this session.", "أنت لا تدير هذه الجلسة."},
    {"Device not found.", "لم يُعثر على الجهاز."},
    {"Member not found.", "لم يُعثر على العضو."},
    {"Session not found.", "لم يُعثر على الجلسة."},
    {"An authenticator is already enabled.", "تطبيق المصادقة مفعّل بالفعل."},
    {"An authenticator is not enabled.", "تطبيق المصادقة غير مفعّل."},
    {"End an existing session before starting another.", "أنهِ الجلسة الحالية قبل بدء جلسة أخرى."},
    {"Start authenticator setup again.", "ابدأ إعداد تطبيق المصادقة من جديد."},
    {"This email is already registered. Sign in or reset your password.",
     "هذا البريد الإلكتروني مسجّل بالفعل. سجّل الدخول أو أعد تعيين كلمة المرور."},
    {"This provider identity is already linked to another account.",
     "هوية مزوّد الخدمة هذه مرتبطة بحساب آخر بالفعل."},
    {"Too many authenticator attempts. Try again in 15 minutes.",
     "محاولات كثيرة جدًا لإدخال رمز تطبيق المصادقة. حاول مرة أخرى بعد 15 دقيقة."},
    {"Too many sign-in attempts. Try again in 15 minutes or reset your password.",
     "محاولات كثيرة جدًا لتسجيل الدخول. حاول مرة أخرى بعد 15 دقيقة أو أعد تعيين كلمة المرور."},
    {"Finish a pending sign-in or try again in five minutes.",
     "أكمل تسجيل الدخول المعلّق أو حاول مرة أخرى بعد خمس دقائق."},
    {"Wait a minute before requesting another email. There is a daily limit for your protection.",
     "انتظر دقيقة قبل طلب رسالة بريد إلكتروني أخرى. يوجد حد يومي لحمايتك."},
    {"Authenticator enrollment is unavailable.", "إعداد تطبيق المصادقة غير متاح."},
    {"Email delivery is unavailable. Try again later.",
     "إرسال البريد الإلكتروني غير متاح. حاول مرة أخرى لاحقًا."},
    {"Sign-in is busy. Try again shortly.", "خدمة تسجيل الدخول مشغولة. حاول مرة أخرى بعد قليل."},
    {"The mail service could not confirm acceptance. Wait a minute, then request a new code.",
     "لم تتمكن خدمة البريد من تأكيد قبول الرسالة. انتظر دقيقة، ثم اطلب رمزًا جديدًا."},
    {"This sign-in provider is not configured yet.", "لم يُعدّ مزوّد تسجيل الدخول هذا بعد."},
    {"Please check the highlighted information.", "يُرجى مراجعة المعلومات المميَّزة."},
    {"Cannot reach your Zorv server. Check the address and connection, then try again.",
     "تعذّر الوصول إلى خادم Zorv. تحقّق من العنوان والاتصال، ثم حاول مرة أخرى."},
    {"The server returned an unexpected response.", "أرسل الخادم استجابة غير متوقعة."},
    {"The sign-in response was incomplete. Try again.",
     "استجابة تسجيل الدخول غير مكتملة. حاول مرة أخرى."},
    {"The server returned an unexpected sign-in address.",
     "أرسل الخادم عنوان تسجيل دخول غير متوقع."},
    {"Start your sign-in request again.", "ابدأ طلب تسجيل الدخول من جديد."},
    {"Start your reset request again.", "ابدأ طلب إعادة التعيين من جديد."},
    {"Use HTTPS to connect securely to your Zorv server.",
     "استخدم HTTPS للاتصال بخادم Zorv اتصالًا آمنًا."},
    {"Use a secure HTTPS address, or localhost for development, without credentials or a query.",
     "استخدم عنوان HTTPS آمنًا، أو localhost للتطوير، دون بيانات اعتماد أو استعلام."},
    {"Your browser could not open this page.", "تعذّر على متصفحك فتح هذه الصفحة."},
};

// Rows that show other English words than the message received.
constexpr KeyedText kRewordedServerMessages[] = {
    {"Administrator access is required.",
     {"Workspace administrator access is required.", "تلزم صلاحية مسؤول مساحة العمل."}},
    {"Only the workspace owner can configure enterprise identity.",
     {"Only the workspace owner can do this.", "لا يستطيع القيام بهذا إلا مالك مساحة العمل."}},
    {"Authenticator sign-in is not configured on this server.",
     {"Two-step sign-in is not set up on this server yet.",
      "لم يُعدّ تسجيل الدخول بخطوتين على هذا الخادم بعد."}},
    {"This member has no authenticator.",
     {"This member has not set up two-step sign-in.", "لم يُعدّ هذا العضو تسجيل الدخول بخطوتين."}},
    {"Use your own recovery code to change your authenticator.",
     {"Use one of your own recovery codes to change your authenticator.",
      "استخدم أحد رموز الاسترداد الخاصة بك لتغيير تطبيق المصادقة."}},
    {"Restore directory-managed access through your identity provider.",
     {"Restore this member through your company directory.",
      "استعِد هذا العضو من خلال دليل مؤسستك."}},
    {"Ownership and your own access cannot be changed here.",
     {"The owner and your own access cannot be changed here.",
      "لا يمكن تغيير صلاحيات المالك ولا صلاحياتك أنت من هنا."}},
    {"Only the owner can appoint administrators.",
     {"Only the owner can change administrator access.",
      "لا يستطيع تغيير صلاحيات المسؤولين إلا المالك."}},
    {"Use an HTTPS sign-in address.",
     {"Use a secure sign-in address that starts with https.",
      "استخدم عنوان تسجيل دخول آمنًا يبدأ بـ https."}},
    {"No device on its network is online to wake it.",
     {"Keep Zorv running on another computer on the same network and turn on sending wake requests "
      "there.",
      "أبقِ Zorv قيد التشغيل على حاسوب آخر في الشبكة نفسها، وفعّل فيه إرسال طلبات الإيقاظ."}},
    {"A connected device could not send the wake packet.",
     {"A computer on the network received the request but couldn’t send the wake packet. Check its "
      "network access.",
      "تلقّى حاسوب على الشبكة الطلب لكنه لم يتمكن من إرسال حزمة الإيقاظ. تحقّق من اتصاله بالشبكة."}},
    {"This session cannot be resumed.",
     {"This session cannot be reconnected. Start a new one.",
      "لا يمكن إعادة الاتصال بهذه الجلسة. ابدأ جلسة جديدة."}},
    {"The shared display changed. Share it again to allow control.",
     {"The shared display changed. Share it again from the PC to restore control.",
      "تغيّرت الشاشة المشارَكة. شاركها مرة أخرى من الحاسوب لاستعادة التحكم."}},
};

// Kept outside the message tables because those match whole strings, while this text answers to
// the beginning of a message only; see the first test in messageText.
constexpr TextPair kRateLimited{"Too many tries. Wait a moment, then try again.",
                                "محاولات كثيرة جدًا. انتظر قليلًا، ثم حاول مرة أخرى."};
// Last resort of messageText for an Arabic reader when nothing translates the message. The
// exception_ptr overload of errorText also uses it, there in both languages, when there is no
// message to read at all.
constexpr TextPair kSomethingWentWrong{"Something went wrong. Try again.",
                                       "حدث خطأ ما. حاول مرة أخرى."};

// Finds the row for a message by its whole text and returns nullptr when there is none. The
// pointer leads into a constant table, so it stays valid for the life of the program and the
// caller must not free it.
const TextPair* serverMessage(std::string_view message) {
    // The map is built on the first call, and the language guarantees that this happens once even
    // when several threads arrive together. It is deliberately never deleted, so a lookup made
    // while other static objects are being destroyed still finds it. Its keys are views of string
    // literals, which outlive it, so no text is copied.
    static const auto* const table = [] {
        auto* map = new std::unordered_map<std::string_view, const TextPair*>;
        // Here the English text serves as both key and display text. emplace keeps the entry
        // already present, so if a message were listed twice the first row would win.
        for (const TextPair& row : kServerMessages) {
            map->emplace(row.english, &row);
        }
        // These go in second, so a message that also stood in kServerMessages would keep its
        // unchanged English wording and the reworded row would have no effect. A message therefore
        // belongs in just one of the two tables. The stored address is that of the pair inside the
        // row, which gives both tables the same value type.
        for (const KeyedText& row : kRewordedServerMessages) {
            map->emplace(row.key, &row.text);
        }
        return map;
    }();
    // The comparison is by content and length, so the view need not end in a null character. One
    // different letter, blank or full stop is a miss, and the caller moves on to its next source.
    const auto found = table->find(message);
    return found == table->end() ? nullptr : found->second;
}

// Declared early because messageText needs it, while the definition sits with the unit texts
// further down. Both places are in the unnamed namespace of the same source file, so they name the
// same function.
QString arabicSize(const QString& text);

// Tells whether a message is already worded for an Arabic reader. One character from the Arabic
// block is enough, so a text that mixes Arabic with Latin names or digits counts. The range also
// covers Arabic punctuation such as the comma U+060C. An empty text gives false.
bool holdsArabicLetter(const QString& text) {
    for (const QChar c : text) {
        if (c.unicode() >= 0x0600 && c.unicode() <= 0x06FF) {
            return true;
        }
    }
    return false;
}

// The prefixes that the text forms of a state error, a plain exception and an unsupported
// operation put before their message.
std::string_view withoutErrorPrefix(std::string_view text) {
    // At most one prefix is removed: "Exception: Bad state: closed" becomes "Bad state: closed",
    // not "closed". The test is case-sensitive and looks only at the start of the text.
    for (const std::string_view prefix :
         {"Bad state: ", "Exception: ", "Unsupported operation: "}) {
        if (text.starts_with(prefix)) {
            // The result is a view into the caller's buffer and not a copy, so it may be used only
            // as long as that buffer lives. A text that is nothing but the prefix gives an empty
            // view.
            return text.substr(prefix.size());
        }
    }
    // Without a prefix the whole text goes on unchanged, which matters because the later table
    // lookup is exact.
    return text;
}

// Resolves a message in steps from most to least specific: rate limit, server table, fixed app
// failures, app failures with a variable part, then the message itself. The steps run for English
// too, since a reworded row or the rate-limit text changes what an English reader sees. Prefixes
// such as "Exception: " must be gone before the call, or the exact lookups miss.
QString messageText(std::string_view message, bool arabic) {
    const AppLocalizations& texts = l10nFor(arabic);
    // Only the start is compared, so whatever follows does not matter: "Rate limit exceeded: 30
    // per minute" gives the fixed text and its tail is dropped. The test is case-sensitive.
    if (message.starts_with("Rate limit exceeded")) {
        return kRateLimited.pick(texts);
    }
    // The server table comes before the app's own failures, so a message known to both takes its
    // wording from here.
    if (const TextPair* row = serverMessage(message)) {
        return row->pick(texts);
    }
    if (const TextPair* row = appFailure(message)) {
        return row->pick(texts);
    }
    // Handles messages with a changing part, such as a size, which no exact table could list. The
    // match yields a text pair with a %1 marker and the part to put there.
    if (const auto built = builtAppFailure(message)) {
        QString part = QString::fromUtf8(built->part.data(), qsizetype(built->part.size()));
        // The part comes out of an English message, so a size in it still has its English unit.
        // For an Arabic reader "10 GB" keeps its number and gets the Arabic unit, while a part
        // that is not a size passes through unchanged.
        if (arabic)
            part = arabicSize(part);
        // The marker is filled after the language has been picked, so each twin can place %1 where
        // its grammar needs it. A plain replace inserts the part literally: a percent sign or a %1
        // inside the part is not expanded again.
        return built->text->pick(texts).replace(QStringLiteral("%1"), part);
    }
    // The length is passed explicitly because a string_view need not end in a null character;
    // reading from data() alone could run past its end.
    const QString shown = QString::fromUtf8(message.data(), qsizetype(message.size()));
    // An English reader gets an unknown message as received, even an empty one. An Arabic reader
    // gets it only if it already holds Arabic; otherwise the generic text below replaces it, so
    // untranslated English does not reach the Arabic interface. An empty message therefore gives
    // an empty text in English but the generic one in Arabic.
    if (!arabic || holdsArabicLetter(shown)) {
        return shown;
    }
    return kSomethingWentWrong.pick(texts);
}

}  // namespace

// Picks the text to translate by the dynamic type of the error. The exception has to arrive by
// reference: a copy made as std::exception would lose the ApiException part, and the message would
// come from what() instead.
QString errorText(const std::exception& error, bool arabic) {
    // An ApiException carries its message in a field of its own, which goes to the lookup as it
    // is, with no prefix removed. The pointer form of dynamic_cast gives null for other types
    // instead of throwing, so they fall through to what().
    if (const auto* api = dynamic_cast<const ApiException*>(&error)) {
        return messageText(api->message, arabic);
    }
    return messageText(withoutErrorPrefix(error.what()), arabic);
}

// For callers that hold only the text of a failure. There is no type to tell the sources apart, so
// a leading prefix is removed whatever the origin of the text.
QString errorText(std::string_view message, bool arabic) {
    return messageText(withoutErrorPrefix(message), arabic);
}

// Differs from errorText in English, where what() is shown untouched: no prefix is removed and no
// table is consulted, so reworded rows do not apply. "Bad state: closed" stays whole here, while
// errorText would look up and show "closed". In Arabic the two give the same result.
QString failureText(const std::exception& error, bool arabic) {
    return arabic ? errorText(error, true) : QString::fromUtf8(error.what());
}

// An exception_ptr cannot be inspected directly, so the error is thrown again and caught here to
// learn its type. Nothing thrown by that rethrow leaves the function, which lets callers pass
// whatever they captured.
QString errorText(const std::exception_ptr& error, bool arabic) {
    try {
        // Rethrowing a null pointer is undefined behaviour, so null is tested first. It then
        // leaves the try block normally and ends at the generic text.
        if (error) {
            std::rethrow_exception(error);
        }
    } catch (const std::exception& e) {
        // Catching by const reference keeps the real type of the object, which the ApiException
        // test in the called overload depends on.
        return errorText(e, arabic);
    } catch (...) {
        // Nothing to show of a thrown object that is not an exception.
    }
    // Reached for a null pointer and for a thrown object that is not a std::exception. Neither has
    // a message to show, so English readers get the generic text here as well.
    return kSomethingWentWrong.pick(arabic);
}

// ---------------------------------------------------------------------------------------------
// Dates

namespace {

// The position is the month number minus one, so the order is fixed. The array size would not
// reveal a lost entry: the remaining slots would be filled with null pointers, and those months
// would have empty names.
constexpr std::array<const char*, 12> kEnglishMonths = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
// Must stay in step with the full names above, since monthName uses one index for whichever table
// it reads.
constexpr std::array<const char*, 12> kEnglishShortMonths = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Arabic has one form of each month name, used for both the short and the full date. Kept here
// rather than taken from QLocale, which would also write Arabic-Indic digits.
constexpr std::array<const char*, 12> kArabicMonths = {"يناير",  "فبراير", "مارس",   "أبريل",
                                                       "مايو",   "يونيو",  "يوليو",  "أغسطس",
                                                       "سبتمبر", "أكتوبر", "نوفمبر", "ديسمبر"};

// Shown for a value that is not a usable date, so that both date functions have something visible
// to return instead of an empty string.
const QString kNoDate = QStringLiteral("—");

// The latest instant QDateTime handles in every zone (the ECMAScript date range).
constexpr std::int64_t kLatestMs = 8'640'000'000'000'000;

// The month must be from 1 to 12, because the index is not checked: an invalid QDate reports month
// 0, which would wrap round to a huge index. The date functions therefore test validity before
// they get here. The `full` flag has no effect in Arabic.
QString monthName(int month, bool full, bool arabic) {
    const std::size_t i = std::size_t(month - 1);
    if (arabic) {
        return QString::fromUtf8(kArabicMonths[i]);
    }
    return QString::fromUtf8(full ? kEnglishMonths[i] : kEnglishShortMonths[i]);
}

// "d MMMM y" or "d MMM y" with Latin digits in both languages.
QString dayMonthYear(const QDate& date, bool fullMonth, bool arabic) {
    // QString::number ignores the user's locale, which gives Latin digits and no grouping in the
    // year. The day has no leading zero, so the result looks like "3 Mar 2025" or "3 March 2025".
    return QString::number(date.day()) + u' ' + monthName(date.month(), fullMonth, arabic) + u' ' +
           QString::number(date.year());
}

}  // namespace

// Reads a JSON value as milliseconds since the Unix epoch and writes it in the local time zone
// with the short month name. For example, 1000000000000 gives "9 Sep 2001 · 01:46" on a device set
// to UTC. Zero, negative or too large numbers give the dash, so zero can mean "not set". Each
// number type is range-checked in its own type before it is converted.
QString dateLabel(const nlohmann::ordered_json& value, bool arabic) {
    std::int64_t ms = 0;
    // The JSON library also answers true to is_number_integer for unsigned numbers, so this test
    // must come first or its branch would never run. The parser stores non-negative whole numbers
    // as unsigned, which makes this the usual path for parsed timestamps.
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        // The limit is compared as unsigned before the cast. A value above the signed 64-bit range
        // would otherwise turn into some other number before it could be rejected.
        if (u == 0 || u > std::uint64_t(kLatestMs)) {
            return kNoDate;
        }
        ms = std::int64_t(u);
    } else if (value.is_number_integer()) {
        // Signed storage occurs for negative numbers in parsed JSON and for values that code has
        // set from a signed integer, so a positive value is possible here too.
        ms = value.get<std::int64_t>();
        if (ms <= 0 || ms > kLatestMs) {
            return kNoDate;
        }
    } else if (value.is_number_float()) {
        // The range has to be tested before the cast to an integer, because converting a double
        // that does not fit is undefined behaviour. The limit lies below 2^53, so it is exact as a
        // double and the comparison loses nothing. Infinity fails the upper test.
        const double d = value.get<double>();
        // NaN fails both comparisons and so gives no date.
        if (!(d > 0) || !(d <= double(kLatestMs))) {
            return kNoDate;
        }
        ms = std::int64_t(d);  // a fraction is cut off, so 0.5 is the epoch itself
    } else {
        // Strings, booleans, null, arrays and objects all end here. A number written as a string
        // is not parsed, so "1000000000000" in quotes gives the dash.
        return kNoDate;
    }
    // The conversion uses the rules of the local zone for that instant, so a summer date shows
    // summer time even when it is read in winter. Day, month and year must come from this
    // converted value too, or they could disagree with the hour near midnight.
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(ms).toLocalTime();
    if (!local.isValid()) {
        return kNoDate;
    }
    // Hours and minutes are padded with zeros to two digits on a 24-hour clock, so five past nine
    // in the morning is "09:05". Seconds are dropped, not rounded.
    const QTime time = local.time();
    return dayMonthYear(local.date(), false, arabic) + QStringLiteral(" · ") +
           QStringLiteral("%1:%2")
               .arg(time.hour(), 2, 10, QChar(u'0'))
               .arg(time.minute(), 2, 10, QChar(u'0'));
}

// Writes the day alone, with the full month name. The day is the local one: 22:30 UTC on 31 March
// 2025 is shown as "1 April 2025" on a device three hours ahead of UTC.
QString dateOnlyLabel(const QDateTime& time, bool arabic) {
    // An invalid time has no month that monthName could look up, so it must be turned away before
    // the date is formatted.
    if (!time.isValid()) {
        return kNoDate;
    }
    return dayMonthYear(time.toLocalTime().date(), true, arabic);
}

// ---------------------------------------------------------------------------------------------
// Sizes

namespace {

// The leading space is part of each unit text. fileSize appends the text directly to the number,
// and arabicSize removes it as one piece with the unit. The space also keeps suffixes apart: "10
// KB" does not end in " B". A changed English unit therefore changes what arabicSize recognises
// inside error messages.
constexpr TextPair kByteUnit{" B", " بايت"};
constexpr TextPair kKilobyteUnit{" KB", " كيلوبايت"};
constexpr TextPair kMegabyteUnit{" MB", " ميغابايت"};
constexpr TextPair kGigabyteUnit{" GB", " غيغابايت"};

// bytes / unit, as a whole number from 100 on, else with one decimal and no trailing ".0".
// Integer arithmetic, so halves round away from zero exactly.
QString scaled(std::int64_t bytes, std::int64_t unit) {
    // The 128-bit type leaves room for the multiplication by 20 below, which would overflow 64
    // bits for counts above roughly 4.6 * 10^17 bytes.
    const __int128 b = bytes;
    // The choice uses the exact value, not the rounded one. From 100 on no decimal is shown:
    // 154112 bytes are exactly 150.5 KB, and (308224 + 1024) / 2048 gives 151.
    if (b >= __int128(100) * unit) {
        return QString::number(std::int64_t((2 * b + unit) / (2 * unit)));
    }
    // The same rounding, applied to tenths of a unit. For 1536 bytes in KB, (30720 + 1024) / 2048
    // is cut to 15, which is written as "1.5".
    const auto tenths = std::int64_t((20 * b + unit) / (2 * unit));
    // Whole values lose their decimal, so 2048 bytes give 20 tenths and "2". It also covers values
    // rounded up to the limit: 102399 bytes give 1000 tenths and "100", matching the form used
    // from 100 on.
    if (tenths % 10 == 0) {
        return QString::number(tenths / 10);
    }
    return QString::number(tenths / 10) + u'.' + QString::number(tenths % 10);
}

// A size in the English words of fileSize ("10 GB") in the Arabic ones; any other text as it is.
QString arabicSize(const QString& text) {
    // The order of the units does not matter, since a text can end in only one of them. The unit
    // alone proves nothing, so the part before it is checked as well.
    for (const TextPair* unit : {&kGigabyteUnit, &kMegabyteUnit, &kKilobyteUnit, &kByteUnit}) {
        const QString english = QString::fromUtf8(unit->english);
        if (!text.endsWith(english))
            continue;
        bool number = false;
        // The rest must be a number, or the text is left alone: in "Plan GB" the unit stays as it
        // is, while "1.5 GB" is converted. chopped returns a shortened copy, so the original is
        // still whole if the check fails.
        text.chopped(english.size()).toDouble(&number);
        if (number)
            return text.chopped(english.size()) + QString::fromUtf8(unit->arabic);
    }
    return text;
}

}  // namespace

// Units step by 1024 and GB is the largest, so 5 * 1024 GB is shown as "5120 GB". The unit is
// chosen from the exact byte count before rounding, which means that 1048575 bytes, one short of a
// megabyte, read "1024 KB" and not "1 MB".
QString fileSize(std::int64_t bytes, const AppLocalizations& texts) {
    constexpr std::int64_t kKilo = 1024, kMega = kKilo * 1024, kGiga = kMega * 1024;
    if (bytes >= kGiga) {
        return scaled(bytes, kGiga) + kGigabyteUnit.pick(texts);
    }
    if (bytes >= kMega) {
        return scaled(bytes, kMega) + kMegabyteUnit.pick(texts);
    }
    // Small counts are shown whole, without scaling. Zero gives "0 B", and a negative count also
    // lands here and is printed with its sign, so it never reaches scaled.
    if (bytes < kKilo) {
        return QString::number(bytes) + kByteUnit.pick(texts);
    }
    return scaled(bytes, kKilo) + kKilobyteUnit.pick(texts);
}

// ---------------------------------------------------------------------------------------------
// Roles, platforms, devices

namespace {

// Keys are matched exactly and in lower case. A role missing here is still displayed, but under
// its raw key and without an Arabic form.
constexpr KeyedText kRoles[] = {
    {"owner", {"Owner", "مالك"}},
    {"admin", {"Administrator", "مسؤول"}},
    {"technician", {"Technician", "فني"}},
    {"viewer", {"Viewer", "مشاهد"}},
};

// The platforms whose names are the same in both languages.
constexpr std::string_view kPlatformKeys[] = {"windows", "macos", "android", "ios", "linux"};
// Runs parallel to kPlatformKeys: the name at a position belongs to the key at the same position.
// The loop in platformName takes its bound from the keys alone, so a key added without a name
// would read past the end of this array.
constexpr std::string_view kPlatformNames[] = {"Windows", "macOS", "Android", "iOS", "Linux"};
// Stands apart from the two arrays above because this name, unlike theirs, is translated.
constexpr TextPair kWebBrowser{"Web browser", "متصفح الويب"};

// Searches from the first row to the last and returns the first match, so an earlier duplicate
// would hide a later one. The table is passed as an array reference, which lets the compiler
// supply its length. nullptr means an unknown key, and each caller chooses its own fallback.
template <std::size_t N>
const TextPair* keyed(const KeyedText (&table)[N], std::string_view key) {
    for (const KeyedText& row : table) {
        if (key == row.key) {
            return &row.text;
        }
    }
    return nullptr;
}

// Passes the length along, since the view may be part of a longer string or lack a closing null
// character. Used here for keys that have no translation.
QString utf8(std::string_view text) {
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

}  // namespace

// An unlisted role name is shown exactly as received in both languages: "owner" becomes "Owner",
// while "auditor" stays "auditor".
QString roleLabel(std::string_view role, bool arabic) {
    const TextPair* row = keyed(kRoles, role);
    return row ? row->pick(arabic) : utf8(role);
}

// Turns a lower-case key into the usual spelling, such as "macos" into "macOS". The language
// matters for "web" alone, and an unlisted platform is shown by its key.
QString platformName(std::string_view platform, bool arabic) {
    if (platform == "web") {
        return kWebBrowser.pick(arabic);
    }
    for (std::size_t i = 0; i < std::size(kPlatformKeys); ++i) {
        if (platform == kPlatformKeys[i]) {
            return utf8(kPlatformNames[i]);
        }
    }
    return utf8(platform);
}

// True in two independent cases: the device belongs to this user, or the user has the role "owner"
// or "admin". An administrator therefore passes even when the device is null or has no owner,
// whereas a user who is not a JSON object never passes.
bool canManage(const nlohmann::ordered_json& device, const nlohmann::ordered_json& user) {
    if (!user.is_object()) {
        return false;
    }
    // A row without an owner belongs to nobody: a missing owner never equals a missing id.
    if (device.is_object()) {
        // find is used because operator[] on a const JSON object requires the key to exist. Both
        // iterators are compared with end() before anything is dereferenced.
        const auto owner = device.find("owner");
        const auto id = user.find("id");
        // In JSON null equals null and "" equals "", so a device with an empty owner would match a
        // user with an equally empty id. The two extra tests on the owner prevent that. Values are
        // compared with their type, so the string "7" does not match the number 7.
        if (owner != device.end() && id != user.end() && !owner->is_null() &&
            *owner != nlohmann::ordered_json("") && *owner == *id) {
            return true;
        }
    }
    // The word "owner" here is a value of the user's role, not the device's `owner` field tested
    // above. A missing role, one that is not a string, or any other role gives false.
    const auto role = user.find("role");
    return role != user.end() && role->is_string() && (*role == "owner" || *role == "admin");
}

// ---------------------------------------------------------------------------------------------
// Session statuses and state words

namespace {

// The statuses "waiting" and "created" have the same label in each language, so users cannot tell
// them apart. A status added here may also need a tone in sessionTone, which has its own list of
// the same keys.
constexpr KeyedText kSessionStatuses[] = {
    {"connected", {"Connected", "متصلة"}},
    {"waiting", {"Waiting", "بانتظار الطرف الآخر"}},
    {"created", {"Waiting", "بانتظار الطرف الآخر"}},
    {"pending", {"Waiting for approval", "بانتظار الموافقة"}},
    {"approved", {"Approved", "تمت الموافقة"}},
    {"denied", {"Declined", "مرفوضة"}},
    {"interrupted", {"Interrupted", "منقطعة"}},
    {"ended", {"Ended", "منتهية"}},
    {"expired", {"Expired", "منتهية الصلاحية"}},
};

// State words shown as they are in English.
constexpr TextPair kStateWords[] = {
    // Session states.
    {"Preparing", "جارٍ التحضير"},
    {"Waiting for a request", "بانتظار طلب"},
    {"Waiting for approval", "بانتظار الموافقة"},
    {"Waiting for the customer", "بانتظار العميل"},
    {"Waiting for their answer", "بانتظار رد الطرف الآخر"},
    {"Waiting for your answer", "بانتظار ردك"},
    {"Approval requested", "تم طلب الموافقة"},
    {"Choose a screen to share", "اختر شاشة لمشاركتها"},
    {"Waiting for the host to share", "بانتظار مشاركة المضيف لشاشته"},
    {"Connecting", "جارٍ الاتصال"},
    {"Connected", "متصلة"},
    {"Reconnecting", "جارٍ إعادة الاتصال"},
    {"Connection interrupted", "انقطع الاتصال"},
    {"Ended", "انتهت الجلسة"},
    {"Denied", "تم رفض الجلسة"},
    {"Expired", "انتهت الصلاحية"},
    {"Interrupted", "انقطعت الجلسة"},
    // Session record statuses.
    {"created", "بانتظار الطلب"},
    {"pending", "بانتظار الموافقة"},
    {"approved", "تمت الموافقة"},
    {"negotiating", "جارٍ إنشاء الاتصال"},
    {"connected", "متصلة"},
    {"ended", "منتهية"},
    {"denied", "مرفوضة"},
    {"expired", "انتهت الصلاحية"},
    // Transfer states.
    {"interrupted", "انقطع النقل"},
    {"offered", "بانتظار القبول"},
    {"sending", "جارٍ الإرسال"},
    {"receiving", "جارٍ الاستلام"},
    {"awaiting verification", "بانتظار التحقق"},
    {"ready to save", "جاهز للحفظ"},
    {"integrity check failed", "فشل التحقق من سلامة الملف"},
    {"sent", "تم الإرسال"},
    {"saved", "تم الحفظ"},
    {"saving", "جارٍ الحفظ"},
    {"could not be saved", "تعذّر الحفظ"},
    {"cancelled", "تم الإلغاء"},
    {"timed out", "انتهت المهلة"},
    // Roles.
    {"owner", "مالك"},
    {"admin", "مسؤول"},
    {"technician", "فني"},
    {"viewer", "مشاهد"},
};

// State words that read better in other English words.
constexpr KeyedText kRewordedStateWords[] = {
    {"too large here", {"too large for this device", "أكبر من أن يستقبله هذا الجهاز"}},
    {"too large for them", {"too large for the other device", "أكبر من أن يستقبله الجهاز الآخر"}},
};

}  // namespace

// Works on the raw status key, not on the label: "Connected" with a capital would come out
// neutral. It must therefore be called with the same value that sessionStatus receives, before
// translation.
ZorvTone sessionTone(std::string_view status) {
    if (status == "connected") {
        return ZorvTone::success;
    }
    // Statuses on the way to a connection share one tone, and "approved" is among them because the
    // session is not yet connected at that point.
    if (status == "waiting" || status == "created" || status == "pending" || status == "approved") {
        return ZorvTone::info;
    }
    if (status == "denied" || status == "interrupted") {
        return ZorvTone::warning;
    }
    // "ended" and "expired" arrive here along with unknown statuses, so a new status gets a plain
    // look until it is given a tone.
    return ZorvTone::neutral;
}

// Has its own labels and does not share those of localizedState: in English "created" becomes
// "Waiting" here, while localizedState leaves it as "created".
QString sessionStatus(std::string_view status, bool arabic) {
    const TextPair* row = keyed(kSessionStatuses, status);
    return row ? row->pick(arabic) : utf8(status);
}

// Translates words that already serve as display text. For rows of kStateWords an English reader
// gets the same word back. Upper and lower case are distinct keys: "Interrupted" refers to a
// session, while "interrupted" refers to a transfer and has a different Arabic text.
QString localizedState(std::string_view word, bool arabic) {
    // This table is searched by its own loop because the English text is itself the key, and keyed
    // accepts only rows with a separate key. The first match wins, so a word listed under two
    // headings would take the earlier translation.
    for (const TextPair& row : kStateWords) {
        if (word == row.english) {
            return row.pick(arabic);
        }
    }
    // Reached only when the plain table has no match. These rows change the English as well: "too
    // large here" is shown as "too large for this device". A word in neither table is shown as
    // received.
    const TextPair* row = keyed(kRewordedStateWords, word);
    return row ? row->pick(arabic) : utf8(word);
}

// ---------------------------------------------------------------------------------------------
// Audit events

namespace {

// Several keys may share one text: "support.request_updated", "support.request_claimed" and
// "support.request_resolved" all read "Support request changed". The label thus cannot be turned
// back into its key. An event without a row still gets a readable English label from auditEvent,
// but in Arabic it shows only the general word for activity, so new events need a row to be told
// apart there.
constexpr KeyedText kAuditEvents[] = {
    {"account.created", {"Account created", "تم إنشاء الحساب"}},
    {"account.authenticator_disabled",
     {"Two-step sign-in turned off", "تم إيقاف تسجيل الدخول بخطوتين"}},
    {"account.authenticator_enabled",
     {"Two-step sign-in turned on", "تم تفعيل تسجيل الدخول بخطوتين"}},
    {"account.mfa_lockout",
     {"Two-step sign-in locked after wrong codes", "تم قفل تسجيل الدخول بخطوتين بعد رموز خاطئة"}},
    {"account.recovery_codes_regenerated",
     {"New recovery codes made", "تم إنشاء رموز استرداد جديدة"}},
    {"account.step_up", {"Identity confirmed", "تم تأكيد الهوية"}},
    {"account.onboarding_completed", {"Finished setup", "اكتمل الإعداد"}},
    {"account.password_reset", {"Password changed", "تم تغيير كلمة المرور"}},
    {"account.provider_signed_in", {"Signed in", "تم تسجيل الدخول"}},
    {"account.signed_in", {"Signed in", "تم تسجيل الدخول"}},
    {"account.signed_out", {"Signed out", "تم تسجيل الخروج"}},
    {"account.api_token_created", {"Access token created", "تم إنشاء رمز وصول"}},
    {"account.api_token_deleted", {"Access token deleted", "تم حذف رمز وصول"}},
    {"account.api_tokens_revoked",
     {"Access tokens stopped, because this person's access changed",
      "تم إيقاف رموز الوصول لأن صلاحيات هذا الشخص تغيّرت"}},
    {"team.authenticator_reset",
     {"Member two-step sign-in reset", "تمت إعادة تعيين تسجيل الدخول بخطوتين لعضو"}},
    {"team.access_updated", {"Member access changed", "تم تغيير صلاحيات عضو"}},
    {"team.invited", {"Member invited", "تمت دعوة عضو"}},
    {"team.role_changed", {"Member role changed", "تم تغيير دور عضو"}},
    {"team.invite_revoked", {"Invitation cancelled", "تم إلغاء دعوة"}},
    {"team.role_created", {"Custom role created", "تم إنشاء دور مخصص"}},
    {"team.role_updated", {"Custom role changed", "تم تعديل دور مخصص"}},
    {"team.role_deleted", {"Custom role deleted", "تم حذف دور مخصص"}},
    {"team.role_assigned", {"Custom role given to a member", "تم منح عضو دورًا مخصصًا"}},
    {"team.role_unassigned", {"Custom role taken from a member", "تم سحب دور مخصص من عضو"}},
    {"team.ownership_transferred", {"Ownership transferred", "تم نقل الملكية"}},
    {"host.unattended_enabled", {"Anytime access turned on", "تم تفعيل الوصول في أي وقت"}},
    {"host.enabled", {"Anytime access turned on", "تم تفعيل الوصول في أي وقت"}},
    {"host.unattended_disabled", {"Anytime access turned off", "تم إيقاف الوصول في أي وقت"}},
    {"host.disabled", {"Anytime access turned off", "تم إيقاف الوصول في أي وقت"}},
    {"host.reboot_scheduled", {"Restart scheduled", "تمت جدولة إعادة التشغيل"}},
    {"host.reboot_failed", {"Restart failed", "فشلت إعادة التشغيل"}},
    {"host.connect_authorized", {"Anytime connection started", "تم بدء اتصال في أي وقت"}},
    {"host.grant_revoked", {"Anytime access removed", "تمت إزالة الوصول في أي وقت"}},
    {"host.grant_updated", {"Anytime access given", "تم منح الوصول في أي وقت"}},
    {"host.locally_stopped", {"Device stopped sharing", "أوقف الجهاز المشاركة"}},
    {"host.reboot_authorized", {"Restart allowed", "تم السماح بإعادة التشغيل"}},
    {"host.service_enrolled", {"Startup service added", "تمت إضافة خدمة بدء التشغيل"}},
    {"host.service_enrollment_prepared", {"Startup service prepared", "تم تجهيز خدمة بدء التشغيل"}},
    {"identity.group_removed", {"Directory group removed", "تمت إزالة مجموعة من الدليل"}},
    {"identity.policy_updated", {"Company sign-in changed", "تم تغيير تسجيل الدخول عبر المؤسسة"}},
    {"identity.provisioned_signed_in", {"Signed in by company", "تم تسجيل الدخول عبر المؤسسة"}},
    {"identity.provisioned_sign_in_ambiguous",
     {"Company sign-in refused", "تم رفض تسجيل الدخول عبر المؤسسة"}},
    {"identity.provisioning_revoked", {"Directory disconnected", "تم فصل الدليل"}},
    {"identity.provisioning_rotated", {"Directory key changed", "تم تغيير مفتاح الدليل"}},
    {"identity.tenant_claim_rejected", {"Company link refused", "تم رفض ربط المؤسسة"}},
    {"identity.user_created", {"Member added by directory", "أضاف الدليل عضوًا"}},
    {"identity.user_deactivated", {"Member stopped by directory", "أوقف الدليل عضوًا"}},
    {"identity.user_updated", {"Member changed by directory", "عدّل الدليل عضوًا"}},
    {"identity.saml_updated", {"SAML sign-in changed", "تم تغيير تسجيل الدخول عبر SAML"}},
    {"identity.saml_removed", {"SAML sign-in removed", "تمت إزالة تسجيل الدخول عبر SAML"}},
    {"identity.saml_signed_in", {"Signed in through SAML", "تم تسجيل الدخول عبر SAML"}},
    {"identity.saml_rejected", {"SAML sign-in refused", "تم رفض تسجيل الدخول عبر SAML"}},
    {"identity.group_mapping_updated",
     {"Directory group role changed", "تم تغيير دور مجموعة في الدليل"}},
    {"identity.group_mapping_removed",
     {"Directory group role changed", "تم تغيير دور مجموعة في الدليل"}},
    {"identity.group_role_applied",
     {"Role changed by a directory group", "غيّرت مجموعة في الدليل دورًا"}},
    {"identity.directory_settings_updated", {"Directory settings changed", "تم تغيير إعدادات الدليل"}},
    {"session.expired", {"Session expired", "انتهت صلاحية الجلسة"}},
    {"session.denied", {"Session declined", "تم رفض الجلسة"}},
    {"session.interrupted", {"Session interrupted", "انقطعت الجلسة"}},
    {"session.assist_requested", {"Asked to help another team", "تم طلب المساعدة لفريق آخر"}},
    {"session.join_refused", {"Helper refused by team policy", "تم رفض مساعد بموجب سياسة الفريق"}},
    {"session.e2e_confirmed", {"Security code matched", "تم التحقق من تطابق رمز الأمان"}},
    {"session.e2e_failed", {"Security code did not match", "لم يتطابق رمز الأمان"}},
    {"session.approved", {"Session approved", "تمت الموافقة على الجلسة"}},
    {"session.connected", {"Session connected", "اتصلت الجلسة"}},
    {"session.created", {"Session created", "تم إنشاء الجلسة"}},
    {"session.ended", {"Session ended", "انتهت الجلسة"}},
    {"session.resumed", {"Session reconnected after a drop", "تمت إعادة اتصال الجلسة بعد انقطاع"}},
    {"session.resume_refused",
     {"Refused an attempt to rejoin a session", "تم رفض محاولة للعودة إلى جلسة"}},
    {"session.note_updated", {"Session note changed", "تم تعديل ملاحظة الجلسة"}},
    {"session.requested", {"Session requested", "تم طلب جلسة"}},
    {"session.secure_attention_requested", {"Ctrl+Alt+Del requested", "تم طلب Ctrl+Alt+Del"}},
    {"session.support_created", {"Support code created", "تم إنشاء رمز دعم"}},
    {"support.request_created", {"Support request opened", "تم فتح طلب دعم"}},
    {"support.request_updated", {"Support request changed", "تم تغيير طلب دعم"}},
    {"support.request_claimed", {"Support request changed", "تم تغيير طلب دعم"}},
    {"support.request_resolved", {"Support request changed", "تم تغيير طلب دعم"}},
    {"workspace.policy_updated", {"Team security settings changed", "تم تغيير إعدادات أمان الفريق"}},
    {"workspace.mfa_required_for_unattended",
     {"Two-step sign-in required for anytime access",
      "أصبح تسجيل الدخول بخطوتين مطلوبًا للوصول في أي وقت"}},
    {"workspace.retention_updated", {"Record keeping changed", "تم تغيير مدة الاحتفاظ بالسجلات"}},
    {"workspace.retention_applied", {"Old records removed", "تمت إزالة سجلات قديمة"}},
    {"workspace.plan_updated", {"Plan changed", "تم تغيير الخطة"}},
    {"workspace.invoice_issued", {"Invoice issued", "تم إصدار فاتورة"}},
    {"workspace.invoice_updated", {"Invoice updated", "تم تحديث فاتورة"}},
    {"workspace.billing_updated", {"Billing details changed", "تم تغيير بيانات الفوترة"}},
    {"control.enabled", {"Control allowed", "تم السماح بالتحكم"}},
    {"control.disabled", {"Control stopped", "تم إيقاف التحكم"}},
    {"device.enrolled", {"Device added", "تمت إضافة جهاز"}},
    {"device.removed", {"Device removed", "تمت إزالة جهاز"}},
    {"device.updated", {"Device changed", "تم تعديل جهاز"}},
    {"device.wake_requested", {"Wake signal sent to a device", "تم إرسال إشارة إيقاظ إلى جهاز"}},
    {"audit.exported", {"Activity exported", "تم تصدير سجل النشاط"}},
    {"audit.verified", {"Activity record checked", "تم فحص سجل النشاط"}},
    {"audit.pruned", {"Old activity removed", "تمت إزالة نشاط قديم"}},
    {"audit.redacted",
     {"Personal details removed from the record", "تمت إزالة بيانات شخصية من السجل"}},
    {"privacy.workspace_exported", {"Team data downloaded", "تم تنزيل بيانات الفريق"}},
    {"privacy.account_exported", {"Account data downloaded", "تم تنزيل بيانات الحساب"}},
    {"privacy.workspace_erasure_scheduled", {"Team deletion scheduled", "تمت جدولة حذف الفريق"}},
    {"privacy.account_erasure_scheduled", {"Account deletion scheduled", "تمت جدولة حذف الحساب"}},
    {"privacy.erasure_cancelled", {"Deletion cancelled", "تم إلغاء الحذف"}},
    {"abuse.technician_blocked", {"Someone was blocked", "تم حظر شخص ما"}},
    {"abuse.guest_blocked", {"Someone was blocked", "تم حظر شخص ما"}},
    {"abuse.code_blocked", {"Someone was blocked", "تم حظر شخص ما"}},
    {"abuse.block_removed", {"A block was removed", "تمت إزالة حظر"}},
};

// Fallback of auditEvent, used for an unlisted event in Arabic and for a key that leaves no
// readable text in English.
constexpr TextPair kActivity{"Activity", "نشاط"};

}  // namespace

// Looks for a written label first and builds one from the key only for English. For example, the
// unlisted key "device.battery_low" would become "Device battery low".
QString auditEvent(std::string_view key, bool arabic) {
    if (const TextPair* row = keyed(kAuditEvents, key)) {
        return row->pick(arabic);
    }
    // The key consists of English words, so a label built from it would put English into the
    // Arabic interface. The general word is shown instead.
    if (arabic) {
        return kActivity.pick(arabic);
    }
    QString label = utf8(key);
    // Every dot and underscore becomes a blank. Blanks inside the text are not merged, so two
    // separators in a row leave two blanks.
    label.replace(u'.', u' ').replace(u'_', u' ');
    // Separators at either end have become blanks and are cut off here. It has to happen before
    // the test for emptiness, so that a key made only of separators, such as "._", counts as
    // empty.
    label = label.trimmed();
    if (label.isEmpty()) {
        return kActivity.pick(arabic);
    }
    // Needs at least one character, which the test above ensures. Only the first letter is
    // changed; the rest keeps the case it had in the key.
    label[0] = label[0].toUpper();
    return label;
}

}  // namespace zorv
