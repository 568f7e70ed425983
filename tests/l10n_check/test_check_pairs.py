#!/usr/bin/env python3
"""The pair check finds every fault it is there for, and passes sound sources."""

import os
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_pairs  # noqa: E402


def problems(source, path="t.cpp"):
    checker = check_pairs.Checker()
    checker.check_tokens(path, check_pairs.tokenize(source))
    checker.finish()
    return checker.pairs, checker.problems


class SoundSources(unittest.TestCase):
    def test_every_form_passes(self):
        pairs, found = problems(r'''
            #include "app/l10n/text_pair.h"
            constexpr TextPair kOne{"Devices", "الأجهزة"};
            constexpr TextPair kTwo = {"Members", "الأعضاء"};
            constexpr TextPair kRows[] = {
                {"Session ended", "انتهت الجلسة"},
                {"Line one "
                 "and two", "السطر الأول "
                            "والثاني"},
            };
            constexpr KeyedText kKeyed[] = {
                {"owner", {"Owner", "مالك"}},
                {"admin", TextPair{"Administrator", "مسؤول"}},
            };
            QString f(bool arabic) {
                return zorv::tr(arabic, "Say \"hi\"", "قل \"مرحبًا\"") + tr(arabic, u8"A", u8"أ");
            }
            QString g(const TextPair& pair, const char* en, const char* ar) {
                return tr(texts, en, ar) + pair.pick(true);
            }
        ''')
        self.assertEqual(found, [])
        self.assertEqual(pairs, 8)

    def test_comments_and_preprocessor_lines_are_ignored(self):
        pairs, found = problems('''
            // tr(arabic, "Only in a comment")
            /* TextPair{"Also a comment"} */
            #define X tr("macro")
        ''')
        self.assertEqual((pairs, found), (0, []))


APP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "app")


class PairsOutsideTheThreeForms(unittest.TestCase):
    """A wrapper of tr and the TextPair members of plain structs carry pairs too."""

    SOURCE = r'''
        QString t(bool arabic, const char* en, const char* ar) { return tr(arabic, en, ar); }
        struct Row {
            TextPair label;
            std::vector<std::string> keys;
        };
        struct Shortcut {
            Member member;
            const char* name;
            TextPair label;
        };
        static const std::vector<Row> kRows{
            {{"Open files", "فتح الملفات"}, {"MetaLeft", "KeyE"}},
            {TextPair{"Search", "البحث"}, {"MetaLeft", "Space"}},
        };
        const Shortcut kShortcuts[] = {
            {Member::copy, "copy", {"Copy", "نسخ"}},
            {Member::paste, "paste", kPaste},
        };
        const Shortcut kOne{Member::zoom, "zoom", {"Zoom", "التكبير"}};
        QString f(bool a) { return t(a, "Keyboard", "لوحة المفاتيح"); }
    '''

    def test_sound_rows_and_calls_pass(self):
        self.assertEqual(problems(self.SOURCE), (5, []))

    def test_each_missing_twin_fails(self):
        cases = [  # (the sound text, the faulty one, the words of the fault)
            ('t(a, "Keyboard", "لوحة المفاتيح")', 't(a, "Keyboard")', "no Arabic twin"),
            ('t(a, "Keyboard", "لوحة المفاتيح")', 't(a, "Keyboard", "")', "empty Arabic twin"),
            ('t(a, "Keyboard", "لوحة المفاتيح")', 't(a, "Keyboard", name)', "not a string"),
            ('{"Open files", "فتح الملفات"}', '{"Open files"}', "no Arabic twin"),
            ('TextPair{"Search", "البحث"}', 'TextPair{"Search", "Search"}', "is the English"),
            ('{"Copy", "نسخ"}', '{"Copy"}', "no Arabic twin"),
            ('{"Copy", "نسخ"}', '"Copy"', "not written as an English/Arabic pair"),
            ('{"Zoom", "التكبير"}', '{"Zoom", "Zoom!"}', "no Arabic letter"),
        ]
        for sound, faulty, words in cases:
            with self.subTest(faulty):
                self.assertIn(sound, self.SOURCE)
                _, found = problems(self.SOURCE.replace(sound, faulty, 1))
                self.assertEqual(len(found), 1, found)
                self.assertIn(words, found[0])

    def test_struct_declared_in_a_header(self):
        checker = check_pairs.Checker()
        checker.learn("forms.h", check_pairs.tokenize(
            "struct Forms { TextPair one; TextPair other; };"))
        checker.check_tokens("a.cpp", check_pairs.tokenize(
            'const Forms kDays{TextPair{"1 day", "يوم واحد"}, {"%1 days"}};'))
        self.assertEqual(len(checker.problems), 1, checker.problems)
        self.assertIn("no Arabic twin for '%1 days'", checker.problems[0])

    def test_planted_missing_twin_in_the_app_fails(self):
        # The app's own files, each with one twin taken out, in the form that file uses.
        cases = [
            ("session_tools.cpp", 't(a, "Keyboard", "لوحة المفاتيح")', 't(a, "Keyboard")'),
            ("session_keyboard.cpp", '{{"Open files", "فتح الملفات"}', '{{"Open files"}'),
            ("session_menu.cpp", '{"Keyboard", "لوحة المفاتيح"}}', '{"Keyboard"}}'),
        ]
        for name, sound, faulty in cases:
            with self.subTest(name):
                with open(os.path.join(APP, name), encoding="utf-8") as f:
                    source = f.read()
                self.assertIn(sound, source)
                pairs, found = problems(source, name)
                self.assertEqual(found, [])
                self.assertGreater(pairs, 15)
                planted = source.replace(sound, faulty, 1)
                line = source[:source.index(sound)].count("\n") + 1
                _, found = problems(planted, name)
                self.assertEqual(found, [f"{name}:{line}: no Arabic twin for "
                                         f"{faulty.split(chr(34))[1]!r}"])


class Faults(unittest.TestCase):
    def assertFault(self, source, words):
        _, found = problems(source)
        self.assertEqual(len(found), 1, found)
        self.assertIn(words, found[0])

    def test_missing_twin_in_a_call(self):
        self.assertFault('auto t = zorv::tr(arabic, "Connected");', "no Arabic twin")

    def test_empty_twin(self):
        self.assertFault('auto t = tr(arabic, "Connected", "");', "empty Arabic twin")

    def test_twin_equal_to_english(self):
        self.assertFault('auto t = tr(arabic, "Connected", "Connected");',
                         "is the English text")

    def test_twin_without_arabic_letters(self):
        self.assertFault('auto t = tr(arabic, "Connected", "Connecté");', "no Arabic letter")
        self.assertFault('auto t = tr(arabic, "10 GB", "١٠");', "no Arabic letter")

    def test_twin_with_other_placeholders(self):
        self.assertFault('auto t = tr(arabic, "Ends %1", "ينتهي");', "other placeholders")
        self.assertFault('auto t = tr(arabic, "%1 of %2", "%1 من %1");', "other placeholders")
        self.assertEqual(problems('auto t = tr(arabic, "%1 of %2", "%2 من أصل %1");'), (1, []))

    def test_twin_that_is_not_a_literal(self):
        self.assertFault('auto t = tr(arabic, "Connected", name);', "not a string literal")

    def test_qt_tr(self):
        self.assertFault('label->setText(QObject::tr("Connected"));', "Qt's tr")

    def test_pair_value_without_twin(self):
        self.assertFault('constexpr TextPair kX{"Connected"};', "no Arabic twin")
        self.assertFault('constexpr TextPair kX = {"Connected", ""};', "empty Arabic twin")

    def test_pair_array_row_without_twin(self):
        self.assertFault('''constexpr TextPair kRows[] = {
                {"Session ended", "انتهت الجلسة"},
                {"Device not found."},
            };''', "no Arabic twin for 'Device not found.'")

    def test_pair_array_row_that_is_no_pair(self):
        self.assertFault('constexpr TextPair kRows[] = {{"A", "أ"}, kOther};',
                         "not written as an English/Arabic pair")

    def test_keyed_row_without_twin(self):
        self.assertFault('constexpr KeyedText kRows[] = {{"owner", {"Owner"}}};',
                         "no Arabic twin for 'Owner'")
        self.assertFault('constexpr KeyedText kRows[] = {{"owner", "Owner"}};',
                         "no Arabic twin for 'Owner'")

    def test_keyed_row_with_latin_twin(self):
        self.assertFault('constexpr KeyedText kRows[] = {{"owner", {"Owner", "Owner "}}};',
                         "no Arabic letter")

    def test_one_english_text_has_one_arabic_twin(self):
        checker = check_pairs.Checker()
        checker.check_tokens("a.cpp", check_pairs.tokenize(
            'auto x = tr(ar, "Wake", "إيقاظ") + tr(ar, "Home", "الرئيسية");'))
        checker.check_tokens("b.cpp", check_pairs.tokenize(
            'constexpr TextPair kWake{"Wake", "إيقاظ"};\n'
            'constexpr TextPair kRows[] = {{"Wake", "تشغيل"}, {"Home", "بداية"}};'))
        checker.finish()
        self.assertEqual(len(checker.problems), 1, checker.problems)
        self.assertTrue(checker.problems[0].startswith("b.cpp:2: 'Wake' has the Arabic twin "
                                                       "'تشغيل' here and 'إيقاظ' at a.cpp:1"),
                        checker.problems)

    def test_fault_reports_its_line(self):
        _, found = problems('int a;\n\nauto t = tr(arabic, "Connected");\n')
        self.assertTrue(found[0].startswith("t.cpp:3:"), found)

    def test_raised_failure_without_twin(self):
        self.assertFault('void f() { throw std::runtime_error("The file channel closed."); }',
                         "no Arabic twin for 'The file channel closed.'")
        self.assertFault('constexpr char kGone[] = "The shared item " "has changed.";',
                         "no Arabic twin for 'The shared item has changed.'")

    def test_raised_failure_in_a_failure_table_passes(self):
        # The table may stand in another file than the raise: the check runs once all are read.
        checker = check_pairs.Checker()
        checker.check_tokens("a.cpp", check_pairs.tokenize(
            'void f() { fail("The file channel closed."); lastError = "Device gone."; }'))
        checker.check_tokens("b.cpp", check_pairs.tokenize(r'''
            constexpr TextPair kAppFailures[] = {{"The file channel closed.", "أُغلقت قناة الملفات."}};
            constexpr KeyedText kRewordedServerMessages[] = {
                {"Device gone.", {"This device is gone.", "لم يعد هذا الجهاز موجودًا."}}};
        '''))
        checker.finish()
        self.assertEqual(checker.problems, [])

    def test_a_pair_elsewhere_is_no_failure_twin(self):
        # errorText reads only its tables: a pair in some other table does not translate a
        # failure raised with the same words.
        self.assertFault(r'''
            constexpr TextPair kLabels[] = {{"The file channel closed.", "أُغلقت قناة الملفات."}};
            void f() { throw std::runtime_error("The file channel closed."); }
        ''', "no Arabic twin for 'The file channel closed.'")

    def test_texts_no_person_reads_are_left_alone(self):
        self.assertEqual(problems(r'''
            void f() {
                qWarning() << "The vault could not be read.";
                std::fprintf(stderr, "Could not start. Giving up.");
                throw std::logic_error("the profile has no workspace name");
                return zorv::tr(arabic, "Files are sent.", "أُرسلت الملفات.");
            }
        '''), (1, []))
        self.assertEqual(problems('auto m = "The host does not accept this action.";',
                                  "app/agent_protocol.cpp"), (0, []))

    def test_no_pairs_at_all_fails(self):
        with tempfile.TemporaryDirectory() as empty:
            self.assertEqual(check_pairs.main(["check_pairs.py", empty]), 1)


if __name__ == "__main__":
    unittest.main()
