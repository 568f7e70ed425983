#!/usr/bin/env python3
"""Fails when an English user text in the app's sources lacks its Arabic twin.

Texts are written as pairs in three forms (app/l10n/text_pair.h):
  tr(flag, "English", "Arabic")
  TextPair{"English", "Arabic"}, alone or as the rows of an array of TextPair
  the rows {"key", {"English", "Arabic"}} of an array of KeyedText
and they reach the code through two more: a wrapper of tr, a function whose last two parameters
are const char* that it hands on to tr (its calls are read as tr calls), and the TextPair
members of a plain struct, in the rows of an array or vector of that struct and in its values.
Each pair is checked: the Arabic text must be there, not be empty, differ from the English one,
hold at least one Arabic letter and the same placeholders (%1, %2 ...). One English text has one
Arabic twin across the app, but for the words of VARIANTS, whose Arabic follows the noun or the
use they stand for. A call of Qt's own tr("...") is an English text with no twin at all and fails
too.

The failures the app raises itself are English sentences outside these forms (thrown, kept in a
constant, set as a last error) that errorText shows. Each such sentence must be the English text
of a row of one of errorText's tables (FAILURE_TABLES), or errorText would show an Arabic user
only its generic failure text. Sentences in log calls and in the files of EXEMPT_FILES, whose
texts no user sees, are left alone.

  check_pairs.py DIR_OR_FILE...
"""

import os
import re
import sys

PAIR_TYPES = ("TextPair", "KeyedText")
# The tables errorText reads before its generic fallback: rows of TextPair by their English text,
# rows of KeyedText by their key (the message as raised).
FAILURE_TABLES = ("kServerMessages", "kRewordedServerMessages", "kAppFailures")
# Files whose sentences go to a program or an agent, never to a person.
EXEMPT_FILES = {
    "agent_protocol.cpp": "texts for the AI agent's tools, in English by design",
    "host_channel.cpp": "error messages to the program across the host channel",
}
# English texts whose Arabic differs with their place: agreement with the noun meant, a key's
# name against a page's, a word that is an adjective in one place and a verb in another.
VARIANTS = {
    "%1 days": "the Arabic plural forms of one count",
    "%1 members": "the Arabic plural forms of one count",
    "Active": "agrees with a session (feminine) or an agent and a token (masculine)",
    "Connected": "agrees with a session (feminine) or a device, a network, a directory",
    "Ended": "a session's state word, or a sentence saying the session ended",
    "Expired": "a session's state word, or a code's expiry",
    "Interrupted": "a session's state word, or a sentence saying the session was cut",
    "Home": "the Home key, the phone's home screen, or the Home page",
    "Open": "an open ticket (adjective) or the verb",
    "Allow": "a button, or the lead-in of a choice of whom to allow",
    "Require it": "the pronoun agrees with what is required",
}
LOG_CALLS = {"qWarning", "qDebug", "qInfo", "qCritical", "qFatal", "qCWarning", "qCDebug",
             "qCInfo", "qCCritical", "fprintf", "printf", "fputs", "puts", "perror"}
# An English sentence: a capital letter first, a blank inside and a full stop, ! or ? last.
SENTENCE = re.compile(r"^[A-Z][^\n]* [^\n]*[.!?]$")
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc")
PLACEHOLDER = re.compile(r"%[1-9]")
ARABIC_LETTER = re.compile("[\u0621-\u064A\u0671-\u06D3\u06FA-\u06FC]")


class Token:
    def __init__(self, kind, value, line):
        self.kind = kind  # "str", "id", "punct", "other"
        self.value = value
        self.line = line

    def __repr__(self):
        return f"{self.kind}:{self.value!r}@{self.line}"


_ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "0": "\0", "\\": "\\", '"': '"', "'": "'",
            "a": "\a", "b": "\b", "f": "\f", "v": "\v", "?": "?"}


def _unescape(body):
    out = []
    i = 0
    while i < len(body):
        c = body[i]
        if c == "\\" and i + 1 < len(body):
            n = body[i + 1]
            if n == "x":
                m = re.match(r"[0-9a-fA-F]+", body[i + 2:])
                out.append(chr(int(m.group(0), 16)) if m else "x")
                i += 2 + (len(m.group(0)) if m else 0)
                continue
            if n in "uU":
                width = 4 if n == "u" else 8
                out.append(chr(int(body[i + 2:i + 2 + width], 16)))
                i += 2 + width
                continue
            out.append(_ESCAPES.get(n, n))
            i += 2
            continue
        out.append(c)
        i += 1
    return "".join(out)


def tokenize(text):
    """C++ tokens with comments and preprocessor lines left out; string literals unescaped."""
    tokens = []
    i, line, n = 0, 1, len(text)
    at_line_start = True
    while i < n:
        c = text[i]
        if c == "\n":
            line += 1
            i += 1
            at_line_start = True
            continue
        if c in " \t\r\f\v":
            i += 1
            continue
        if at_line_start and c == "#":
            # A preprocessor line (with its continuations).
            while i < n and text[i] != "\n":
                if text[i] == "\\" and i + 1 < n and text[i + 1] == "\n":
                    line += 1
                    i += 1
                i += 1
            continue
        at_line_start = False
        if text.startswith("//", i):
            while i < n and text[i] != "\n":
                i += 1
            continue
        if text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            line += text.count("\n", i, end)
            i = end
            continue
        m = re.match(r'(u8|u|U|L)?R"([^()\\ ]{0,16})\(', text[i:])
        if m:
            start = i + m.end()
            close = ")" + m.group(2) + '"'
            end = text.find(close, start)
            end = n if end < 0 else end
            tokens.append(Token("str", text[start:end], line))
            line += text.count("\n", i, end)
            i = end + len(close)
            continue
        m = re.match(r'(u8|u|U|L)?"', text[i:])
        if m:
            j = i + m.end()
            while j < n and text[j] != '"':
                j += 2 if text[j] == "\\" else 1
            tokens.append(Token("str", _unescape(text[i + m.end():j]), line))
            i = j + 1
            continue
        m = re.match(r"(u8|u|U|L)?'(\\.|[^'\\])*'", text[i:])
        if m:
            tokens.append(Token("other", m.group(0), line))
            i += m.end()
            continue
        m = re.match(r"[A-Za-z_]\w*", text[i:])
        if m:
            tokens.append(Token("id", m.group(0), line))
            i += m.end()
            continue
        m = re.match(r"\d[\w.']*", text[i:])
        if m:
            tokens.append(Token("other", m.group(0), line))
            i += m.end()
            continue
        if text.startswith("::", i):
            tokens.append(Token("punct", "::", line))
            i += 2
            continue
        tokens.append(Token("punct", c, line))
        i += 1
    return tokens


_OPEN = {"(": ")", "{": "}", "[": "]"}


def group_end(tokens, i):
    """Index just past the bracket group opening at tokens[i]."""
    depth = 0
    while i < len(tokens):
        t = tokens[i]
        if t.kind == "punct" and t.value in "({[":
            depth += 1
        elif t.kind == "punct" and t.value in ")}]":
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    return i


def split_group(tokens, i):
    """The comma-separated elements inside the bracket group opening at tokens[i]."""
    end = group_end(tokens, i)
    elements, current, depth = [], [], 0
    for t in tokens[i + 1:end - 1]:
        if t.kind == "punct" and t.value in "({[":
            depth += 1
        elif t.kind == "punct" and t.value in ")}]":
            depth -= 1
        if depth == 0 and t.kind == "punct" and t.value == ",":
            elements.append(current)
            current = []
        else:
            current.append(t)
    if current or elements:
        elements.append(current)
    return elements, end


def literal(element):
    """The text of an element made only of (adjacent) string literals, else None."""
    if element and all(t.kind == "str" for t in element):
        return "".join(t.value for t in element)
    return None


def is_open(tokens, i, chars="{("):
    return i < len(tokens) and tokens[i].kind == "punct" and tokens[i].value in chars


def _params(tokens, i):
    """The parameter names of a function's parameter group at tokens[i], None when one of them
    is not a plain declaration; each as (type tokens, name)."""
    params, _ = split_group(tokens, i)
    out = []
    for p in params:
        if not p or p[-1].kind != "id":
            return None
        out.append(([t.value for t in p[:-1]], p[-1].value))
    return out


def find_wrappers(tokens):
    """Functions defined here that pass their last two const char* parameters, in order, as the
    English and Arabic texts of a tr call: {name: number of parameters}."""
    found = {}
    for i in range(len(tokens) - 1):
        if tokens[i].kind != "id" or not is_open(tokens, i + 1, "("):
            continue
        if i == 0 or tokens[i - 1].kind != "id":
            continue  # a call, not a definition
        params = _params(tokens, i + 1)
        if not params or len(params) < 3:
            continue
        if any(p[0] != ["const", "char", "*"] for p in params[-2:]):
            continue
        body = group_end(tokens, i + 1)
        while body < len(tokens) and tokens[body].kind == "id" and tokens[body].value in (
                "const", "noexcept"):
            body += 1
        if not is_open(tokens, body, "{"):
            continue
        english, arabic = params[-2][1], params[-1][1]
        end = group_end(tokens, body)
        for k in range(body, end):
            if tokens[k].kind == "id" and tokens[k].value == "tr" and is_open(tokens, k + 1, "("):
                args, _ = split_group(tokens, k + 1)
                names = [a[0].value if len(a) == 1 else None for a in args]
                if names[-2:] == [english, arabic] and tokens[i].value != "tr":
                    found[tokens[i].value] = len(params)
    return found


def find_layouts(tokens):
    """Plain structs (data members only, no base) with TextPair members: {name: (member count,
    indexes of the TextPair members)}."""
    found = {}
    for i in range(len(tokens) - 2):
        if not (tokens[i].kind == "id" and tokens[i].value == "struct"
                and tokens[i + 1].kind == "id" and is_open(tokens, i + 2, "{")):
            continue
        end = group_end(tokens, i + 2)
        body = tokens[i + 3:end - 1]
        if any(t.kind == "punct" and t.value == "(" for t in body):
            continue  # member functions: not an aggregate this check can count
        members, decl, depth, angle = [], [], 0, 0
        for t in body:
            if t.kind == "punct" and t.value in "{[":
                depth += 1
            elif t.kind == "punct" and t.value in "}]":
                depth -= 1
            elif t.kind == "punct" and t.value == "<":
                angle += 1
            elif t.kind == "punct" and t.value == ">":
                angle -= 1
            if depth == 0 and angle == 0 and t.kind == "punct" and t.value in ";,":
                members.append(decl)
                decl = decl[:1] if t.value == "," else []
                continue
            decl.append(t)
        members = [m for m in members if m and m[0].value not in ("static", "using", "friend",
                                                                  "typedef", "enum", "struct")]
        pairs = [k for k, m in enumerate(members) if m[0].value == "TextPair"]
        if pairs and tokens[i + 1].value not in PAIR_TYPES:
            found[tokens[i + 1].value] = (len(members), pairs)
    return found


class Checker:
    def __init__(self):
        self.wrappers = {}  # wrappers of tr declared in headers, for every file
        self.layouts = {}  # plain structs with TextPair members declared in headers
        self.problems = []
        self.pairs = 0
        self.twins = {}  # English text -> {Arabic twin: where it is first written}
        self.failure_texts = set()  # what errorText's tables translate
        self.sentences = []  # (path, line, text): sentences outside the pair forms
        self._table = None  # the failure table being read, if any

    def problem(self, path, line, what):
        self.problems.append(f"{path}:{line}: {what}")

    def check_pair(self, path, line, english, arabic):
        self.pairs += 1
        if arabic:
            self.twins.setdefault(english, {}).setdefault(arabic, f"{path}:{line}")
        if arabic is None:
            self.problem(path, line, f"no Arabic twin for {english!r}")
        elif arabic == "":
            self.problem(path, line, f"empty Arabic twin for {english!r}")
        elif arabic == english:
            self.problem(path, line, f"Arabic twin is the English text {english!r}")
        elif not ARABIC_LETTER.search(arabic):
            self.problem(path, line,
                         f"Arabic twin {arabic!r} of {english!r} holds no Arabic letter")
        elif sorted(PLACEHOLDER.findall(english)) != sorted(PLACEHOLDER.findall(arabic)):
            self.problem(path, line,
                         f"Arabic twin {arabic!r} of {english!r} has other placeholders")

    def pair_value(self, path, element, line):
        """An element that must be a pair: {"en", "ar"}, TextPair{...} or TextPair(...)."""
        k = 1 if element and element[0].kind == "id" and element[0].value == "TextPair" else 0
        if not is_open(element, k):
            self.problem(path, line, "a text is not written as an English/Arabic pair")
            return
        parts, end = split_group(element, k)
        texts = [literal(p) for p in parts]
        if end != len(element) or not texts or texts[0] is None:
            self.problem(path, line, "a pair is not written with string literals")
            return
        if len(texts) > 2 or (len(texts) == 2 and texts[1] is None):
            self.problem(path, line, f"a pair of {texts[0]!r} is not two string literals")
            return
        if self._table and self._table[1] == "TextPair":
            self.failure_texts.add(texts[0])
        self.check_pair(path, line, texts[0], texts[1] if len(texts) == 2 else None)

    def keyed_value(self, path, element, line):
        if not is_open(element, 0, "{"):
            self.problem(path, line, "a keyed text row is not {\"key\", {\"English\", \"Arabic\"}}")
            return
        parts, _ = split_group(element, 0)
        if len(parts) != 2 or literal(parts[0]) is None:
            self.problem(path, line, "a keyed text row is not {\"key\", {\"English\", \"Arabic\"}}")
            return
        if self._table:
            self.failure_texts.add(literal(parts[0]))
        if literal(parts[1]) is not None:
            self.check_pair(path, line, literal(parts[1]), None)
            return
        self.pair_value(path, parts[1], line)

    def value(self, path, type_name, element, line):
        if type_name == "TextPair":
            self.pair_value(path, element, line)
        else:
            self.keyed_value(path, element, line)

    def learn(self, path, tokens):
        """Takes the wrappers and struct layouts of a header, which other files use."""
        if path.endswith((".h", ".hpp")):
            self.wrappers.update(find_wrappers(tokens))
            self.layouts.update(find_layouts(tokens))

    def check_tokens(self, path, tokens):
        covered = set()  # tokens inside the pair forms
        wrappers = {**self.wrappers, **find_wrappers(tokens)}
        layouts = {**self.layouts, **find_layouts(tokens)}
        done = self.struct_rows(path, tokens, layouts)  # start -> end of each pair read there
        for start, end in done.items():
            covered.update(range(start, end))
        i = 0
        while i < len(tokens):
            t = tokens[i]
            if i in done:
                i = done[i]
                continue
            if t.kind == "id" and t.value == "tr" and is_open(tokens, i + 1, "("):
                self.tr_call(path, tokens, i)
                covered.update(range(i, group_end(tokens, i + 1)))
                i += 1
                continue
            if t.kind == "id" and t.value in wrappers and is_open(tokens, i + 1, "("):
                self.wrapper_call(path, tokens, i, wrappers[t.value])
                covered.update(range(i, group_end(tokens, i + 1)))
                i += 1
                continue
            if t.kind == "id" and t.value in PAIR_TYPES:
                end = self.pair_type_use(path, tokens, i)
                covered.update(range(i, end))
                i = end
                continue
            i += 1
        if os.path.basename(path) not in EXEMPT_FILES:
            self.collect_sentences(path, tokens, covered)

    def collect_sentences(self, path, tokens, covered):
        i = 0
        while i < len(tokens):
            if tokens[i].kind != "str" or i in covered:
                i += 1
                continue
            j = i
            while j < len(tokens) and tokens[j].kind == "str":
                j += 1
            text = "".join(t.value for t in tokens[i:j])
            if (SENTENCE.match(text) and not ARABIC_LETTER.search(text)
                    and not self.in_log_call(tokens, i)):
                self.sentences.append((path, tokens[i].line, text))
            i = j

    @staticmethod
    def in_log_call(tokens, i):
        """Whether the statement holding tokens[i] calls a logging function."""
        k = i - 1
        while k >= 0 and not (tokens[k].kind == "punct" and tokens[k].value in ";{}"):
            if tokens[k].kind == "id" and tokens[k].value in LOG_CALLS:
                return True
            k -= 1
        return False

    def finish(self):
        """Checks the sentences against errorText's tables and that each English text has one
        Arabic twin, once every file is read."""
        for english, twins in self.twins.items():
            if len(twins) > 1 and english not in VARIANTS:
                first, *others = twins.items()
                for arabic, where in others:
                    path, line = where.rsplit(":", 1)
                    self.problem(path, line, f"{english!r} has the Arabic twin {arabic!r} here "
                                 f"and {first[0]!r} at {first[1]}: give it one")
        self.twins = {}
        for path, line, text in self.sentences:
            if text not in self.failure_texts:
                self.problem(path, line,
                             f"no Arabic twin for {text!r}: write it as a pair, or, as a failure "
                             "that errorText shows, add it to kAppFailures "
                             "(app/l10n/app_failures.cpp)")
        self.sentences = []

    def tr_call(self, path, tokens, i):
        args, _ = split_group(tokens, i + 1)
        texts = [literal(a) for a in args]
        if texts and texts[0] is not None:
            self.problem(path, tokens[i].line,
                         f"Qt's tr({texts[0]!r}) has no Arabic twin: write "
                         "zorv::tr(arabic, \"English\", \"Arabic\")")
            return
        if len(texts) >= 2 and texts[1] is not None:
            if len(texts) != 3:
                self.check_pair(path, tokens[i].line, texts[1], None)
            elif texts[2] is None:
                self.problem(path, tokens[i].line,
                             f"the Arabic twin of {texts[1]!r} is not a string literal")
            else:
                self.check_pair(path, tokens[i].line, texts[1], texts[2])

    def wrapper_call(self, path, tokens, i, arity):
        args, _ = split_group(tokens, i + 1)
        texts = [literal(a) for a in args]
        line = tokens[i].line
        if len(texts) == arity and texts[-2] is not None:
            if texts[-1] is None:
                self.problem(path, line,
                             f"the Arabic twin of {texts[-2]!r} is not a string literal")
            else:
                self.check_pair(path, line, texts[-2], texts[-1])
        elif len(texts) == arity - 1 and texts[-1] is not None:
            self.check_pair(path, line, texts[-1], None)

    def struct_rows(self, path, tokens, layouts):
        """Reads the TextPair members of the values of the structs in `layouts`: the rows of
        `S name[] = {...}` and `std::vector<S> name{...}`, and `S name{...}`. Returns where each
        member read starts and ends."""
        done = {}
        for i, t in enumerate(tokens):
            if t.kind != "id" or t.value not in layouts:
                continue
            j = i + 1
            rows = False
            if j < len(tokens) and tokens[j].kind == "punct" and tokens[j].value == ">":
                # std::vector<S> name{rows}
                if i >= 2 and tokens[i - 1].value == "<" and tokens[i - 2].value == "vector":
                    rows = True
                    j += 1
                else:
                    continue
            if j >= len(tokens) or tokens[j].kind != "id":
                continue
            j += 1
            if is_open(tokens, j, "["):
                rows = True
                j = group_end(tokens, j)
            if is_open(tokens, j, "="):
                j += 1
            if not is_open(tokens, j, "{"):
                continue
            count, members = layouts[t.value]
            values, _ = split_group(tokens, j) if rows else ([tokens[j:group_end(tokens, j)]], 0)
            for value in values:
                if not value or not is_open(value, 0, "{"):
                    continue
                parts, _ = split_group(value, 0)
                for k in members:
                    if k >= len(parts):
                        self.problem(path, value[0].line,
                                     f"a row of {t.value} has no text in its member {k + 1}")
                        continue
                    part = parts[k]
                    if not (is_open(part, 0, "{") or part[0].value == "TextPair"
                            or literal(part) is not None):
                        continue  # a named constant, read where it is defined
                    start = next(n for n in range(j, len(tokens)) if tokens[n] is part[0])
                    self.pair_value(path, part, part[0].line)
                    done[start] = start + len(part)
        return done

    def pair_type_use(self, path, tokens, i):
        """Handles TextPair/KeyedText at tokens[i]; returns where to go on."""
        type_name, line = tokens[i].value, tokens[i].line
        j = i + 1
        if is_open(tokens, j):
            # A value: TextPair{"a", "b"}.
            parts, end = split_group(tokens, j)
            if parts and literal(parts[0]) is not None:
                self.value(path, type_name, tokens[j:end], line)
            return end
        if j < len(tokens) and tokens[j].kind == "id":
            name_end = j + 1
            if is_open(tokens, name_end, "["):
                after = group_end(tokens, name_end)
                name = tokens[j].value
                if is_open(tokens, after, "=") and is_open(tokens, after + 1, "{"):
                    return self.array(path, type_name, tokens, after + 1, name)
                if is_open(tokens, after, "{"):
                    return self.array(path, type_name, tokens, after, name)
                return after
            start = name_end + 1 if is_open(tokens, name_end, "=") else name_end
            if is_open(tokens, start):
                parts, end = split_group(tokens, start)
                if parts and literal(parts[0]) is not None:
                    self.value(path, type_name, tokens[start:end], line)
                return end
        return j

    def array(self, path, type_name, tokens, brace, name=None):
        rows, end = split_group(tokens, brace)
        self._table = (name, type_name) if name in FAILURE_TABLES else None
        for row in rows:
            if not row:
                continue  # a trailing comma
            self.value(path, type_name, row, row[0].line)
        self._table = None
        return end

    def check_file(self, path):
        with open(path, encoding="utf-8") as f:
            self.check_tokens(path, tokenize(f.read()))

    def learn_file(self, path):
        with open(path, encoding="utf-8") as f:
            self.learn(path, tokenize(f.read()))


def source_files(roots):
    for root in roots:
        if os.path.isfile(root):
            yield root
            continue
        for folder, _, files in sorted(os.walk(root)):
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.join(folder, name)


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    checker = Checker()
    files = list(source_files(argv[1:]))
    for path in files:
        checker.learn_file(path)
    for path in files:
        checker.check_file(path)
    checker.finish()
    for p in checker.problems:
        print(p)
    if checker.pairs == 0:
        print("no English/Arabic pairs found in " + ", ".join(argv[1:]))
        return 1
    print(f"{checker.pairs} pairs in {len(files)} files, {len(checker.problems)} problems")
    return 1 if checker.problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
