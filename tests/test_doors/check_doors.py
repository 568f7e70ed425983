#!/usr/bin/env python3
"""The app's test doors stay in one place: app/test_doors.cpp reads every ZORV_TEST_ setting that
answers a dialog in place of a person, no other source of the app reads one, and the README's
development settings name each of them.

ZORV_TEST_CHANNEL is not a door but the host channel's test hook, wired where the channel is.

Usage: check_doors.py APP_DIR README
"""
import pathlib
import re
import sys

SETTING = re.compile(r'"(ZORV_TEST_[A-Z0-9_]+)"')
NOT_A_DOOR = {"ZORV_TEST_CHANNEL"}


def development_settings(readme: str) -> str:
    match = re.search(r"^## Development settings\n(.*?)(?=^## |\Z)", readme, re.S | re.M)
    return match.group(1) if match else ""


def faults(app: pathlib.Path, readme: pathlib.Path) -> list:
    found = []
    doors_file = app / "test_doors.cpp"
    if not doors_file.is_file():
        return [f"{doors_file}: missing; the test doors live there"]
    doors = set(SETTING.findall(doors_file.read_text(encoding="utf-8")))
    if not doors:
        found.append(f"{doors_file}: reads no ZORV_TEST_ setting")
    settings = development_settings(readme.read_text(encoding="utf-8"))
    for door in sorted(doors):
        if f"`{door}" not in settings:
            found.append(f"{readme}: the development settings do not name {door}")
    for source in sorted(app.rglob("*")):
        if source.suffix not in (".cpp", ".h") or source == doors_file:
            continue
        for number, line in enumerate(source.read_text(encoding="utf-8").splitlines(), 1):
            if line.lstrip().startswith("//"):
                continue
            for name in SETTING.findall(line):
                if name not in NOT_A_DOOR:
                    found.append(f"{source}:{number}: reads {name} outside app/test_doors.cpp")
    return found


def main() -> int:
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    found = faults(pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2]))
    for fault in found:
        print(fault)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
