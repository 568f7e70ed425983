#!/usr/bin/env python3
"""check_doors.py finds the faults it is there for, in small trees of its own."""
import pathlib
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import check_doors  # noqa: E402

README = "# App\n\n## Development settings\n\n- `ZORV_TEST_OPEN_FILE=PATH`: answers.\n\n## Next\n"
DOORS = 'auto v = setting("ZORV_TEST_OPEN_FILE");\n'


def tree(files: dict, readme: str = README):
    root = pathlib.Path(tempfile.mkdtemp())
    app = root / "app"
    app.mkdir()
    for name, text in files.items():
        (app / name).write_text(text, encoding="utf-8")
    (root / "README.md").write_text(readme, encoding="utf-8")
    return check_doors.faults(app, root / "README.md")


CASES = [
    ("doors in one place, named", {"test_doors.cpp": DOORS, "a.cpp": "int a;\n"}, README, 0),
    ("no doors file", {"a.cpp": 'qgetenv("ZORV_TEST_OPEN_FILE");\n'}, README, 1),
    ("a door read elsewhere",
     {"test_doors.cpp": DOORS, "screen.cpp": 'qgetenv("ZORV_TEST_FOLDER");\n'}, README, 1),
    ("a door the README does not name",
     {"test_doors.cpp": DOORS + 'setting("ZORV_TEST_FOLDER");\n'}, README, 1),
    ("named outside the development settings",
     {"test_doors.cpp": DOORS}, README.replace("## Development settings", "## Other"), 1),
    ("the channel hook is no door",
     {"test_doors.cpp": DOORS, "main.cpp": 'qgetenv("ZORV_TEST_CHANNEL");\n'}, README, 0),
]


def main() -> int:
    failed = 0
    for name, files, readme, expected in CASES:
        found = tree(files, readme)
        if (len(found) > 0) != (expected > 0):
            print(f"FAIL {name}: {found}")
            failed += 1
    print(f"{len(CASES) - failed} of {len(CASES)} passed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
